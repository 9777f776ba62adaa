// ServerHost: the object a running server hangs from. It is the settings object (it derives
// from ServerSettings, one getter per setting), and it owns the three task pools, the
// configuration root with the address space and the driver tables, the scanner, the counter
// block and one side per client kind (the DA component for kind 1, the AE component for kind 2).
//
// Life cycle (all under the host lock):
//   made (by the ComponentManager, run state 3) -> the first Connect of any kind starts it:
//   settings, the three pools, the root with the configuration loaded, the scanner (run state
//   1) -> the first connection of a kind starts that kind's side, the last one stops it ->
//   the last Disconnect of all stops the host (run state 2) -> the next Connect starts it again,
//   reading settings and configuration file anew.
//
// Start order: LoadSettings; the general, DA and AE pools; CreateRoot; LoadConfiguration (a
// missing or faulty file is S_FALSE and no failure); the root handed to the scanner, the sides
// and the host; run state 1 and the start time; the scanner gets the host's services and loads
// its settings. Stop order: the scanner shuts down and lets go of the host's services and of
// the root; the root is detached (the sides let go of it; the host keeps it for GetRoot until
// the next start replaces it); the pools are destroyed.
//
// The pools are destroyed on the calling thread, except when that thread is a worker of one of
// them (a client object's last release inside a task): the stop would then wait for the very
// run it is part of, so the pools are handed to a thread of their own that destroys them once
// that run is over.
//
// Locks: the ComponentManager's lock before the host lock. The host lock is held for the
// whole start, configuration load included, so a second client waits and finds the host
// running. The pool pointers have a small lock of their own, because counters and the DA side
// read them from any thread, also from inside tasks while a stop waits for those tasks: the
// host lock must never be needed there.
//
// How the host makes its pieces can be replaced (ServerHostParts): tests make a pool fail, or
// watch the order of the stop.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "addrspace/address_space_server.h"
#include "diagnostics/counter_block.h"
#include "diagnostics/counter_sources.h"
#include "host/administration.h"
#include "runtime/component_task_pool.h"
#include "runtime/server_settings.h"
#include "opcae/ae_host_services.h"
#include "opcae/alarm_side.h"
#include "opcda/da_host_services.h"
#include "runtime/server_side.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "tagcache/opc_scanner.h"

class ServerHost;

// Kinds of connection the host counts: 1 DA clients, 2 AE clients, 3 a kind that takes part in
// the test whether anything is connected but has no side. Kind 0 is never used.
inline constexpr DWORD kServerKindNoSide = 3;
inline constexpr DWORD kServerKindCount = 4;

// Run states, in the numbering of the OPC server states.
inline constexpr DWORD kRunStateRunning = 1;
inline constexpr DWORD kRunStateFailed = 2;
inline constexpr DWORD kRunStateNoConfiguration = 3;

// The OPC value for a bandwidth that cannot be known.
inline constexpr DWORD kBandwidthUnknown = 0xFFFFFFFF;

// How the host makes its pieces. An empty function means the host's own way.
struct ServerHostParts {
    std::function<HRESULT(TaskPoolKind kind, LONG threads, std::unique_ptr<ComponentTaskPool>& pool)> createPool;
    std::function<HRESULT(ServerHost& host, ComPtr<COPCAddressSpaceServer>& root)> createRoot;
    std::function<HRESULT(ComPtr<COPCScanner>& scanner)> createScanner;
    std::function<HRESULT(ServerHost& host, DWORD kind, ComPtr<IServerSide>& side)> createSide;
};

