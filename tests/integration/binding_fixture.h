// What the driver binding tests share: simulated PLCs on loopback ports, a configuration text
// whose devices point at them, PLC tags made by the driver's tag factory from the loaded tree,
// the scanner as an operation's owner sees it (transports, general pool, events), and the DA
// side's stand-ins: a request source with its items and a subscriber that records every update.
#pragma once

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addrspace/cached_value.h"
#include "driver/plc_operations.h"
#include "driver/plc_tag.h"
#include "driver/transport_provider.h"
#include "runtime/component_task_pool.h"
#include "kestrace/kestrace.h"
#include "platform/automation/bstr.h"
#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"
#include "platform/com/comobject.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tests/config/build_test_support.h"
#include "tests/support/foreground_subscriber.h"
#include "tests/support/request_fakes.h"
#include "tests/support/scratch_trace.h"
#include "tools/plcsim/plc_simulator.h"

namespace binding_test {

namespace names = table_names;

// Memory type codes of the simulator for the areas the tests use.
inline constexpr BYTE kMemoryType0 = 0x00;  // areas 0 (bits) and 1 (words)
inline constexpr BYTE kMemoryType2 = 0x02;  // areas 4 (bits) and 5 (words)

struct DeviceRow {
    int id = 1;
    std::string name = "PLC1";
    WORD port = 0;
    int modelKey = 8;  // 64 bits, 32 words per read block
    int receiveTimeoutMs = 3000;
    int failureLimit = 0;
    int holdOffMs = 0;
    int readGapBits = 0;
    int readGapWords = 0;
    int parameterSetId = 0;
};

inline std::string DeviceLine(const DeviceRow& row) {
    return build_test::Row(names::kDevices, {{0, std::to_string(row.id)},
                                             {2, row.name},
                                             {5, "127.0.0.1"},
                                             {6, std::to_string(row.port)},
                                             {8, std::to_string(row.modelKey)},
                                             {9, std::to_string(row.parameterSetId)},
                                             {10, std::to_string(row.receiveTimeoutMs)},
                                             {11, "3000"},
                                             {12, std::to_string(row.failureLimit)},
                                             {14, std::to_string(row.holdOffMs)},
                                             {15, std::to_string(row.readGapBits)},
                                             {16, std::to_string(row.readGapWords)}});
}

// A data item directly under a device: area, address and data type code, more columns as given.
inline std::string ItemLine(int id, int device, const std::string& name, int area, int address, int type,
                            std::map<int, std::string> more = {}) {
    more[0] = std::to_string(id);
    more[1] = std::to_string(device);
    more[2] = name;
    more[26] = std::to_string(area);
    more[27] = std::to_string(address);
    more[31] = std::to_string(type);
    return build_test::Row(names::kDataItemsRoot, more);
}

// A one-dimensional array of `type` (lower bound 0) holding the elements converted to it.
inline Variant ArrayOf(VARTYPE type, std::vector<double> elements) {
    Variant value;
    SAFEARRAY* array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(elements.size()));
    for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i) {
        Variant element(elements[static_cast<std::size_t>(i)]);
        Variant converted;
        VariantChangeType(&converted, &element, 0, type);
        SafeArrayPutElement(array, &i, &converted.iVal);
    }
    value.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    value.parray = array;
    return value;
}

// Scalars as their text; arrays as their elements' texts joined by commas.
inline std::string Text(const VARIANT& value) {
    auto scalarText = [](const VARIANT& scalar) {
        Variant text;
        if (FAILED(VariantChangeType(&text, &scalar, 0, VT_BSTR))) return std::string("?");
        return Utf16ToUtf8(BstrView(text.bstrVal));
    };
    if ((value.vt & VT_ARRAY) == 0) return scalarText(value);
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    std::string joined;
    for (LONG i = lower; i <= upper; ++i) {
        Variant element;
        element.vt = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
        SafeArrayGetElement(value.parray, &i, &element.iVal);
        joined += (i == lower ? "" : ",") + scalarText(element);
    }
    return joined;
}

