// The three class objects of the server: DA server, AE server and administrator.
#pragma once

#include "platform/com/classfactory.h"

struct ServerClassObjects {
    ComPtr<IClassFactory> daServer;
    ComPtr<IClassFactory> aeServer;
    ComPtr<IClassFactory> manager;
};

HRESULT CreateServerClassObjects(ServerClassObjects& objects);
