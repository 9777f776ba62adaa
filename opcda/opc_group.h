// COPCGroup: a group of items that a client made on a DA server object.
//
// Interfaces: IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO2,
// IConnectionPointContainer (one point, for IOPCDataCallback; several sinks may be advised)
// and the private IDAGroupPrivate. Nothing else is answered: the group's internal roles (the
// request source of its reads and writes) are nested objects that share its count.
//
// Life cycle: made by its server (AddGroup, CloneGroup), which holds it in its tables; removed
// by RemoveGroup or by the end of the server, which calls Teardown while the group is still
// referenced: the group is marked removed, its update cycle and queued asynchronous requests
// are cancelled (a cycle or request already running is waited for, unless the teardown runs
// inside it), its items leave their tags and the scanner, and every later call answers
// E_FAIL. No sink of a removed group is called once the teardown has returned. The group keeps a plain pointer to its server, which the server clears (under the
// group lock) before it ends.
//
// Locks, in this order when nested: the group lock (state, server pointer), the item lock
// (the item map), then the subscription's lock; the registries' locks last. No lock is held
// while a client sink is called or while the scanner runs a read or write (an operation
// resolves the group's handles under the item lock itself).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opc/opcda.h"
#include "opcda/item_table.h"
#include "opcda/opc_item.h"
#include "opcda/subscription_group.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/win32/sync.h"
#include "tagcache/tag_interfaces.h"

class CDAComponent;
class COPCServer;
class COPCAsyncRequest;
class CounterBlock;
namespace group_support {
struct CallbackArrays;
}

// The group's own seam: the state setters that AddGroup, SetState and CloneGroup use.
struct IDAGroupPrivate : IUnknown {
    static constexpr IID kIid = MakeGuid("3CEEC2CD-06E3-400D-8628-6B0DC35481FE");
    using BaseInterface = IUnknown;

    virtual HRESULT SetUpdateRate(DWORD requested) = 0;
    virtual HRESULT GetRevisedUpdateRate(DWORD* revised) = 0;
    virtual HRESULT SetTimeBias(LONG bias) = 0;
    virtual HRESULT SetDeadband(float percent) = 0;
    virtual HRESULT SetLocaleId(DWORD localeId) = 0;
    virtual HRESULT SetClientGroupHandle(OPCHANDLE handle) = 0;
    virtual HRESULT SetActive(BOOL active) = 0;
};

// The values a group is made with.
struct GroupDefinition {
    std::u16string name;
    BOOL active = FALSE;
    DWORD requestedUpdateRate = 0;
    OPCHANDLE clientHandle = 0;
    LONG timeBias = 0;
    float deadband = 0.0f;
    DWORD localeId = 0;
};

