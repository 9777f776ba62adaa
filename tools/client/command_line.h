// The client's command line:
//   quorvel35 [--registry FILE] [--json] COMMAND [ARGUMENTS]
// parsed into one request, with the help texts of the tool and of each command.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/oletypes.h"
#include "platform/win32/wintypes.h"

namespace client {

enum class Command { None, Browse, Read, Write, Watch, Status, Config, Events, Conditions, Ack };

enum class BrowseFilter { All, Branches, Leaves };

// Each command starts a server of its own, whose alarm side has evaluated nothing yet: conditions
// and ack wait this long, by default, for the first values to reach the conditions. A binder's
// first values come about two of its update periods after the start, so this covers periods of
// several seconds.
inline constexpr double kDefaultConditionWaitSeconds = 20.0;
inline constexpr double kLongestConditionWaitSeconds = 3600.0;

struct ClientRequest {
    std::optional<std::string> registryFile;  // --registry: overrides QUORVEL35_REGISTRY
    bool json = false;
    // --service URL (or QUORVEL35_SERVICE): the running service answers instead of a server of
    // the command's own; --user, --ca and --insecure say how to reach it over HTTPS.
    std::optional<std::string> service;
    std::optional<std::string> user;
    std::optional<std::string> caFile;
    bool insecure = false;
    Command command = Command::None;
    bool help = false;  // --help: print the help of the tool or of the command, nothing else
    bool version = false;  // --version: print the program's name and version, nothing else

    // browse
    bool flat = false;
    BrowseFilter browseFilter = BrowseFilter::All;
    std::string branch;  // empty: the root

    // read, write, watch
    bool readFromCache = false;             // read: --cache (the default is --device)
    std::optional<VARTYPE> requestedType;   // --type
    std::vector<std::string> items;         // read, watch
    std::vector<std::pair<std::string, std::string>> writes;  // write: item and value text

    // watch
    DWORD updateRateMs = 1000;
    float deadbandPercent = 0.0f;
    std::optional<double> durationSeconds;  // --for (watch, events); none: until interrupted

    // events: the subscription's filter (every event type; no categories or sources: all)
    DWORD lowSeverity = 1;
    DWORD highSeverity = 1000;
    std::vector<DWORD> categories;
    std::vector<std::string> sources;  // OPC wildcards

    // conditions, ack: how long to wait for the first evaluation of the conditions
    double waitSeconds = kDefaultConditionWaitSeconds;

    // ack: source and condition name of each condition to acknowledge
    std::vector<std::pair<std::string, std::string>> acknowledgements;
    std::string comment;                      // --comment
    std::optional<std::string> acknowledger;  // --by; none: the user the process runs as

    // config: the FILE of "config set FILE"; none: only show the choice
    std::optional<std::string> configFile;
    // config check [FILE]: the file to check; empty for the one the registry names.
    bool configCheck = false;
    std::optional<std::string> configCheckFile;
    // config reload: the running service checks its file and then reloads it (--service only).
    bool configReload = false;
};

struct ParseOutcome {
    std::optional<ClientRequest> request;  // set when the line is valid
    std::string error;                     // what is wrong with it, in words, otherwise
};

// `arguments` are the words after the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments);

// The help of the tool (Command::None) or of one command.
std::string HelpText(Command command);

}  // namespace client
