// COPCChannel: one scanning channel, the tags of one channel key (one device at one rate) that
// one periodic task on the DA task pool reads through the channel's own read operation.
//
// The task only prepares a scan; an operation that talks to a device hands the run to that
// device's own order (DispatchScan), so a DA worker never waits for a PLC: a slow, silent or
// refusing PLC delays its own channels only. A channel has at most one scan on its way; a
// period that comes while it is still on its way is skipped.
//
// Tags join and leave through ITagChannel. Their changes are queued and only take effect at the
// next scan, so a scan never sees the tag set change under it and a tag never waits for a scan
// to finish. A scan applies the queued changes, hands the whole tag set to the read operation
// when it changed (or a refresh was asked for), and runs the operation once. A channel whose
// tag set is empty after the changes retires: it leaves the scanner's device map, stops its
// task and drops its operation; it never starts again (the scanner makes a new one), and from the
// moment it decides to retire it refuses new tags (kChannelStopped), which then ask the scanner
// for another channel.
//
// Life cycle: made by the scanner's AssignChannel (channel factory), given its scanner, key and
// rate, and started (read operation made through the scanner, periodic scan task scheduled) when
// scanning runs. The scan task holds a reference to the channel, so a channel lives at least as
// long as its task; ShutDown cancels the task.
//
// Locks, in this order when nested: the scan lock, the scanner's channel-map lock (a scan asks
// the scanner whether the channel may retire), the pending lock, the tag-set lock. The state
// lock guards the plain fields and is never held while calling out. No channel lock is held
// while a tag is called, except that the read operation runs under the scan lock (operation
// lock, then tag locks, as the operations prescribe).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "tagcache/tag_interfaces.h"

class COPCReadOperation;
class COPCScanner;
class ComponentTaskPool;

class COPCChannel : public ComObject<COPCChannel, ITagChannel> {
public:
    static constexpr const char* kClassName = "COPCChannel";
    // Scans more often than every 2 ms would only starve the DA pool's other work.
    static constexpr DWORD kMinimumRate = 2;
    // How long an assignment holds a place for a tag that has not come yet. A tag comes within
    // microseconds; the margin is for a thread that the system holds up.
    static constexpr DWORD kAssignmentGraceMs = 1000;

    COPCChannel();

    // --- the channel's operations, in table order
    // Makes the read operation (through the scanner's CreateReadOperation), makes the scanner its
    // owner, names it after the key and schedules the periodic scan. S_FALSE when already
    // started; a failure (no scanner, no operation, no task) leaves the channel unstarted: its
    // tags stay registered and nobody scans them.
    virtual HRESULT Start();
    virtual HRESULT SetScanner(COPCScanner* scanner);
    // Rates below kMinimumRate are stored as kMinimumRate.
    virtual HRESULT SetRate(DWORD milliseconds);
    virtual HRESULT SetKey(std::u16string_view key);
    HRESULT GetRate(DWORD* milliseconds) override;
    // S_FALSE (and 0) when no scan task is scheduled.
    virtual HRESULT GetScanTask(DWORD* identifier);
    // Queue an addition; an identical queued removal is cancelled instead. kChannelStopped once
    // the channel has stopped or decided to retire: it will never scan the tag.
    HRESULT AddTag(COPCTag* tag, DWORD property) override;
    // Queue a removal; an identical queued addition is cancelled instead.
    HRESULT RemoveTag(COPCTag* tag, DWORD property) override;
    // Queue the removal of every property of the tag (queued additions of it are cancelled).
    HRESULT RemoveAll(COPCTag* tag) override;
    // The next scan hands the whole tag set to the read operation again.
    virtual HRESULT RequestRefresh();
    // Runs the read operation once (RunScan). S_FALSE without an operation.
    virtual HRESULT Execute();
    // Hands the whole tag set to the read operation (SetTagsAndPrepare). S_FALSE without one.
    virtual HRESULT Rebuild();
    // Stops the scan task (waiting for a scan in progress, unless called from the scan itself),
    // releases the operation and the tags, leaves the scanner's device map and marks the channel
    // stopped. S_FALSE when already stopped. Callers: the channel's own scan, and the scanner's
    // Shutdown (which lets scans held at a closed scan gate go first).
    virtual HRESULT ShutDown();
    // One scan: wait for the scan gate, apply the queued changes, retire when empty, rebuild when
    // changed, and hand the run of the operation to the operation's device order
    // (DispatchScan), or run it here when the operation has none. While a handed-over run has
    // not ended, later scans are skipped (S_FALSE) instead of queued.
    virtual HRESULT Scan();
    virtual HRESULT StartScanTask();
    virtual HRESULT StopScanTask();