class ServerHost final
    : public ComObject<ServerHost, DispatchObject<ServerHost, IHostAdministration>, ICounterSources>,
      public IDAHostServices,
      public IAEHostServices,
      public IInternalDAServerFactory,
      public ServerSettings {
public:
    static constexpr const char* kClassName = "ServerHost";
    // The load figure is divided by this before it becomes a bandwidth percentage.
    static constexpr double kBandwidthScale = 0.7;

    explicit ServerHost(ServerHostParts parts = {});
    // Makes the sides (kind 1 and 2) and the scanner; a failure fails the making of the host.
    HRESULT FinalConstruct();

    // --- the host's operations
    HRESULT GetBandwidth(DWORD* bandwidth) override;
    HRESULT GetScanner(ComPtr<COPCScanner>& scanner);
    // S_OK when this connection started the host, S_FALSE when it ran already. A failed start
    // leaves run state 2 and returns its error; a side that cannot start fails the connection
    // (and stops the host again when nothing else is connected). E_INVALIDARG for kind 0 or
    // above 3; E_FAIL for kind 3, which has no side.
    HRESULT Connect(DWORD kind, ComPtr<IServerSide>& side);
    // S_OK when this was the last connection and the host stopped (run state 2), S_FALSE when
    // connections remain; a failure of the stop is returned. E_FAIL when no connection of the
    // kind exists.
    HRESULT Disconnect(DWORD kind, IServerSide* side);
    // The connection of an internal server object (internal_da_connection.h): counted with
    // the kind's connections and starting the kind's side as a client's would, but only while
    // the host runs (E_UNEXPECTED otherwise), and never starting or stopping the host.
    HRESULT ConnectInternal(DWORD kind, ComPtr<IServerSide>& side);
    // Undoes one ConnectInternal; the last connection of the kind stops its side. E_FAIL when
    // no connection of the kind exists.
    HRESULT DisconnectInternal(DWORD kind, IServerSide* side);
    HRESULT GetVendorInfo(std::u16string& vendorInfo) override;
    HRESULT GetStartTime(FILETIME* startTime) override;
    HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) override;
    // The root of the latest start (null before the first).
    HRESULT GetRoot(ComPtr<COPCAddressSpaceServer>& root);
    HRESULT GetCurrentTime(FILETIME* currentTime) override;
    // The side of a kind with a reference; E_FAIL for a kind without side.
    HRESULT GetSide(DWORD kind, ComPtr<IServerSide>& side);
    // The run state; but 2 (failed) for the rest of the process once any E_OUTOFMEMORY has passed
    // the result hook (out_of_memory.h).
    HRESULT GetServerState(DWORD* state) override;
    HRESULT ReadNumberSetting(const char16_t* name, DWORD* value) override;
    HRESULT RequestShutdown(LPCOLESTR reason) override;
    HRESULT IncrementCounter(LONG id) override;
    HRESULT AddToCounter(LONG id, LONG amount) override;

    // --- identity and life cycle
    HRESULT Start();
    HRESULT Stop();
    // The program's configuration root: the address-space server with the configuration build
    // as loader, the program's tag factory, and the counter branch when CreateCounters is on.
    HRESULT CreateRoot(ComPtr<COPCAddressSpaceServer>& root);
    HRESULT CreateConfiguredRoot(ComPtr<COPCAddressSpaceServer>& root);
    HRESULT CreateScanner(ComPtr<COPCScanner>& scanner);
    HRESULT CreateSide(DWORD kind, ComPtr<IServerSide>& side);
    // Loads the configuration file (GetConfigurationFileName) into `root` through its file
    // interface with the build's load mode set first. S_FALSE and nothing loaded when the name
    // cannot be had or the root has no file interface; otherwise Load's result. A load that
    // stops early leaves its reason for GetConfigurationProblem.
    HRESULT LoadConfiguration(COPCAddressSpaceServer* root, DWORD mode);
    // Takes the reason why the root's latest load stopped early from its build (clears it
    // after a complete load).
    void KeepConfigurationProblem(const COPCAddressSpaceServer& root);
    // LoadConfiguration again on the kept root, mode 1 when `argument` is 1 and 0 otherwise;
    // E_NOINTERFACE when no root is kept. Nothing in the server calls it.
    HRESULT Reload(DWORD argument);
    // A second source of the configuration file name; this server has none.
    HRESULT GetAlternateConfigurationFileName(LPOLESTR* name);
    DWORD RunState() const noexcept { return runState_.load(std::memory_order_acquire); }
    LONG ConnectionCount(DWORD kind) const;

    // --- IDAHostServices
    COPCScanner* Scanner() override { return scanner_.Get(); }
    ComponentTaskPool* DAPool() override;
    ComponentTaskPool* GeneralPool() override;
    // --- IInternalDAServerFactory: a DA server object on an internal connection, for the
    // alarm binders of the AE side.
    HRESULT CreateInternalDAServer(ComPtr<IOPCServer>& server) override;
    // --- IAEHostServices (the rest is shared with IDAHostServices)
    ComponentTaskPool* AEPool() override;
    CounterBlock& Counters() override { return counters_; }
    const ServerSettings& Settings() override { return *this; }
    HRESULT GetTimeZoneBias(LONG* biasMinutes) override;

    // --- ICounterSources
    HRESULT GetThreadSetting(TaskPoolKind pool, DWORD* threads) override;
    HRESULT GetPoolStatistics(TaskPoolKind pool, TaskPoolStatistics* statistics) override;
    HRESULT GetScannerTagCount(ScannerTagCount which, LONG* count) override;

    // --- IHostAdministration (the operations not listed above)
    HRESULT ClearAllCounters() override;
    HRESULT ClearCounters(LONG first, LONG count) override;
    HRESULT GetCounter(LONG id, LONG* value) override;
    HRESULT GetCountersClearedTime(DATE* clearedTime) override;
    HRESULT Nothing() override;
    HRESULT GetVendorName(BSTR* name) override;
    HRESULT GetApplicationName(BSTR* name) override;
    HRESULT GetConfigurationProblem(BSTR* problem) override;

    // The automation members of IHostAdministration (server_host_administration.cpp).
    static std::span<const DispatchMember<ServerHost>> DispatchMembers();

