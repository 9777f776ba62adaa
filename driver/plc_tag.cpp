#include "driver/plc_tag.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "addrspace/cached_value.h"
#include "addrspace/opc_class_branch.h"
#include "addrspace/quality.h"
#include "config/data_item_definition.h"
#include "driver/micrex_frame.h"
#include "driver/plc_area.h"
#include "driver/plc_operation_interfaces.h"
#include "kestrace/kestrace.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"

namespace {

// One trace line saying why an item cannot be served; the line is cut to what the trace keeps.
void TraceRefusal(const std::u16string& itemId, const char* reason) {
    std::string line = "Item " + Utf16ToUtf8(itemId) + " refused: " + reason;
    constexpr std::size_t kLongestLine = 200;
    if (line.size() > kLongestLine) line.resize(kLongestLine);
    save_trace_msg(line.data(), static_cast<int>(line.size()));
}

bool AsksForValue(DWORD count, const DWORD* properties) {
    return std::find(properties, properties + count, kValuePropertyId) != properties + count;
}

// A failed device read without an answer to blame: the item itself cannot be served as
// configured. Reported as a configuration error so that nobody waits for the PLC to recover.
HRESULT ConfigurationFailure(ULONGLONG* timestamp, WORD* quality) {
    *timestamp = GetSystemFileTime();
    *quality = kQualityConfigurationError;
    return E_FAIL;
}

}  // namespace

PlcTag::PlcTag(ComPtr<IPlcDeviceDirectory> devices) : devices_(std::move(devices)) {}

plc::ItemEncoding PlcTag::KeptEncoding::Encoding() const noexcept {
    plc::ItemEncoding encoding;
    encoding.areaCode = areaCode;
    encoding.dataTypeCode = dataTypeCode;
    encoding.stringLength = stringLength;
    encoding.isArray = isArray;
    encoding.arrayLength = arrayLength;
    encoding.arrayLowerBound = 0;
    encoding.bitField = bitField;
    encoding.bitOffset = bitOffset;
    encoding.bitWidth = bitWidth;
    encoding.wordSwap = wordSwap;
    return encoding;
}

void PlcTag::KeptEncoding::Keep(const plc::ItemEncoding& encoding) noexcept {
    areaCode = encoding.areaCode;
    dataTypeCode = encoding.dataTypeCode;
    stringLength = encoding.stringLength;
    isArray = encoding.isArray;
    arrayLength = encoding.arrayLength;
    bitField = encoding.bitField;
    bitOffset = encoding.bitOffset;
    bitWidth = encoding.bitWidth;
    wordSwap = encoding.wordSwap;
}

bool PlcTag::ServesTheDevice() {
    BOOL fedBySource = FALSE;
    BOOL fixed = FALSE;
    GetDataSourceFlag(&fedBySource);
    GetFixedValueFlag(&fixed);
    return !fedBySource && !fixed;
}

