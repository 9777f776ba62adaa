// COPCAsyncRequest: one asynchronous read, write or refresh of a group.
//
// Made by the group's IOPCAsyncIO2 call with the valid items only, registered under a request
// handle and a cancel identifier (both from the process-wide handle registry), queued in the
// group's pending list and scheduled in the DA pool for now. On the worker it first moves
// itself from the group's pending list to its running list (a request the group already
// dropped does nothing), runs, calls the sinks with the client's transaction identifier while
// the group is not removed, erases its handles and leaves the running list. A removal of the
// group waits for it there.
#pragma once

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

    // Schedules the run for now on `pool`. False when the pool refused it.
    bool Schedule(ComponentTaskPool* pool);
    // Cancels a scheduled run that has not started, or waits for one that runs (unless that
    // is the calling thread's own run).
    void Cancel();

    // The worker's part (public for tests).
    void Run();

private:
    ~COPCAsyncRequest() override;
    static void Procedure(void* argument);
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
    // The scheduled task; a teardown of the group may cancel while the caller still schedules.
    CriticalSection taskLock_;
    ComponentTaskPool* pool_ = nullptr;
    DWORD task_ = 0;
};
