// The seventeen tables of the configuration file: their section names, and for every column its
// type, its text capacity and the column name that the export writes on the line after the
// section header. The build reads every value by column number; the names only serve people
// (messages, sample files, the column-name line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

enum class ColumnType : std::uint8_t {
    Integer,  // signed 32-bit decimal; empty or unconvertible: 0
    OnOff,    // "0" off, any other number on, true/false; empty or unconvertible: off
    Real,     // 64-bit floating point; empty or unconvertible: 0.0
    Text,     // taken as it is, cut to the column's capacity
};

struct ColumnSpec {
    std::u16string_view name;
    ColumnType type;
    std::uint16_t capacity;  // characters without a terminating zero; 0 for non-text columns
};

struct TableSchema {
    std::u16string_view name;
    std::span<const ColumnSpec> columns;
};

namespace table_names {
inline constexpr std::u16string_view kConversions = u"Conversions";
inline constexpr std::u16string_view kSimulationSignals = u"SimulationSignals";
inline constexpr std::u16string_view kDigitalAlarmDefinitions = u"DigitalAlarmDefinitions";
inline constexpr std::u16string_view kLimitAlarmDefinitions = u"LimitAlarmDefinitions";
inline constexpr std::u16string_view kDeviceParameters = u"DeviceParameters";
inline constexpr std::u16string_view kTemplate1FoldersRoot = u"Template1FoldersRoot";
inline constexpr std::u16string_view kTemplate1Folders = u"Template1Folders";
inline constexpr std::u16string_view kTemplate1DataItemsRoot = u"Template1DataItemsRoot";
inline constexpr std::u16string_view kTemplate1DataItems = u"Template1DataItems";
inline constexpr std::u16string_view kTemplate2FoldersRoot = u"Template2FoldersRoot";
inline constexpr std::u16string_view kTemplate2Folders = u"Template2Folders";
inline constexpr std::u16string_view kTemplate2DataItemsRoot = u"Template2DataItemsRoot";
inline constexpr std::u16string_view kTemplate2DataItems = u"Template2DataItems";
inline constexpr std::u16string_view kDevices = u"Devices";
inline constexpr std::u16string_view kFolders = u"Folders";
inline constexpr std::u16string_view kDataItemsRoot = u"DataItemsRoot";
inline constexpr std::u16string_view kDataItems = u"DataItems";
}  // namespace table_names

// The seventeen tables in the order in which the address-space build reads them.
std::span<const TableSchema> ConfigurationTables() noexcept;

// The table of that section name, compared without regard to letter case; null for a name that
// is none of the seventeen.
const TableSchema* FindTableSchema(std::u16string_view tableName) noexcept;

// Section and table names are compared without regard to the case of the letters A to Z (the
// names are plain ASCII; other characters must match exactly).
bool SameTableName(std::u16string_view left, std::u16string_view right) noexcept;
