/*
 * Adapts a running host to the connection interface that DA server objects expect. Connect and
 * Disconnect go straight to the host's internal variants and bypass the ComponentManager, so the
 * map of hosts is never touched from here.
 */
#include "host/internal_da_connection.h"

#include "platform/com/comobject.h"

namespace {

class CInternalDAConnection final : public ComObject<CInternalDAConnection, IServerConnection> {
public:
    // Inside the host's own AE side: it must not keep the process alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // Keeps a plain reference, not a counted one: the host indirectly owns this object, and a
    // counted reference back would keep both alive for ever.
    explicit CInternalDAConnection(ServerHost& host) : host_(host) {}

    HRESULT Connect(DWORD kind, IUnknown** host, IServerSide** side) override {
        if (host == nullptr || side == nullptr) return E_POINTER;
        *host = nullptr;
        *side = nullptr;
        ComPtr<IServerSide> connectedSide;
        const HRESULT hr = host_.ConnectInternal(kind, connectedSide);
        if (FAILED(hr)) return hr;
        IUnknown* identity = host_.Identity();
        // The caller receives a reference of its own and must release it, as it must the detached
        // side.
        identity->AddRef();
        *host = identity;
        *side = connectedSide.Detach();
        // S_FALSE is also what ComponentManager::Connect answers when the host existed already.
        return S_FALSE;
    }

    HRESULT Disconnect(DWORD kind, IServerSide* side) override { return host_.DisconnectInternal(kind, side); }

private:
    ServerHost& host_;
};

}  // namespace

HRESULT CreateInternalDAConnection(ServerHost& host, ComPtr<IServerConnection>& connection) {
    connection.Reset();
    ComPtr<CInternalDAConnection> made;
    const HRESULT hr = MakeComObject(made, host);
    if (FAILED(hr)) return hr;
    connection = ComPtr<IServerConnection>(made.Get());
    return S_OK;
}
