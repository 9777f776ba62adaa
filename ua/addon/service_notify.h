// The service manager's readiness protocol: a datagram to the socket that $NOTIFY_SOCKET names,
// sent by the main process itself, so that the unit needs no NotifyAccess=all and no helper
// process that could exit before systemd has looked at who sent it.
#pragma once

#include <string>

namespace ua {

// Sends `state` (lines like "READY=1", "STOPPING=1", "STATUS=..."); true when it went out, false
// when no service manager listens (NOTIFY_SOCKET unset) or the send failed.
bool NotifyServiceManager(const std::string& state);

}  // namespace ua
