// The state of one load that the row handlers share: the server being built, the table loader
// (one for all seventeen tables, so the file is read once), the typed row, and where in the
// file the build stands, for the error report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_build.h"
#include "config/table_loader.h"
#include "config/table_record.h"

struct ConfigurationBuild::TableContext {
    TableContext(COPCAddressSpaceServer& builtServer, std::u16string_view configuredFileName)
        : server(builtServer), root(builtServer.Root()), fileName(configuredFileName) {}

    COPCAddressSpaceServer& server;
    ComPtr<COPCMemoryBranch> root;  // where devices go
    std::u16string fileName;
    TableLoader loader;
    TableRecord record;
    std::u16string_view tableName;
    std::uint32_t lineNumber = 0;
    Statistics statistics;
    // What stopped the load: the first failure reported (LastLoadProblem).
    std::optional<TableLoaderMessage> problem;
    // What was taken otherwise than written (LastLoadNotices), and how many did not fit.
    std::vector<TableLoaderMessage> notices;
    std::size_t noticesLeftOut = 0;
};
