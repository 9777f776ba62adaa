#include "config/table_schema.h"

#include "config/table_columns.h"

#include <array>

namespace {

using namespace table_columns;

// The arrays take their size from their entries, so a lost or doubled column would otherwise
// compile and change how many fields MoveNext demands. Two swapped columns still pass these
// checks.
static_assert(kConversionColumns.size() == 12);
static_assert(kSimulationSignalColumns.size() == 11);
static_assert(kDigitalAlarmColumns.size() == 12);
static_assert(kLimitAlarmColumns.size() == 28);
static_assert(kDeviceParameterColumns.size() == 39);
static_assert(kTemplateRootColumns.size() == 5);
static_assert(kTemplateFolderColumns.size() == 8);
static_assert(kDataItemColumns.size() == 38);
static_assert(kDeviceColumns.size() == 23);
static_assert(kFolderColumns.size() == 13);

// The entries live as long as the program, so the loader and records can hold pointers to them.
// Tables that share columns are still separate schemas with separate addresses.
constexpr std::array<TableSchema, 17> kTables{{
    {table_names::kConversions, kConversionColumns},
    {table_names::kSimulationSignals, kSimulationSignalColumns},
    {table_names::kDigitalAlarmDefinitions, kDigitalAlarmColumns},
    {table_names::kLimitAlarmDefinitions, kLimitAlarmColumns},
    {table_names::kDeviceParameters, kDeviceParameterColumns},
    {table_names::kTemplate1FoldersRoot, kTemplateRootColumns},
    {table_names::kTemplate1Folders, kTemplateFolderColumns},
    {table_names::kTemplate1DataItemsRoot, kDataItemColumns},
    {table_names::kTemplate1DataItems, kDataItemColumns},
    {table_names::kTemplate2FoldersRoot, kTemplateRootColumns},
    {table_names::kTemplate2Folders, kTemplateFolderColumns},
    {table_names::kTemplate2DataItemsRoot, kDataItemColumns},
    {table_names::kTemplate2DataItems, kDataItemColumns},
    {table_names::kDevices, kDeviceColumns},
    {table_names::kFolders, kFolderColumns},
    {table_names::kDataItemsRoot, kDataItemColumns},
    {table_names::kDataItems, kDataItemColumns},
}};

// Folds A to Z only, whatever the locale: 'D' is 68, and 68 - 65 + 97 gives 100, 'd'. Accented
// letters must match exactly.
constexpr char16_t FoldAsciiCase(char16_t c) noexcept {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

std::span<const TableSchema> ConfigurationTables() noexcept { return kTables; }

// A plain search from the front. Null means the name is not a configuration table, which the
// loader accepts when opening but not when converting a row.
const TableSchema* FindTableSchema(std::u16string_view tableName) noexcept {
    for (const TableSchema& table : kTables)
        if (SameTableName(table.name, tableName)) return &table;
    return nullptr;
}

bool SameTableName(std::u16string_view left, std::u16string_view right) noexcept {
    // Folding maps one unit to one unit, so names of different length cannot match; the test also
    // keeps right[i] in range. "DEVICES" matches "Devices", "Device" does not.
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (FoldAsciiCase(left[i]) != FoldAsciiCase(right[i])) return false;
    return true;
}
