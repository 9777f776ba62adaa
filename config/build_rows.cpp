/*
 * Copies the columns of one table record, by fixed position, into the plain structures and the
 * parameter set that the row handlers work with. Nothing is looked up or checked here: identifiers
 * of other rows pass through as numbers, and the handlers resolve them later. Values meant for
 * narrower fields are masked to their low bits. Where a structure keeps a string view instead of a
 * string, the caller has to finish with it while the record still holds the row.
 */
#include "config/build_rows.h"

namespace {
// On becomes -1, all bits set, and not 1; the parameter records hold on/off columns in this form
// among their plain numbers.
LONG OnOffAsRecordValue(bool on) { return on ? -1 : 0; }
}  // namespace

// Reading starts at column 4, so the identifier and name of the conversion are not part of this
// row and have to be taken from the record separately.
ScalingConversionRow ConversionRowFrom(const TableRecord& record) {
    ScalingConversionRow row;
    row.conversionType = record.Integer(4);
    row.engineeringLow = record.Real(5);
    row.engineeringHigh = record.Real(6);
    row.rawLow = record.Real(7);
    row.rawHigh = record.Real(8);
    row.clampMode = record.Integer(9);
    row.clampLow = record.Real(10);
    row.clampHigh = record.Real(11);
    return row;
}

SimulationSignalRow SimulationSignalRowFrom(const TableRecord& record) {
    SimulationSignalRow row;
    row.signalType = record.Integer(4);
    row.offset = record.Real(5);
    row.amplitude = record.Real(6);
    row.period = record.Real(7);
    row.phase = record.Real(8);
    row.duty = record.Real(9);
    row.steps = record.Integer(10);
    return row;
}

DigitalAlarmColumns DigitalAlarmColumnsFrom(const TableRecord& record) {
    DigitalAlarmColumns columns;
    columns.identifier = record.Integer(0);
    columns.column1 = record.Integer(1);
    columns.name.assign(record.Text(2));
    columns.column3 = record.Integer(3);
    columns.updatePeriodSeconds = record.Real(4);
    columns.normalMessageOn = record.OnOff(5);
    columns.normalMessage.assign(record.Text(6));
    columns.enabled = record.OnOff(7);
    columns.alarmValue = record.OnOff(8);
    columns.message.assign(record.Text(9));
    columns.severity = record.Integer(10);
    columns.acknowledgeRequired = record.OnOff(11);
    return columns;
}

LimitAlarmColumns LimitAlarmColumnsFrom(const TableRecord& record) {
    LimitAlarmColumns columns;
    columns.identifier = record.Integer(0);
    columns.column1 = record.Integer(1);
    columns.name.assign(record.Text(2));
    columns.column3 = record.Integer(3);
    columns.updatePeriodSeconds = record.Real(4);
    columns.normalMessageOn = record.OnOff(5);
    columns.normalMessage.assign(record.Text(6));
    columns.deadbandPercent = record.Real(7);
    // Four groups of five columns from column 8 on: LO_LO, LO, HI, HI_HI.
    for (std::size_t index = 0; index < columns.limits.size(); ++index) {
        // Group 0 starts at column 8, group 1 at 13, group 2 at 18 and group 3 at 23, whose last
        // column is 27. The order of the groups is therefore the order of the elements in limits.
        const std::size_t first = 8 + 5 * index;
        LimitAlarmLimit& limit = columns.limits[index];
        limit.enabled = record.OnOff(first);
        limit.limit = record.Real(first + 1);
        limit.message.assign(record.Text(first + 2));
        limit.severity = record.Integer(first + 3);
        limit.acknowledgeRequired = record.OnOff(first + 4);
    }
    return columns;
}

void ApplyDeviceParametersRow(DeviceParameterSet& set, const TableRecord& record) {
    const TableSchema* schema = record.Schema();
    // The schema decides how a column is read: an on/off column gives -1 or 0, anything else its
    // integer. Without a schema, or for a column beyond its end, the value is read as an integer.
    auto valueOf = [&](std::size_t column) -> LONG {
        if (schema != nullptr && column < schema->columns.size() && schema->columns[column].type == ColumnType::OnOff)
            return OnOffAsRecordValue(record.OnOff(column));
        return record.Integer(column);
    };

    DeviceLimitsRecord limits;
    limits.values[0] = 0;  // a set read from the table has key 0
    // Slot 0 is the key, so the columns move down by three: column 4 goes to values[1] and column
    // 15 to values[12].
    for (std::size_t column = 4; column <= 15; ++column) limits.values[column - 3] = valueOf(column);
    set.SetRecord(&limits);

    DeviceFlagsRecord flags;
    flags.values[0] = 0;
    // The same shift for the second record: column 16 goes to values[1] and column 36 to
    // values[21].
    for (std::size_t column = 16; column <= 36; ++column) flags.values[column - 15] = valueOf(column);
    set.SetFlags(&flags);

    // These two switches are set on their own as 1 or 0, unlike the -1 used inside the records.
    set.SetWordSwap(record.OnOff(37) ? 1 : 0);
    set.SetBitReversal(record.OnOff(38) ? 1 : 0);
    set.SetIdentity(record.Integer(0), std::u16string(record.Text(2)));
}

