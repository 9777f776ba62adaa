// The columns of the configuration file's tables, in their order: the one place where a column's
// number is known. Code that reads a row names the column (ColumnNumber(kDeviceColumns,
// u"Port")); the number follows from the column's place here, and a name that is not here does
// not compile.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "config/table_schema.h"

namespace table_columns {

// Integer, OnOff and Real columns carry a capacity of 0; only Text is given one, since only its
// length varies.
inline constexpr ColumnSpec Integer(std::u16string_view name) { return {name, ColumnType::Integer, 0}; }
inline constexpr ColumnSpec OnOff(std::u16string_view name) { return {name, ColumnType::OnOff, 0}; }
inline constexpr ColumnSpec Real(std::u16string_view name) { return {name, ColumnType::Real, 0}; }
inline constexpr ColumnSpec Text(std::u16string_view name, std::uint16_t capacity) {
    return {name, ColumnType::Text, capacity};
}

// Reserved columns are listed because each takes a place: dropping Reserved1 would move Name from
// 2 to 1 and shift every later number. The array's length is deduced from its entries, so it needs
// no separate count.
inline constexpr std::array kConversionColumns{
    Integer(u"Id"),          Integer(u"Reserved1"),    Text(u"Name", 51),     Integer(u"Reserved3"),
    Integer(u"ConversionType"), Real(u"EngineeringLow"), Real(u"EngineeringHigh"), Real(u"RawLow"),
    Real(u"RawHigh"),        Integer(u"ClampMode"),    Real(u"ClampLow"),     Real(u"ClampHigh"),
};

// The first four columns match those of the conversions; the signal's own settings run from
// SignalType at 4 to Steps at 10.
inline constexpr std::array kSimulationSignalColumns{
    Integer(u"Id"),     Integer(u"Reserved1"), Text(u"Name", 51), Integer(u"Reserved3"),
    Integer(u"SignalType"), Real(u"Offset"),   Real(u"Amplitude"), Real(u"Period"),
    Real(u"Phase"),     Real(u"Duty"),         Integer(u"Steps"),
};

// Columns 0 to 6 are the same as in kLimitAlarmColumns. The tables part at 7, which is Enabled
// here and Deadband there, so a number taken from one must not be used on the other.
inline constexpr std::array kDigitalAlarmColumns{
    Integer(u"Id"),        Integer(u"Reserved1"),      Text(u"Name", 51),  Integer(u"Reserved3"),
    Real(u"UpdatePeriod"), OnOff(u"NormalMessageOn"),  Text(u"NormalMessage", 256),
    OnOff(u"Enabled"),     OnOff(u"AlarmValue"),       Text(u"Message", 255),
    Integer(u"Severity"),  OnOff(u"AckRequired"),
};

// After eight leading columns come four groups of five, in the order LoLo, Lo, Hi, HiHi, each
// holding enabled, limit, message, severity and acknowledgement. A group g from 0 starts at 8 + 5
// * g: Hi is group 2 and starts at 18, so HiLimit is 19. A column added to one group breaks this
// spacing for those after it.
inline constexpr std::array kLimitAlarmColumns{
    Integer(u"Id"),         Integer(u"Reserved1"),     Text(u"Name", 51),   Integer(u"Reserved3"),
    Real(u"UpdatePeriod"),  OnOff(u"NormalMessageOn"), Text(u"NormalMessage", 256),
    Real(u"Deadband"),
    OnOff(u"LoLoEnabled"),  Real(u"LoLoLimit"),  Text(u"LoLoMessage", 255),  Integer(u"LoLoSeverity"),
    OnOff(u"LoLoAckRequired"),
    OnOff(u"LoEnabled"),    Real(u"LoLimit"),    Text(u"LoMessage", 255),    Integer(u"LoSeverity"),
    OnOff(u"LoAckRequired"),
    OnOff(u"HiEnabled"),    Real(u"HiLimit"),    Text(u"HiMessage", 255),    Integer(u"HiSeverity"),
    OnOff(u"HiAckRequired"),
    OnOff(u"HiHiEnabled"),  Real(u"HiHiLimit"),  Text(u"HiHiMessage", 255),  Integer(u"HiHiSeverity"),
    OnOff(u"HiHiAckRequired"),
};

// The order must agree with the records in device_parameter_set.h. Limits entry k comes from
// column k + 3, so WriteMaxBits at 12 lands in entry 9; flags entry k comes from column k + 15, so
// Switch36 lands in entry 21. The digits in the Limit and Switch names equal their column numbers,
// which gives a quick check after an edit.
inline constexpr std::array kDeviceParameterColumns{
    Integer(u"Id"),           Integer(u"Reserved1"),     Text(u"Name", 51),   Integer(u"Reserved3"),
    Integer(u"ReadMaxBits"),  Integer(u"Limit5"),        Integer(u"ReadMaxWords"), Integer(u"Limit7"),
    OnOff(u"Switch8"),        OnOff(u"Switch9"),         OnOff(u"Switch10"),  OnOff(u"Switch11"),
    Integer(u"WriteMaxBits"), Integer(u"WriteMaxWords"), Integer(u"Limit14"), Integer(u"Limit15"),
    OnOff(u"Switch16"),       OnOff(u"Switch17"),        OnOff(u"Switch18"),  OnOff(u"Switch19"),
    OnOff(u"Switch20"),       OnOff(u"Switch21"),        OnOff(u"Switch22"),  OnOff(u"Switch23"),
    OnOff(u"Switch24"),       OnOff(u"Switch25"),        OnOff(u"Switch26"),  OnOff(u"Switch27"),
    OnOff(u"Switch28"),       OnOff(u"Switch29"),        OnOff(u"Switch30"),  OnOff(u"Switch31"),
    OnOff(u"Switch32"),       OnOff(u"Switch33"),        OnOff(u"Switch34"),  OnOff(u"Switch35"),
    OnOff(u"Switch36"),       OnOff(u"WordSwap"),        OnOff(u"BitReversal"),
};

// Flags sits at 3 here, where the conversion, signal, alarm and parameter tables have Reserved3.
inline constexpr std::array kTemplateRootColumns{
    Integer(u"Id"), Integer(u"Reserved1"), Text(u"Name", 51), Integer(u"Flags"), Text(u"Description", 255),
};

// Two parent columns come before the name, so Name is column 3 here but 2 in kTemplateRootColumns.
inline constexpr std::array kTemplateFolderColumns{
    Integer(u"Id"),    Integer(u"RootId"),   Integer(u"ParentId"),  Text(u"Name", 51),
    Integer(u"Flags"), OnOff(u"Simulated"),  Integer(u"Reserved6"), Integer(u"Reserved7"),
};

// Name has a capacity of 50 here and 51 in the other tables. Numbered names such as Text22 and
// Reserved19 stand at the column of that number, so a misplaced entry shows up there.
inline constexpr std::array kDataItemColumns{
    Integer(u"Id"),           Integer(u"ParentId"),     Text(u"Name", 50),         Integer(u"Flags"),
    OnOff(u"Reserved4"),      OnOff(u"Simulated"),      Integer(u"SignalId"),      OnOff(u"IsArray"),
    Integer(u"ArrayBase"),    Integer(u"ArrayLength"),  OnOff(u"HasFixedValue"),   Text(u"FixedValue", 255),
    OnOff(u"HasConversion"),  Integer(u"ConversionId"), Text(u"Text14", 255),      Text(u"Text15", 255),
    Text(u"Text16", 255),     Text(u"Text17", 255),     Text(u"Text18", 255),      Integer(u"Reserved19"),
    Integer(u"Reserved20"),   OnOff(u"Reserved21"),     Text(u"Text22", 255),      Text(u"Text23", 255),
    Text(u"Text24", 255),     Text(u"Text25", 255),     Integer(u"Area"),          Integer(u"Address"),
    OnOff(u"IsBitField"),     Integer(u"BitOffset"),    Integer(u"BitWidth"),      Integer(u"DataType"),
    Integer(u"StringLength"), OnOff(u"HasAlarms"),      Text(u"ItemText", 255),    Integer(u"DigitalAlarmId"),
    Integer(u"LimitAlarmId"), Integer(u"AccessMode"),
};

// A name can differ in type and place between tables: Address is text at column 5 here, but an
// integer at column 27 in kDataItemColumns.
inline constexpr std::array kDeviceColumns{
    Integer(u"Id"),           Integer(u"Reserved1"),     Text(u"Name", 51),        Integer(u"Flags"),
    OnOff(u"Simulated"),      Text(u"Address", 17),      Integer(u"Port"),         Integer(u"CpuNumber"),
    Integer(u"ModelKey"),     Integer(u"ParameterSetId"), Integer(u"ReceiveTimeout"), Integer(u"SendTimeout"),
    Integer(u"FailureLimit"), Integer(u"Delay"),         Integer(u"HoldOff"),      Integer(u"ReadGapBits"),
    Integer(u"ReadGapWords"), OnOff(u"UsesTemplate1"),   Integer(u"Template1Id"),  OnOff(u"UsesTemplate2"),
    Integer(u"Template2Id"),  Integer(u"TemplateBase"),  Integer(u"Reserved22"),
};

// Columns 0 to 7 follow kTemplateFolderColumns, with DeviceId in place of RootId. The five
// template columns at 8 to 12 keep the order they have at 17 to 21 in kDeviceColumns.
inline constexpr std::array kFolderColumns{
    Integer(u"Id"),          Integer(u"DeviceId"),    Integer(u"ParentId"),    Text(u"Name", 51),
    Integer(u"Flags"),       OnOff(u"Simulated"),     Integer(u"Reserved6"),   Integer(u"Reserved7"),
    OnOff(u"UsesTemplate1"), Integer(u"Template1Id"), OnOff(u"UsesTemplate2"), Integer(u"Template2Id"),
    Integer(u"TemplateBase"),
};

// The number of the column of that name; not a constant expression (so no compilation) when
// there is none.
template <std::size_t N>
consteval std::size_t ColumnNumber(const std::array<ColumnSpec, N>& columns, std::u16string_view name) {
    // The match is exact, including letter case, and the first one wins, so a name repeated within
    // a table would hide its later column. For u"Port" in kDeviceColumns the loop passes six names
    // and returns 6.
    for (std::size_t k = 0; k < N; ++k)
        if (columns[k].name == name) return k;
    // Returning N instead would let a misspelt name compile into an index one past the last
    // column.
    throw "no column of that name";
}

}  // namespace table_columns