class COPCGroup final : public ComObject<COPCGroup, IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO2,
                                         IConnectionPointContainer, IDAGroupPrivate> {
public:
    static constexpr const char* kClassName = "COPCGroup";

    // `host` is the server's reference on the host: a group that a client keeps after its
    // server ended still counts its calls in the host's counter block.
    COPCGroup(COPCServer* server, ComPtr<CDAComponent> component,
              std::shared_ptr<std::atomic<ULONGLONG>> serverLastUpdate, ComPtr<IUnknown> host);

    // Set-up by the server: registers in the live-group registry (the server handle), makes
    // the subscription, applies the definition and starts the update cycle. A failure undoes
    // what was done (registration, active flag, rate) and is returned.
    HRESULT Initialize(const GroupDefinition& definition);
    // See the head of the file. Safe to call more than once.
    void Teardown();
    // The server is ending: forget it (under the group lock) and take no more work, without
    // waiting for anything. Teardown then does the waiting.
    void ForgetServer();
    // ForgetServer, then Teardown.
    void DetachFromServer();

    OPCHANDLE ServerHandle() const noexcept { return serverHandle_; }
    std::u16string Name() const;
    // By the server, under its group table lock.
    void SetNameByServer(std::u16string name);
    bool IsRemoved() const noexcept { return removed_.load(std::memory_order_acquire); }
    // Copies every item of this group into `clone` (same identifiers, handles, active
    // states and requested types). S_FALSE when some item could not be copied.
    HRESULT CopyItemsTo(COPCGroup& clone);

    // IOPCItemMgt (group_item_mgt.cpp)
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) override;
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results,
                          HRESULT** errors) override;
    HRESULT RemoveItems(DWORD count, OPCHANDLE* serverItems, HRESULT** errors) override;
    HRESULT SetActiveState(DWORD count, OPCHANDLE* serverItems, BOOL active, HRESULT** errors) override;
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* serverItems, OPCHANDLE* clientItems, HRESULT** errors) override;
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* serverItems, VARTYPE* requestedDataTypes, HRESULT** errors) override;
    HRESULT CreateEnumerator(REFIID iid, IUnknown** enumerator) override;

    // IOPCGroupStateMgt (group_state.cpp)
    HRESULT GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias, float* percentDeadband,
                     DWORD* localeId, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) override;
    HRESULT SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active, LONG* timeBias,
                     float* percentDeadband, DWORD* localeId, OPCHANDLE* clientGroup) override;
    HRESULT SetName(LPCWSTR name) override;
    HRESULT CloneGroup(LPCWSTR name, REFIID iid, IUnknown** group) override;

    // IOPCSyncIO (group_sync_io.cpp)
    HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* serverItems, OPCITEMSTATE** itemStates,
                 HRESULT** errors) override;
    HRESULT Write(DWORD count, OPCHANDLE* serverItems, VARIANT* values, HRESULT** errors) override;

    // IOPCAsyncIO2 (group_async_io.cpp)
    HRESULT Read(DWORD count, OPCHANDLE* serverItems, DWORD transactionId, DWORD* cancelId,
                 HRESULT** errors) override;
    HRESULT Write(DWORD count, OPCHANDLE* serverItems, VARIANT* values, DWORD transactionId, DWORD* cancelId,
                  HRESULT** errors) override;
    HRESULT Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) override;
    HRESULT Cancel2(DWORD cancelId) override;
    HRESULT SetEnable(BOOL enable) override;
    HRESULT GetEnable(BOOL* enable) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IDAGroupPrivate (group_state.cpp)
    HRESULT SetUpdateRate(DWORD requested) override;
    HRESULT GetRevisedUpdateRate(DWORD* revised) override;
    HRESULT SetTimeBias(LONG bias) override;
    HRESULT SetDeadband(float percent) override;
    HRESULT SetLocaleId(DWORD localeId) override;
    HRESULT SetClientGroupHandle(OPCHANDLE handle) override;
    HRESULT SetActive(BOOL active) override;

    // --- for the subscription and the asynchronous requests
    // Sends the states of `items` that the update cycle has not sent yet (or was asked to send
    // again) with `transactionId` through OnDataChange to every sink; nothing when none is
    // left. Returns the number of sinks called.
    std::size_t SendDataChange(DWORD transactionId, const std::vector<ComPtr<COPCItem>>& items);
    // The subscription's cycle ran at `time`.
    void ReportUpdate(ULONGLONG time);
    bool IsActive() const noexcept { return active_.load(std::memory_order_acquire); }
    OPCHANDLE ClientGroupHandle() const noexcept { return clientHandle_.load(std::memory_order_relaxed); }
    std::vector<ComPtr<IOPCDataCallback>> Sinks() const { return dataCallback_.Sinks(); }
    IRequestSource* RequestSource() noexcept { return &requestSource_; }
    CDAComponent& Component() noexcept { return *component_; }
    CounterBlock& Counters() noexcept;
    // Takes `request` out of the pending list: false when it was not there any more.
    bool TakePendingRequest(COPCAsyncRequest* request);
    // The worker starts `request`: out of the pending list, into the running one, where a
    // removal finds it and waits for its end. False when the group dropped it meanwhile (it
    // must not run then).
    bool BeginRequest(COPCAsyncRequest* request);
    // The run of `request` is over (it calls no sink any more).
    void EndRequest(COPCAsyncRequest* request);
    // Reads `handles` from the cache or the device into one state per handle (client handle,
    // value in the requested type, quality, timestamp, error); a handle that is not this
    // group's gets OPC_E_INVALIDHANDLE.
    HRESULT ReadItemStates(OPCDATASOURCE source, DWORD count, const OPCHANDLE* handles,
                           std::vector<ItemState>& states);
    // Refresh: every active item from `source` through OnDataChange with `transactionId`.
    HRESULT SendRefresh(OPCDATASOURCE source, DWORD transactionId);

    // The item of a server handle when the registry knows it and it belongs to this group.
    ComPtr<COPCItem> FindItem(OPCHANDLE serverHandle) const;
    std::size_t ItemCount() const;
    // The items in the subscription's active set, in handle order.
    std::vector<ComPtr<COPCItem>> ActiveItems() const;
    const ComPtr<COPCSubscriptionGroup>& Subscription() const noexcept { return subscription_; }

