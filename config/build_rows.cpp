/*
 * Turns one typed table row into the plain structures that the build's row handlers work from,
 * finding each column by its name in that table's column list. The functions keep no state and
 * judge no values: ranges, missing parents and unknown identifiers are dealt with by the handlers
 * that call them. Long-lived structures get their own copy of a text, while the small node
 * structures only view it. Device parameters are the exception in form: their row is written
 * straight into a parameter set, which may be new or already in use.
 */
#include "config/build_rows.h"

#include "config/table_columns.h"

namespace {

using table_columns::kConversionColumns;
using table_columns::kDataItemColumns;
using table_columns::kDeviceColumns;
using table_columns::kDeviceParameterColumns;
using table_columns::kDigitalAlarmColumns;
using table_columns::kFolderColumns;
using table_columns::kLimitAlarmColumns;
using table_columns::kSimulationSignalColumns;
using table_columns::kTemplateFolderColumns;
using table_columns::kTemplateRootColumns;
using table_columns::ColumnNumber;

// On becomes -1, all bits set, which is how Automation writes VARIANT_TRUE. Code that reads these
// record slots should test for non-zero and not for 1.
LONG OnOffAsRecordValue(bool on) { return on ? -1 : 0; }

}  // namespace

// The row's identifier is not part of the result; ApplyConversionRow reads it from column 0 itself
// and uses it as the map key. Nothing is checked here, so a range with equal ends passes through
// and is refused only when the conversion is created or updated from the row.
ScalingConversionRow ConversionRowFrom(const TableRecord& record) {
    ScalingConversionRow row;
    row.conversionType = record.Integer(ColumnNumber(kConversionColumns, u"ConversionType"));
    row.engineeringLow = record.Real(ColumnNumber(kConversionColumns, u"EngineeringLow"));
    row.engineeringHigh = record.Real(ColumnNumber(kConversionColumns, u"EngineeringHigh"));
    row.rawLow = record.Real(ColumnNumber(kConversionColumns, u"RawLow"));
    row.rawHigh = record.Real(ColumnNumber(kConversionColumns, u"RawHigh"));
    row.clampMode = record.Integer(ColumnNumber(kConversionColumns, u"ClampMode"));
    row.clampLow = record.Real(ColumnNumber(kConversionColumns, u"ClampLow"));
    row.clampHigh = record.Real(ColumnNumber(kConversionColumns, u"ClampHigh"));
    return row;
}

// As with conversions, the identifier stays behind in the record and the handler fetches it. An
// unsuitable signal type is copied as it stands, and the handler returns the failure that the
// signal object gives for it.
SimulationSignalRow SimulationSignalRowFrom(const TableRecord& record) {
    SimulationSignalRow row;
    row.signalType = record.Integer(ColumnNumber(kSimulationSignalColumns, u"SignalType"));
    row.offset = record.Real(ColumnNumber(kSimulationSignalColumns, u"Offset"));
    row.amplitude = record.Real(ColumnNumber(kSimulationSignalColumns, u"Amplitude"));
    row.period = record.Real(ColumnNumber(kSimulationSignalColumns, u"Period"));
    row.phase = record.Real(ColumnNumber(kSimulationSignalColumns, u"Phase"));
    row.duty = record.Real(ColumnNumber(kSimulationSignalColumns, u"Duty"));
    row.steps = record.Integer(ColumnNumber(kSimulationSignalColumns, u"Steps"));
    return row;
}

