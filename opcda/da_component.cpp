#include "opcda/da_component.h"

#include <algorithm>
#include <vector>

#include "diagnostics/counter_block.h"
#include "runtime/server_settings.h"
#include "opcda/opc_group.h"
#include "opcda/opc_server.h"

CDAComponent::CDAComponent(IDAHostServices& host)
    : host_(host),
      minUpdateRate_(kDefaultMinUpdateRate),
      defaultUpdateRate_(kDefaultDefaultUpdateRate),
      poll_(*this) {}

// The host stops the side (and with it the poll) before it ends; the destructor runs while the
// host itself is being destroyed, so it must not call the host any more.
CDAComponent::~CDAComponent() = default;

HRESULT CDAComponent::QueryInterfaceFallback(REFIID iid, void** object) {
    if (iid != kClassIid) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
}

CounterBlock& CDAComponent::Counters() noexcept { return host_.Counters(); }

HRESULT CDAComponent::SetRoot(COPCAddressSpaceServer* root) {
    CriticalSectionLock guard(lock_);
    root_ = ComPtr<COPCAddressSpaceServer>(root);
    return S_OK;
}

ComPtr<COPCAddressSpaceServer> CDAComponent::Root() const {
    CriticalSectionLock guard(lock_);
    return root_;
}

HRESULT CDAComponent::Start() {
    // Each value keeps its default when the registry has none (or an unreadable one).
    DWORD value = kDefaultMinUpdateRate;
    minUpdateRate_.store(SUCCEEDED(host_.ReadNumberSetting(kMinUpdateRateName, &value)) ? value
                                                                                        : kDefaultMinUpdateRate);
    value = kDefaultDefaultUpdateRate;
    defaultUpdateRate_.store(SUCCEEDED(host_.ReadNumberSetting(kDefaultUpdateRateName, &value))
                                 ? value
                                 : kDefaultDefaultUpdateRate);
    const HRESULT hr = poll_.Start();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CDAComponent::Stop() {
    poll_.Stop();
    return S_OK;
}

HRESULT CDAComponent::ShutdownRequested(LPCOLESTR reason) {
    // The server offers no shutdown connection point, so the reason is only kept by each
    // server object; no client is called.
    const std::u16string text = reason != nullptr ? std::u16string(reason) : std::u16string();
    // Under the lock, for the reason End gives.
    CriticalSectionLock guard(lock_);
    for (COPCServer* server : servers_) server->TakeShutdownReason(text);
    return S_OK;
}

HRESULT CDAComponent::End() {
    poll_.Stop();
    std::vector<ComPtr<COPCGroup>> groups;
    {
        // The server objects are called under the component's lock: a server that ends
        // meanwhile unregisters under the same lock, so none is called after its destructor
        // got that far. Taking the groups waits for nothing.
        CriticalSectionLock guard(lock_);
        for (COPCServer* server : servers_) server->TakeGroupsForEnd(groups);
    }
    // Without the lock: a group's teardown waits for a data-change callback under way, and the
    // client may let go of its server inside that callback, which unregisters under the lock.
    for (const ComPtr<COPCGroup>& group : groups) group->Teardown();
    return S_OK;
}

void CDAComponent::RegisterServer(COPCServer* server) {
    CriticalSectionLock guard(lock_);
    servers_.push_back(server);
}

void CDAComponent::UnregisterServer(COPCServer* server) {
    CriticalSectionLock guard(lock_);
    servers_.erase(std::remove(servers_.begin(), servers_.end(), server), servers_.end());
}

std::size_t CDAComponent::ServerCount() const {
    CriticalSectionLock guard(lock_);
    return servers_.size();
}

HRESULT CreateDAComponent(IDAHostServices& host, ComPtr<IServerSide>& side) {
    side.Reset();
    ComPtr<CDAComponent> component;
    const HRESULT hr = MakeComObject(component, host);
    if (FAILED(hr)) return hr;
    side = std::move(component);
    return S_OK;
}
