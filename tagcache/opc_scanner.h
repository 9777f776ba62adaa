// COPCScanner: the tag cache proper. It owns every tag, hands tags out by item identifier and
// counts their requests, keeps released tags dormant for a while, groups subscribed tags into
// scanning channels per channel key (device and rate), keeps pools of read and write operations
// for client I/O, and starts and stops scanning as subscriptions come and go.
//
// What the host gives it (the scanner is made once with the host and lives across host starts):
//   - at every start, the adopted address-space server (Attach): tags are made through its
//     CreateTag, whose tag factory makes the tag class (the program's factory makes PLC tags);
//   - at every start, the host services (SetHost): the settings record, the general task pool
//     (dormant collection, delayed stop) and the DA task pool (channel scans); then LoadSettings;
//   - the event target (SetEventTarget) that write tracking reaches through the scanner's
//     IEventGeneration; without one the events are dropped.
// At the host stop the host calls Shutdown before it destroys the pools, then SetHost({}) and
// Attach(nullptr). The task pools must outlive every task the scanner schedules on them, which
// Shutdown cancels.
//
// Deriving (the PLC driver's scanner): override the operation factories
// (CreateReadOperationObject, CreateWriteOperationObject) and StartNow / StopNow; offer further
// interfaces through QueryInterfaceFallback. The operation pools are filled in FinalConstruct,
// when the derived object is complete, so the factories of the derived class are the ones used;
// a derived FinalConstruct must call this one. Operations reach their owner's further
// interfaces (the driver's transports) with QueryInterface on the IEventGeneration they are
// given as owner.
//
// Locks, in this order when nested:
//   - a channel's scan lock (a scan asks whether its channel may retire);
//   - channel-map lock (the device map of channels). It is separate from the scanner lock because
//     tags ask for channels (AssignChannel) while they hold their own locks: a scanner lock
//     taken there would invert the order "scanner lock before tag locks". No tag is called under
//     it; AssignChannel reads the running flag and starts new channels under it;
//   - start/stop lock (start count, running flag, pending stop); StartNow and StopNow run under
//     it, so they never overlap;
//   - scanner lock (tag map, counts, subscription list, settings copies), before any tag's
//     locks; never held while a channel runs its operation or while waiting for a task;
//   - a channel's pending lock before its tag-set lock (opc_channel.h);
//   - the host lock, the pool locks and the event-target lock are leaves.
#pragma once

#include <functional>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addrspace/address_space_server.h"
#include "addrspace/name_compare.h"
#include "runtime/component_task_pool.h"
#include "runtime/server_settings.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "tagcache/opc_channel.h"
#include "tagcache/opc_tag.h"
#include "tagcache/read_operation.h"
#include "tagcache/scanner_tag_index.h"
#include "tagcache/tag_interfaces.h"
#include "tagcache/write_operation.h"

// The host's pieces the scanner works with; all borrowed, owned by the host.
struct ScannerHostServices {
    const ServerSettings* settings = nullptr;
    ComponentTaskPool* generalPool = nullptr;  // dormant collection, delayed stop
    ComponentTaskPool* daPool = nullptr;       // channel scans
};

// One record of UpdateTags.
struct TagUpdateRecord {
    std::u16string_view itemId;
    std::u16string_view itemDataId;
    DWORD property = 0;
    ULONGLONG updateTime = 0;
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    const VARIANT* value = nullptr;
    HRESULT error = S_OK;
};

// One event of GenerateEvent.
struct ScannerEvent {
    std::u16string_view source;
    ULONGLONG time = 0;
    std::u16string_view message;
    DWORD severity = 0;
    DWORD category = 0;
    std::u16string_view actorId;  // tracking events only
};

inline constexpr DWORD kEventTypeSimple = 1;
inline constexpr DWORD kEventTypeTracking = 2;
inline constexpr DWORD kEventTypeCondition = 4;

class COPCScanner : public ComObject<COPCScanner, ITagOwner, IEventGeneration> {
public:
    static constexpr const char* kClassName = "COPCScanner";
    static constexpr LONG kReadOperationPoolSize = 20;
    static constexpr LONG kWriteOperationPoolSize = 5;
    static constexpr DWORD kTagLimitCeiling = 0x7FFFFFFF;

    COPCScanner();
    // Fills the operation pools through the (possibly overridden) factories.
    HRESULT FinalConstruct();
    // Lets derived scanners offer further interfaces (the driver's transport provider).
    virtual HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // --- wiring by the host (see the head of this file)
    void SetHost(const ScannerHostServices& services);
    void SetEventTarget(ComPtr<IEventGeneration> target);