// Unlike the conversion and signal rows, this structure carries its own identifier, which the
// handler must copy out before it moves the columns into the definition. The texts are assigned,
// and so copied, because the definition outlives the row that the shared record holds at the
// moment.
DigitalAlarmColumns DigitalAlarmColumnsFrom(const TableRecord& record) {
    DigitalAlarmColumns columns;
    columns.identifier = record.Integer(ColumnNumber(kDigitalAlarmColumns, u"Id"));
    columns.column1 = record.Integer(ColumnNumber(kDigitalAlarmColumns, u"Reserved1"));
    columns.name.assign(record.Text(ColumnNumber(kDigitalAlarmColumns, u"Name")));
    columns.column3 = record.Integer(ColumnNumber(kDigitalAlarmColumns, u"Reserved3"));
    columns.updatePeriodSeconds = record.Real(ColumnNumber(kDigitalAlarmColumns, u"UpdatePeriod"));
    columns.normalMessageOn = record.OnOff(ColumnNumber(kDigitalAlarmColumns, u"NormalMessageOn"));
    columns.normalMessage.assign(record.Text(ColumnNumber(kDigitalAlarmColumns, u"NormalMessage")));
    columns.enabled = record.OnOff(ColumnNumber(kDigitalAlarmColumns, u"Enabled"));
    columns.alarmValue = record.OnOff(ColumnNumber(kDigitalAlarmColumns, u"AlarmValue"));
    columns.message.assign(record.Text(ColumnNumber(kDigitalAlarmColumns, u"Message")));
    columns.severity = record.Integer(ColumnNumber(kDigitalAlarmColumns, u"Severity"));
    columns.acknowledgeRequired = record.OnOff(ColumnNumber(kDigitalAlarmColumns, u"AckRequired"));
    return columns;
}

LimitAlarmColumns LimitAlarmColumnsFrom(const TableRecord& record) {
    LimitAlarmColumns columns;
    columns.identifier = record.Integer(ColumnNumber(kLimitAlarmColumns, u"Id"));
    columns.column1 = record.Integer(ColumnNumber(kLimitAlarmColumns, u"Reserved1"));
    columns.name.assign(record.Text(ColumnNumber(kLimitAlarmColumns, u"Name")));
    columns.column3 = record.Integer(ColumnNumber(kLimitAlarmColumns, u"Reserved3"));
    columns.updatePeriodSeconds = record.Real(ColumnNumber(kLimitAlarmColumns, u"UpdatePeriod"));
    columns.normalMessageOn = record.OnOff(ColumnNumber(kLimitAlarmColumns, u"NormalMessageOn"));
    columns.normalMessage.assign(record.Text(ColumnNumber(kLimitAlarmColumns, u"NormalMessage")));
    // Taken as written, even when outside 0 to 100; ApplyLimitAlarmRow replaces such a value by
    // the nearer end and adds a notice.
    columns.deadbandPercent = record.Real(ColumnNumber(kLimitAlarmColumns, u"Deadband"));
    // Four groups of five columns: LO_LO, LO, HI, HI_HI.
    constexpr std::size_t kFirstLimit = ColumnNumber(kLimitAlarmColumns, u"LoLoEnabled");
    // The width of a group is the distance between the same column in two neighbouring groups, so
    // it follows the column list and is not a number of its own.
    constexpr std::size_t kLimitColumns = ColumnNumber(kLimitAlarmColumns, u"LoEnabled") - kFirstLimit;
    // The loop below reaches its columns by arithmetic and not by name, so the layout is pinned at
    // compile time. Four groups of five take offsets 0 to 19, and the last column of the last
    // group must therefore be at offset 19. Inserting a column inside the groups stops the build
    // here.
    static_assert(kLimitColumns == 5 && ColumnNumber(kLimitAlarmColumns, u"HiHiAckRequired") == kFirstLimit + 19);
    for (std::size_t index = 0; index < columns.limits.size(); ++index) {
        // Index 2, the HI group, starts 10 columns after LoLoEnabled; its limit is then at offset
        // 11 and its acknowledge switch at offset 14.
        const std::size_t first = kFirstLimit + kLimitColumns * index;
        LimitAlarmLimit& limit = columns.limits[index];
        limit.enabled = record.OnOff(first);
        limit.limit = record.Real(first + 1);
        limit.message.assign(record.Text(first + 2));
        limit.severity = record.Integer(first + 3);
        limit.acknowledgeRequired = record.OnOff(first + 4);
    }
    return columns;
}

