// COPCTag: the live data point of one leaf of the address space.
//
// A tag exists while somebody needs the leaf's value. It keeps the latest value record of
// each property it was asked for (CachedValue), knows its subscribers and their rates, joins a
// scanning channel at the fastest of those rates, and hands every new record to the
// subscribers. Its value comes, in this order of precedence, from a fixed value, a data source
// (a simulation signal) or the device; the driver's tag class (derived) serves the device.
//
// The virtual operations are the tag's behaviour table: derived tag classes override the
// device steps (Initialize, AddToReadOperation, AddToWriteOperation, ReadDeviceValue,
// WriteDeviceValue, OnNodeChanged, GetChannelKey) and CheckNodeVersion. A derived
// ReadDeviceValue / WriteDeviceValue calls the base version first and serves the device only
// when it answers OPC_E_INVALID_PID.
//
// Properties 2, 3 and 4 (the OPC item's value, quality and timestamp) are one record with
// property 0: every operation that names a record or a subscription maps them
// (RecordPropertyOf), so a subscriber of property 2 hears the updates of property 0.
//
// Locks, always in this order when nested:
//   subscription lock  serialises Subscribe, Unsubscribe and RecomputeRates with their
//                      channel moves; held while the tag calls its owner (AssignChannel) and
//                      its channels, which is why those calls are made under no other lock of
//                      the tag: the owner calls tags under its own lock. Whoever holds the
//                      owner's lock must therefore never call Subscribe or Unsubscribe.
//   tag lock           owner, channel, value sources, node, texts, request count, node
//                      version; held around ReadFromDevice and WriteToDevice.
//   subscriber lock    subscriber table, foreground and background counts, closed flag.
//   cache lock         the records and the fixed value.
// Subscribers are notified under the subscriber lock, before the cache lock is taken, so an
// OnUpdate may still see the previous record in the cache; the subscriber lock stays held
// while the record is stored, so the cache always ends with the record notified last.
// OnUpdate and OnTagEvent must not call back into this tag's subscription operations.
//
// A closed tag keeps its last record (quality 0x04, set by Close): later cache updates are
// dropped, so a scan that was under way when the tag closed cannot make it look alive again.
//
// Text results are std::u16string outs; interface outs carry a new reference.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addrspace/cached_value.h"
#include "addrspace/data_source.h"
#include "addrspace/node_interfaces.h"
#include "addrspace/opc_memory_node.h"
#include "addrspace/scaling_conversion.h"
#include "addrspace/value_conversion.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "tagcache/small_property_map.h"
#include "tagcache/tag_interfaces.h"

// Process-wide tag activity counters (read by the diagnostic counters as computed values).
struct TagActivityCounters {
    std::atomic<LONG> deviceReads{0};      // one per item read by a read operation
    std::atomic<LONG> deviceWrites{0};     // one per item written to the device
    std::atomic<LONG> cacheUpdates{0};     // one per UpdateCache
    std::atomic<LONG> requestedTotal{0};   // one per request of a tag
    std::atomic<LONG> releasedTotal{0};    // one per final release of a tag
};
TagActivityCounters& TagCounters() noexcept;

class COPCTag : public ComObject<COPCTag, IConversionTag> {
public:
    static constexpr const char* kClassName = "COPCTag";

    COPCTag();

    // Lets derived tag classes offer further interfaces (E_NOINTERFACE here).
    virtual HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // --- subscription and rates
    // Adds the subscriber (AddSubscriber), joins a channel at the new tag rate, registers a
    // new property with it, and hands a subscriber that is not the tag's first the cached
    // record at once. A tag without an owner stays detached (nothing scans it, updates still
    // reach the subscriber); a failing AssignChannel undoes the subscription and is returned.
    // `argument` is the caller's and has no use here (channels take no argument).
    virtual HRESULT Subscribe(ITagSubscriber* subscriber, DWORD property, DWORD argument);
    virtual HRESULT CheckRequestedType(DWORD property, VARTYPE type);  // S_OK allowed, S_FALSE not
    // A subscriber's rate changed: every subscriber is asked for its rate again, the entry
    // rates and the tag rate are recomputed and the tag moves to a channel of the new rate
    // when it changed. `property` and `rate` name the change; the subscribers answer for
    // themselves, so they are not needed.
    virtual HRESULT RecomputeRates(DWORD property, DWORD rate);

