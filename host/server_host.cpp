#include "host/server_host.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "config/configuration_root.h"
#include "diagnostics/counter_items.h"
#include "driver/plc_scanner.h"
#include "opcae/ae_host_services.h"
#include "host/component_manager.h"
#include "host/internal_da_connection.h"
#include "runtime/identity.h"
#include "runtime/out_of_memory.h"
#include "host/program_tag_factory.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"
#include "tagcache/tag_factory.h"

namespace {

// A thread count from the registry is not bounded there; a pool with thousands of threads
// would take the machine down before its creation failed, so a pool gets at most this many.
constexpr DWORD kMostWorkerThreads = 256;

LONG PoolThreads(DWORD setting) { return static_cast<LONG>(std::min(setting, kMostWorkerThreads)); }

// Pools that could be destroyed neither here nor on a thread of their own (no thread could be
// had): kept until the process ends rather than destroyed from inside one of their own runs.
std::mutex strandedPoolsMutex;
std::vector<std::unique_ptr<ComponentTaskPool>> strandedPools;

}  // namespace

ServerHost::ServerHost(ServerHostParts parts) : parts_(std::move(parts)) {}

HRESULT ServerHost::FinalConstruct() {
    counters_.SetSources(this);
    for (DWORD kind : {kServerKindDA, kServerKindAE}) {
        ComPtr<IServerSide> side;
        const HRESULT hr = CreateSide(kind, side);
        if (FAILED(hr)) return CountOutOfMemory(hr);
        if (!side) return E_UNEXPECTED;
        sides_[kind] = side;
    }
    const HRESULT hr = CreateScanner(scanner_);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    return scanner_ ? S_OK : E_UNEXPECTED;
}

ServerHost::~ServerHost() {
    // Normally the last disconnection has stopped the host already; a host that is let go
    // while it runs (the process ending) still takes its work down in order.
    bool running;
    {
        CriticalSectionLock lock(poolsLock_);
        running = pools_.general || pools_.da || pools_.ae;
    }
    if (running) Stop();
    counters_.SetSources(nullptr);
    sides_.clear();
    scanner_.Reset();
    root_.Reset();
}

HRESULT MakeServerHost(ComPtr<ServerHost>& host, ServerHostParts parts) {
    return CountOutOfMemory(MakeComObject(host, std::move(parts)));
}

// ---- connections

bool ServerHost::NothingConnectedLocked() const {
    return connectionCounts_[kServerKindDA] == 0 && connectionCounts_[kServerKindAE] == 0 &&
           connectionCounts_[kServerKindNoSide] == 0;
}

LONG ServerHost::ConnectionCount(DWORD kind) const {
    if (kind >= kServerKindCount) return 0;
    CriticalSectionLock lock(hostLock_);
    return connectionCounts_[kind];
}

HRESULT ServerHost::Connect(DWORD kind, ComPtr<IServerSide>& side) {
    side.Reset();
    if (kind == 0 || kind >= kServerKindCount) return E_INVALIDARG;
    CriticalSectionLock lock(hostLock_);
    bool started = false;
    if (NothingConnectedLocked()) {
        const HRESULT hr = Start();
        if (FAILED(hr)) {
            runState_.store(kRunStateFailed, std::memory_order_release);
            return hr;
        }
        started = true;
    }
    ComPtr<IServerSide> found;
    HRESULT hr = GetSide(kind, found);
    if (SUCCEEDED(hr) && connectionCounts_[kind] == 0) hr = found->Start();
    if (FAILED(hr)) {
        // This client does not count. A host that serves others stays usable for them; one
        // that serves nobody goes down as at the last disconnection.
        if (NothingConnectedLocked()) {
            Stop();
            runState_.store(kRunStateFailed, std::memory_order_release);
        }
        return hr;
    }
    ++connectionCounts_[kind];
    side = std::move(found);
    return started ? S_OK : S_FALSE;
}