// Works on a set that the handler has just made or one already in the map, so an update reaches
// whoever holds the same set. Each slot after the key is filled from the row, which means that
// nothing from an earlier row survives in the two records.
void ApplyDeviceParametersRow(DeviceParameterSet& set, const TableRecord& record) {
    const TableSchema* schema = record.Schema();
    // The records hold only numbers, but their columns are of mixed types, so the schema decides
    // which accessor is used: an on/off column goes through OnOff and becomes -1 or 0, any other
    // is read with Integer. Without a schema, or for a column beyond its end, Integer is used as
    // well.
    auto valueOf = [&](std::size_t column) -> LONG {
        if (schema != nullptr && column < schema->columns.size() && schema->columns[column].type == ColumnType::OnOff)
            return OnOffAsRecordValue(record.OnOff(column));
        return record.Integer(column);
    };

    DeviceLimitsRecord limits;
    limits.values[0] = 0;  // a set read from the table has key 0
    // The limits record holds the columns from ReadMaxBits to Limit15, the flags record those
    // from Switch16 to Switch36, each after its key.
    constexpr std::size_t kFirstLimitColumn = ColumnNumber(kDeviceParameterColumns, u"ReadMaxBits");
    constexpr std::size_t kLastLimitColumn = ColumnNumber(kDeviceParameterColumns, u"Limit15");
    constexpr std::size_t kFirstFlagColumn = ColumnNumber(kDeviceParameterColumns, u"Switch16");
    constexpr std::size_t kLastFlagColumn = ColumnNumber(kDeviceParameterColumns, u"Switch36");
    // Slot 0 is the key, hence the shift by one: ReadMaxBits goes to values[1] and the column
    // after it to values[2]. The two end columns are both included.
    for (std::size_t column = kFirstLimitColumn; column <= kLastLimitColumn; ++column)
        limits.values[column - kFirstLimitColumn + 1] = valueOf(column);
    set.SetRecord(&limits);

    DeviceFlagsRecord flags;
    flags.values[0] = 0;
    // The same shift applies here, so Switch16 goes to values[1] of the flags record.
    for (std::size_t column = kFirstFlagColumn; column <= kLastFlagColumn; ++column)
        flags.values[column - kFirstFlagColumn + 1] = valueOf(column);
    set.SetFlags(&flags);

    // These two settings take 1 for on, not the -1 that the record slots hold.
    set.SetWordSwap(record.OnOff(ColumnNumber(kDeviceParameterColumns, u"WordSwap")) ? 1 : 0);
    set.SetBitReversal(record.OnOff(ColumnNumber(kDeviceParameterColumns, u"BitReversal")) ? 1 : 0);
    set.SetIdentity(record.Integer(ColumnNumber(kDeviceParameterColumns, u"Id")),
                    std::u16string(record.Text(ColumnNumber(kDeviceParameterColumns, u"Name"))));
}

// The identifiers for the parameter set and the templates are only copied; ApplyDeviceRow looks
// them up afterwards. A parameter set identifier of 0 is kept as 0 here and given its meaning
// there.
DeviceColumns DeviceColumnsFrom(const TableRecord& record) {
    DeviceColumns device;
    device.identifier = record.Integer(ColumnNumber(kDeviceColumns, u"Id"));
    device.column1 = record.Integer(ColumnNumber(kDeviceColumns, u"Reserved1"));
    device.name.assign(record.Text(ColumnNumber(kDeviceColumns, u"Name")));
    device.nodeFlags = record.Integer(ColumnNumber(kDeviceColumns, u"Flags"));
    device.simulation = record.OnOff(ColumnNumber(kDeviceColumns, u"Simulated"));
    device.address.assign(record.Text(ColumnNumber(kDeviceColumns, u"Address")));
    // The table holds a wider signed integer than the port can take, so only the low 16 bits are
    // kept: 502 stays 502, while 70000 becomes 4464. The mask makes the narrowing explicit.
    device.port = static_cast<WORD>(record.Integer(ColumnNumber(kDeviceColumns, u"Port")) & 0xFFFF);
    // Only the low 8 bits are kept, so 255 stays as it is and 256 becomes 0.
    device.cpuNumber = static_cast<BYTE>(record.Integer(ColumnNumber(kDeviceColumns, u"CpuNumber")) & 0xFF);
    device.modelKey = record.Integer(ColumnNumber(kDeviceColumns, u"ModelKey"));
    device.parameterSetId = record.Integer(ColumnNumber(kDeviceColumns, u"ParameterSetId"));
    device.receiveTimeout = record.Integer(ColumnNumber(kDeviceColumns, u"ReceiveTimeout"));
    device.sendTimeout = record.Integer(ColumnNumber(kDeviceColumns, u"SendTimeout"));
    device.failureLimit = record.Integer(ColumnNumber(kDeviceColumns, u"FailureLimit"));
    device.delay = record.Integer(ColumnNumber(kDeviceColumns, u"Delay"));
    device.holdOff = record.Integer(ColumnNumber(kDeviceColumns, u"HoldOff"));
    device.readGapBits = static_cast<WORD>(record.Integer(ColumnNumber(kDeviceColumns, u"ReadGapBits")) & 0xFFFF);
    device.readGapWords = static_cast<WORD>(record.Integer(ColumnNumber(kDeviceColumns, u"ReadGapWords")) & 0xFFFF);
    device.usesTemplate1 = record.OnOff(ColumnNumber(kDeviceColumns, u"UsesTemplate1"));
    device.template1Id = record.Integer(ColumnNumber(kDeviceColumns, u"Template1Id"));
    device.usesTemplate2 = record.OnOff(ColumnNumber(kDeviceColumns, u"UsesTemplate2"));
    device.template2Id = record.Integer(ColumnNumber(kDeviceColumns, u"Template2Id"));
    device.template2BaseAddress = record.Integer(ColumnNumber(kDeviceColumns, u"TemplateBase"));
    device.column22 = record.Integer(ColumnNumber(kDeviceColumns, u"Reserved22"));
    return device;
}