    // --- for the scanner
    std::u16string Key() const;
    DWORD Rate() const;
    bool IsStarted() const noexcept { return started_.load(std::memory_order_acquire); }
    bool IsStopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // The tags the channel holds or is about to hold, once the queued changes are applied,
    // plus the channel assignments not yet followed by the tag's AddTag. Tags, not (tag,
    // property) pairs: a tag counts once however many of its properties are scanned. The
    // scanner compares it with ChannelMaxTags.
    DWORD ProjectedTagCount() const;
    // Number of tags in the tag set as of the last scan.
    DWORD TagCount() const;
    // The scanner handed this channel to a tag, which will AddTag shortly: until then (at most
    // kAssignmentGraceMs) the channel must not retire as empty. Called under the scanner's
    // channel-map lock.
    void ReserveForAssignment();
    // True when nothing is in the tag set, nothing is queued for addition and no assignment is
    // outstanding.
    bool IsIdle() const;
    // The retirement decision: when idle, the channel refuses every later AddTag and true is
    // answered (also when it was closed already); false otherwise. One step under the pending
    // lock, so that no addition can slip in between the decision and the refusal. Called under
    // the scanner's channel-map lock.
    bool CloseIfIdle();
    // False once the channel has stopped or closed itself to tags.
    bool AcceptsTags() const;
    // True from a scan's start until its run (here or in the device's order) has ended.
    bool IsScanInFlight() const noexcept;

protected:
    ~COPCChannel() override;

    // For derived channels: the operation the channel scans with (null before Start).
    ComPtr<COPCReadOperation> Operation() const;
    ComPtr<COPCScanner> Scanner() const;

private:
    using TagPair = std::pair<COPCTag*, DWORD>;
    // A scan from its start until its last holder lets go: the scan itself, or the work
    // handed to the device's order, which may run long after the scan task has returned.
    struct ScanInFlight {
        explicit ScanInFlight(COPCChannel* owner) : channel(owner) {}
        ~ScanInFlight();
        ComPtr<COPCChannel> channel;
    };
    // The queued changes of one (tag, property) pair. Never both counts above zero: an addition
    // cancels a queued removal of the pair and a removal a queued addition.
    struct PendingChange {
        ComPtr<COPCTag> tag;
        LONG additions = 0;
        LONG removals = 0;
    };
    // One pair of the tag set, with the reference the set holds on its tag.
    struct TagSetEntry {
        ComPtr<COPCTag> tag;
        DWORD property = 0;
        TagPair Key() const noexcept { return {tag.Get(), property}; }
    };

    // Moves the queued changes into the tag set. True when anything was queued. References of
    // tags that left are moved to `released`, to be dropped once no lock is held.
    bool ApplyPendingChanges(std::vector<ComPtr<COPCTag>>& released);
    HRESULT StartOnce();
    // Under the pending lock.
    bool IsIdleLocked() const;
    // Whether the tag has a pair once the queued changes are applied, from its entries in the
    // tag set and the queue (both ordered, a tag has a few properties at most: two searches and
    // a short merge). Under the pending lock and the tag-set lock.
    bool ProjectsTagLocked(COPCTag* tag) const noexcept;
    // After a change of the tag's queued pairs: brings the channel's projected tag count up to
    // date from whether the tag was projected before the change. Under both locks.
    void UpdateProjectionLocked(COPCTag* tag, bool projectedBefore) noexcept;
    // The first entry of the tag in the tag set (or the end).
    std::vector<TagSetEntry>::const_iterator FirstInSetLocked(COPCTag* tag) const noexcept;
    // Whether the pair is in the tag set once its queued changes are applied.
    static bool PresentAfter(bool inSet, const PendingChange* change) noexcept;
    LONG OutstandingAssignments() const noexcept;
    static bool TakeOne(std::atomic<LONG>& counter) noexcept;
    static void ScanProcedure(void* argument);
    // The handed-over part of a scan, on the device's thread: the run of the operation under
    // the scan lock, unless the channel has stopped meanwhile.
    void RunHandedOverScan();

    // Guards scanner_, key_, rate_, operation_, taskPool_ and scanTask_.
    mutable CriticalSection stateLock_;
    ComPtr<COPCScanner> scanner_;
    std::u16string key_;
    DWORD rate_ = kMinimumRate;
    ComPtr<COPCReadOperation> operation_;
    ComponentTaskPool* taskPool_ = nullptr;  // the pool the scan task was entered in
    DWORD scanTask_ = 0;
    std::atomic<bool> scheduled_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> refreshRequested_{false};
    std::atomic<bool> scanInFlight_{false};
    // Assignments not yet followed by an AddTag, and when the last one was made (process tick
    // count). They count for kAssignmentGraceMs only: an assignment whose tag never comes (a
    // subscription that failed half-way) must not keep the channel alive, or full, for ever.
    std::atomic<LONG> outstandingAssignments_{0};
    std::atomic<DWORD> lastAssignmentTick_{0};

    // Serialises scans (and the retirement decision they make).
    CriticalSection scanLock_;

    mutable CriticalSection pendingLock_;
    // Ordered by tag first, so that the queued changes of one tag are one range.
    std::map<TagPair, PendingChange> pending_;
    // Set when the channel retires or shuts down: AddTag refuses from then on.
    bool closedToTags_ = false;

    mutable CriticalSection tagSetLock_;
    // Ordered by pair, tag first, and sized to fit: a scan that applies queued changes merges
    // them in and makes it anew, so a steady channel holds one slot per pair and nothing else.
    std::vector<TagSetEntry> tagSet_;
    // Tags with a pair in the tag set (the channel's tag count), and tags with a pair once the
    // queued changes are applied. Changed under both locks; read under either.
    DWORD tagsInSet_ = 0;
    DWORD tagsProjected_ = 0;
};
