// The AE side until the event server exists: a side that accepts the host's life cycle and
// does nothing with it, and an AE server object that is nothing but a kind-2 client of the
// host. With them an AE client already starts and keeps the host as the event server will.
#pragma once

#include "opcda/server_side.h"
#include "platform/com/comptr.h"

// The AE side of the host: Kind 2; keeps the root it is given; every step S_OK.
HRESULT CreateAESidePlaceholder(ComPtr<IServerSide>& side);

// An AE server object: connects through `connection` as a kind-2 client when it is made (the
// connection's failure fails the creation) and disconnects when it ends. E_INVALIDARG without
// a connection.
HRESULT CreateAEServerPlaceholder(IServerConnection* connection, ComPtr<IUnknown>& object);
