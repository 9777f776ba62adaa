// The program's tag factory: the tags of the configuration's data items are the PLC driver's,
// and every other leaf (the counter items, which carry their value in a data source and name
// no device) gets the tag cache's own tag, which the PLC tag would refuse for want of an item
// definition.
#pragma once

#include "addrspace/address_space_server.h"
#include "platform/com/comptr.h"

// `driverFactory` makes the tags of leaves with a data-item definition. E_INVALIDARG without
// one.
HRESULT CreateProgramTagFactory(ComPtr<ITagFactory> driverFactory, ComPtr<ITagFactory>& factory);