    // --- conversions (the value conversion rules, with this tag's flags and scaling)
    virtual HRESULT ConvertToRequested(VARIANT* value, VARTYPE type);
    // A written value from the type the client sent into `type`, with the write flags;
    // VT_EMPTY asks for nothing; a conversion that does not yield `type` is E_FAIL.
    virtual HRESULT ConvertFromRequested(VARIANT* value, VARTYPE type);
    virtual HRESULT ConvertToCanonical(DWORD property, const VARIANT* source, VARIANT* destination);
    virtual HRESULT ConvertToDevice(DWORD property, const VARIANT* source, VARIANT* destination);

    // --- requests
    // count += delta; 0 -> positive stamps the requested time, positive -> 0 the released
    // time (both from the seam clock). `newCount` may be null.
    virtual HRESULT AddRequest(LONG delta, LONG* newCount);

    // --- device I/O, under the tag lock; E_INVALIDARG (read) / E_ABORT (write) once closed
    virtual HRESULT ReadFromDevice(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                   VARIANT* value);
    virtual HRESULT WriteToDevice(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                                  const VARIANT* value);

    // --- identity and node facts
    virtual HRESULT GetItemDataID(std::u16string* text);
    // The node's rights; for 2, 3 and 4 those of property 0 intersected with the property's
    // own. The tag's own properties 5002 and 5008 are readable. E_FAIL without a node.
    virtual HRESULT GetAccessRights(DWORD property, DWORD* rights);
    virtual HRESULT GetSubscriberCount(DWORD property, DWORD* count);
    virtual HRESULT GetTotalSubscriberCount(DWORD* count);
    virtual HRESULT GetItemID(std::u16string* text);
    virtual HRESULT GetPropertyType(DWORD property, VARTYPE* type);
    // S_FALSE and null while detached.
    virtual HRESULT GetChannel(ITagChannel** channel);
    virtual HRESULT IsExpired(BOOL* expired);
    // IConversionTag (also the tag's own type getters). Without a node both types are VT_EMPTY.
    HRESULT GetCanonicalType(DWORD property, VARTYPE* type) override;
    HRESULT GetDeviceType(DWORD property, VARTYPE* type) override;
    HRESULT GetScaling(BOOL* enabled, IScalingConversion** conversion) override;
    HRESULT GetDataSourceFlag(BOOL* fedByDataSource) override;
    HRESULT GetReadConversionFlags(DWORD* flags) override;
    // The leaf's own value of a property (forwarded to the node). `value` must hold a valid
    // VARIANT.
    virtual HRESULT GetNodePropertyValue(DWORD property, VARIANT* value);
    virtual HRESULT GetRequestedTime(ULONGLONG* time);
    virtual HRESULT GetReleasedTime(ULONGLONG* time);
    virtual HRESULT GetFixedValueFlag(BOOL* flag);
    // A copy; `value` must hold a valid VARIANT.
    virtual HRESULT GetFixedValue(VARIANT* value);
    // The override when set, else twice the entry's fastest rate (kNoRate stays kNoRate).
    virtual HRESULT GetExpiryPeriod(DWORD property, DWORD* milliseconds);
    virtual HRESULT GetUpdateRate(DWORD property, DWORD* milliseconds);  // kNoRate when none
    virtual HRESULT GetDataSource(IDataSource** source);                 // S_FALSE when none
    // update time + period - now (FILETIME units) while that lies ahead, else 0.
    virtual HRESULT GetTimeToExpiry(DWORD property, ULONGLONG* span);
    virtual HRESULT GetUpdateTime(DWORD property, ULONGLONG* time);
    virtual HRESULT GetTimestamp(DWORD property, ULONGLONG* time);
    virtual HRESULT IsBackground(BOOL* flag);
    virtual HRESULT IsForeground(BOOL* flag);
    virtual HRESULT IsBad(DWORD property);        // S_OK / S_FALSE (S_FALSE when nothing cached)
    virtual HRESULT IsGood(DWORD property);
    virtual HRESULT IsUncertain(DWORD property);
    virtual HRESULT OnRequested();                // counts one request
    virtual HRESULT OnReleased();                 // counts one final release