    // --- the scanner's operations, in table order
    // Makes a subscription object through CreateSubscriptionObject, Starts scanning and keeps the
    // object in the subscription list; a factory failure is returned and nothing starts.
    virtual HRESULT CreateSubscription(IUnknown* argument, IUnknown** subscription);
    // Copies MaxTags, ChannelMaxTags, DormantCollectionRate, DormantTime, TrackingWrites,
    // WriteAutoUpdateCache and ScannerStopDelay from the host's settings and (re)schedules the
    // dormant collection. E_UNEXPECTED without settings.
    virtual HRESULT LoadSettings();
    // Cancels the dormant collection, stops scanning at once if it runs (a pending delayed stop
    // included), shuts every channel down, removes every tag and empties the lists.
    virtual HRESULT Shutdown();
    virtual HRESULT CreateReadOperation(ComPtr<COPCReadOperation>& operation);
    virtual HRESULT CreateWriteOperation(ComPtr<COPCWriteOperation>& operation);
    // Client read through a pooled read operation (waits for a free one). The result is the
    // failure of Prepare if it failed; otherwise the run's, turned into S_FALSE when the run gave
    // S_OK and Prepare S_FALSE.
    virtual HRESULT Read(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra,
                         DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities, VARIANT* values,
                         HRESULT* errors);
    // WriteVQT with no quality or timestamp given (quality 0xC0, zero timestamps).
    virtual HRESULT Write(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra,
                          const VARIANT* values, HRESULT* errors);
    // Client write through a pooled write operation, with the scanner's tracking mode and cache
    // update flag; result rule as Read.
    virtual HRESULT WriteVQT(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra,
                             const VARIANT* values, const DWORD* qualityGiven, const WORD* qualities,
                             const DWORD* timestampGiven, const ULONGLONG* timestamps, HRESULT* errors);
    // Hands `work` (a client's asynchronous read or write of `handles`) to the order of the one
    // device whose exchanges those items need, as a channel's scan is handed over, and returns at
    // once, so that no pool worker waits for that device. S_OK: queued there (it runs later, or
    // is destroyed unrun should that order end first). E_NOTIMPL: the items need no single
    // device (none, or several); the caller runs the work elsewhere. Any other failure: not
    // queued. Unless S_OK, `work` is destroyed unrun before returning.
    virtual HRESULT DispatchRequest(IRequestSource* source, DWORD count, const DWORD* handles,
                                    std::function<void()> work);
    virtual HRESULT ReleaseTagRef(COPCTag* tag);
    // E_INVALIDARG for an object not in the subscription list; otherwise Stop.
    virtual HRESULT RemoveSubscription(IUnknown* subscription);
    virtual HRESULT RequestTagRef(std::u16string_view itemId, std::u16string_view itemDataId, COPCTag** tag);
    // Adopts the address-space server (null: forget it).
    virtual HRESULT Attach(COPCAddressSpaceServer* server);
    // The tag of an item identifier, made on first request (OPC_E_UNKNOWNITEMID when it does not
    // resolve, E_FAIL when it names no leaf or the tag limit is reached), with one request more.
    virtual HRESULT RequestTag(std::u16string_view itemId, std::u16string_view itemDataId, COPCTag** tag);
    // One request less; at none the tag goes dormant (or is removed at once when the dormant time
    // is below the collection rate). E_FAIL for a tag the scanner does not hold or that has no
    // request left.
    virtual HRESULT ReleaseTag(COPCTag* tag);
    // Reference counted: scanning runs while Starts outnumber Stops; the last Stop stops it
    // ScannerStopDelay later, unless a Start comes first. Stop without Start: S_FALSE.
    virtual HRESULT Start();
    virtual HRESULT Stop();
    // Run a prepared operation once (RunWithWord with word 0).
    virtual HRESULT ExecuteRead(IReadOperation* operation, DWORD count, DWORD* requestWords, ULONGLONG* timestamps,
                                WORD* qualities, VARIANT* values, HRESULT* errors);
    virtual HRESULT ExecuteWrite(IWriteOperation* operation, DWORD count, const VARIANT* values,
                                 const DWORD* qualityGiven, const WORD* qualities, const DWORD* timestampGiven,
                                 const ULONGLONG* timestamps, HRESULT* errors);
    // Close, respectively open, the scan gate: a closed gate holds every channel at the start of
    // its next scan.
    virtual HRESULT PauseScanning();
    virtual HRESULT ResumeScanning();
    // The live (not closed) tag of an item identifier and item data identifier, with a
    // reference; S_FALSE and null when there is none.
    virtual HRESULT FindTag(std::u16string_view itemId, std::u16string_view itemDataId, COPCTag** tag);
    // The host's pieces as given by SetHost, and the adopted address-space server.
    const ServerSettings* GetSettings() const;
    ComponentTaskPool* GetGeneralTaskPool() const;
    ComponentTaskPool* GetDATaskPool() const;
    ComPtr<COPCAddressSpaceServer> GetAddressSpaceServer() const;
    // ITagOwner: the first channel of the key with room (ChannelMaxTags), else a new one, started
    // when scanning runs.
    HRESULT AssignChannel(std::u16string_view key, DWORD rate, ITagChannel** channel) override;
    virtual HRESULT ReleaseChannel(std::u16string_view key, COPCChannel* channel);
    // The tag counters, each computed now.
    virtual HRESULT GetTags(DWORD* count);
    virtual HRESULT GetDormantTags(DWORD* count);
    virtual HRESULT GetRequestedTags(DWORD* count);
    virtual HRESULT GetExpiredTags(DWORD* count);
    virtual HRESULT GetGoodTags(DWORD* count);
    virtual HRESULT GetBadTags(DWORD* count);
    virtual HRESULT GetForegroundTags(DWORD* count);
    virtual HRESULT GetBackgroundTags(DWORD* count);
    virtual HRESULT GetForegroundOnlyTags(DWORD* count);
    virtual HRESULT GetBackgroundOnlyTags(DWORD* count);
    virtual HRESULT GetBackgroundExpiredTags(DWORD* count);
    // UpdateValue on the tag of every record that exists. E_INVALIDARG for no records.
    virtual HRESULT UpdateTags(DWORD count, const TagUpdateRecord* records);
    // Type 1 simple, 2 tracking, 4 condition; any other E_INVALIDARG.
    virtual HRESULT GenerateEvent(DWORD type, const ScannerEvent& event);
    // Condition events belong to the alarm side, which does not route them through here yet.
    virtual HRESULT GenerateConditionEvent(const ScannerEvent& event);
    // IEventGeneration: forwarded to the event target; S_FALSE (dropped) without one.
    HRESULT GenerateSimpleEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                DWORD severity, DWORD category) override;
    HRESULT GenerateTrackingEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                  DWORD severity, DWORD category, std::u16string_view actorId) override;
    // Waits without limit until the scan gate is open. S_FALSE when the wait ended because the
    // scanner shuts down instead.
    virtual HRESULT WaitScanGate();
    // The live tag of an item identifier, whatever its item data identifier; S_FALSE and null when
    // none.
    virtual HRESULT FindTagByID(std::u16string_view itemId, COPCTag** tag);
    // The refresh task: every period, every channel re-registers its tags at its next scan. Nothing
    // in the server schedules it.
    virtual HRESULT ScheduleRefresh(DWORD periodMs);
    virtual HRESULT CancelRefresh();
    virtual HRESULT Refresh();
    // Factories; the driver's scanner overrides the two operation factories.
    virtual HRESULT CreateReadOperationObject(ComPtr<COPCReadOperation>& operation);
    virtual HRESULT CreateWriteOperationObject(ComPtr<COPCWriteOperation>& operation);
    virtual HRESULT CreateChannelObject(ComPtr<COPCChannel>& channel);
    // The DA side's subscription object, given the scanner and the argument. E_NOTIMPL here.
    virtual HRESULT CreateSubscriptionObject(IUnknown* argument, ComPtr<IUnknown>& subscription);
    // Resolves the identifier through the adopted address-space server, has its tag factory make
    // and initialise the tag, and makes this scanner its owner. Called under the scanner lock.
    virtual HRESULT CreateTag(std::u16string_view itemId, std::u16string_view itemDataId, ComPtr<COPCTag>& tag);
    virtual HRESULT OnTagRequested(COPCTag* tag);
    virtual HRESULT GetDormantTime(COPCTag* tag, DWORD* milliseconds);
    virtual HRESULT OnTagReleased(COPCTag* tag);
    // Empty here: the driver's scanner closes its transports in StopNow. Both run under the
    // start/stop lock.
    virtual HRESULT StartNow();
    virtual HRESULT StopNow();

    // --- state, for diagnostics and tests
    bool IsRunning() const;
    LONG StartCount() const;
    // Channels of a key (in device-map order), and all keys' channel counts.
    std::vector<ComPtr<COPCChannel>> ChannelsOf(std::u16string_view key) const;
    std::size_t ChannelCount() const;
    std::size_t SubscriptionCount() const;

    // For channels: retires `channel` from the device map when it is idle (nothing held, queued or
    // assigned), atomically with AssignChannel and with the tags' AddTag (the channel refuses
    // tags from then on). True when it was retired and must shut down.
    bool RetireChannelIfIdle(COPCChannel* channel);

