#include "driver/plc_device.h"

#include <string>
#include <new>

#include "driver/plc_area.h"
#include "kestrace/kestrace.h"

namespace {

DWORD NonNegative(LONG value) noexcept { return value < 0 ? 0 : static_cast<DWORD>(value); }

void TraceRefusedAddress(const std::u16string& name, const std::u16string& address) {
    std::string line = "Device ";
    for (const char16_t c : name.substr(0, 64)) line += c < 0x80 ? static_cast<char>(c) : '?';
    line += ": address refused, ";
    line += std::to_string(address.size());
    line += " characters (at most 15)";
    save_trace_msg(line.data(), static_cast<int>(line.size()));
}

}  // namespace

HRESULT PlcDevice::Apply(const DeviceColumns& columns, IDeviceParameterSet* parameterSet) {
    // Worked out before taking the lock: the parameter set is another object.
    const plc::DeviceLimits chosen = plc::ChooseDeviceLimits(columns.modelKey, parameterSet);
    const bool addressRefused = columns.address.size() > kMaxDeviceAddressLength;
    try {
        CriticalSectionLock guard(lock_);
        name_ = columns.name;
        address_ = addressRefused ? std::u16string() : columns.address;
        port_ = columns.port;
        cpuNumber_ = columns.cpuNumber;
        delay_ = NonNegative(columns.delay);
        receiveTimeout_ = NonNegative(columns.receiveTimeout);
        sendTimeout_ = NonNegative(columns.sendTimeout);
        failureLimit_ = NonNegative(columns.failureLimit);
        holdOff_ = NonNegative(columns.holdOff);
        readGapBits_ = columns.readGapBits;
        readGapWords_ = columns.readGapWords;
        limits_ = chosen.limits;
        wordSwap_ = chosen.wordSwap ? 1 : 0;
        bitReversal_ = chosen.bitReversal ? 1 : 0;
        protocol_ = 0;
        warmUp_ = 0;
        sequence_ = 0;
        if (!applied_) {
            lastAddress_ = address_;
            lastPort_ = port_;
            lastProtocol_ = protocol_;
            applied_ = true;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (addressRefused) {
        TraceRefusedAddress(columns.name, columns.address);
        return S_FALSE;
    }
    return S_OK;
}

HRESULT PlcDevice::ApplyNode(IDeviceNodeData* node) {
    if (node == nullptr) return E_POINTER;
    DeviceColumns columns;
    HRESULT hr = node->GetColumns(&columns);
    if (FAILED(hr)) return hr;
    ComPtr<IDeviceParameterSet> parameterSet;
    if (FAILED(node->GetParameterSet(parameterSet.ReleaseAndGetAddressOf()))) parameterSet.Reset();
    return Apply(columns, parameterSet.Get());
}

HRESULT PlcDevice::GetAddress(BSTR* address) {
    if (address == nullptr) return E_POINTER;
    CriticalSectionLock guard(lock_);
    *address = SysAllocStringLen(address_.data(), static_cast<UINT>(address_.size()));
    return *address == nullptr ? E_OUTOFMEMORY : S_OK;
}

#define QUORVEL_GETTER(Method, Type, field)       \
    HRESULT PlcDevice::Method(Type* out) {        \
        if (out == nullptr) return E_POINTER;     \
        CriticalSectionLock guard(lock_);         \
        *out = field;                             \
        return S_OK;                              \
    }

QUORVEL_GETTER(GetPort, WORD, port_)
QUORVEL_GETTER(GetDelay, DWORD, delay_)
QUORVEL_GETTER(GetCpuNumber, BYTE, cpuNumber_)
QUORVEL_GETTER(GetReceiveTimeout, DWORD, receiveTimeout_)
QUORVEL_GETTER(GetSendTimeout, DWORD, sendTimeout_)
QUORVEL_GETTER(GetWordSwap, DWORD, wordSwap_)
QUORVEL_GETTER(GetBitReversal, DWORD, bitReversal_)
QUORVEL_GETTER(GetFailureLimit, DWORD, failureLimit_)
QUORVEL_GETTER(GetHoldOff, DWORD, holdOff_)
QUORVEL_GETTER(GetProtocol, WORD, protocol_)
QUORVEL_GETTER(GetWarmUp, WORD, warmUp_)
QUORVEL_GETTER(GetSequence, WORD, sequence_)

#undef QUORVEL_GETTER

HRESULT PlcDevice::GetReadLimits(LONG areaCode, DWORD* max, WORD* gap) {
    if (max == nullptr || gap == nullptr) return E_POINTER;
    if (!plc::IsValidArea(areaCode)) return E_INVALIDARG;
    CriticalSectionLock guard(lock_);
    const bool bits = plc::IsBitArea(areaCode);
    *max = bits ? limits_.readMaxBits : limits_.readMaxWords;
    *gap = bits ? readGapBits_ : readGapWords_;
    return S_OK;
}

HRESULT PlcDevice::GetWriteLimits(LONG areaCode, DWORD* max, WORD* gap) {
    if (max == nullptr || gap == nullptr) return E_POINTER;
    if (!plc::IsValidArea(areaCode)) return E_INVALIDARG;
    CriticalSectionLock guard(lock_);
    *max = plc::IsBitArea(areaCode) ? limits_.writeMaxBits : limits_.writeMaxWords;
    *gap = 0;
    return S_OK;
}

HRESULT PlcDevice::AcceptSettings() {
    try {
        CriticalSectionLock guard(lock_);
        lastAddress_ = address_;
        lastPort_ = port_;
        lastProtocol_ = protocol_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT PlcDevice::IsChanged(DWORD* changed) {
    if (changed == nullptr) return E_POINTER;
    CriticalSectionLock guard(lock_);
    *changed = (port_ != lastPort_ || address_ != lastAddress_ || protocol_ != lastProtocol_) ? 1 : 0;
    return S_OK;
}

HRESULT PlcDevice::SetWarmUp(WORD count) {
    CriticalSectionLock guard(lock_);
    warmUp_ = count > kWarmUpClamp ? kWarmUpClamp : count;
    return S_OK;
}

HRESULT PlcDevice::SetSequence(WORD sequence) {
    CriticalSectionLock guard(lock_);
    sequence_ = sequence;
    return S_OK;
}

HRESULT CreatePlcDevice(IDeviceNodeData* node, ComPtr<PlcDevice>& device) noexcept {
    device.Reset();
    if (node == nullptr) return E_POINTER;
    ComPtr<PlcDevice> created;
    HRESULT hr = MakeComObject(created);
    if (FAILED(hr)) return hr;
    try {
        hr = created->ApplyNode(node);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return hr;
    device = std::move(created);
    return hr;
}

HRESULT PlcDeviceTable::DeviceFor(IDeviceNodeData* node, ComPtr<PlcDevice>& device) noexcept {
    device.Reset();
    if (node == nullptr) return E_POINTER;
    DeviceColumns columns;
    HRESULT hr = node->GetColumns(&columns);
    if (FAILED(hr)) return hr;
    try {
        CriticalSectionLock guard(lock_);
        const auto found = devices_.find(columns.identifier);
        if (found == devices_.end()) {
            ComPtr<PlcDevice> created;
            hr = CreatePlcDevice(node, created);
            if (FAILED(hr)) return hr;
            devices_.emplace(columns.identifier, Entry{ComPtr<IDeviceNodeData>(node), created});
            device = std::move(created);
            return hr;
        }
        Entry& entry = found->second;
        hr = S_OK;
        if (entry.node.Get() != node) {
            hr = entry.device->ApplyNode(node);
            if (FAILED(hr)) return hr;
            entry.node = ComPtr<IDeviceNodeData>(node);
        }
        device = entry.device;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void PlcDeviceTable::Clear() noexcept {
    std::unordered_map<LONG, Entry> released;
    {
        CriticalSectionLock guard(lock_);
        released.swap(devices_);
    }
    // The devices and nodes go after the lock is left: their last release runs no code of ours
    // that takes it, but nothing is gained by holding it.
}

std::size_t PlcDeviceTable::Size() const noexcept {
    CriticalSectionLock guard(lock_);
    return devices_.size();
}