HRESULT PlcTag::ReadItem(PlcItem& item) {
    std::u16string itemId;
    GetItemID(&itemId);
    const auto path = NodePath();
    ILeafData* leaf = Leaf();
    if (path.size() < 2 || leaf == nullptr) {
        TraceRefusal(itemId, "no device on its path");
        return E_FAIL;
    }

    ComPtr<IUnknown> attached;
    ComPtr<IDataItemDefinition> definition;
    DataItemColumns columns;
    if (leaf->GetDefinition(attached.ReleaseAndGetAddressOf()) != S_OK || !attached ||
        FAILED(attached.As(definition)) || FAILED(definition->GetColumns(&columns))) {
        TraceRefusal(itemId, "no data item definition");
        return E_FAIL;
    }

    // The device is the first node of the path that carries a device row; an item reached
    // through a template instance takes the base address of the last instance it passed: the
    // branch whose next node on the path is not its own child but one of its class.
    ComPtr<IDeviceNodeData> deviceNode;
    std::u16string deviceName;
    LONGLONG baseAddress = 0;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        COPCMemoryNode* node = path[i].Get();
        if (node == nullptr) continue;
        if (!deviceNode) {
            if (ComPtr<IUnknown> row = node->Definition(); row && SUCCEEDED(row.As(deviceNode))) {
                deviceName = node->Name();
            } else {
                deviceNode.Reset();
            }
        }
        if (auto* instance = dynamic_cast<COPCClassBranch*>(node)) {
            const ComPtr<COPCMemoryBranch> parentOfNext = path[i + 1] ? path[i + 1]->Parent() : nullptr;
            if (parentOfNext.Get() != static_cast<COPCMemoryBranch*>(instance)) baseAddress = instance->BaseAddress();
        }
    }
    if (!deviceNode) {
        TraceRefusal(itemId, "no device on its path");
        return E_FAIL;
    }
    ComPtr<IPlcDevice> device;
    if (!devices_ || FAILED(devices_->DeviceFor(deviceNode.Get(), device.ReleaseAndGetAddressOf())) || !device) {
        TraceRefusal(itemId, "its device cannot be made");
        return E_FAIL;
    }
    DWORD wordSwap = 0;
    if (FAILED(device->GetWordSwap(&wordSwap))) wordSwap = 0;

    plc::ItemTypes types;
    const HRESULT valid = plc::ValidateItem(columns.areaCode, columns.dataTypeCode, columns.stringLength,
                                            columns.isArray, columns.arrayElements, types);
    const LONGLONG start = static_cast<LONGLONG>(columns.address) + baseAddress;
    const bool servesTheDevice = ServesTheDevice();
    if (servesTheDevice) {
        // Checked here, once, so that no read or write of the item can run past its buffer of
        // 256 registers or ask the PLC for an address its frames cannot carry.
        if (FAILED(valid) || types.registerCount == 0) {
            TraceRefusal(itemId, "area, data type or size (at most 256 registers) not served by the driver");
            return E_FAIL;
        }
        if (start < 0 || start + types.registerCount - 1 > static_cast<LONGLONG>(micrex::kMaxAddress)) {
            TraceRefusal(itemId, "address outside the PLC's address space");
            return E_FAIL;
        }
    }

    item.device = std::move(device);
    item.deviceName = std::move(deviceName);
    item.encoding.areaCode = columns.areaCode;
    item.encoding.dataTypeCode = columns.dataTypeCode;
    item.encoding.stringLength = columns.stringLength;
    item.encoding.isArray = columns.isArray;
    item.encoding.arrayLength = columns.arrayElements;
    item.encoding.arrayLowerBound = 0;
    item.encoding.bitField = columns.bitField;
    item.encoding.bitOffset = columns.bitOffset;
    item.encoding.bitWidth = columns.bitWidth;
    item.encoding.wordSwap = wordSwap != 0;
    item.start = start >= 0 && start <= 0xFFFFFFFFll ? static_cast<DWORD>(start) : 0;
    item.registerCount = SUCCEEDED(valid) ? types.registerCount : 0;
    return S_OK;
}

HRESULT PlcTag::Initialize() {
    CriticalSectionLock tag(TagLock());
    HRESULT hr = CDeviceTag::Initialize();
    if (FAILED(hr)) return hr;
    PlcItem item;
    if (FAILED(hr = ReadItem(item))) return hr;
    if (FAILED(hr = KeepItem(item))) return hr;
    encoding_.initialized = true;
    return S_OK;
}