protected:
    ~COPCScanner() override;

    // Copies of the settings as LoadSettings took them.
    struct SettingsCopy {
        DWORD maxTags = kTagLimitCeiling;
        DWORD channelMaxTags = 1000;
        DWORD dormantCollectionRate = 10000;
        DWORD dormantTime = 600000;
        DWORD trackingWrites = 0;
        DWORD writeAutoUpdateCache = 1;
        DWORD scannerStopDelay = 15000;
    };
    SettingsCopy CopiedSettings() const;

    // One dormant collection pass: the collection task's work.
    void CollectDormantTags();

private:
    template <class Operation>
    struct OperationPool {
        explicit OperationPool(LONG size) : available(0, size) {}
        CriticalSection lock;
        std::vector<ComPtr<Operation>> idle;
        Semaphore available;
    };
    template <class Operation>
    class PoolLease;

    // Under the scanner lock: the live tag of the identifier (and item data identifier when
    // `matchDataId`).
    ComPtr<COPCTag> FindTagLocked(std::u16string_view itemId, std::u16string_view itemDataId, bool matchDataId);
    // Under the scanner lock: calls the removal hook and takes the tag out; the map's reference
    // moves to `released` (room reserved by the caller), to be dropped after the lock.
    void RemoveTagLocked(COPCTag* tag, std::vector<ComPtr<COPCTag>>& released);
    // Shutdown's part: every tag leaves the map (the removal hook for those not closed) and drops
    // its owner reference; the subscription list is emptied.
    void RemoveAllTags();
    // Counts tags of the map for which `test` is true, outside the scanner lock (tags are asked
    // from a snapshot, so no tag lock is taken under the scanner lock here).
    template <class Test>
    DWORD CountTagsWhere(Test test) const;
    void ScheduleDormantCollection();
    void CancelDormantCollection();
    // Starts the channels made while scanning did not run.
    void StartWaitingChannels();
    // The delayed stop scheduled as `generation`: runs StopNow unless a Start, or a later Stop,
    // has made it stale.
    void RunDelayedStop(ULONG generation);
    static void DormantCollectionProcedure(void* argument);
    class DelayedStopTicket;
    static void RefreshProcedure(void* argument);

    // Guards host_ and addressSpace_ (read by any thread, changed by the host).
    mutable CriticalSection hostLock_;
    ScannerHostServices host_;
    ComPtr<COPCAddressSpaceServer> addressSpace_;

    OperationPool<COPCReadOperation> readPool_{kReadOperationPoolSize};
    OperationPool<COPCWriteOperation> writePool_{kWriteOperationPoolSize};

    // The scanner lock.
    mutable CriticalSection scannerLock_;
    std::vector<ComPtr<IUnknown>> subscriptions_;
    // Keyed by the identifier as it was requested. A key may hold several tags: a tag closed
    // because its leaf left the tree stays (for its holders) beside the new tag of the new leaf.
    ScannerTagIndex tags_;
    DWORD dormantCount_ = 0;
    SettingsCopy settings_;
    DWORD dormantCollectionTask_ = 0;
    ComponentTaskPool* dormantCollectionPool_ = nullptr;

    mutable CriticalSection channelMapLock_;
    std::map<std::u16string, std::vector<ComPtr<COPCChannel>>> deviceMap_;

    mutable CriticalSection startStopLock_;
    LONG startCount_ = 0;
    bool running_ = false;
    DWORD pendingStopTask_ = 0;
    ComponentTaskPool* pendingStopPool_ = nullptr;
    // Names each scheduled stop; only the pending one's run may stop. (A pool makes every waiting
    // task due at once when the clock jumps, so the due time cannot tell a stale run.)
    ULONG stopGeneration_ = 0;

    CriticalSection refreshLock_;
    DWORD refreshTask_ = 0;
    DWORD refreshPeriod_ = 0xFFFFFFFF;
    ComponentTaskPool* refreshPool_ = nullptr;

    // Open (set) unless scanning is paused.
    Event scanGate_{true, true};
    // Set while Shutdown takes the channels down, so that scans held at a closed gate let go.
    Event shuttingDown_{true, false};

    mutable CriticalSection eventTargetLock_;
    ComPtr<IEventGeneration> eventTarget_;
};
