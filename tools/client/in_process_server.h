// The in-process activation lives in comclient/, below every client of the server; the
// client's commands name it as their own.
#pragma once

#include "comclient/in_process_server.h"

namespace client {
using comclient::InProcessServer;
}  // namespace client
