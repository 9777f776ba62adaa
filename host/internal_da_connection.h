// The connection of the alarm side's internal DA server objects. An internal server object
// counts as a DA connection while it lives, so the DA side runs (its rates read, its groups
// cycling) for as long as an alarm binder needs it, and a DA client that leaves does not stop
// it under the binders. Unlike a client's connection it neither starts nor stops the host: it
// is made while the host runs (the event server's start) and ends before the host stops (the
// event server's stop), both under the host lock, which the connection takes again on the
// same thread.
#pragma once

#include "host/server_host.h"
#include "runtime/server_side.h"
#include "platform/com/comptr.h"

// A connection to `host`, which must outlive it (the host owns the alarm side, which owns the
// internal server objects and so their connections).
HRESULT CreateInternalDAConnection(ServerHost& host, ComPtr<IServerConnection>& connection);
