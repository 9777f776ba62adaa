// The check of a configuration file before it is served: the file is loaded exactly as the
// server loads it (the same loader, the same build, into an address space of its own), but no
// server starts, no tag is made and no PLC is touched. The service checks the newly chosen file
// this way before it lets go of the configuration it serves; `quorvel35 config check` prints
// the result for a person.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/table_messages.h"
#include "platform/win32/winerror.h"

struct ConfigurationCheck {
    // What the load itself answered: S_OK when every table was read to its end, S_FALSE when
    // it stopped early; a failure when the check itself could not run (out of memory).
    HRESULT result = E_FAIL;
    // Every line the load reported, in its order, each naming the file, the table and the line
    // where they are known: the loader's messages (some of which stop nothing, such as a text
    // cut to its column's length) and the build's texts.
    std::vector<std::string> reports;
    // What stopped the load, as the server's configuration problem says it; none when the file
    // loaded whole.
    std::optional<TableLoaderMessage> problem;

    bool LoadsWhole() const { return result == S_OK && !problem; }
};

// Loads `fileName` as the server would. Never throws; bad content is reported, not fatal.
ConfigurationCheck CheckConfigurationFile(const std::u16string& fileName);
