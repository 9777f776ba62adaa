// COPCAsyncRequest: one asynchronous read, write or refresh of a group.
//
// Made by the group's IOPCAsyncIO2 call with the valid items only, registered under a request
// handle and a cancel identifier (both from the process-wide handle registry) and queued in the
// group's pending list. A read or a write talks to the PLC, which may answer slowly or not at
// all, so it never runs on a DA pool worker (the workers carry every group's update cycle and
// the hand-over of every scan): it goes to the order of the one device its items need, behind
// that device's scans and earlier requests, or, when its items need no single device, to a
// thread of its own. A refresh, and a read or write that can be handed to neither, is a task
// in the DA pool as before. Wherever it runs it first moves itself from the group's pending
// list to its running list (a request the group already dropped does nothing), runs, calls the
// sinks with the client's transaction identifier while the group is not removed, erases its
// handles and leaves the running list. A removal of the group waits for it there.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "opc/opcda.h"
#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

class COPCGroup;
class ComponentTaskPool;

struct IDAAsyncRequest : IUnknown {
    static constexpr IID kIid = MakeGuid("930C3859-E3AB-428D-8425-F5F3A387375F");
    using BaseInterface = IUnknown;
};

class COPCAsyncRequest final : public ComObject<COPCAsyncRequest, IDAAsyncRequest> {
public:
    static constexpr const char* kClassName = "COPCAsyncRequest";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    enum class Kind { Read, Write, Refresh };

    COPCAsyncRequest(Kind kind, ComPtr<COPCGroup> group, DWORD transactionId);

    // Read and write: one valid item (its server and client handle; the value for a write).
    HRESULT AddItem(OPCHANDLE serverHandle, OPCHANDLE clientHandle, const VARIANT* value);
    DWORD ItemCount() const noexcept { return static_cast<DWORD>(serverHandles_.size()); }
    // Refresh: 1 cache or 2 device; anything else E_INVALIDARG.
    HRESULT SetSource(DWORD source);

    // Issues the request handle and the cancel identifier.
    HRESULT Register();
    // Erases both handles again (idempotent).
    void Unregister();
    DWORD CancelId() const noexcept { return cancelId_; }

    // Sends the run on its way: a read or a write to its device's order or a thread of its
    // own, anything else (or what neither takes) for now on `pool`. False when nothing took it.
    bool Dispatch(ComponentTaskPool* pool);
    // Schedules the run for now on `pool`. False when the pool refused it.
    bool Schedule(ComponentTaskPool* pool);
    // Cancels a run that has not started, or waits for one that runs (unless that is the
    // calling thread's own run), wherever it was sent.
    void Cancel();

    // The worker's part (public for tests).
    void Run();

    // Requests on threads of their own at most at once, process-wide; beyond it a request that
    // needs no single device waits in the DA pool as before, so that a client cannot make the
    // server start threads without end.
    static constexpr int kOwnThreadLimit = 16;

private:
    // What a device's order or a thread holds of a request that is handed over: a cancel takes
    // the request out before the run, so that queued work on a slow PLC keeps neither the
    // request nor its group alive.
    struct HandOver {
        CriticalSection lock;
        ComPtr<COPCAsyncRequest> request;
        // Set once the work has let go of the request, run or not; a cancel waits for it.
        Event finished{true, false};
        ComPtr<COPCAsyncRequest> Take();
    };
    enum class Stage { Idle, Queued, Running, Finished, Cancelled };

    ~COPCAsyncRequest() override;
    static void Procedure(void* argument);
    // The handed-over work: runs the request unless a cancel took it first, then lets go of it
    // and tells a waiting cancel.
    static void RunHandOver(const std::shared_ptr<HandOver>& handOver);
    void RunHandedOver();
    // Each true when the request is on its way (or was cancelled meanwhile, so needs no run).
    bool HandToDevice();
    bool HandToOwnThread();
    // The hand-over for one attempt; null when a cancel came first (`cancelled`) or no memory.
    std::shared_ptr<HandOver> MakeHandOver(bool& cancelled);
    // An attempt that nothing took: back to idle. True when a cancel came meanwhile.
    bool DropHandOver();
    void RunRead();
    void RunWrite();

    const Kind kind_;
    const ComPtr<COPCGroup> group_;
    const DWORD transactionId_;
    DWORD source_ = OPC_DS_CACHE;
    DWORD cancelId_ = 0;
    DWORD requestHandle_ = 0;
    bool cancelRegistered_ = false;
    std::vector<OPCHANDLE> serverHandles_;
    std::vector<OPCHANDLE> clientHandles_;
    std::vector<Variant> values_;
    // The scheduled task or the hand-over; a teardown of the group may cancel while the caller
    // still dispatches.
    CriticalSection taskLock_;
    ComponentTaskPool* pool_ = nullptr;
    DWORD task_ = 0;
    std::weak_ptr<HandOver> handOver_;  // weak: the hand-over holds the request
    Stage stage_ = Stage::Idle;
    DWORD runThread_ = 0;
    static std::atomic<int> ownThreads_;
};
