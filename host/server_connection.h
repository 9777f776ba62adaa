// How a client object (a DA or AE server object) reaches the host: IServerConnection on a
// ComponentManager, component 0. The host's class objects hand one to every object they make.
#pragma once

#include "host/component_manager.h"
#include "runtime/server_side.h"
#include "platform/com/comptr.h"

// A connection through `manager`, which must outlive it (the process manager does).
HRESULT CreateServerConnection(ComponentManager& manager, ComPtr<IServerConnection>& connection);
