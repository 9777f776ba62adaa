// What the DA and AE sides ask of their host, answered from a test's (or a benchmark's) own
// pieces: a real scanner and task pools as the caller sets them, a counter block, settings
// read from the registry, the server state running. Shared by the DA and AE tests and the AE
// delivery benchmark, so that a new host service is added to one fake, not three.
#pragma once

#include <string>

#include "diagnostics/counter_block.h"
#include "opc/opcda.h"
#include "opcae/ae_host_services.h"
#include "opcda/da_host_services.h"
#include "platform/win32/time.h"
#include "platform/win32/wintypes.h"
#include "runtime/component_task_pool.h"
#include "runtime/identity.h"
#include "runtime/server_settings.h"
#include "tagcache/opc_scanner.h"

namespace test_support {

// The services both sides ask for alike.
struct FakeHostBase {
    CounterBlock counters;
    ServerSettings settings;
    ULONGLONG startTime = 0;

    static HRESULT Time(ULONGLONG value, FILETIME* time) {
        if (time == nullptr) return E_POINTER;
        *time = UInt64ToFileTime(value);
        return S_OK;
    }
    static HRESULT Running(DWORD* state) {
        if (state == nullptr) return E_POINTER;
        *state = OPC_STATUS_RUNNING;
        return S_OK;
    }
    static HRESULT Version(WORD* major, WORD* minor, WORD* build) {
        if (major == nullptr || minor == nullptr || build == nullptr) return E_POINTER;
        *major = identity::kVersionMajor;
        *minor = identity::kVersionMinor;
        *build = identity::kVersionBuild;
        return S_OK;
    }
};

class FakeDAHost final : public IDAHostServices, public FakeHostBase {
public:
    COPCScanner* Scanner() override { return scanner; }
    ComponentTaskPool* DAPool() override { return daPool; }
    ComponentTaskPool* GeneralPool() override { return generalPool; }
    CounterBlock& Counters() override { return counters; }
    const ServerSettings& Settings() override { return settings; }
    HRESULT ReadNumberSetting(const char16_t* name, DWORD* value) override {
        return ServerSettings::ReadNumberSetting(name, value);
    }
    HRESULT GetStartTime(FILETIME* time) override { return Time(startTime, time); }
    HRESULT GetCurrentTime(FILETIME* time) override { return Time(GetSystemFileTime(), time); }
    HRESULT GetServerState(DWORD* state) override { return Running(state); }
    HRESULT GetBandwidth(DWORD* bandwidth) override {
        if (bandwidth == nullptr) return E_POINTER;
        *bandwidth = 0xFFFFFFFF;
        return S_OK;
    }
    HRESULT GetVendorInfo(std::u16string& vendorInfo) override {
        vendorInfo = identity::VendorInformation();
        return S_OK;
    }
    HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) override { return Version(major, minor, build); }
    HRESULT GetTimeZoneBias(LONG* biasMinutes) override {
        if (biasMinutes == nullptr) return E_POINTER;
        if (failTimeZone) return E_FAIL;
        *biasMinutes = GetTimeZoneBiasMinutes();
        return S_OK;
    }

    COPCScanner* scanner = nullptr;
    ComponentTaskPool* daPool = nullptr;
    ComponentTaskPool* generalPool = nullptr;
    bool failTimeZone = false;
};

class FakeAEHost final : public IAEHostServices, public FakeHostBase {
public:
    COPCScanner* Scanner() override { return scanner; }
    ComponentTaskPool* AEPool() override { return aePool; }
    CounterBlock& Counters() override { return counters; }
    const ServerSettings& Settings() override { return settings; }
    HRESULT GetStartTime(FILETIME* time) override { return Time(startTime, time); }
    HRESULT GetCurrentTime(FILETIME* time) override { return Time(GetSystemFileTime(), time); }
    HRESULT GetServerState(DWORD* state) override { return Running(state); }
    HRESULT GetVendorInfo(std::u16string& vendorInfo) override {
        vendorInfo = identity::VendorInformation();
        return S_OK;
    }
    HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) override { return Version(major, minor, build); }

    COPCScanner* scanner = nullptr;
    ComponentTaskPool* aePool = nullptr;
};

}  // namespace test_support