HRESULT ServerHost::Disconnect(DWORD kind, IServerSide* side) {
    if (kind == 0 || kind >= kServerKindCount) return E_INVALIDARG;
    CriticalSectionLock lock(hostLock_);
    // A disconnection without its connection would drive the count below zero and stop the
    // host under the feet of the clients that remain.
    if (connectionCounts_[kind] == 0) return E_FAIL;
    if (--connectionCounts_[kind] == 0) {
        ComPtr<IServerSide> own;
        if (side == nullptr && SUCCEEDED(GetSide(kind, own))) side = own.Get();
        if (side != nullptr) side->Stop();
    }
    if (!NothingConnectedLocked()) return S_FALSE;
    const HRESULT hr = Stop();
    if (FAILED(hr)) return hr;
    runState_.store(kRunStateFailed, std::memory_order_release);
    return S_OK;
}

HRESULT ServerHost::ConnectInternal(DWORD kind, ComPtr<IServerSide>& side) {
    side.Reset();
    if (kind == 0 || kind >= kServerKindCount) return E_INVALIDARG;
    CriticalSectionLock lock(hostLock_);
    if (RunState() != kRunStateRunning) return E_UNEXPECTED;
    ComPtr<IServerSide> found;
    HRESULT hr = GetSide(kind, found);
    if (SUCCEEDED(hr) && connectionCounts_[kind] == 0) hr = found->Start();
    if (FAILED(hr)) return hr;
    ++connectionCounts_[kind];
    side = std::move(found);
    return S_OK;
}

HRESULT ServerHost::DisconnectInternal(DWORD kind, IServerSide* side) {
    if (kind == 0 || kind >= kServerKindCount) return E_INVALIDARG;
    CriticalSectionLock lock(hostLock_);
    if (connectionCounts_[kind] == 0) return E_FAIL;
    if (--connectionCounts_[kind] == 0) {
        ComPtr<IServerSide> own;
        if (side == nullptr && SUCCEEDED(GetSide(kind, own))) side = own.Get();
        if (side != nullptr) side->Stop();
    }
    // The host's own stop is its clients' business: the side that made this connection is
    // stopping, and the disconnection that stops it goes on to stop the host when it was the
    // last.
    return S_FALSE;
}

HRESULT ServerHost::CreateInternalDAServer(ComPtr<IOPCServer>& server) {
    server.Reset();
    ComPtr<IServerConnection> connection;
    HRESULT hr = CreateInternalDAConnection(*this, connection);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    return CreateDAServer(connection.Get(), IOPCServer::kIid, server.ReleaseAndGetVoidAddress());
}

HRESULT ServerHost::GetSide(DWORD kind, ComPtr<IServerSide>& side) {
    side.Reset();
    const auto found = sides_.find(kind);
    if (found == sides_.end() || !found->second) return E_FAIL;
    side = found->second;
    return S_OK;
}

// ---- start and stop

HRESULT ServerHost::Start() {
    CriticalSectionLock lock(hostLock_);
    configurationProblem_.clear();
    LoadSettings();

    Pools made;
    HRESULT hr = MakePools(made);
    if (FAILED(hr)) return CountOutOfMemory(hr);  // `made` destroys what was made
    {
        CriticalSectionLock poolsLock(poolsLock_);
        pools_ = std::move(made);
    }

    ComPtr<COPCAddressSpaceServer> root;
    hr = CreateRoot(root);
    if (SUCCEEDED(hr) && !root) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        // Only a failure counts: a missing or faulty file leaves S_FALSE and the server runs
        // with what was built.
        const HRESULT loaded = LoadConfiguration(root.Get(), 0);
        if (FAILED(loaded)) hr = loaded;
    }
    if (SUCCEEDED(hr)) hr = HandOverRoot(root);
    if (FAILED(hr)) {
        DetachRoot();
        root_.Reset();
        DestroyPools();
        return CountOutOfMemory(hr);
    }

    runState_.store(kRunStateRunning, std::memory_order_release);
    startTime_.store(GetSystemFileTime(), std::memory_order_release);

    ScannerHostServices services;
    services.settings = this;
    {
        CriticalSectionLock poolsLock(poolsLock_);
        services.generalPool = pools_.general.get();
        services.daPool = pools_.da.get();
    }
    scanner_->SetHost(services);
    hr = scanner_->LoadSettings();
    if (FAILED(hr)) {
        scanner_->SetHost({});
        DetachRoot();
        DestroyPools();
        return CountOutOfMemory(hr);
    }
    return S_OK;
}

