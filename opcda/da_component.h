// CDAComponent: the DA side of the server host. The host makes it with itself and drives it
// through IServerSide; every DA server object of the process finds it through its connection
// and reaches the host's pieces (scanner, task pools, counters, settings, status facts)
// through it.
//
// What it keeps: the configuration root of the host's latest start, the two update-rate
// limits read at every start, the list of live DA server objects (for the shutdown reason)
// and the background poll.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "addrspace/address_space_server.h"
#include "opcda/background_poll.h"
#include "opcda/da_host_services.h"
#include "runtime/server_side.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

class COPCServer;
class CounterBlock;

class CDAComponent final : public ComObject<CDAComponent, IServerSide> {
public:
    // Answered by QueryInterface with the object itself: how a server object tells the DA
    // component from another side handed to it.
    static constexpr IID kClassIid = MakeGuid("D58F7F45-AEE3-4F70-86A5-242BB4EF25EE");

    explicit CDAComponent(IDAHostServices& host);
    HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // IServerSide
    DWORD Kind() override { return kServerKindDA; }
    HRESULT SetRoot(COPCAddressSpaceServer* root) override;
    // Reads MinUpdateRate and DefaultUpdateRate (a missing value keeps the default) and
    // schedules the background poll when the settings ask for it.
    HRESULT Start() override;
    // Cancels a background poll that has not run and drops its internal subscriptions.
    HRESULT Stop() override;
    HRESULT ShutdownRequested(LPCOLESTR reason) override;
    // Every live server object ends its groups' timed work.
    HRESULT End() override;

    IDAHostServices& Host() noexcept { return host_; }
    CounterBlock& Counters() noexcept;
    ComPtr<COPCAddressSpaceServer> Root() const;
    DWORD MinUpdateRate() const noexcept { return minUpdateRate_.load(std::memory_order_relaxed); }
    DWORD DefaultUpdateRate() const noexcept { return defaultUpdateRate_.load(std::memory_order_relaxed); }

    // The server objects register themselves while they live.
    void RegisterServer(COPCServer* server);
    void UnregisterServer(COPCServer* server);
    std::size_t ServerCount() const;

    BackgroundPoll& Poll() noexcept { return poll_; }

private:
    ~CDAComponent() override;

    IDAHostServices& host_;
    mutable CriticalSection lock_;
    ComPtr<COPCAddressSpaceServer> root_;
    std::vector<COPCServer*> servers_;
    std::atomic<DWORD> minUpdateRate_;
    std::atomic<DWORD> defaultUpdateRate_;
    BackgroundPoll poll_;
};