protected:
    ~ServerHost() override;

private:
    struct Pools {
        std::unique_ptr<ComponentTaskPool> general;
        std::unique_ptr<ComponentTaskPool> da;
        std::unique_ptr<ComponentTaskPool> ae;
    };

    bool NothingConnectedLocked() const;
    HRESULT MakePools(Pools& pools);
    HRESULT HandOverRoot(const ComPtr<COPCAddressSpaceServer>& root);
    HRESULT DetachRoot();
    // Takes the pools out of reach and destroys them (see the head of this file for the thread).
    void DestroyPools();
    static void DestroyPools(Pools pools);
    ComponentTaskPool* PoolOf(TaskPoolKind kind) const;

    // Dispatch handlers.
    HRESULT InvokeClearAllCounters(DispatchCall& call);
    HRESULT InvokeClearCounters(DispatchCall& call);
    HRESULT InvokeCounter(DispatchCall& call);
    HRESULT InvokeCountersClearedTime(DispatchCall& call);
    HRESULT InvokeBandwidth(DispatchCall& call);
    HRESULT InvokeIncrementCounter(DispatchCall& call);
    HRESULT InvokeNothing(DispatchCall& call);
    HRESULT InvokeRequestShutdown(DispatchCall& call);
    HRESULT InvokeAddToCounter(DispatchCall& call);
    HRESULT InvokeVendorName(DispatchCall& call);
    HRESULT InvokeApplicationName(DispatchCall& call);
    HRESULT InvokeConfigurationProblem(DispatchCall& call);

    const ServerHostParts parts_;

    // Serialises connection counting, start, stop and the hand-over of the root.
    mutable CriticalSection hostLock_;
    LONG connectionCounts_[kServerKindCount] = {};
    // Made with the host, kept for its life; read without the lock once made.
    std::map<DWORD, ComPtr<IServerSide>> sides_;
    ComPtr<COPCScanner> scanner_;
    // Declared before the root: the counter leaves of the tree point at it, so it goes last.
    CounterBlock counters_;
    ComPtr<COPCAddressSpaceServer> root_;
    // Why the latest load of the configuration stopped early, as one line; empty when it did
    // not (under the host lock).
    std::u16string configurationProblem_;
    std::atomic<DWORD> runState_{kRunStateNoConfiguration};
    std::atomic<ULONGLONG> startTime_{0};

    // Guards the pool pointers only (see the head of this file).
    mutable CriticalSection poolsLock_;
    Pools pools_;
};

// Makes a host with the program's pieces, or with `parts` where given.
HRESULT MakeServerHost(ComPtr<ServerHost>& host, ServerHostParts parts = {});
