#include "config/data_item_definition.h"

#include <new>

DataItemColumns DataItemDefinition::Columns() const {
    const PackedColumns& kept = columns_;
    DataItemColumns columns;
    columns.identifier = kept.identifier;
    columns.parentId = kept.parentId;
    columns.nodeFlags = kept.nodeFlags;
    columns.simulation = kept.simulation;
    columns.simulationSignalId = kept.simulationSignalId;
    columns.isArray = kept.isArray;
    columns.arrayColumn8 = kept.arrayColumn8;
    columns.arrayElements = kept.arrayElements;
    columns.fixedValueOn = kept.fixedValueOn;
    columns.conversionOn = kept.conversionOn;
    columns.conversionId = kept.conversionId;
    columns.areaCode = kept.areaCode;
    columns.address = kept.address;
    columns.bitField = kept.bitField;
    columns.bitOffset = kept.bitOffset;
    columns.bitWidth = kept.bitWidth;
    columns.dataTypeCode = kept.dataTypeCode;
    columns.stringLength = kept.stringLength;
    columns.alarmOn = kept.alarmOn;
    columns.digitalAlarmId = kept.digitalAlarmId;
    columns.limitAlarmId = kept.limitAlarmId;
    columns.accessMode = kept.accessMode;
    if (kept.texts) {
        columns.fixedValue = kept.texts->fixedValue;
        columns.itemText = kept.texts->itemText;
    }
    return columns;
}

void DataItemDefinition::SetColumns(DataItemColumns columns) {
    PackedColumns kept;
    kept.identifier = columns.identifier;
    kept.parentId = columns.parentId;
    kept.nodeFlags = columns.nodeFlags;
    kept.simulation = columns.simulation;
    kept.simulationSignalId = columns.simulationSignalId;
    kept.isArray = columns.isArray;
    kept.arrayColumn8 = columns.arrayColumn8;
    kept.arrayElements = columns.arrayElements;
    kept.fixedValueOn = columns.fixedValueOn;
    kept.conversionOn = columns.conversionOn;
    kept.conversionId = columns.conversionId;
    kept.areaCode = columns.areaCode;
    kept.address = columns.address;
    kept.bitField = columns.bitField;
    kept.bitOffset = columns.bitOffset;
    kept.bitWidth = columns.bitWidth;
    kept.dataTypeCode = columns.dataTypeCode;
    kept.stringLength = columns.stringLength;
    kept.alarmOn = columns.alarmOn;
    kept.digitalAlarmId = columns.digitalAlarmId;
    kept.limitAlarmId = columns.limitAlarmId;
    kept.accessMode = columns.accessMode;
    if (!columns.fixedValue.empty() || !columns.itemText.empty())
        kept.texts = std::make_unique<const Texts>(Texts{std::move(columns.fixedValue), std::move(columns.itemText)});
    columns_ = std::move(kept);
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
    *layout = layout_;
    return S_OK;
}

namespace {
template <class Interface>
HRESULT HandOut(const ComPtr<Interface>& held, Interface** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!held) return S_FALSE;
    return held.CopyTo(out);
}
}  // namespace

HRESULT DataItemDefinition::GetDigitalAlarm(IDigitalAlarmDefinition** definition) {
    return HandOut(digitalAlarm_, definition);
}

HRESULT DataItemDefinition::GetLimitAlarm(ILimitAlarmDefinition** definition) {
    return HandOut(limitAlarm_, definition);
}

HRESULT DataItemDefinition::GetDevice(IDeviceNodeData** device) {
    return HandOut(device_, device);
}
