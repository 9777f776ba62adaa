/*
 * Wires the scanner to its host, runs client reads and writes on pooled operations, and switches
 * scanning on and off by a start count. A request leases an idle operation, makes the scanner its
 * owner, prepares it and runs it; a dispatched request only has its plan used and is then queued.
 * Subscriptions drive Start and Stop, and the last Stop may leave a delayed task that a later
 * Start makes stale. Borrowed host pointers, settings, channels and start state have separate
 * locks, and calls into channels, event targets or waits for tasks are made after those locks are
 * released. The host must call SetHost before LoadSettings, and Shutdown before its task pools go.
 */
#include "tagcache/opc_scanner.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "addrspace/quality.h"
#include "runtime/out_of_memory.h"
#include "platform/win32/time.h"
#include "tagcache/read_operation.h"
#include "tagcache/request_hand_over.h"
#include "tagcache/scanner_time.h"
#include "tagcache/write_operation.h"

namespace {

// COM lets one object hand out different pointers for different interfaces, and only the pointer
// it gives for IID_IUnknown identifies it. The plain comparison first saves two calls and also
// makes two nulls equal; a null against an object is unequal, and so is an object that refuses the
// query.
bool SameObject(IUnknown* left, IUnknown* right) {
    if (left == right) return true;
    if (left == nullptr || right == nullptr) return false;
    ComPtr<IUnknown> leftIdentity, rightIdentity;
    if (FAILED(left->QueryInterface(IID_IUnknown, leftIdentity.ReleaseAndGetVoidAddress()))) return false;
    if (FAILED(right->QueryInterface(IID_IUnknown, rightIdentity.ReleaseAndGetVoidAddress()))) return false;
    return leftIdentity.Get() == rightIdentity.Get();
}

}  // namespace

// Takes an idle operation out of a pool for one client request and puts it back afterwards. The
// semaphore bounds the requests in flight to the pool's size; a caller beyond that waits.
template <class Operation>
class COPCScanner::PoolLease {
public:
    // The wait comes before the pool lock is taken, because a lease being returned needs that
    // lock: waiting inside it would block the return that ends the wait. With 5 write operations
    // in use, a sixth writer sleeps here until one of them comes back. A failed wait leaves the
    // lease empty, which callers must test for through Get.
    explicit PoolLease(OperationPool<Operation>& pool) : pool_(pool) {
        if (WaitForSingleObject(pool_.available, INFINITE) != WAIT_OBJECT_0) return;
        CriticalSectionLock lock(pool_.lock);
        if (pool_.idle.empty()) {
            // Cannot happen while the semaphore counts the idle list; give the unit back.
            lock.Unlock();
            pool_.available.Release();
            return;
        }
        operation_ = std::move(pool_.idle.back());
        pool_.idle.pop_back();
    }
    ~PoolLease() {
        // An empty lease holds no semaphore unit, as the constructor either never got one or gave
        // it back, so releasing here would raise the count above the idle entries.
        if (!operation_) return;
        {
            CriticalSectionLock lock(pool_.lock);
            // The idle list had this entry before; its capacity never shrinks, so no allocation.
            pool_.idle.push_back(std::move(operation_));
        }
        // The unit is released only after the operation is back in the list. In the other order a
        // woken caller could find the list empty.
        pool_.available.Release();
    }
    PoolLease(const PoolLease&) = delete;
    PoolLease& operator=(const PoolLease&) = delete;

    Operation* Get() const noexcept { return operation_.Get(); }

private:
    OperationPool<Operation>& pool_;
    ComPtr<Operation> operation_;
};

// The argument and owner of one delayed-stop task: it keeps the scanner alive while the task
// exists and tells the run which stop it stands for.
class COPCScanner::DelayedStopTicket final : public ComObject<DelayedStopTicket, IUnknown> {
public:
    DelayedStopTicket(COPCScanner* scanner, ULONG generation) : scanner_(scanner), generation_(generation) {}
    static void Run(void* argument) {
        // The argument is a bare pointer; the ticket stays alive because Stop also hands the pool
        // a reference to it when it schedules the task.
        const DelayedStopTicket* ticket = static_cast<DelayedStopTicket*>(argument);
        ticket->scanner_->RunDelayedStop(ticket->generation_);
    }

private:
    ComPtr<COPCScanner> scanner_;
    ULONG generation_;
};