HRESULT PlcTag::KeepItem(PlcItem& item) {
    std::shared_ptr<const std::u16string> name;
    if (devices_) {
        const HRESULT hr = devices_->ShareName(item.deviceName, &name);
        if (FAILED(hr)) return hr;
    } else {
        try {
            name = std::make_shared<const std::u16string>(item.deviceName);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    item_.device = std::move(item.device);
    item_.deviceName = std::move(name);
    encoding_.Keep(item.encoding);
    item_.start = item.start;
    item_.registerCount = item.registerCount;
    return S_OK;
}

HRESULT PlcTag::OnNodeChanged() {
    CriticalSectionLock tag(TagLock());
    PlcItem item;
    if (FAILED(ReadItem(item))) {
        // The changed configuration no longer describes an item the driver can serve (the
        // refusal is in the trace). Reading the old address on would show values of registers
        // that are no longer this item's: the item reads as a configuration error instead.
        item_.registerCount = 0;
        return S_OK;
    }
    return KeepItem(item);
}

HRESULT PlcTag::GetChannelKey(std::u16string* key) {
    if (key == nullptr) return E_POINTER;
    const std::string rate = std::to_string(TagRate());
    CriticalSectionLock tag(TagLock());
    try {
        if (item_.deviceName) key->assign(*item_.deviceName);
        else key->clear();
        key->push_back(u'@');
        key->append(rate.begin(), rate.end());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

PlcItem PlcTag::Item() {
    CriticalSectionLock tag(TagLock());
    PlcItem item;
    item.device = item_.device;
    if (item_.deviceName) item.deviceName = *item_.deviceName;
    item.encoding = encoding_.Encoding();
    item.start = item_.start;
    item.registerCount = item_.registerCount;
    return item;
}

HRESULT PlcTag::AddToReadOperation(IReadOperation* operation, DWORD count, const DWORD* properties) {
    if (operation == nullptr || (count > 0 && properties == nullptr)) return E_INVALIDARG;
    if (!AsksForValue(count, properties)) return S_OK;
    CriticalSectionLock tag(TagLock());
    if (!ServesTheDevice()) return S_OK;
    if (!item_.device || item_.registerCount == 0) return E_FAIL;
    ComPtr<IPlcReadOperation> plcOperation;
    const HRESULT hr = operation->QueryInterface(IPlcReadOperation::kIid, plcOperation.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) return hr;
    return AddRangeOfArea(*plcOperation, encoding_.areaCode, item_.device.Get(), item_.start,
                          static_cast<WORD>(item_.registerCount));
}

HRESULT PlcTag::AddToWriteOperation(IWriteOperation* operation, DWORD count, const DWORD* properties) {
    if (operation == nullptr || (count > 0 && properties == nullptr)) return E_INVALIDARG;
    if (!AsksForValue(count, properties)) return S_OK;
    CriticalSectionLock tag(TagLock());
    if (!ServesTheDevice()) return S_OK;
    DWORD excluded = 0;
    if (ILeafData* leaf = Leaf(); leaf != nullptr && SUCCEEDED(leaf->GetWriteExclusion(&excluded)) && excluded == 1)
        return S_OK;
    if (!item_.device || item_.registerCount == 0) return E_FAIL;
    ComPtr<IPlcWriteOperation> plcOperation;
    const HRESULT hr = operation->QueryInterface(IPlcWriteOperation::kIid, plcOperation.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) return hr;
    return AddRangeOfArea(*plcOperation, encoding_.areaCode, item_.device.Get(), item_.start,
                          static_cast<WORD>(item_.registerCount));
}

HRESULT PlcTag::ReadDeviceValue(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                VARIANT* value) {
    const HRESULT sourceRules = CDeviceTag::ReadDeviceValue(operation, property, timestamp, quality, value);
    if (sourceRules != OPC_E_INVALID_PID) return sourceRules;
    if (property != kValuePropertyId) return OPC_E_INVALID_PID;

    CriticalSectionLock tag(TagLock());
    const KeptItem& item = item_;
    const LONG areaCode = encoding_.areaCode;
    if (!plc::IsValidArea(areaCode)) {
        ConfigurationFailure(timestamp, quality);
        return E_INVALIDARG;
    }
    if (!encoding_.initialized || !item.device || item.registerCount == 0 || item.registerCount > plc::kMaxItemRegisters)
        return ConfigurationFailure(timestamp, quality);
    if (plc::IsBitArea(areaCode) && encoding_.dataTypeCode != 1) return ConfigurationFailure(timestamp, quality);

    ComPtr<IPlcReadOperation> plcOperation;
    if (operation == nullptr ||
        FAILED(operation->QueryInterface(IPlcReadOperation::kIid, plcOperation.ReleaseAndGetVoidAddress()))) {
        // Not a driver operation: the PLC was never asked.
        *timestamp = GetSystemFileTime();
        *quality = kQualityCommunicationFailure;
        return E_FAIL;
    }

    const WORD count = static_cast<WORD>(item.registerCount);
    VariantClear(value);
    HRESULT hr = S_OK;
    if (plc::IsBitArea(areaCode)) {
        // Only the item's own registers are used; zeroing the whole buffer cost more than the
        // read.
        std::array<DWORD, plc::kMaxItemRegisters> bits;
        std::fill_n(bits.begin(), count, DWORD{0});
        // On failure the operation has set the quality to what happened (0x0C, 0x18).
        hr = plcOperation->ReadBits(item.device.Get(), areaCode, item.start, count, timestamp, quality, bits.data());
        if (FAILED(hr)) return E_FAIL;
        // A value built from registers that never arrived could pass for a reading (a zero
        // looks like any other zero), so a bad quality travels with an empty value instead.
        if (!IsGoodQuality(*quality)) return S_OK;
        hr = plc::DecodeValue(encoding_.Encoding(), std::span<const DWORD>(bits.data(), count), value);
    } else {
        std::array<WORD, plc::kMaxItemRegisters> words;
        std::fill_n(words.begin(), count, WORD{0});
        hr = plcOperation->ReadWords(item.device.Get(), areaCode, item.start, count, timestamp, quality, words.data());
        if (FAILED(hr)) return E_FAIL;
        if (!IsGoodQuality(*quality)) return S_OK;  // empty, as above
        hr = plc::DecodeValue(encoding_.Encoding(), std::span<const WORD>(words.data(), count), value);
    }
    if (FAILED(hr)) {
        VariantClear(value);
        ConfigurationFailure(timestamp, quality);
        return hr == E_OUTOFMEMORY ? hr : E_FAIL;
    }
    return S_OK;
}

HRESULT PlcTag::WriteDeviceValue(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                                 const VARIANT* value) {
    ComPtr<IPlcWriteOperation> plcOperation;
    if (operation != nullptr &&
        SUCCEEDED(operation->QueryInterface(IPlcWriteOperation::kIid, plcOperation.ReleaseAndGetVoidAddress()))) {
        // The cache learns a device item's value from the next scan, as the PLC has it, not as
        // the client sent it.
        plcOperation->SetAutoUpdateCache(0);
    }
    const HRESULT sourceRules = CDeviceTag::WriteDeviceValue(operation, property, timestamp, quality, value);
    if (sourceRules != OPC_E_INVALID_PID) return sourceRules;
    if (property != kValuePropertyId) return OPC_E_INVALID_PID;
    if (value == nullptr) return E_INVALIDARG;

    CriticalSectionLock tag(TagLock());
    const KeptItem& item = item_;
    if (!plc::IsValidArea(encoding_.areaCode)) return E_INVALIDARG;
    if (!encoding_.initialized || !item.device || item.registerCount == 0 || !plcOperation) return E_FAIL;

    if (plc::IsBitArea(encoding_.areaCode)) {
        std::vector<DWORD> bits;
        const HRESULT hr = plc::EncodeValue(encoding_.Encoding(), *value, bits);
        if (FAILED(hr)) return hr;
        if (bits.empty()) return E_FAIL;
        // One bit: an item of a bit area carries one value whatever its array length.
        return plcOperation->WriteBits(item.device.Get(), encoding_.areaCode, item.start, 1, bits.data());
    }
    std::vector<WORD> words;
    const HRESULT hr = plc::EncodeValue(encoding_.Encoding(), *value, words);
    if (FAILED(hr)) return hr;
    if (words.empty() || words.size() > item.registerCount) return E_FAIL;
    return plcOperation->WriteWords(item.device.Get(), encoding_.areaCode, item.start,
                                    static_cast<WORD>(words.size()), words.data());
}

HRESULT PlcTagFactory::MakeTag(const TagCreationRequest&, ComPtr<COPCTag>& tag) {
    ComPtr<PlcTag> plcTag;
    const HRESULT hr = MakeComObject(plcTag, devices_);
    if (FAILED(hr)) return hr;
    tag = std::move(plcTag);
    return S_OK;
}