HRESULT ServerHost::Stop() {
    CriticalSectionLock lock(hostLock_);
    // The scanner first: its channels and timed work run on the pools, and its tags hold nodes
    // of the root.
    HRESULT result = scanner_->Shutdown();
    scanner_->SetHost({});
    const HRESULT detached = DetachRoot();
    if (SUCCEEDED(result) && FAILED(detached)) result = detached;
    DestroyPools();
    return FAILED(result) ? result : S_OK;
}

HRESULT ServerHost::MakePools(Pools& pools) {
    const auto make = [this](TaskPoolKind kind, DWORD setting, std::unique_ptr<ComponentTaskPool>& pool) {
        const LONG threads = PoolThreads(setting);
        if (parts_.createPool) return parts_.createPool(kind, threads, pool);
        return ComponentTaskPool::Create(threads, pool);
    };
    HRESULT hr = make(TaskPoolKind::General, ComponentNumThreads(), pools.general);
    if (SUCCEEDED(hr)) hr = make(TaskPoolKind::DA, DAComponentNumThreads(), pools.da);
    if (SUCCEEDED(hr)) hr = make(TaskPoolKind::AE, AEComponentNumThreads(), pools.ae);
    if (SUCCEEDED(hr) && (!pools.general || !pools.da || !pools.ae)) hr = E_UNEXPECTED;
    return hr;
}

HRESULT ServerHost::HandOverRoot(const ComPtr<COPCAddressSpaceServer>& root) {
    HRESULT hr = scanner_->Attach(root.Get());
    for (auto& [kind, side] : sides_) {
        if (FAILED(hr)) break;
        hr = side->SetRoot(root.Get());
    }
    if (FAILED(hr)) return hr;
    // The root of an earlier start: the scanner and the sides have moved on from it already.
    root_ = root;
    return S_OK;
}

HRESULT ServerHost::DetachRoot() {
    HRESULT result = scanner_->Attach(nullptr);
    for (auto& [kind, side] : sides_) {
        const HRESULT hr = side->SetRoot(nullptr);
        if (SUCCEEDED(result) && FAILED(hr)) result = hr;
    }
    return result;
}

void ServerHost::DestroyPools() {
    Pools taken;
    {
        CriticalSectionLock lock(poolsLock_);
        taken = std::move(pools_);
        pools_ = Pools{};
    }
    const auto runsHere = [](const std::unique_ptr<ComponentTaskPool>& pool) {
        return pool && pool->IsWorkerThread();
    };
    if (!runsHere(taken.general) && !runsHere(taken.da) && !runsHere(taken.ae)) {
        DestroyPools(std::move(taken));
        return;
    }
    // Called from inside a task: a thread of their own destroys the pools once this run is
    // over. Nobody waits for that thread; it ends by itself.
    auto handed = std::make_shared<Pools>(std::move(taken));
    std::unique_ptr<Thread> destroyer;
    if (SUCCEEDED(Thread::Start(
            [handed] {
                DestroyPools(std::move(*handed));
                return DWORD{0};
            },
            destroyer)))
        return;
    std::lock_guard guard(strandedPoolsMutex);
    for (auto* pool : {&handed->general, &handed->da, &handed->ae})
        if (*pool) strandedPools.push_back(std::move(*pool));
}

void ServerHost::DestroyPools(Pools pools) {
    // AE and DA first, the general pool last: a channel scan on the DA pool may be waiting for
    // the driver's device tasks on the general pool, and those must still be able to run.
    pools.ae.reset();
    pools.da.reset();
    pools.general.reset();
}