COPCScanner::COPCScanner() = default;

COPCScanner::~COPCScanner() = default;

// The semaphores start at 0 and are released only after both lists are full, so no lease can
// succeed on a half-built scanner. The reserve calls fix the capacity that the lease destructor
// relies on to put operations back without allocating.
HRESULT COPCScanner::FinalConstruct() {
    try {
        readPool_.idle.reserve(kReadOperationPoolSize);
        writePool_.idle.reserve(kWriteOperationPoolSize);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    for (LONG i = 0; i < kReadOperationPoolSize; ++i) {
        ComPtr<COPCReadOperation> operation;
        HRESULT hr = CreateReadOperation(operation);
        // A factory that reports success without an object is treated as a failure. A null entry
        // in the idle list would look like an empty lease, whose destructor returns no unit, and
        // the pool would be one smaller for good.
        if (SUCCEEDED(hr) && !operation) hr = E_FAIL;
        if (FAILED(hr)) return hr;
        readPool_.idle.push_back(std::move(operation));
    }
    for (LONG i = 0; i < kWriteOperationPoolSize; ++i) {
        ComPtr<COPCWriteOperation> operation;
        HRESULT hr = CreateWriteOperation(operation);
        if (SUCCEEDED(hr) && !operation) hr = E_FAIL;
        if (FAILED(hr)) return hr;
        writePool_.idle.push_back(std::move(operation));
    }
    readPool_.available.Release(kReadOperationPoolSize);
    writePool_.available.Release(kWriteOperationPoolSize);
    return S_OK;
}

HRESULT COPCScanner::QueryInterfaceFallback(REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
}

void COPCScanner::SetHost(const ScannerHostServices& services) {
    CriticalSectionLock lock(hostLock_);
    host_ = services;
}

void COPCScanner::SetEventTarget(ComPtr<IEventGeneration> target) {
    // Declared before the lock guard so that it is destroyed after it: the old target's final
    // release can run foreign code, which must not happen under a leaf lock.
    ComPtr<IEventGeneration> previous;  // released after the lock
    CriticalSectionLock lock(eventTargetLock_);
    previous = std::exchange(eventTarget_, std::move(target));
}

// --- subscriptions

HRESULT COPCScanner::CreateSubscription(IUnknown* argument, IUnknown** subscription) {
    if (subscription == nullptr) return E_POINTER;
    *subscription = nullptr;
    ComPtr<IUnknown> created;
    // The base factory answers E_NOTIMPL, so a scanner whose class does not override it fails here
    // with nothing listed and nothing started.
    HRESULT hr = CreateSubscriptionObject(argument, created);
    if (SUCCEEDED(hr) && !created) hr = E_FAIL;
    if (FAILED(hr)) return hr;
    try {
        CriticalSectionLock lock(scannerLock_);
        // The object is listed before Start is called, so running out of memory leaves the start
        // count untouched. The list keeps its own reference beside the one detached to the caller.
        subscriptions_.push_back(created);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Called with the scanner lock released, since the start/stop lock ranks before it. One Start
    // here is paired with one Stop in RemoveSubscription.
    Start();
    *subscription = created.Detach();
    return S_OK;
}

HRESULT COPCScanner::RemoveSubscription(IUnknown* subscription) {
    ComPtr<IUnknown> removed;  // released after the lock
    {
        CriticalSectionLock lock(scannerLock_);
        // Matching by COM identity lets a client pass a different interface pointer of the
        // subscription than the one it was given.
        const auto entry = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                                        [&](const ComPtr<IUnknown>& s) { return SameObject(s.Get(), subscription); });
        if (entry == subscriptions_.end()) return E_INVALIDARG;
        removed = std::move(*entry);
        subscriptions_.erase(entry);
    }
    // Stop takes the start/stop lock and then reads the settings under the scanner lock, so
    // calling it inside the block above would invert the lock order.
    Stop();
    return S_OK;
}

HRESULT COPCScanner::CreateSubscriptionObject(IUnknown*, ComPtr<IUnknown>& subscription) {
    subscription.Reset();
    return E_NOTIMPL;
}

// --- settings and life cycle

HRESULT COPCScanner::LoadSettings() {
    const ServerSettings* settings = GetSettings();
    if (settings == nullptr) return E_UNEXPECTED;
    // The values are gathered first and stored in one assignment under the lock, so a reader sees
    // either the old set or the new one. Later changes in the host's record have no effect on
    // these copies until LoadSettings runs again.
    SettingsCopy copy;
    // Limits above the ceiling are cut to it: 0xFFFFFFFF becomes 0x7FFFFFFF, while 5000 stays
    // 5000.
    copy.maxTags = std::min(settings->MaxTags(), kTagLimitCeiling);
    copy.channelMaxTags = settings->ChannelMaxTags();
    copy.dormantCollectionRate = settings->DormantCollectionRate();
    copy.dormantTime = settings->DormantTime();
    copy.trackingWrites = settings->TrackingWrites();
    copy.writeAutoUpdateCache = settings->WriteAutoUpdateCache();
    copy.scannerStopDelay = settings->ScannerStopDelay();
    {
        CriticalSectionLock lock(scannerLock_);
        settings_ = copy;
    }
    if (const ComPtr<COPCAddressSpaceServer> server = GetAddressSpaceServer())
        server->SetShowPropertyNodes(settings->ShowPropertyNodes());
    ScheduleDormantCollection();
    return S_OK;
}

HRESULT COPCScanner::Shutdown() {
    // Shutdown waits for tasks and scans that take these locks.
    assert(!scannerLock_.IsHeldByCurrentThread() && !startStopLock_.IsHeldByCurrentThread() &&
           !channelMapLock_.IsHeldByCurrentThread());
    // The periodic tasks go first, so that neither a collection pass nor a refresh works on the
    // tags and channels while they are taken down.
    CancelDormantCollection();
    CancelRefresh();

    // Stop scanning at once, a pending delayed stop included. The stop task is cancelled with
    // the start/stop lock free, since a run of it takes that lock.
    DWORD pendingStop = 0;
    ComponentTaskPool* pendingStopPool = nullptr;
    {
        CriticalSectionLock lock(startStopLock_);
        // A stop run already waiting for this lock must find itself stale once it gets in; the new
        // generation and the cleared task identifier both see to that.
        ++stopGeneration_;
        pendingStop = std::exchange(pendingStopTask_, 0);
        pendingStopPool = std::exchange(pendingStopPool_, nullptr);
    }
    if (pendingStop != 0 && pendingStopPool != nullptr) pendingStopPool->CancelTask(pendingStop, true);

    // Channels first: scans held at a closed gate are let go, so that waiting for their runs
    // ends. Only once no channel can scan any more does scanning stop, so that a scan still on
    // its way to a PLC cannot open a connection again after the stop has closed them all.
    std::vector<ComPtr<COPCChannel>> channels;
    {
        // The channels are moved out under the lock but shut down without it. A channel's scan
        // lock ranks before the map lock, and ShutDown has to wait for scans, so holding the map
        // lock there could deadlock.
        CriticalSectionLock lock(channelMapLock_);
        for (auto& [key, list] : deviceMap_)
            for (auto& channel : list) channels.push_back(std::move(channel));
        deviceMap_.clear();
    }
    shuttingDown_.Set();
    for (const auto& channel : channels) channel->ShutDown();
    channels.clear();
    // The scanner outlives a host stop. Left set, this event would make WaitScanGate return
    // S_FALSE at a closed gate during the next run instead of holding the scan.
    shuttingDown_.Reset();

    {
        CriticalSectionLock lock(startStopLock_);
        // Scanning may have ended already, through an earlier delayed stop, and StopNow must not
        // run twice for one StartNow.
        if (running_) {
            StopNow();
            running_ = false;
        }
        // Starts still outstanding are forgotten. The first Start after the next host start then
        // counts to 1 and really starts, and a late Stop from before finds 0 and returns S_FALSE.
        startCount_ = 0;
    }

    RemoveAllTags();
    return S_OK;
}

HRESULT COPCScanner::Attach(COPCAddressSpaceServer* server) {
    ComPtr<COPCAddressSpaceServer> previous;  // released after the lock
    const ServerSettings* settings = nullptr;
    {
        CriticalSectionLock lock(hostLock_);
        previous = std::exchange(addressSpace_, ComPtr<COPCAddressSpaceServer>(server));
        settings = host_.settings;
    }
    // Attach and LoadSettings both pass this flag on, because either can be the call that finds
    // server and settings present together. It is done after the leaf host lock is released.
    if (server != nullptr && settings != nullptr) server->SetShowPropertyNodes(settings->ShowPropertyNodes());
    return S_OK;
}

// The lock covers only the reading of the pointer. The record belongs to the host, so the result
// may be used only while the host keeps it; the same holds for the two pool getters below.
const ServerSettings* COPCScanner::GetSettings() const {
    CriticalSectionLock lock(hostLock_);
    return host_.settings;
}

ComponentTaskPool* COPCScanner::GetGeneralTaskPool() const {
    CriticalSectionLock lock(hostLock_);
    return host_.generalPool;
}

ComponentTaskPool* COPCScanner::GetDATaskPool() const {
    CriticalSectionLock lock(hostLock_);
    return host_.daPool;
}

ComPtr<COPCAddressSpaceServer> COPCScanner::GetAddressSpaceServer() const {
    CriticalSectionLock lock(hostLock_);
    return addressSpace_;
}

COPCScanner::SettingsCopy COPCScanner::CopiedSettings() const {
    CriticalSectionLock lock(scannerLock_);
    return settings_;
}

HRESULT COPCScanner::Start() {
    bool started = false;
    DWORD cancelledStop = 0;
    ComponentTaskPool* cancelledStopPool = nullptr;
    {
        CriticalSectionLock lock(startStopLock_);
        // Only the step from 0 to 1 does any work; further Starts just count.
        if (++startCount_ != 1) return S_OK;
        if (pendingStopTask_ != 0) {
            // A stop task that has begun already finds itself stale and does nothing.
            ++stopGeneration_;
            cancelledStop = std::exchange(pendingStopTask_, 0);
            cancelledStopPool = std::exchange(pendingStopPool_, nullptr);
        }
        // When a delayed stop was still pending, scanning never ended, so StartNow is skipped.
        // With a delay of 15000, a Stop followed by a Start 5 seconds later leaves running_ true
        // throughout and the connections are not closed and reopened.
        if (!running_) {
            StartNow();
            running_ = true;
            started = true;
        }
    }
    // Cancelled outside the lock, which a run of the task takes itself. Where Shutdown passes
    // true, false is enough here: the generation has moved on, so a run in progress does no harm.
    if (cancelledStop != 0 && cancelledStopPool != nullptr) cancelledStopPool->CancelTask(cancelledStop, false);
    // The channel-map lock ranks before the start/stop lock, so the waiting channels can be looked
    // up only after the block above has ended.
    if (started) StartWaitingChannels();
    return S_OK;
}

HRESULT COPCScanner::Stop() {
    CriticalSectionLock lock(startStopLock_);
    // A Stop with no Start behind it must not take the count below zero, or the next Start would
    // reach 0 instead of 1 and start nothing.
    if (startCount_ <= 0) return S_FALSE;
    if (--startCount_ != 0) return S_OK;
    const DWORD delay = CopiedSettings().scannerStopDelay;
    ComponentTaskPool* pool = GetGeneralTaskPool();
    ComPtr<DelayedStopTicket> ticket;
    // The ticket's reference keeps the scanner alive until the task is gone. A delay of 0, no
    // pool, or no memory for the ticket falls through to an immediate stop.
    if (delay != 0 && pool != nullptr && SUCCEEDED(MakeComObject(ticket, this, ++stopGeneration_))) {
        DWORD identifier = 0;
        // Scheduled while the start/stop lock is held, so even a task that is due at once waits in
        // RunDelayedStop until its identifier has been stored below. The period of 0 makes it run
        // once.
        if (pool->ScheduleTask(&DelayedStopTicket::Run, ticket.Get(), DueInMilliseconds(delay), 0, &identifier,
                               ComPtr<IUnknown>(ticket->Identity()))) {
            pendingStopTask_ = identifier;
            pendingStopPool_ = pool;
            return S_OK;
        }
        // No task: stopping at once is better than never stopping.
    }
    StopNow();
    running_ = false;
    return S_OK;
}

void COPCScanner::RunDelayedStop(ULONG generation) {
    CriticalSectionLock lock(startStopLock_);
    // Example: Stop schedules generation 1, Start raises the number to 2, and the next Stop
    // schedules 3. If the first task still gets to run, it brings 1 against 3 and leaves; only the
    // run that brings 3 stops scanning, and only while no Start is counted.
    if (pendingStopTask_ == 0 || generation != stopGeneration_ || startCount_ > 0) return;
    pendingStopTask_ = 0;
    pendingStopPool_ = nullptr;
    StopNow();
    running_ = false;
}

void COPCScanner::StartWaitingChannels() {
    // The references collected here keep the channels alive once the map lock is released, so that
    // Start is called on them without it.
    std::vector<ComPtr<COPCChannel>> waiting;
    {
        CriticalSectionLock lock(channelMapLock_);
        for (const auto& [key, list] : deviceMap_)
            for (const auto& channel : list)
                if (!channel->IsStarted() && !channel->IsStopped()) waiting.push_back(channel);
    }
    for (const auto& channel : waiting) channel->Start();
}

HRESULT COPCScanner::StartNow() { return S_OK; }

HRESULT COPCScanner::StopNow() { return S_OK; }

bool COPCScanner::IsRunning() const {
    CriticalSectionLock lock(startStopLock_);
    return running_;
}

LONG COPCScanner::StartCount() const {
    CriticalSectionLock lock(startStopLock_);
    return startCount_;
}

// --- operations

HRESULT COPCScanner::CreateReadOperation(ComPtr<COPCReadOperation>& operation) {
    return CreateReadOperationObject(operation);
}

HRESULT COPCScanner::CreateWriteOperation(ComPtr<COPCWriteOperation>& operation) {
    return CreateWriteOperationObject(operation);
}

HRESULT COPCScanner::CreateReadOperationObject(ComPtr<COPCReadOperation>& operation) {
    return MakeComObject(operation);
}

HRESULT COPCScanner::CreateWriteOperationObject(ComPtr<COPCWriteOperation>& operation) {
    return MakeComObject(operation);
}

HRESULT COPCScanner::CreateChannelObject(ComPtr<COPCChannel>& channel) { return MakeComObject(channel); }

HRESULT COPCScanner::Read(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra,
                          DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities, VARIANT* values,
                          HRESULT* errors) {
    // The lease is destroyed after the return value is set, so the owner is detached before the
    // operation becomes idle again and another request can take it.
    PoolLease<COPCReadOperation> lease(readPool_);
    COPCReadOperation* operation = lease.Get();
    if (operation == nullptr) return E_FAIL;
    HRESULT hr = operation->AttachOwner(this);
    if (SUCCEEDED(hr)) {
        const HRESULT prepared = operation->Prepare(source, count, handles, extra);
        if (FAILED(prepared)) {
            hr = prepared;
        } else {
            hr = ExecuteRead(operation, count, requestWords, timestamps, qualities, values, errors);
            // Only a clean S_OK is lowered to S_FALSE, to keep what Prepare reported; a failure or
            // other result of the run goes back unchanged.
            if (hr == S_OK && prepared == S_FALSE) hr = S_FALSE;
        }
    }
    operation->AttachOwner(nullptr);
    return hr;
}

HRESULT COPCScanner::Write(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra,
                           const VARIANT* values, HRESULT* errors) {
    try {
        // One zero array serves as both the quality and the timestamp flags, so for three items
        // both read 0, 0, 0. The good qualities and zero timestamps only fill the parameters. The
        // arrays must live until WriteVQT returns, which is why the call sits inside the try
        // block.
        const std::vector<DWORD> notGiven(count, 0);
        const std::vector<WORD> good(count, kQualityGood);
        const std::vector<ULONGLONG> noTimestamps(count, 0);
        return WriteVQT(source, count, handles, extra, values, notGiven.data(), good.data(), notGiven.data(),
                        noTimestamps.data(), errors);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCScanner::WriteVQT(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra,
                              const VARIANT* values, const DWORD* qualityGiven, const WORD* qualities,
                              const DWORD* timestampGiven, const ULONGLONG* timestamps, HRESULT* errors) {
    // The settings are copied before the possible wait for a free operation, so one write uses one
    // set of values even if LoadSettings runs meanwhile.
    const SettingsCopy settings = CopiedSettings();
    PoolLease<COPCWriteOperation> lease(writePool_);
    COPCWriteOperation* operation = lease.Get();
    if (operation == nullptr) return E_FAIL;
    HRESULT hr = operation->AttachOwner(this);
    // Operations are reused, so both modes are set again for each write; otherwise one could carry
    // the values of an earlier request.
    if (SUCCEEDED(hr)) hr = operation->SetTrackingMode(settings.trackingWrites);
    if (SUCCEEDED(hr)) hr = operation->SetAutoUpdateCache(settings.writeAutoUpdateCache);
    if (SUCCEEDED(hr)) {
        const HRESULT prepared = operation->Prepare(source, count, handles, extra);
        if (FAILED(prepared)) {
            hr = prepared;
        } else {
            hr = ExecuteWrite(operation, count, values, qualityGiven, qualities, timestampGiven, timestamps, errors);
            if (hr == S_OK && prepared == S_FALSE) hr = S_FALSE;
        }
    }
    operation->AttachOwner(nullptr);
    return hr;
}

HRESULT COPCScanner::DispatchRequest(IRequestSource* source, DWORD count, const DWORD* handles,
                                     std::function<void()> work) {
    // A read operation plans the items' exchanges (a write of the same items goes to the same
    // devices); only the plan is asked for, nothing is exchanged here.
    PoolLease<COPCReadOperation> lease(readPool_);
    COPCReadOperation* operation = lease.Get();
    if (operation == nullptr) return E_FAIL;
    HRESULT hr = operation->AttachOwner(this);
    if (SUCCEEDED(hr)) {
        hr = operation->Prepare(source, count, handles, nullptr);
        // Items that do not plan (all unknown, say) are the caller's to run, and report, as ever.
        // Marked as a request, so the device's queue counts it against the requests' share.
        RequestHandOverScope asRequest;
        // A failed Prepare becomes E_NOTIMPL, which tells the caller to run the work itself. A
        // failed AttachOwner keeps its own code, and the work is dropped unrun in both cases.
        hr = FAILED(hr) ? E_NOTIMPL : operation->DispatchScan(std::move(work));
    }
    operation->AttachOwner(nullptr);
    return hr;
}

HRESULT COPCScanner::ExecuteRead(IReadOperation* operation, DWORD count, DWORD* requestWords, ULONGLONG* timestamps,
                                 WORD* qualities, VARIANT* values, HRESULT* errors) {
    if (operation == nullptr) return E_INVALIDARG;
    return operation->RunWithWord(0, count, requestWords, timestamps, qualities, values, errors);
}

HRESULT COPCScanner::ExecuteWrite(IWriteOperation* operation, DWORD count, const VARIANT* values,
                                  const DWORD* qualityGiven, const WORD* qualities, const DWORD* timestampGiven,
                                  const ULONGLONG* timestamps, HRESULT* errors) {
    if (operation == nullptr) return E_INVALIDARG;
    return operation->RunWithWord(0, count, values, qualityGiven, qualities, timestampGiven, timestamps, errors);
}

// --- scan gate and refresh

HRESULT COPCScanner::PauseScanning() {
    scanGate_.Reset();
    return S_OK;
}

HRESULT COPCScanner::ResumeScanning() {
    scanGate_.Set();
    return S_OK;
}

HRESULT COPCScanner::WaitScanGate() {
    // The position in this array decides the result: index 0, the gate, gives S_OK and index 1,
    // the shutdown, gives S_FALSE. Reordering the entries means changing the checks below.
    WaitableObject* const objects[] = {&scanGate_, &shuttingDown_};
    const DWORD result = WaitForMultipleObjects(objects, false, INFINITE);
    if (result == WAIT_OBJECT_0) return S_OK;
    return result == WAIT_OBJECT_0 + 1 ? S_FALSE : E_FAIL;
}

HRESULT COPCScanner::ScheduleRefresh(DWORD periodMs) {
    // The old refresh ends before the new period is checked, so a call refused for its period
    // still leaves no refresh scheduled.
    CancelRefresh();
    ComponentTaskPool* pool = GetGeneralTaskPool();
    // 0xFFFFFFFF is refused because refreshPeriod_ uses it to mean that no refresh is scheduled.
    if (pool == nullptr || periodMs == 0 || periodMs == 0xFFFFFFFF) return E_INVALIDARG;
    DWORD identifier = 0;
    if (!pool->ScheduleTask(&COPCScanner::RefreshProcedure, this, DueInMilliseconds(periodMs), periodMs, &identifier,
                            ComPtr<IUnknown>(Identity())))
        return E_FAIL;
    CriticalSectionLock lock(refreshLock_);
    refreshTask_ = identifier;
    refreshPeriod_ = periodMs;
    refreshPool_ = pool;
    return S_OK;
}

HRESULT COPCScanner::CancelRefresh() {
    DWORD identifier = 0;
    ComponentTaskPool* pool = nullptr;
    {
        // The fields are cleared under the lock and the task is cancelled after it, so a second
        // caller finds identifier 0 and returns S_FALSE rather than cancelling the same task
        // again.
        CriticalSectionLock lock(refreshLock_);
        identifier = std::exchange(refreshTask_, 0);
        pool = std::exchange(refreshPool_, nullptr);
        refreshPeriod_ = 0xFFFFFFFF;
    }
    if (identifier == 0 || pool == nullptr) return S_FALSE;
    pool->CancelTask(identifier, true);
    return S_OK;
}

HRESULT COPCScanner::Refresh() {
    std::vector<ComPtr<COPCChannel>> channels;
    {
        CriticalSectionLock lock(channelMapLock_);
        // Copies the references so that RequestRefresh runs without the map lock; a channel that
        // leaves the map meanwhile stays alive until the loop is done.
        for (const auto& [key, list] : deviceMap_) channels.insert(channels.end(), list.begin(), list.end());
    }
    for (const auto& channel : channels) channel->RequestRefresh();
    return S_OK;
}

void COPCScanner::RefreshProcedure(void* argument) { static_cast<COPCScanner*>(argument)->Refresh(); }

// --- events

HRESULT COPCScanner::GenerateEvent(DWORD type, const ScannerEvent& event) {
    // The type is compared as a whole, not as a set of bits: 3, which is simple and tracking
    // together, ends in E_INVALIDARG.
    switch (type) {
        case kEventTypeSimple:
            return GenerateSimpleEvent(event.source, event.time, event.message, event.severity, event.category);
        case kEventTypeTracking:
            return GenerateTrackingEvent(event.source, event.time, event.message, event.severity, event.category,
                                         event.actorId);
        case kEventTypeCondition:
            return GenerateConditionEvent(event);
        default:
            return E_INVALIDARG;
    }
}

HRESULT COPCScanner::GenerateConditionEvent(const ScannerEvent&) { return E_NOTIMPL; }

HRESULT COPCScanner::GenerateSimpleEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                         DWORD severity, DWORD category) {
    // The local reference keeps the target alive through the call even if SetEventTarget replaces
    // it, and lets the call run without the leaf lock. GenerateTrackingEvent follows the same
    // pattern.
    ComPtr<IEventGeneration> target;
    {
        CriticalSectionLock lock(eventTargetLock_);
        target = eventTarget_;
    }
    if (!target) return S_FALSE;
    return target->GenerateSimpleEvent(source, time, message, severity, category);
}

HRESULT COPCScanner::GenerateTrackingEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                           DWORD severity, DWORD category, std::u16string_view actorId) {
    ComPtr<IEventGeneration> target;
    {
        CriticalSectionLock lock(eventTargetLock_);
        target = eventTarget_;
    }
    if (!target) return S_FALSE;
    return target->GenerateTrackingEvent(source, time, message, severity, category, actorId);
}
