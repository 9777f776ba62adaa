// The limit alarm definitions of the configuration file the registry names, read as the server
// reads them. The event server tells a limit condition's limits only in the states next to
// them, so the endpoint takes the four limits from here, matching each condition to its
// definition by the severities and messages of its sub-conditions.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/win32/winerror.h"

namespace ua {

struct LimitInfo {
    bool enabled = false;
    double limit = 0.0;
    std::string message;
    long severity = 0;
};

struct LimitDefinitionInfo {
    long identifier = 0;
    std::string name;
    std::array<LimitInfo, 4> limits;  // LO_LO, LO, HI, HI_HI
};

// S_OK with the definitions (none when the file has no such table); the loader's failure
// otherwise.
HRESULT ReadLimitDefinitions(std::vector<LimitDefinitionInfo>& definitions);

}  // namespace ua
