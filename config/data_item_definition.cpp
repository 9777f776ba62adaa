#include "config/data_item_definition.h"

#include <new>

bool DataItemDefinition::Rare::Empty() const noexcept {
    return nodeFlags == 0 && simulationSignalId == 0 && arrayColumn8 == 0 && conversionId == 0 &&
           digitalAlarmId == 0 && limitAlarmId == 0 && fixedValue.empty() && itemText.empty() && !digitalAlarm &&
           !limitAlarm && !wideRights;
}

DataItemDefinition::Rare& DataItemDefinition::RareForWriting() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

void DataItemDefinition::DropRareIfEmpty() noexcept {
    if (rare_ && rare_->Empty()) rare_.reset();
}

DataItemColumns DataItemDefinition::Columns() const {
    DataItemColumns columns;
    columns.identifier = identifier_;
    columns.parentId = parentId_;
    columns.simulation = (switches_ & kSimulation) != 0;
    columns.isArray = (switches_ & kArray) != 0;
    columns.arrayElements = arrayElements_;
    columns.fixedValueOn = (switches_ & kFixedValue) != 0;
    columns.conversionOn = (switches_ & kConversion) != 0;
    columns.areaCode = areaCode_;
    columns.address = address_;
    columns.bitField = (switches_ & kBitField) != 0;
    columns.bitOffset = bitOffset_;
    columns.bitWidth = bitWidth_;
    columns.dataTypeCode = dataTypeCode_;
    columns.stringLength = stringLength_;
    columns.alarmOn = (switches_ & kAlarm) != 0;
    columns.accessMode = accessMode_;
    if (rare_) {
        columns.nodeFlags = rare_->nodeFlags;
        columns.simulationSignalId = rare_->simulationSignalId;
        columns.arrayColumn8 = rare_->arrayColumn8;
        columns.conversionId = rare_->conversionId;
        columns.digitalAlarmId = rare_->digitalAlarmId;
        columns.limitAlarmId = rare_->limitAlarmId;
        columns.fixedValue = rare_->fixedValue;
        columns.itemText = rare_->itemText;
    }
    return columns;
}

void DataItemDefinition::SetColumns(DataItemColumns columns) {
    std::unique_ptr<Rare> rare = std::make_unique<Rare>();
    rare->nodeFlags = columns.nodeFlags;
    rare->simulationSignalId = columns.simulationSignalId;
    rare->arrayColumn8 = columns.arrayColumn8;
    rare->conversionId = columns.conversionId;
    rare->digitalAlarmId = columns.digitalAlarmId;
    rare->limitAlarmId = columns.limitAlarmId;
    rare->fixedValue = std::move(columns.fixedValue);
    rare->itemText = std::move(columns.itemText);
    if (rare_ && rare_->wideRights) {
        rare->wideRights = true;
        rare->accessRights = rare_->accessRights;
    }
    if (rare->Empty()) rare.reset();

    identifier_ = columns.identifier;
    parentId_ = columns.parentId;
    areaCode_ = columns.areaCode;
    address_ = columns.address;
    dataTypeCode_ = columns.dataTypeCode;
    arrayElements_ = columns.arrayElements;
    stringLength_ = columns.stringLength;
    accessMode_ = columns.accessMode;
    bitOffset_ = columns.bitOffset;
    bitWidth_ = columns.bitWidth;
    BYTE switches = static_cast<BYTE>(switches_ & kTypeValid);
    if (columns.simulation) switches |= kSimulation;
    if (columns.isArray) switches |= kArray;
    if (columns.fixedValueOn) switches |= kFixedValue;
    if (columns.conversionOn) switches |= kConversion;
    if (columns.bitField) switches |= kBitField;
    if (columns.alarmOn) switches |= kAlarm;
    switches_ = switches;
    rare_ = std::move(rare);
}

DataItemLayout DataItemDefinition::Layout() const noexcept {
    DataItemLayout layout;
    layout.accessRights = rare_ && rare_->wideRights ? rare_->accessRights : accessRights_;
    layout.canonicalType = canonicalType_;
    layout.deviceType = deviceType_;
    layout.typeValid = (switches_ & kTypeValid) != 0;
    layout.registerCount = registerCount_;
    return layout;
}

void DataItemDefinition::SetLayout(const DataItemLayout& layout) {
    if (layout.accessRights > 0xFF) {
        Rare& rare = RareForWriting();
        rare.wideRights = true;
        rare.accessRights = layout.accessRights;
    } else if (rare_ && rare_->wideRights) {
        rare_->wideRights = false;
        DropRareIfEmpty();
    }
    accessRights_ = static_cast<BYTE>(layout.accessRights);
    canonicalType_ = layout.canonicalType;
    deviceType_ = layout.deviceType;
    registerCount_ = layout.registerCount;
    switches_ = static_cast<BYTE>(layout.typeValid ? (switches_ | kTypeValid) : (switches_ & ~kTypeValid));
}

ComPtr<IDigitalAlarmDefinition> DataItemDefinition::DigitalAlarm() const noexcept {
    return rare_ ? rare_->digitalAlarm : nullptr;
}

ComPtr<ILimitAlarmDefinition> DataItemDefinition::LimitAlarm() const noexcept {
    return rare_ ? rare_->limitAlarm : nullptr;
}

void DataItemDefinition::SetDigitalAlarm(ComPtr<IDigitalAlarmDefinition> definition) {
    if (!definition && !rare_) return;
    RareForWriting().digitalAlarm = std::move(definition);
    DropRareIfEmpty();
}

void DataItemDefinition::SetLimitAlarm(ComPtr<ILimitAlarmDefinition> definition) {
    if (!definition && !rare_) return;
    RareForWriting().limitAlarm = std::move(definition);
    DropRareIfEmpty();
}

HRESULT DataItemDefinition::GetColumns(DataItemColumns* columns) {
    if (columns == nullptr) return E_POINTER;
    try {
        *columns = Columns();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT DataItemDefinition::GetLayout(DataItemLayout* layout) {
    if (layout == nullptr) return E_POINTER;
    *layout = Layout();
    return S_OK;
}

namespace {
template <class Interface>
HRESULT HandOut(const ComPtr<Interface>& held, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // S_FALSE passes SUCCEEDED, so a caller must also test the pointer.
    if (!held) return S_FALSE;
    return held.CopyTo(out);
}
}  // namespace

HRESULT DataItemDefinition::GetDigitalAlarm(IDigitalAlarmDefinition** definition) {
    return HandOut(DigitalAlarm(), definition);
}

HRESULT DataItemDefinition::GetLimitAlarm(ILimitAlarmDefinition** definition) {
    return HandOut(LimitAlarm(), definition);
}

HRESULT DataItemDefinition::GetDevice(IDeviceNodeData** device) {
    return HandOut(device_, device);
}