// Holds what belongs to the item itself; its name is left out and comes from
// DataItemNodeColumnsFrom, so a handler needs both calls. The signal, conversion and alarm
// identifiers are plain numbers until ApplyDataItemColumns resolves them.
DataItemColumns DataItemColumnsFrom(const TableRecord& record) {
    DataItemColumns item;
    item.identifier = record.Integer(ColumnNumber(kDataItemColumns, u"Id"));
    item.parentId = record.Integer(ColumnNumber(kDataItemColumns, u"ParentId"));
    item.nodeFlags = record.Integer(ColumnNumber(kDataItemColumns, u"Flags"));
    item.simulation = record.OnOff(ColumnNumber(kDataItemColumns, u"Simulated"));
    item.simulationSignalId = record.Integer(ColumnNumber(kDataItemColumns, u"SignalId"));
    item.isArray = record.OnOff(ColumnNumber(kDataItemColumns, u"IsArray"));
    item.arrayColumn8 = record.Integer(ColumnNumber(kDataItemColumns, u"ArrayBase"));
    // Cut to 16 bits like the other WORD columns, so a length of 65536 arrives as 0.
    item.arrayElements = static_cast<WORD>(record.Integer(ColumnNumber(kDataItemColumns, u"ArrayLength")) & 0xFFFF);
    item.fixedValueOn = record.OnOff(ColumnNumber(kDataItemColumns, u"HasFixedValue"));
    item.fixedValue.assign(record.Text(ColumnNumber(kDataItemColumns, u"FixedValue")));
    item.conversionOn = record.OnOff(ColumnNumber(kDataItemColumns, u"HasConversion"));
    item.conversionId = record.Integer(ColumnNumber(kDataItemColumns, u"ConversionId"));
    item.areaCode = record.Integer(ColumnNumber(kDataItemColumns, u"Area"));
    item.address = record.Integer(ColumnNumber(kDataItemColumns, u"Address"));
    item.bitField = record.OnOff(ColumnNumber(kDataItemColumns, u"IsBitField"));
    item.bitOffset = static_cast<BYTE>(record.Integer(ColumnNumber(kDataItemColumns, u"BitOffset")) & 0xFF);
    item.bitWidth = static_cast<BYTE>(record.Integer(ColumnNumber(kDataItemColumns, u"BitWidth")) & 0xFF);
    item.dataTypeCode = record.Integer(ColumnNumber(kDataItemColumns, u"DataType"));
    item.stringLength = static_cast<WORD>(record.Integer(ColumnNumber(kDataItemColumns, u"StringLength")) & 0xFFFF);
    item.alarmOn = record.OnOff(ColumnNumber(kDataItemColumns, u"HasAlarms"));
    item.itemText.assign(record.Text(ColumnNumber(kDataItemColumns, u"ItemText")));
    item.digitalAlarmId = record.Integer(ColumnNumber(kDataItemColumns, u"DigitalAlarmId"));
    item.limitAlarmId = record.Integer(ColumnNumber(kDataItemColumns, u"LimitAlarmId"));
    item.accessMode = static_cast<WORD>(record.Integer(ColumnNumber(kDataItemColumns, u"AccessMode")) & 0xFFFF);
    return item;
}

