/*
 * Keeps the map of running hosts and passes connections on to them, all under one manager lock. A
 * host enters the map before its first connection is tried and leaves it when that try fails or
 * when a disconnection reports S_OK. The manager's own connection goes through the same Connect
 * and Disconnect as a client's, which means the lock is taken again by the thread that already
 * holds it and must stay re-entrant.
 */
#include "host/component_manager.h"

namespace {
// Made before the entry routine runs; at process end it lets go of a connection it holds.
ComponentManager processManager;
}  // namespace

ComponentManager::ComponentManager(ServerHostMaker maker) : maker_(std::move(maker)) {}

ComponentManager::~ComponentManager() {
    if (HoldsOwnConnection()) DropOwnConnection();
}

ComponentManager& ComponentManager::Process() { return processManager; }

HRESULT ComponentManager::Connect(DWORD componentId, DWORD kind, ComPtr<ServerHost>& host, ComPtr<IServerSide>& side) {
    host.Reset();
    side.Reset();
    ComPtr<ServerHost> forgotten;  // released after the lock
    CriticalSectionLock lock(managerLock_);
    ComPtr<ServerHost> found;
    bool made = false;
    if (const auto entry = hosts_.find(componentId); entry != hosts_.end()) {
        found = entry->second;
    } else {
        if (componentId != 0) return E_FAIL;
        const HRESULT hr = maker_ ? maker_(found) : MakeServerHost(found);
        if (FAILED(hr)) return hr;
        if (!found) return E_UNEXPECTED;
        // An exception must not leave through an HRESULT interface, so a failed insertion becomes
        // a result code.
        try {
            hosts_.emplace(componentId, found);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        made = true;
    }
    ComPtr<IServerSide> connectedSide;
    // The lock is still held, so no other thread can find a new host before its first connection
    // has succeeded or failed.
    const HRESULT hr = found->Connect(kind, connectedSide);
    if (FAILED(hr)) {
        if (made) {
            // The entry surely exists here, so the index operator only looks it up. `found` is
            // declared after the lock and goes first, which leaves the last release by this call
            // to `forgotten`.
            forgotten = std::move(hosts_[componentId]);
            hosts_.erase(componentId);
            lock.Unlock();
        }
        return hr;
    }
    host = std::move(found);
    side = std::move(connectedSide);
    return made ? S_OK : S_FALSE;
}

HRESULT ComponentManager::Find(DWORD componentId, ComPtr<ServerHost>& host) {
    host.Reset();
    CriticalSectionLock lock(managerLock_);
    const auto entry = hosts_.find(componentId);
    if (entry == hosts_.end() || !entry->second) return E_FAIL;
    host = entry->second;
    return S_OK;
}

HRESULT ComponentManager::FindSide(DWORD componentId, DWORD kind, ComPtr<ServerHost>& host, ComPtr<IServerSide>& side) {
    side.Reset();
    CriticalSectionLock lock(managerLock_);
    // Find locks again on the same thread. Whatever code the host's GetSide fails with, the caller
    // gets E_FAIL and no host.
    HRESULT hr = Find(componentId, host);
    if (SUCCEEDED(hr)) hr = host->GetSide(kind, side);
    if (FAILED(hr)) {
        host.Reset();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT ComponentManager::Disconnect(DWORD componentId, DWORD kind, IServerSide* side) {
    ComPtr<ServerHost> forgotten;  // released after the lock
    CriticalSectionLock lock(managerLock_);
    const auto entry = hosts_.find(componentId);
    if (entry == hosts_.end() || !entry->second) return E_FAIL;
    const HRESULT hr = entry->second->Disconnect(kind, side);
    // Only S_OK means that the host has stopped. With another success code it stays in the map for
    // its remaining connections.
    if (hr == S_OK) {
        forgotten = std::move(entry->second);
        hosts_.erase(entry);
        lock.Unlock();
    }
    return hr;
}

HRESULT ComponentManager::HoldOwnConnection(DWORD kind) {
    CriticalSectionLock lock(managerLock_);
    if (own_.held) return E_UNEXPECTED;
    ComPtr<ServerHost> host;
    ComPtr<IServerSide> side;
    const HRESULT hr = Connect(0, kind, host, side);
    if (FAILED(hr)) return hr;
    own_ = OwnConnection{true, kind, std::move(host), std::move(side)};
    return S_OK;
}

HRESULT ComponentManager::DropOwnConnection() {
    // Declared before the lock, so the references it takes over are released after the lock is
    // gone.
    OwnConnection dropped;
    CriticalSectionLock lock(managerLock_);
    if (!own_.held) return S_FALSE;
    // Disconnect may erase the map entry, but its Unlock gives back only its own level of the
    // lock. The reference in own_.host keeps the host alive until `dropped` ends. On failure own_
    // stays held.
    const HRESULT hr = Disconnect(0, own_.kind, own_.side.Get());
    if (FAILED(hr)) return hr;
    dropped = std::move(own_);
    // Moving empties the pointers but leaves `held` and `kind` as they were, so the record is
    // reset explicitly.
    own_ = OwnConnection{};
    lock.Unlock();
    return S_OK;
}

bool ComponentManager::HoldsOwnConnection() const {
    CriticalSectionLock lock(managerLock_);
    return own_.held;
}