private:
    // The group as the request source of its reads and writes: resolves a server handle of
    // this group to its item; the request word is the item's client handle.
    class RequestSourceRole final : public IRequestSource {
    public:
        explicit RequestSourceRole(COPCGroup& group) : group_(group) {}
        HRESULT QueryInterface(REFIID iid, void** object) override;
        ULONG AddRef() override { return group_.AddRef(); }
        ULONG Release() override { return group_.Release(); }
        HRESULT ResolveRequest(DWORD count, const DWORD* handles, const void* extra, DWORD index,
                               DWORD* requestWord, IRequestItem** item) override;
        HRESULT GetRequestFlags(DWORD* flags) override;

    private:
        COPCGroup& group_;
    };

    ~COPCGroup() override;

    // One item of AddItems: resolves, requests the tag, sets the item up and subscribes it.
    HRESULT AddOneItem(const OPCITEMDEF& definition, OPCITEMRESULT& result, ComPtr<COPCItem>& added);
    // Takes an item out of the map, the subscription, its tag and the registry.
    HRESULT RemoveOneItem(OPCHANDLE serverHandle);
    void ReleaseItem(const ComPtr<COPCItem>& item);
    // The common start of every asynchronous call: checks, handles, queue.
    HRESULT QueueRequest(ComPtr<COPCAsyncRequest> request, DWORD* cancelId);
    // Re-subscribes every item's tag at the new rate.
    void RecomputeItemRates();
    // OnDataChange to every sink, counted, until the group is removed. The number of sinks called.
    std::size_t CallDataChange(DWORD transactionId, group_support::CallbackArrays& arrays);

    ComPtr<IUnknown> host_;
    ComPtr<CDAComponent> component_;
    std::shared_ptr<std::atomic<ULONGLONG>> serverLastUpdate_;
    RequestSourceRole requestSource_{*this};
    ConnectionPoint<IOPCDataCallback> dataCallback_{*this};

    // The group lock.
    mutable CriticalSection groupLock_;
    COPCServer* server_;
    std::u16string name_;
    OPCHANDLE serverHandle_ = 0;
    std::atomic<OPCHANDLE> clientHandle_{0};
    std::atomic<bool> active_{false};
    std::atomic<bool> removed_{false};
    std::atomic<bool> tornDown_{false};
    LONG timeBias_ = 0;
    float deadband_ = 0.0f;
    DWORD localeId_ = 0;
    bool forceUpdate_ = false;
    bool alwaysTimestamp_ = false;
    ComPtr<COPCSubscriptionGroup> subscription_;
    bool scannerStarted_ = false;

    // The item lock.
    mutable CriticalSection itemLock_;
    ItemTable items_;

    // Asynchronous requests: queued, and running (in a PLC's order, on a thread or a worker).
    mutable CriticalSection requestLock_;
    std::vector<ComPtr<COPCAsyncRequest>> pendingRequests_;
    std::vector<ComPtr<COPCAsyncRequest>> runningRequests_;
};
