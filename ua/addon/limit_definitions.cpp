/*
 * Reads the limit alarm table of the configuration row by row into plain structs with UTF-8 text.
 * Each identifier appears once in the result, with the values of its last readable row. A failure
 * part of the way is returned, but the definitions read before it stay in the vector.
 */
#include "ua/addon/limit_definitions.h"

#include "config/alarm_definition.h"
#include "config/build_rows.h"
#include "config/table_loader.h"
#include "platform/win32/text.h"
#include "runtime/server_settings.h"

namespace ua {

HRESULT ReadLimitDefinitions(std::vector<LimitDefinitionInfo>& definitions) {
    definitions.clear();
    TableLoader loader;
    HRESULT hr = loader.Open(table_names::kLimitAlarmDefinitions, ServerSettings::ConfigurationFileName());
    // A configuration without the table has no limit alarms: nothing to match.
    if (hr == E_FAIL) return S_OK;
    if (FAILED(hr)) return hr;
    TableRecord record;
    while ((hr = loader.MoveNext()) == S_OK) {
        // A row that cannot be read is skipped, and the rest of the table still counts.
        if (FAILED(loader.GetRecord(record))) continue;
        const LimitAlarmColumns columns = LimitAlarmColumnsFrom(record);
        LimitDefinitionInfo info;
        info.identifier = columns.identifier;
        info.name = Utf16ToUtf8(columns.name);
        for (std::size_t k = 0; k < info.limits.size(); ++k) {
            info.limits[k].enabled = columns.limits[k].enabled;
            info.limits[k].limit = columns.limits[k].limit;
            info.limits[k].message = Utf16ToUtf8(columns.limits[k].message);
            info.limits[k].severity = columns.limits[k].severity;
        }
        // A later row of the same identifier updates the definition, as in the server.
        std::erase_if(definitions, [&](const LimitDefinitionInfo& one) { return one.identifier == info.identifier; });
        // The updated definition moves to the end: rows 1, 2, 1 give the order 2, 1.
        definitions.push_back(std::move(info));
    }
    loader.Close();
    // The loop also ends at the normal end of the table, whose success code becomes S_OK here.
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace ua