    // --- set-up (by the tag factory and the scanner)
    virtual HRESULT SetItemDataID(std::u16string_view text);
    virtual HRESULT SetItemID(std::u16string_view text);
    virtual HRESULT SetConversion(IScalingConversion* conversion);
    // Takes a reference, drops the old one; a channel clears the detached flag, null sets it.
    virtual HRESULT SetChannel(ITagChannel* channel);
    virtual HRESULT SetFixedValueFlag(BOOL flag);
    virtual HRESULT SetFixedValue(const VARIANT* value);
    virtual HRESULT SetDataSource(IDataSource* source);
    // The leaf's data interface, the node path from the root (the leaf last) and the leaf's
    // handle in it.
    virtual HRESULT SetNode(ILeafData* leaf, std::span<const ComPtr<COPCMemoryNode>> path, DWORD leafHandle);
    virtual HRESULT Initialize();  // empty here; device tags read their item definition
    virtual HRESULT SetOwner(ITagOwner* owner);
    virtual HRESULT SetDataSourceFlag(BOOL flag);
    virtual HRESULT SetConversionEnabled(BOOL flag);
    // The reverse of Subscribe: the property leaves the channel with its last subscriber,
    // the tag moves when its rate changed, and leaves its channel with its last subscriber.
    // E_INVALIDARG when the subscriber is not subscribed to the property.
    virtual HRESULT Unsubscribe(ITagSubscriber* subscriber, DWORD property, DWORD argument);

    // --- operations: registration (empty here; device tags register their device range)
    virtual HRESULT AddToReadOperation(IReadOperation* operation, DWORD count, const DWORD* properties);
    virtual HRESULT AddToWriteOperation(IWriteOperation* operation, DWORD count, const DWORD* properties);

    // --- the value cache
    // Without read access: zero times, quality 0, OPC_E_BADRIGHTS. A fixed value answers
    // property 0 with now and quality 0xC0; a record answers with its fields (no value when
    // its error is a failure); no record: update time 0, timestamp now, quality 0, E_FAIL.
    // The answer's result is what `error` says; the call itself fails only for bad pointers.
    // `value` must hold a valid VARIANT.
    virtual HRESULT ReadCache(DWORD property, ULONGLONG* updateTime, ULONGLONG* timestamp, WORD* quality,
                              VARIANT* value, HRESULT* error);
    // UpdateCache when the property is readable, else dropped (S_FALSE).
    virtual HRESULT UpdateValue(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                                const VARIANT* value, HRESULT error);
    // Notifies the property's subscribers with exactly these arguments, then stores the
    // record; a failure with good quality is stored as quality 0, no value, no timestamp and
    // E_UNEXPECTED, since a good value that failed is a contradiction nobody should read
    // back. S_FALSE (nothing done) once the tag is closed.
    virtual HRESULT UpdateCache(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                                const VARIANT* value, HRESULT error);
    virtual HRESULT SetConversionStrictness(DWORD strictness);
    virtual HRESULT IsClosed(BOOL* closed);
    // S_OK here; device tags compare the node path's versions (E_ABORT once the node is gone).
    virtual HRESULT CheckNodeVersion();