// ---- the pieces

HRESULT ServerHost::CreateRoot(ComPtr<COPCAddressSpaceServer>& root) {
    root.Reset();
    if (parts_.createRoot) return parts_.createRoot(*this, root);
    return CreateConfiguredRoot(root);
}

HRESULT ServerHost::CreateConfiguredRoot(ComPtr<COPCAddressSpaceServer>& root) {
    root.Reset();
    ComPtr<COPCAddressSpaceServer> made;
    HRESULT hr = CreateConfigurationRoot(this, made);
    if (FAILED(hr)) return hr;
    // The program's data items are PLC tags on the scanner's devices; a scanner of another kind
    // (a test's) gets the tag cache's own tags.
    ComPtr<ITagFactory> factory;
    if (auto* plcScanner = dynamic_cast<PlcScanner*>(scanner_.Get())) {
        ComPtr<ITagFactory> driverFactory;
        hr = plcScanner->CreateTagFactory(driverFactory);
        if (SUCCEEDED(hr)) hr = CreateProgramTagFactory(std::move(driverFactory), factory);
    } else {
        ComPtr<CTagFactory> plain;
        hr = MakeComObject(plain);
        factory = ComPtr<ITagFactory>(plain.Get());
    }
    if (FAILED(hr)) return hr;
    made->SetTagFactory(std::move(factory));
    // The counters are published when CreateCounters is on. A branch that cannot be built
    // costs the publication, not the start: the counters are still counted.
    CountOutOfMemory(BuildCounterBranch(*made, counters_, static_cast<const ServerSettings&>(*this)));
    root = std::move(made);
    return S_OK;
}

HRESULT ServerHost::CreateScanner(ComPtr<COPCScanner>& scanner) {
    scanner.Reset();
    if (parts_.createScanner) return parts_.createScanner(scanner);
    ComPtr<PlcScanner> made;
    const HRESULT hr = MakeComObject(made);
    if (FAILED(hr)) return hr;
    scanner = ComPtr<COPCScanner>(static_cast<COPCScanner*>(made.Get()));
    return S_OK;
}

HRESULT ServerHost::CreateSide(DWORD kind, ComPtr<IServerSide>& side) {
    side.Reset();
    if (parts_.createSide) return parts_.createSide(*this, kind, side);
    if (kind == kServerKindDA) return CreateDAComponent(*this, side);
    if (kind == kServerKindAE) {
        // The program's AE side raises its conditions from the configuration: the event
        // server gets the alarm side before its first start.
        ComPtr<COPCEventServer> server;
        HRESULT hr = CreateEventServer(*this, server);
        if (FAILED(hr)) return hr;
        ComPtr<IAlarmSide> alarmSide;
        hr = CreateAlarmSide(*this, alarmSide);
        if (FAILED(hr)) return hr;
        server->SetAlarmSide(std::move(alarmSide));
        side = ComPtr<IServerSide>(server.Get());
        return S_OK;
    }
    return E_FAIL;
}

HRESULT ServerHost::LoadConfiguration(COPCAddressSpaceServer* root, DWORD mode) {
    if (root == nullptr) return S_FALSE;
    ComPtr<IPersistFile> file;
    if (FAILED(root->QueryInterface(IPersistFile::kIid, file.ReleaseAndGetVoidAddress())) || !file) return S_FALSE;
    if (ComPtr<ConfigurationBuild> build = ConfigurationBuildOf(*root)) {
        const HRESULT hr = build->SetLoadMode(mode);
        if (FAILED(hr)) return hr;
    }
    LPOLESTR name = nullptr;
    if (FAILED(CountOutOfMemory(GetConfigurationFileName(&name))) || name == nullptr) return S_FALSE;
    const std::unique_ptr<OLECHAR, void (*)(void*)> owned(name, [](void* block) { CoTaskMemFree(block); });
    const HRESULT loaded = file->Load(name, 0);
    KeepConfigurationProblem(*root);
    return loaded;
}