// The trace of the current test, in a directory of its own.
using TraceDirectory = test_support::ScratchTrace;

// The scanner as its operations see it: events dropped, one transport provider, the general pool.
class FakeScanner final : public ComObject<FakeScanner, IEventGeneration, ITransportProvider, IPlcScannerServices> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit FakeScanner(ComponentTaskPool* pool) : pool_(pool) { MakeComObject(provider_); }

    HRESULT GenerateSimpleEvent(std::u16string_view, ULONGLONG, std::u16string_view, DWORD, DWORD) override {
        return S_OK;
    }
    HRESULT GenerateTrackingEvent(std::u16string_view, ULONGLONG, std::u16string_view, DWORD, DWORD,
                                  std::u16string_view) override {
        return S_OK;
    }
    HRESULT GetLinkMonitor(IPlcDevice* device, ILinkMonitor** monitor) override {
        return provider_->GetLinkMonitor(device, monitor);
    }
    HRESULT RemoveLinkMonitor(IPlcDevice* device) override { return provider_->RemoveLinkMonitor(device); }
    HRESULT GetTransport(IPlcDevice* device, IPlcTransport** transport) override {
        return provider_->GetTransport(device, transport);
    }
    HRESULT CloseTransport(IPlcDevice* device) override { return provider_->CloseTransport(device); }
    HRESULT GetGeneralTaskPool(ComponentTaskPool** pool) override {
        *pool = pool_;
        return pool_ != nullptr ? S_OK : E_UNEXPECTED;
    }
    HRESULT RunInDeviceOrder(IPlcDevice* device, std::function<void()> work) override {
        return provider_->RunInDeviceOrder(device, std::move(work));
    }

    TransportProvider& Provider() { return *provider_; }

private:
    ComponentTaskPool* pool_;
    ComPtr<TransportProvider> provider_;
};

using test_support::FakeRequestItem;

// A DA group: request i of a call is item i.
class FakeRequestSource final : public ComObject<FakeRequestSource, IRequestSource> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    void Add(COPCTag* tag, VARTYPE requested = VT_EMPTY) {
        ComPtr<FakeRequestItem> item;
        MakeComObject(item, tag, requested);
        items_.push_back(item);
    }
    DWORD Count() const { return static_cast<DWORD>(items_.size()); }

    HRESULT ResolveRequest(DWORD, const DWORD*, const void*, DWORD index, DWORD* requestWord,
                           IRequestItem** item) override {
        if (index >= items_.size()) return E_INVALIDARG;
        *requestWord = index;
        return ComPtr<IRequestItem>(items_[index]).CopyTo(item);
    }
    HRESULT GetRequestFlags(DWORD* flags) override {
        *flags = 0;
        return S_OK;
    }

private:
    std::vector<ComPtr<FakeRequestItem>> items_;
};

// A DA subscription: records every update and lets a test wait for one that matches.
class RecordingSubscriber final : public test_support::ForegroundSubscriber<RecordingSubscriber> {
public:
    struct Update {
        HRESULT error;
        ULONGLONG timestamp;
        WORD quality;
        Variant value;
    };

    explicit RecordingSubscriber(DWORD rate) : ForegroundSubscriber(rate) {}

    HRESULT OnUpdate(DWORD, HRESULT error, ULONGLONG, ULONGLONG timestamp, WORD quality,
                     const VARIANT* value) override {
        {
            std::lock_guard lock(lock_);
            updates_.push_back({error, timestamp, quality, Variant(*value)});
        }
        changed_.notify_all();
        return S_OK;
    }