// The name is a view and owns no text, so the result has to be used while the record still holds
// this row.
NodeRowColumns TemplateRootColumnsFrom(const TableRecord& record) {
    return {record.Integer(ColumnNumber(kTemplateRootColumns, u"Id")),
            record.Text(ColumnNumber(kTemplateRootColumns, u"Name")),
            record.Integer(ColumnNumber(kTemplateRootColumns, u"Flags"))};
}

FolderRowColumns FolderColumnsFrom(const TableRecord& record) {
    // Template folders are read the same way: their root takes the place of the device.
    static_assert(ColumnNumber(kTemplateFolderColumns, u"RootId") == ColumnNumber(kFolderColumns, u"DeviceId") &&
                  ColumnNumber(kTemplateFolderColumns, u"ParentId") == ColumnNumber(kFolderColumns, u"ParentId") &&
                  ColumnNumber(kTemplateFolderColumns, u"Name") == ColumnNumber(kFolderColumns, u"Name") &&
                  ColumnNumber(kTemplateFolderColumns, u"Flags") == ColumnNumber(kFolderColumns, u"Flags") &&
                  ColumnNumber(kTemplateFolderColumns, u"Simulated") == ColumnNumber(kFolderColumns, u"Simulated"));
    FolderRowColumns folder;
    folder.node = {record.Integer(ColumnNumber(kFolderColumns, u"Id")),
                   record.Text(ColumnNumber(kFolderColumns, u"Name")),
                   record.Integer(ColumnNumber(kFolderColumns, u"Flags"))};
    // For a template folder row this column number is that of RootId, so holderId then names a
    // template root and not a device. The caller knows which table it is reading and searches the
    // matching map.
    folder.holderId = record.Integer(ColumnNumber(kFolderColumns, u"DeviceId"));
    folder.parentFolderId = record.Integer(ColumnNumber(kFolderColumns, u"ParentId"));
    folder.simulation = record.OnOff(ColumnNumber(kFolderColumns, u"Simulated"));
    return folder;
}

// Valid for rows of the folders table only; ApplyTemplateFolderRow makes no such call, since its
// branches take no template of their own.
TemplateBindingColumns FolderTemplateBindingFrom(const TableRecord& record) {
    return {record.OnOff(ColumnNumber(kFolderColumns, u"UsesTemplate1")),
            record.Integer(ColumnNumber(kFolderColumns, u"Template1Id")),
            record.OnOff(ColumnNumber(kFolderColumns, u"UsesTemplate2")),
            record.Integer(ColumnNumber(kFolderColumns, u"Template2Id")),
            record.Integer(ColumnNumber(kFolderColumns, u"TemplateBase"))};
}

// Works from the device structure and not from the record. The result holds only numbers and
// switches, so it stays good after the device columns are moved away, but it must be taken before
// that move.
TemplateBindingColumns DeviceTemplateBindingFrom(const DeviceColumns& device) {
    return {device.usesTemplate1, device.template1Id, device.usesTemplate2, device.template2Id,
            device.template2BaseAddress};
}

// Id and Flags are read here as well as in DataItemColumnsFrom, because the node part is applied
// to the leaf separately and first. The name is again only a view of the row's text.
NodeRowColumns DataItemNodeColumnsFrom(const TableRecord& record) {
    return {record.Integer(ColumnNumber(kDataItemColumns, u"Id")),
            record.Text(ColumnNumber(kDataItemColumns, u"Name")),
            record.Integer(ColumnNumber(kDataItemColumns, u"Flags"))};
}