void ServerHost::KeepConfigurationProblem(const COPCAddressSpaceServer& root) {
    CriticalSectionLock lock(hostLock_);
    configurationProblem_.clear();
    const ComPtr<ConfigurationBuild> build = ConfigurationBuildOf(root);
    if (!build) return;
    try {
        if (const std::optional<TableLoaderMessage> problem = build->LastLoadProblem())
            configurationProblem_ = Utf8ToUtf16(FormatTableLoaderMessage(*problem));
        // Rows taken otherwise than written (an alarm deadband out of range) follow, one line
        // each: the load went on, but what runs is not what the file says.
        for (const TableLoaderMessage& notice : build->LastLoadNotices()) {
            if (!configurationProblem_.empty()) configurationProblem_.push_back(u'\n');
            configurationProblem_ += Utf8ToUtf16(FormatTableLoaderMessage(notice));
        }
    } catch (const std::bad_alloc&) {
        // The server runs all the same; only the words for the person are lost.
        CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT ServerHost::Reload(DWORD argument) {
    CriticalSectionLock lock(hostLock_);
    if (!root_) return E_NOINTERFACE;
    return LoadConfiguration(root_.Get(), argument == 1 ? 1 : 0);
}

HRESULT ServerHost::GetAlternateConfigurationFileName(LPOLESTR* name) {
    if (name != nullptr) *name = nullptr;
    return E_FAIL;
}

// ---- status

HRESULT ServerHost::GetBandwidth(DWORD* bandwidth) {
    if (bandwidth == nullptr) return E_POINTER;
    // Nothing in the server adds samples to a load history, so the figure is never known.
    *bandwidth = kBandwidthUnknown;
    return S_OK;
}

HRESULT ServerHost::GetScanner(ComPtr<COPCScanner>& scanner) {
    scanner = scanner_;
    return scanner ? S_OK : E_FAIL;
}

HRESULT ServerHost::GetVendorInfo(std::u16string& vendorInfo) {
    try {
        vendorInfo = identity::VendorInformation();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT ServerHost::GetStartTime(FILETIME* startTime) {
    if (startTime == nullptr) return E_POINTER;
    *startTime = UInt64ToFileTime(startTime_.load(std::memory_order_acquire));
    return S_OK;
}

HRESULT ServerHost::GetVersion(WORD* major, WORD* minor, WORD* build) {
    if (major == nullptr || minor == nullptr || build == nullptr) return E_POINTER;
    *major = identity::kVersionMajor;
    *minor = identity::kVersionMinor;
    *build = identity::kVersionBuild;
    return S_OK;
}

HRESULT ServerHost::GetRoot(ComPtr<COPCAddressSpaceServer>& root) {
    CriticalSectionLock lock(hostLock_);
    root = root_;
    return root ? S_OK : E_FAIL;
}

HRESULT ServerHost::GetCurrentTime(FILETIME* currentTime) {
    if (currentTime == nullptr) return E_POINTER;
    *currentTime = UInt64ToFileTime(GetSystemFileTime());
    return S_OK;
}

HRESULT ServerHost::GetServerState(DWORD* state) {
    if (state == nullptr) return E_POINTER;
    *state = OutOfMemoryCount() != 0 ? kRunStateFailed : RunState();
    return S_OK;
}

HRESULT ServerHost::ReadNumberSetting(const char16_t* name, DWORD* value) {
    return ServerSettings::ReadNumberSetting(name, value);
}

HRESULT ServerHost::GetTimeZoneBias(LONG* biasMinutes) {
    if (biasMinutes == nullptr) return E_POINTER;
    *biasMinutes = GetTimeZoneBiasMinutes();
    return S_OK;
}

HRESULT ServerHost::RequestShutdown(LPCOLESTR reason) {
    // The sides are called without the host lock: ending a side waits for callbacks to clients
    // under way, and a client that lets go of its server inside one disconnects through the
    // host lock. The copies keep the sides alive meanwhile.
    const auto sides = [this] {
        std::vector<ComPtr<IServerSide>> copies;
        CriticalSectionLock lock(hostLock_);
        for (auto& [kind, side] : sides_) copies.push_back(side);
        return copies;
    };
    bool allTaken = true;
    for (const ComPtr<IServerSide>& side : sides())
        if (side->ShutdownRequested(reason) != S_OK) allTaken = false;
    // Clients get the time to let go, and may disconnect meanwhile.
    Sleep(2000);
    for (const ComPtr<IServerSide>& side : sides())
        if (FAILED(side->End())) allTaken = false;
    return allTaken ? S_OK : S_FALSE;
}

// ---- pools and the computed counters

ComponentTaskPool* ServerHost::PoolOf(TaskPoolKind kind) const {
    CriticalSectionLock lock(poolsLock_);
    switch (kind) {
        case TaskPoolKind::General: return pools_.general.get();
        case TaskPoolKind::DA: return pools_.da.get();
        case TaskPoolKind::AE: return pools_.ae.get();
    }
    return nullptr;
}

ComponentTaskPool* ServerHost::DAPool() { return PoolOf(TaskPoolKind::DA); }
ComponentTaskPool* ServerHost::GeneralPool() { return PoolOf(TaskPoolKind::General); }
ComponentTaskPool* ServerHost::AEPool() { return PoolOf(TaskPoolKind::AE); }

HRESULT ServerHost::GetThreadSetting(TaskPoolKind pool, DWORD* threads) {
    if (threads == nullptr) return E_POINTER;
    switch (pool) {
        case TaskPoolKind::General: *threads = ComponentNumThreads(); return S_OK;
        case TaskPoolKind::DA: *threads = DAComponentNumThreads(); return S_OK;
        case TaskPoolKind::AE: *threads = AEComponentNumThreads(); return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT ServerHost::GetPoolStatistics(TaskPoolKind pool, TaskPoolStatistics* statistics) {
    if (statistics == nullptr) return E_POINTER;
    // Read under the pools lock, so that a stop cannot destroy the pool meanwhile; the stop
    // takes the pools out under the same lock before it destroys them.
    CriticalSectionLock lock(poolsLock_);
    const ComponentTaskPool* chosen = nullptr;
    switch (pool) {
        case TaskPoolKind::General: chosen = pools_.general.get(); break;
        case TaskPoolKind::DA: chosen = pools_.da.get(); break;
        case TaskPoolKind::AE: chosen = pools_.ae.get(); break;
    }
    *statistics = StatisticsOf(chosen);
    return S_OK;
}

HRESULT ServerHost::GetScannerTagCount(ScannerTagCount which, LONG* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (!scanner_) return S_OK;
    DWORD value = 0;
    HRESULT hr = E_INVALIDARG;
    switch (which) {
        case ScannerTagCount::Dormant: hr = scanner_->GetDormantTags(&value); break;
        case ScannerTagCount::Requested: hr = scanner_->GetRequestedTags(&value); break;
        case ScannerTagCount::Expired: hr = scanner_->GetExpiredTags(&value); break;
        case ScannerTagCount::Good: hr = scanner_->GetGoodTags(&value); break;
        case ScannerTagCount::Bad: hr = scanner_->GetBadTags(&value); break;
        case ScannerTagCount::BackgroundExpired: hr = scanner_->GetBackgroundExpiredTags(&value); break;
        case ScannerTagCount::Tags: hr = scanner_->GetTags(&value); break;
        case ScannerTagCount::ForegroundOnly: hr = scanner_->GetForegroundOnlyTags(&value); break;
        case ScannerTagCount::BackgroundOnly: hr = scanner_->GetBackgroundOnlyTags(&value); break;
        case ScannerTagCount::Foreground: hr = scanner_->GetForegroundTags(&value); break;
        case ScannerTagCount::Background: hr = scanner_->GetBackgroundTags(&value); break;
    }
    if (SUCCEEDED(hr)) *count = static_cast<LONG>(value);
    return hr;
}