    // --- the source rules behind ReadFromDevice / WriteToDevice (called under the tag lock).
    // Reads: closed E_INVALIDARG; fixed value (property 0); data source (quality 0x04 when
    // the flag is set but there is none; the source's answer unless it does not serve the
    // property); property 0 OPC_E_INVALID_PID; 5002 the request count, 5008 IsExpired, any
    // other the node's value, with quality 0xC0 and now. Writes: closed E_ABORT; the data
    // source's WriteSource (E_FAIL when the flag is set but there is none);
    // OPC_E_INVALID_PID otherwise. OPC_E_INVALID_PID: this class does not serve the request
    // and the device must.
    virtual HRESULT ReadDeviceValue(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                    VARIANT* value);
    virtual HRESULT WriteDeviceValue(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                                     const VARIANT* value);

    virtual HRESULT GetExpiryOverride(DWORD property, DWORD* milliseconds);
    virtual HRESULT ChangeValueType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE type);
    virtual HRESULT IsRequestedTypeAllowed(DWORD property, VARTYPE type);

    // Hooks for the foreground/background counts reaching 1 or returning to 0 (empty). Called
    // under the subscriber lock.
    virtual HRESULT OnFirstForeground();
    virtual HRESULT OnLastForeground();
    virtual HRESULT OnFirstBackground();
    virtual HRESULT OnLastBackground();

    // The subscriber table, under the subscriber lock. AddSubscriber asks the subscriber for
    // its rate and kinds, adds it to the property's entry (reporting a new entry), lowers the
    // entry rate and the tag rate to its rate, and counts its kinds (the first-count hooks).
    // RemoveSubscriber takes one occurrence out again with the kinds it declared then,
    // recomputes the rates and reports when the entry went away with it; E_INVALIDARG when
    // the subscriber is not in the entry.
    virtual HRESULT AddSubscriber(ITagSubscriber* subscriber, DWORD property, BOOL* newProperty);
    virtual HRESULT RemoveSubscriber(ITagSubscriber* subscriber, DWORD property, BOOL* lastOfProperty);
    virtual HRESULT OnNodeChanged();  // Broadcast(kTagEventShutdown) here
    // Sets the closed flag and stores (0, now, now, 0x04, empty, 0) so that every subscriber
    // sees the value go bad with a configuration error. S_FALSE when already closed.
    virtual HRESULT Close();
    virtual HRESULT Broadcast(DWORD code);
    // Asks the owner for a channel under GetChannelKey at the tag rate; does not keep it.
    // E_FAIL without an owner.
    virtual HRESULT AttachToChannel(ITagChannel** channel);
    // The rate in decimal here; device tags prefix the device name and "@".
    virtual HRESULT GetChannelKey(std::u16string* key);
    // Called by the scanner when it takes the tag out of its map (empty here).
    virtual HRESULT OnRemoved();

    // The item identifier without a copy, for holders that would otherwise keep one of their
    // own (the scanner's map, the DA items). The factory sets it before it hands the tag out
    // and it does not change afterwards, so it is read without the tag lock.
    const std::u16string& ItemIdText() const noexcept { return itemId_; }

protected:
    ~COPCTag() override;

    // For derived classes: the node path and leaf as SetNode stored them. Set once before the
    // tag is used (by the factory), so they may be read without a lock afterwards.
    std::span<const ComPtr<COPCMemoryNode>> NodePath() const noexcept { return {nodePath_, nodePathLength_}; }
    ILeafData* Leaf() const noexcept { return leaf_.Get(); }
    // Recursive: a derived class may take it around several steps that must see one state.
    CriticalSection& TagLock() noexcept { return tagLock_; }
    DWORD TagRate() const noexcept;
    // The leaf's handle as SetNode stored it, and the update mode (0: channel scanning, the
    // only mode there is).
    DWORD LeafHandle() const noexcept { return leafHandle_; }
    DWORD UpdateMode() const noexcept { return 0; }
    // Whether the tag belongs to no channel; under the tag lock.
    bool IsDetachedLocked() const noexcept { return detached_; }

