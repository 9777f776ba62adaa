// quorvel35 config: the configuration-file choice on the command line, for machines without a
// display. It reads and stores the registry values that the chooser dialog works on, through the
// same rules (runtime/configuration_choice.h), and starts no server.
//
//   quorvel35 config              the current FileName and the recent names
//   quorvel35 config set FILE     stores FILE as FileName and adds it to the recent names
#pragma once

#include <string>
#include <vector>

#include "tools/client/client_commands.h"
#include "tools/client/command_line.h"

namespace client {

// Takes the words after "config" into the request; the reason in words when they are wrong.
std::string ParseConfigOperands(const std::vector<std::string>& operands, ClientRequest& request);

std::string ConfigHelpText();

int RunConfig(const ClientRequest& request, const ClientEnvironment& environment);

}  // namespace client
