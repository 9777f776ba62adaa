/*
 * Two COM objects cover the AE kind: a side whose steps succeed without effect, and a server
 * object that holds one client connection from its creation to its destruction. They meet only
 * through the connection: the server object receives a side from Connect and hands that same
 * pointer back in Disconnect.
 */
#include "host/ae_placeholder.h"

#include "addrspace/address_space_server.h"
#include "platform/com/comobject.h"
#include "runtime/out_of_memory.h"

namespace {

class CAESidePlaceholder final : public ComObject<CAESidePlaceholder, IServerSide> {
public:
    static constexpr const char* kClassName = "CAESidePlaceholder";

    DWORD Kind() override { return kServerKindAE; }
    HRESULT SetRoot(COPCAddressSpaceServer* root) override {
        // The ComPtr takes a reference of its own, so the root stays alive until this side ends or
        // another root replaces it.
        root_ = ComPtr<COPCAddressSpaceServer>(root);
        return S_OK;
    }
    HRESULT Start() override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    HRESULT ShutdownRequested(LPCOLESTR) override { return S_OK; }
    HRESULT End() override { return S_OK; }

private:
    ComPtr<COPCAddressSpaceServer> root_;
};

class CAEServerPlaceholder final : public ComObject<CAEServerPlaceholder, IUnknown> {
public:
    static constexpr const char* kClassName = "CAEServerPlaceholder";

    explicit CAEServerPlaceholder(IServerConnection* connection) : connection_(connection) {}

    HRESULT FinalConstruct() {
        ComPtr<IUnknown> host;
        ComPtr<IServerSide> side;
        // Connects into locals and fills the members only on success, so after a failure side_ is
        // still empty.
        const HRESULT hr = connection_->Connect(kServerKindAE, host.ReleaseAndGetAddressOf(), side.ReleaseAndGetAddressOf());
        if (FAILED(hr)) return hr;
        host_ = std::move(host);
        side_ = std::move(side);
        return S_OK;
    }

protected:
    ~CAEServerPlaceholder() override {
        // side_ is set only by a completed connect, so an object whose creation failed disconnects
        // nothing. The members are released after this body, so the side is still referenced
        // during the call.
        if (side_) connection_->Disconnect(kServerKindAE, side_.Get());
    }

private:
    ComPtr<IServerConnection> connection_;
    ComPtr<IUnknown> host_;
    ComPtr<IServerSide> side_;
};

}  // namespace

HRESULT CreateAESidePlaceholder(ComPtr<IServerSide>& side) {
    ComPtr<CAESidePlaceholder> made;
    const HRESULT hr = MakeComObject(made);
    if (FAILED(hr)) return hr;
    side = ComPtr<IServerSide>(made.Get());
    return S_OK;
}

HRESULT CreateAEServerPlaceholder(IServerConnection* connection, ComPtr<IUnknown>& object) {
    object.Reset();
    if (connection == nullptr) return E_INVALIDARG;
    ComPtr<CAEServerPlaceholder> made;
    const HRESULT hr = MakeComObject(made, connection);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    object = ComPtr<IUnknown>(made->Identity());
    return S_OK;
}