private:
    struct SubscriberRecord {
        ComPtr<ITagSubscriber> subscriber;
        DWORD rate = kNoRate;
        bool foreground = false;
        bool background = false;
    };
    struct SubscriberEntry {
        InlineVector<SubscriberRecord> subscribers;  // the entry's count is their number
        // The entry's rate: the fastest of its subscribers' (kNoRate when none has one).
        // Computed, not kept: an entry almost always has one subscriber, and a kept copy would
        // cost every tag a word.
        DWORD FastestRate() const noexcept {
            DWORD fastest = kNoRate;
            for (const SubscriberRecord& record : subscribers)
                if (record.rate < fastest) fastest = record.rate;
            return fastest;
        }
    };

    // Channel attachment, under the subscription lock (see the lock comment above): joins a
    // channel when the tag has none, or moves to one of the tag rate when that changed. A
    // channel that stopped before the tag could join it is forgotten and another one asked for.
    // `movedOrJoined` says whether every subscribed property was just registered.
    HRESULT BringChannelUpToDate(bool* movedOrJoined);
    // One attempt of BringChannelUpToDate; kChannelStopped when the channel joined had stopped.
    HRESULT MoveToChannel(bool* movedOrJoined);
    // Drops the channel without telling it (it has stopped): the tag is detached.
    void ForgetChannel();
    // Registers every subscribed property with `channel`.
    HRESULT RegisterAllProperties(ITagChannel* channel);
    // The tag rate from the entries, under the subscriber lock.
    void RecomputeTagRateLocked() noexcept;
    // Whether any subscriber of any property came as foreground (background), under the
    // subscriber lock. Read from the records, not counted beside them: a record's flags never
    // change once it is added, and almost every tag has one subscriber, so a pair of counts
    // would cost every tag a word for nothing.
    bool AnyForegroundLocked() const noexcept;
    bool AnyBackgroundLocked() const noexcept;
    // Notifies and stores one record, under the subscriber lock (UpdateCache and Close).
    HRESULT NotifyAndStoreLocked(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                                 const VARIANT* value, HRESULT error);
    bool HasRecord(DWORD property, CachedValue* copy) const;
    // What the leaf answers for property 0, asked again only when the address space was
    // written since it was last asked: the scan needs these for every tag on every scan, and
    // asking the leaf takes the tree's lock. Under the tag lock, with a leaf.
    struct ValueFacts {
        HRESULT rightsResult = S_OK;
        DWORD rights = 0;
        HRESULT canonicalResult = S_OK;
        VARTYPE canonicalType = VT_EMPTY;
        HRESULT deviceResult = S_OK;
        VARTYPE deviceType = VT_EMPTY;
    };
    ValueFacts ValueFactsLocked();
    // The kept copy: only answers that all succeeded with S_OK, as a sound leaf's do, are
    // kept, so the results need no room; a leaf that answers otherwise is asked every time.
    struct KeptValueFacts {
        static constexpr ULONGLONG kNoGeneration = ~0ULL;
        ULONGLONG generation = kNoGeneration;
        DWORD rights = 0;
        VARTYPE canonicalType = VT_EMPTY;
        VARTYPE deviceType = VT_EMPTY;
    };
    HRESULT ClassOfQuality(DWORD property, WORD qualityClass) const;

    // The members are ordered by size, not by the lock that guards them, so that a tag (one per
    // subscribed item) carries no padding; the comment at each says its lock.
    CriticalSection subscriptionLock_;
    CriticalSection tagLock_;
    mutable CriticalSection subscriberLock_;
    mutable CriticalSection cacheLock_;
    // The tag rate under which the current channel was asked for: a channel may run at
    // another rate than its key says (the scanner raises very short rates), so the tag
    // compares its rate with the rate it asked for, not with the channel's. Tag lock.
    DWORD channelRequestRate_ = kNoRate;

    // Tag lock.
    ComPtr<ITagOwner> owner_;
    ComPtr<ITagChannel> channel_;
    ComPtr<ILeafData> leaf_;
    KeptValueFacts valueFacts_;
    // nodePathLength_ references in an array of exactly that length from std::allocator: the
    // path never grows once set, so a vector's capacity word (and an array cookie) would be
    // wasted in every tag. Owned; released by ReplaceNodePath.
    ComPtr<COPCMemoryNode>* nodePath_ = nullptr;
    // Installs `path` (nullptr for none) of `length` nodes and frees the old array. Tag lock.
    void ReplaceNodePath(ComPtr<COPCMemoryNode>* path, DWORD length) noexcept;
    std::u16string itemId_;

    // The value sources and settings that few tags have (a scaling conversion, a simulation
    // signal, a fixed value, a data identifier of its own). Made the first time one of them is set to something other than
    // its default and kept until the tag goes, so a reader that finds it may keep the
    // pointer; null means every field has its default. Each field keeps the lock it had as a
    // member of the tag: the tag lock, except the fixed value and its flag (the cache lock).
    struct Extras {
        // The item data identifier when it differs from the item identifier and is not empty
        // (see dataIdIsEmptyText_); null while it is the item identifier's text, as it almost
        // always is.
        std::unique_ptr<const std::u16string> itemDataId;
        ComPtr<IScalingConversion> conversion;
        ComPtr<IDataSource> dataSource;
        Variant fixedValue;  // cache lock
        DWORD readConversionFlags = 0;
        DWORD writeConversionFlags = 0;
        DWORD expiryOverride = 0;  // no code sets it; kept so a derived class could
        BOOL conversionEnabled = FALSE;
        BOOL dataSourceFlag = FALSE;
        BOOL fixedValueFlag = FALSE;  // cache lock
    };
    static const Extras kNoExtras;
    const Extras& ExtrasOrDefaults() const noexcept;
    // The extras, made when there are none yet (std::bad_alloc when that fails). Setters
    // under different locks may race to make them; the loser's copy is dropped.
    Extras& MakeExtras();
    // The item data identifier, under the tag lock: the item identifier's text unless the tag
    // has one of its own. Setting one may throw std::bad_alloc.
    std::u16string_view DataIdLocked() const noexcept;
    bool HasOwnDataIdLocked() const noexcept;
    void SetOwnDataIdLocked(std::u16string_view text);
    void ClearOwnDataIdLocked() noexcept;
    std::atomic<Extras*> extras_{nullptr};

    // Cache lock.
    SmallPropertyMap<CachedValue> cache_;

    // Subscriber lock.
    SmallPropertyMap<SubscriberEntry> subscribers_;

    // Tag lock.
    ULONGLONG requestedTime_ = 0;
    ULONGLONG releasedTime_ = 0;
    DWORD leafHandle_ = 0;
    LONG requestCount_ = 0;
    DWORD conversionStrictness_ = 5;

    // Written under the subscriber lock, read anywhere.
    std::atomic<DWORD> tagRate_{kNoRate};

    // Tag lock.
    bool detached_ = true;
    // The data identifier is the empty text. Marked here, not in the extras: a new tag's item
    // identifier is empty, and its first SetItemID keeps that as the data identifier until
    // the factory sets the real one, which would otherwise make the extras for every tag.
    bool dataIdIsEmptyText_ = false;
    // Set under the subscriber lock, in one step with the last record of a closed tag; read
    // without it by IsClosed, which every read asks twice: a snapshot either way.
    std::atomic<bool> closed_{false};
    DWORD nodePathLength_ = 0;  // tag lock; beside the flags, where it costs no padding
};
