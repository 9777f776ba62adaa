// The client's commands against a running quorvel35d (--service URL): the same commands, output
// and exit statuses as in-process, answered by the service's web front end API.
#pragma once

#include "tools/client/client_commands.h"
#include "tools/client/command_line.h"

namespace client {

// Runs one parsed request against the service that request.service names.
int RunServiceRequest(const ClientRequest& request, const ClientEnvironment& environment);

}  // namespace client
