// The text of a configuration file from the rows that matter to a test: every table of the file in
// its fixed order, each with its line of column names (which the loader skips), and the given rows
// under their table. Tables without rows stay empty, which the loader accepts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// (table name, row text) pairs, in the order the rows go into their table.
inline std::string ConfigurationText(const std::vector<std::pair<std::string, std::string>>& rows) {
    static const char* const kTables[] = {
        "Conversions",          "SimulationSignals",  "DigitalAlarmDefinitions", "LimitAlarmDefinitions",
        "DeviceParameters",     "Template1FoldersRoot", "Template1Folders",      "Template1DataItemsRoot",
        "Template1DataItems",   "Template2FoldersRoot", "Template2Folders",      "Template2DataItemsRoot",
        "Template2DataItems",   "Devices",              "Folders",               "DataItemsRoot",
        "DataItems"};
    std::string text;
    for (const char* table : kTables) {
        text += std::string("#") + table + "\r\ncolumn names\r\n";
        for (const auto& [name, row] : rows)
            if (name == table) text += row + "\r\n";
    }
    return text;
}

}  // namespace test_support