    // Waits for an update (from the `from`-th on) for which `test` holds; false after 10 s.
    template <class Test>
    bool WaitFor(Test test, std::size_t from = 0) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (std::size_t i = from; i < updates_.size(); ++i)
                if (test(updates_[i])) return true;
            return false;
        });
    }
    std::size_t Count() const {
        std::lock_guard lock(lock_);
        return updates_.size();
    }
    std::vector<Update> Updates() const {
        std::lock_guard lock(lock_);
        return updates_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Update> updates_;
};

// Simulators on ephemeral loopback ports; warm-up pauses of the exchange shortened a thousand
// times through the time seam.
class SimulatedPlcs {
public:
    explicit SimulatedPlcs(int count) {
        for (int i = 0; i < count; ++i) {
            auto simulator = std::make_unique<plcsim::PlcSimulator>();
            plcsim::SimulatorOptions options;
            options.tickMs = 0;
            EXPECT_EQ(simulator->Start(options), S_OK);
            simulators_.push_back(std::move(simulator));
        }
    }
    plcsim::PlcSimulator& operator[](std::size_t index) { return *simulators_[index]; }
    WORD Port(std::size_t index) const { return simulators_[index]->Port(); }

private:
    std::vector<std::unique_ptr<plcsim::PlcSimulator>> simulators_;
};

// A loaded tree whose items become PLC tags through the driver's factory.
class LoadedPlant {
public:
    void Load(build_test::ConfigText text) {
        loaded_ = build_test::LoadText(directory_, text.RemainingSectionsEmpty().Text());
        ASSERT_EQ(loaded_.result, S_OK) << loaded_.ReportText();
        ASSERT_EQ(MakeComObject(devices_), S_OK);
        ASSERT_EQ(MakeComObject(factory_, ComPtr<IPlcDeviceDirectory>(devices_.Get())), S_OK);
        loaded_.server->SetTagFactory(ComPtr<ITagFactory>(factory_.Get()));
    }
    // The tag of an item identifier, made by the factory (null when it refuses).
    ComPtr<PlcTag> Tag(std::u16string_view itemId, HRESULT* result = nullptr) {
        ComPtr<IUnknown> made;
        const HRESULT hr = loaded_.server->CreateTag(itemId, u"", made);
        if (result != nullptr) *result = hr;
        if (FAILED(hr) || !made) return nullptr;
        return ComPtr<PlcTag>(dynamic_cast<PlcTag*>(made.Get()));
    }
    COPCAddressSpaceServer& Server() { return *loaded_.server; }
    PlcDeviceDirectory& Devices() { return *devices_; }
    ComPtr<PlcDeviceDirectory> DeviceDirectory() const { return devices_; }

private:
    build_test::ScratchDirectory directory_;
    build_test::LoadedConfiguration loaded_;
    ComPtr<PlcDeviceDirectory> devices_;
    ComPtr<PlcTagFactory> factory_;
};

// One client read of `tags` (each asked in the given type) through `operation`.
struct ReadOutcome {
    HRESULT result = E_UNEXPECTED;
    std::vector<ULONGLONG> timestamps;
    std::vector<WORD> qualities;
    std::vector<Variant> values;
    std::vector<HRESULT> errors;
};

inline ReadOutcome ReadThrough(IReadOperation& operation, FakeRequestSource& source) {
    ReadOutcome outcome;
    const DWORD count = source.Count();
    std::vector<DWORD> words(count);
    outcome.timestamps.resize(count);
    outcome.qualities.resize(count);
    outcome.values.resize(count);
    outcome.errors.resize(count);
    HRESULT prepared = operation.Prepare(&source, count, nullptr, nullptr);
    if (FAILED(prepared)) {
        outcome.result = prepared;
        return outcome;
    }
    outcome.result = operation.Run(count, words.data(), outcome.timestamps.data(), outcome.qualities.data(),
                                   outcome.values.data(), outcome.errors.data());
    if (outcome.result == S_OK && prepared == S_FALSE) outcome.result = S_FALSE;
    return outcome;
}

}  // namespace binding_test
