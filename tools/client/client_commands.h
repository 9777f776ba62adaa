// The client's commands run against the server: browse, read, write, watch and status through
// the OPC DA interfaces, events, conditions and ack through the OPC AE ones (alarm_commands.h),
// each exactly as a COM client calls them.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/client/command_line.h"

namespace client {

enum ExitStatus : int {
    kExitSuccess = 0,      // every item succeeded
    kExitItemFailed = 1,   // some item failed
    kExitUsage = 2,        // the command line is wrong
    kExitCallFailed = 3,   // the call itself failed (no server, no group, a refused request)
};

struct ClientEnvironment {
    std::ostream& out;
    std::ostream& err;
    // Points the registry at another file before the server starts (--registry).
    std::function<void(const std::string&)> useRegistryFile;
    // True once the user asked to stop (Ctrl-C); watch ends at the next look.
    std::function<bool()> interrupted;
    // Turns the catching of Ctrl-C and termination requests on (for the time watch waits) and
    // off again; every other moment they end the program as usual. May be empty.
    std::function<void(bool)> catchInterrupts;
    // Asks for a password on the terminal without echo; false when there is no terminal. May be empty.
    std::function<bool(const std::string& prompt, std::string& password)> readPassword;
};

// Parses the words after the program name, prints help or a usage error, or runs the command.
int RunClient(const std::vector<std::string>& arguments, const ClientEnvironment& environment);

// Runs one parsed request (no help, no usage checks left).
int RunRequest(const ClientRequest& request, const ClientEnvironment& environment);

}  // namespace client
