/*
 * Forwards a client object's connect and disconnect to the component manager, always for component
 * 0, and turns the smart pointers that come back into raw COM references owned by the caller.
 */
#include "host/server_connection.h"

#include "platform/com/comobject.h"

namespace {

class CServerConnection final : public ComObject<CServerConnection, IServerConnection> {
public:
    // Held by class objects and by the client objects they make; only the latter keep the
    // process alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit CServerConnection(ComponentManager& manager) : manager_(manager) {}

    HRESULT Connect(DWORD kind, IUnknown** host, IServerSide** side) override {
        if (host == nullptr || side == nullptr) return E_POINTER;
        *host = nullptr;
        *side = nullptr;
        ComPtr<ServerHost> connectedHost;
        ComPtr<IServerSide> connectedSide;
        const HRESULT hr = manager_.Connect(0, kind, connectedHost, connectedSide);
        if (FAILED(hr)) return hr;
        IUnknown* identity = connectedHost->Identity();
        // The caller needs a reference of its own, since connectedHost drops its one on return;
        // the side's reference is moved out by Detach instead.
        identity->AddRef();
        *host = identity;
        *side = connectedSide.Detach();
        // Passes on the manager's own success code, so an S_FALSE is not flattened to S_OK.
        return hr;
    }

    HRESULT Disconnect(DWORD kind, IServerSide* side) override { return manager_.Disconnect(0, kind, side); }

private:
    ComponentManager& manager_;
};

}  // namespace

HRESULT CreateServerConnection(ComponentManager& manager, ComPtr<IServerConnection>& connection) {
    ComPtr<CServerConnection> made;
    const HRESULT hr = MakeComObject(made, manager);
    // On failure `connection` keeps what it held before.
    if (FAILED(hr)) return hr;
    connection = ComPtr<IServerConnection>(made.Get());
    return S_OK;
}