DeviceColumns DeviceColumnsFrom(const TableRecord& record) {
    DeviceColumns device;
    device.identifier = record.Integer(0);
    device.column1 = record.Integer(1);
    device.name.assign(record.Text(2));
    device.nodeFlags = record.Integer(3);
    device.simulation = record.OnOff(4);
    device.address.assign(record.Text(5));
    // The mask keeps the low 16 bits and no range is checked: 65537 becomes 1 and -1 becomes
    // 65535. The two read gaps below are treated alike.
    device.port = static_cast<WORD>(record.Integer(6) & 0xFFFF);
    // Only the low eight bits stay, so 256 becomes 0.
    device.cpuNumber = static_cast<BYTE>(record.Integer(7) & 0xFF);
    device.modelKey = record.Integer(8);
    device.parameterSetId = record.Integer(9);
    device.receiveTimeout = record.Integer(10);
    device.sendTimeout = record.Integer(11);
    device.failureLimit = record.Integer(12);
    device.delay = record.Integer(13);
    device.holdOff = record.Integer(14);
    device.readGapBits = static_cast<WORD>(record.Integer(15) & 0xFFFF);
    device.readGapWords = static_cast<WORD>(record.Integer(16) & 0xFFFF);
    device.usesTemplate1 = record.OnOff(17);
    device.template1Id = record.Integer(18);
    device.usesTemplate2 = record.OnOff(19);
    device.template2Id = record.Integer(20);
    device.template2BaseAddress = record.Integer(21);
    device.column22 = record.Integer(22);
    return device;
}

DataItemColumns DataItemColumnsFrom(const TableRecord& record) {
    DataItemColumns item;
    // The name in column 2 is left out here; DataItemNodeColumnsFrom delivers it for the node,
    // together with the flags.
    item.identifier = record.Integer(0);
    item.parentId = record.Integer(1);
    item.nodeFlags = record.Integer(3);
    item.simulation = record.OnOff(5);
    item.simulationSignalId = record.Integer(6);
    item.isArray = record.OnOff(7);
    item.arrayColumn8 = record.Integer(8);
    item.arrayElements = static_cast<WORD>(record.Integer(9) & 0xFFFF);
    item.fixedValueOn = record.OnOff(10);
    item.fixedValue.assign(record.Text(11));
    item.conversionOn = record.OnOff(12);
    item.conversionId = record.Integer(13);
    // Columns 14 to 25 are passed over; the addressing columns begin here.
    item.areaCode = record.Integer(26);
    item.address = record.Integer(27);
    item.bitField = record.OnOff(28);
    item.bitOffset = static_cast<BYTE>(record.Integer(29) & 0xFF);
    item.bitWidth = static_cast<BYTE>(record.Integer(30) & 0xFF);
    item.dataTypeCode = record.Integer(31);
    item.stringLength = static_cast<WORD>(record.Integer(32) & 0xFFFF);
    item.alarmOn = record.OnOff(33);
    item.itemText.assign(record.Text(34));
    item.digitalAlarmId = record.Integer(35);
    item.limitAlarmId = record.Integer(36);
    item.accessMode = static_cast<WORD>(record.Integer(37) & 0xFFFF);
    return item;
}

NodeRowColumns TemplateRootColumnsFrom(const TableRecord& record) {
    // The name is a view and owns no text; it must be used before the record goes on to another
    // row.
    return {record.Integer(0), record.Text(2), record.Integer(3)};
}

FolderRowColumns FolderColumnsFrom(const TableRecord& record) {
    FolderRowColumns folder;
    // Name and flags stand one column further right than in the other address-space tables,
    // because column 2 holds the parent folder.
    folder.node = {record.Integer(0), record.Text(3), record.Integer(4)};
    folder.holderId = record.Integer(1);
    folder.parentFolderId = record.Integer(2);
    folder.simulation = record.OnOff(5);
    return folder;
}

TemplateBindingColumns FolderTemplateBindingFrom(const TableRecord& record) {
    // The values fill the structure by position, so the order of its members must stay that of
    // columns 8 to 12.
    return {record.OnOff(8), record.Integer(9), record.OnOff(10), record.Integer(11), record.Integer(12)};
}

// Works from the columns already read, not from the record, so it has to be called before they are
// moved into the device's data.
TemplateBindingColumns DeviceTemplateBindingFrom(const DeviceColumns& device) {
    return {device.usesTemplate1, device.template1Id, device.usesTemplate2, device.template2Id,
            device.template2BaseAddress};
}

NodeRowColumns DataItemNodeColumnsFrom(const TableRecord& record) {
    return {record.Integer(0), record.Text(2), record.Integer(3)};
}
