// The PLC device: one per row of the Devices table. The address-space build keeps the row on the
// device branch (IDeviceNodeData); the driver makes a PlcDevice from it and applies the row again
// on every configuration reload, so one device object lives as long as the driver keeps it and
// its transport can tell a changed address or port from the last one it opened.
//
// Read by the per-device tasks and the planner on any thread while a reload may apply a new row,
// so every field sits under the device's own lock; no call out is made while it is held.
#pragma once

#include <string>
#include <unordered_map>

#include "config/device_node.h"
#include "config/device_parameter_set.h"
#include "driver/device_limits.h"
#include "driver/micrex_exchange.h"
#include "platform/automation/bstr.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"
#include "platform/win32/wintypes.h"

// The transport keeps the address in a field of 15 characters plus its terminator.
inline constexpr std::size_t kMaxDeviceAddressLength = 15;
// The warm-up counter stops where the exchange stops counting: only the first exchanges after a
// (re)initialisation are warm-up exchanges.
inline constexpr WORD kWarmUpClamp = micrex::kWarmUpLimit;

struct IPlcDevice : IUnknown {
    static constexpr IID kIid = MakeGuid("5B8E0C47-2F6A-4D0B-9A51-7C3E9D14A2F8");
    using BaseInterface = IUnknown;

    // A new BSTR copy of the address; the caller frees it.
    virtual HRESULT GetAddress(BSTR* address) = 0;
    virtual HRESULT GetPort(WORD* port) = 0;
    virtual HRESULT GetDelay(DWORD* milliseconds) = 0;
    // Bit areas get the bit limits, word areas the word limits. E_INVALIDARG above area 12.
    virtual HRESULT GetReadLimits(LONG areaCode, DWORD* max, WORD* gap) = 0;
    // The gap of a write is always 0: a write block only spans registers it writes.
    virtual HRESULT GetWriteLimits(LONG areaCode, DWORD* max, WORD* gap) = 0;
    virtual HRESULT GetCpuNumber(BYTE* cpuNumber) = 0;
    virtual HRESULT GetReceiveTimeout(DWORD* milliseconds) = 0;
    virtual HRESULT GetSendTimeout(DWORD* milliseconds) = 0;
    virtual HRESULT GetWordSwap(DWORD* on) = 0;
    virtual HRESULT GetBitReversal(DWORD* on) = 0;
    virtual HRESULT GetFailureLimit(DWORD* limit) = 0;
    virtual HRESULT GetHoldOff(DWORD* milliseconds) = 0;
    // The transport was opened with the current address, port and protocol.
    virtual HRESULT AcceptSettings() = 0;
    virtual HRESULT GetProtocol(WORD* protocol) = 0;
    // 1 when address, port or protocol differ from what the transport was last opened with.
    virtual HRESULT IsChanged(DWORD* changed) = 0;
    virtual HRESULT SetWarmUp(WORD count) = 0;
    virtual HRESULT GetWarmUp(WORD* count) = 0;
    virtual HRESULT GetSequence(WORD* sequence) = 0;
    virtual HRESULT SetSequence(WORD sequence) = 0;
};

class PlcDevice final : public ComObject<PlcDevice, IPlcDevice> {
public:
    static constexpr const char* kClassName = "PlcDevice";

    // Applies a Devices row and the parameter set it names (null: the built-in defaults of the
    // model key). Resets protocol, warm-up and sequence. The first application also takes the
    // address and port as the last-used ones; later ones keep those, so that a changed address
    // makes the next exchange reopen the transport. An address of more than 15 characters is
    // refused with a trace line: the device keeps an empty address, which no transport opens,
    // rather than one cut short that might reach another PLC; the result is then S_FALSE.
    HRESULT Apply(const DeviceColumns& columns, IDeviceParameterSet* parameterSet);
    // The same from the build's device node.
    HRESULT ApplyNode(IDeviceNodeData* node);

    HRESULT GetAddress(BSTR* address) override;
    HRESULT GetPort(WORD* port) override;
    HRESULT GetDelay(DWORD* milliseconds) override;
    HRESULT GetReadLimits(LONG areaCode, DWORD* max, WORD* gap) override;
    HRESULT GetWriteLimits(LONG areaCode, DWORD* max, WORD* gap) override;
    HRESULT GetCpuNumber(BYTE* cpuNumber) override;
    HRESULT GetReceiveTimeout(DWORD* milliseconds) override;
    HRESULT GetSendTimeout(DWORD* milliseconds) override;
    HRESULT GetWordSwap(DWORD* on) override;
    HRESULT GetBitReversal(DWORD* on) override;
    HRESULT GetFailureLimit(DWORD* limit) override;
    HRESULT GetHoldOff(DWORD* milliseconds) override;
    HRESULT AcceptSettings() override;
    HRESULT GetProtocol(WORD* protocol) override;
    HRESULT IsChanged(DWORD* changed) override;
    HRESULT SetWarmUp(WORD count) override;
    HRESULT GetWarmUp(WORD* count) override;
    HRESULT GetSequence(WORD* sequence) override;
    HRESULT SetSequence(WORD sequence) override;

private:
    mutable CriticalSection lock_;
    bool applied_ = false;
    std::u16string name_;
    std::u16string address_;
    WORD port_ = 0;
    BYTE cpuNumber_ = 0;
    DWORD delay_ = 0;
    DWORD receiveTimeout_ = 0;
    DWORD sendTimeout_ = 0;
    DWORD failureLimit_ = 0;
    DWORD holdOff_ = 0;
    WORD readGapBits_ = 0;
    WORD readGapWords_ = 0;
    plc::BlockLimits limits_;
    DWORD wordSwap_ = 0;
    DWORD bitReversal_ = 0;
    WORD protocol_ = 0;
    std::u16string lastAddress_;
    WORD lastPort_ = 0;
    WORD lastProtocol_ = 0;
    WORD warmUp_ = 0;
    WORD sequence_ = 0;
};

// Makes a device from the build's device node.
HRESULT CreatePlcDevice(IDeviceNodeData* node, ComPtr<PlcDevice>& device) noexcept;

// The driver's devices, one per Devices row identifier, kept across configuration builds: a
// device is made from the first build's node that names its identifier, and when a later build
// hands a different node for the identifier the new row is applied to the same device. So the
// device remembers the address and port its transport was opened with, and a reload that
// changes them makes the next exchange reopen the transport.
//
// Lock order: the table's lock, then the device's. The node is read under the table's lock; it
// is a build object that takes no lock of ours.
class PlcDeviceTable {
public:
    HRESULT DeviceFor(IDeviceNodeData* node, ComPtr<PlcDevice>& device) noexcept;
    void Clear() noexcept;
    std::size_t Size() const noexcept;

private:
    struct Entry {
        ComPtr<IDeviceNodeData> node;  // the node whose row the device holds
        ComPtr<PlcDevice> device;
    };
    mutable CriticalSection lock_;
    std::unordered_map<LONG, Entry> devices_;
};
