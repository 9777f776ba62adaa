// ComponentManager: the server hosts of the process by component id. A client object that
// connects makes the host if there is none (only component 0 can be made), and the host
// starts with the first connection; the last disconnection stops the host and the manager
// forgets it, so the next connection makes and starts a new one from the registry and the
// configuration file.
//
// The manager lock serialises Connect, Find, FindSide and Disconnect and is held while the
// host's Connect or Disconnect runs: the manager lock comes before the host lock, always. A
// host that leaves the map is released after the lock, since its end stops its pieces.
//
// One manager per process (Process()), made before the entry routine runs. Tests make their
// own with a host maker of their choosing.
#pragma once

#include <functional>
#include <map>

#include "host/server_host.h"
#include "runtime/server_side.h"
#include "platform/win32/sync.h"

using ServerHostMaker = std::function<HRESULT(ComPtr<ServerHost>& host)>;

class ComponentManager {
public:
    // `maker` makes a new host; empty: MakeServerHost with the program's pieces.
    explicit ComponentManager(ServerHostMaker maker = {});
    // Disconnects the manager's own connection when it holds one.
    ~ComponentManager();
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;

    static ComponentManager& Process();

    // Makes the host of `componentId` if there is none (E_FAIL for any id but 0), then the
    // host's Connect(kind). A host made by this very call is forgotten again if that fails.
    // S_OK when this call made the host, S_FALSE when it existed.
    HRESULT Connect(DWORD componentId, DWORD kind, ComPtr<ServerHost>& host, ComPtr<IServerSide>& side);
    // The host, E_FAIL when there is none.
    HRESULT Find(DWORD componentId, ComPtr<ServerHost>& host);
    // Find, then the host's side of `kind`; E_FAIL when either is missing.
    HRESULT FindSide(DWORD componentId, DWORD kind, ComPtr<ServerHost>& host, ComPtr<IServerSide>& side);
    // The host's Disconnect(kind, side); when that stopped the host (S_OK), the host is
    // forgotten. E_FAIL when there is no host.
    HRESULT Disconnect(DWORD componentId, DWORD kind, IServerSide* side);

    // The connection the manager itself may hold (of component 0). The process starts without
    // one; HoldOwnConnection fails with E_UNEXPECTED when one is held already.
    HRESULT HoldOwnConnection(DWORD kind);
    HRESULT DropOwnConnection();
    bool HoldsOwnConnection() const;

private:
    struct OwnConnection {
        bool held = false;
        DWORD kind = 0;
        ComPtr<ServerHost> host;
        ComPtr<IServerSide> side;
    };

    ServerHostMaker maker_;
    mutable CriticalSection managerLock_;
    std::map<DWORD, ComPtr<ServerHost>> hosts_;
    OwnConnection own_;
};
