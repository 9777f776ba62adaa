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
// WriteDeviceValue, OnNodeChanged, GetChannelKey) and CheckNodeVersion.
//
// Locks, always in this order when nested: the tag lock (owner, channel, value sources), the
// subscriber lock (subscriber table, foreground and background counts), the cache lock (the
// records and the fixed value). Subscribers are notified under the subscriber lock, before the
// cache lock is taken, so an OnUpdate may still see the previous record in the cache.
//
// Text results are std::u16string outs; interface outs carry a new reference.
#pragma once

#include <atomic>
#include <map>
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

    // Lets derived tag classes offer further interfaces.
    virtual HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // --- subscription and rates
    virtual HRESULT Subscribe(ITagSubscriber* subscriber, DWORD property, DWORD argument);
    virtual HRESULT CheckRequestedType(DWORD property, VARTYPE type);  // S_OK allowed, S_FALSE not
    virtual HRESULT RecomputeRates(DWORD property, DWORD rate);

    // --- conversions (the value conversion rules, with this tag's flags and scaling)
    virtual HRESULT ConvertToRequested(VARIANT* value, VARTYPE type);
    // A written value from the type the client sent into `type`, with the write flags.
    virtual HRESULT ConvertFromRequested(VARIANT* value, VARTYPE type);
    virtual HRESULT ConvertToCanonical(DWORD property, const VARIANT* source, VARIANT* destination);
    virtual HRESULT ConvertToDevice(DWORD property, const VARIANT* source, VARIANT* destination);

    // --- requests
    virtual HRESULT AddRequest(LONG delta, LONG* newCount);

    // --- device I/O, under the tag lock; E_INVALIDARG (read) / E_ABORT (write) once closed
    virtual HRESULT ReadFromDevice(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                   VARIANT* value);
    virtual HRESULT WriteToDevice(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                                  const VARIANT* value);

    // --- identity and node facts
    virtual HRESULT GetItemDataID(std::u16string* text);
    virtual HRESULT GetAccessRights(DWORD property, DWORD* rights);
    virtual HRESULT GetSubscriberCount(DWORD property, DWORD* count);
    virtual HRESULT GetTotalSubscriberCount(DWORD* count);
    virtual HRESULT GetItemID(std::u16string* text);
    virtual HRESULT GetPropertyType(DWORD property, VARTYPE* type);
    virtual HRESULT GetChannel(ITagChannel** channel);
    virtual HRESULT IsExpired(BOOL* expired);
    // IConversionTag (also the tag's own type getters).
    HRESULT GetCanonicalType(DWORD property, VARTYPE* type) override;
    HRESULT GetDeviceType(DWORD property, VARTYPE* type) override;
    HRESULT GetScaling(BOOL* enabled, IScalingConversion** conversion) override;
    HRESULT GetDataSourceFlag(BOOL* fedByDataSource) override;
    HRESULT GetReadConversionFlags(DWORD* flags) override;
    // The leaf's own value of a property (forwarded to the node).
    virtual HRESULT GetNodePropertyValue(DWORD property, VARIANT* value);
    virtual HRESULT GetRequestedTime(ULONGLONG* time);
    virtual HRESULT GetReleasedTime(ULONGLONG* time);
    virtual HRESULT GetFixedValueFlag(BOOL* flag);
    virtual HRESULT GetFixedValue(VARIANT* value);
    virtual HRESULT GetExpiryPeriod(DWORD property, DWORD* milliseconds);
    virtual HRESULT GetUpdateRate(DWORD property, DWORD* milliseconds);  // kNoRate when none
    virtual HRESULT GetDataSource(IDataSource** source);                 // S_FALSE when none
    virtual HRESULT GetTimeToExpiry(DWORD property, ULONGLONG* span);
    virtual HRESULT GetUpdateTime(DWORD property, ULONGLONG* time);
    virtual HRESULT GetTimestamp(DWORD property, ULONGLONG* time);
    virtual HRESULT IsBackground(BOOL* flag);
    virtual HRESULT IsForeground(BOOL* flag);
    virtual HRESULT IsBad(DWORD property);        // S_OK / S_FALSE
    virtual HRESULT IsGood(DWORD property);
    virtual HRESULT IsUncertain(DWORD property);
    virtual HRESULT OnRequested();                // counts one request
    virtual HRESULT OnReleased();                 // counts one final release

    // --- set-up (by the tag factory and the scanner)
    virtual HRESULT SetItemDataID(std::u16string_view text);
    virtual HRESULT SetItemID(std::u16string_view text);
    virtual HRESULT SetConversion(IScalingConversion* conversion);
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
    virtual HRESULT Unsubscribe(ITagSubscriber* subscriber, DWORD property, DWORD argument);

    // --- operations: registration (empty here; device tags register their device range)
    virtual HRESULT AddToReadOperation(IReadOperation* operation, DWORD count, const DWORD* properties);
    virtual HRESULT AddToWriteOperation(IWriteOperation* operation, DWORD count, const DWORD* properties);

    // --- the value cache
    virtual HRESULT ReadCache(DWORD property, ULONGLONG* updateTime, ULONGLONG* timestamp, WORD* quality,
                              VARIANT* value, HRESULT* error);
    // UpdateCache when the property is readable, else dropped.
    virtual HRESULT UpdateValue(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                                const VARIANT* value, HRESULT error);
    virtual HRESULT UpdateCache(DWORD property, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                                const VARIANT* value, HRESULT error);
    virtual HRESULT SetConversionStrictness(DWORD strictness);
    virtual HRESULT IsClosed(BOOL* closed);
    // S_OK here; device tags compare the node path's versions (E_ABORT once the node is gone).
    virtual HRESULT CheckNodeVersion();

    // --- the source rules behind ReadFromDevice / WriteToDevice (called under the tag lock).
    // OPC_E_INVALID_PID: this class does not serve the request and the device must.
    virtual HRESULT ReadDeviceValue(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                    VARIANT* value);
    virtual HRESULT WriteDeviceValue(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                                     const VARIANT* value);

    virtual HRESULT GetExpiryOverride(DWORD property, DWORD* milliseconds);
    virtual HRESULT ChangeValueType(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE type);
    virtual HRESULT IsRequestedTypeAllowed(DWORD property, VARTYPE type);

    // Hooks for the foreground/background counts reaching 1 or returning to 0 (empty).
    virtual HRESULT OnFirstForeground();
    virtual HRESULT OnLastForeground();
    virtual HRESULT OnFirstBackground();
    virtual HRESULT OnLastBackground();

    virtual HRESULT AddSubscriber(ITagSubscriber* subscriber, DWORD property, BOOL* newProperty);
    virtual HRESULT RemoveSubscriber(ITagSubscriber* subscriber, DWORD property, BOOL* lastOfProperty);
    virtual HRESULT OnNodeChanged();  // Broadcast(kTagEventShutdown) here
    virtual HRESULT Close();
    virtual HRESULT Broadcast(DWORD code);
    virtual HRESULT AttachToChannel(ITagChannel** channel);
    // The rate in decimal here; device tags prefix the device name and "@".
    virtual HRESULT GetChannelKey(std::u16string* key);
    // Called by the scanner when it takes the tag out of its map (empty here).
    virtual HRESULT OnRemoved();

protected:
    ~COPCTag() override;

    // For derived classes: the node path and leaf as SetNode stored them.
    std::span<const ComPtr<COPCMemoryNode>> NodePath() const noexcept { return nodePath_; }
    ILeafData* Leaf() const noexcept { return leaf_.Get(); }
    CriticalSection& TagLock() noexcept { return tagLock_; }
    DWORD TagRate() const noexcept;

private:
    struct SubscriberEntry {
        DWORD count = 0;
        std::vector<ComPtr<ITagSubscriber>> subscribers;
        DWORD fastestRate = kNoRate;
    };

    // Implementation state is the implementer's; members below are a starting point.
    CriticalSection tagLock_;
    CriticalSection subscriberLock_;
    CriticalSection cacheLock_;

    ComPtr<ITagOwner> owner_;
    ComPtr<ITagChannel> channel_;
    bool detached_ = true;

    BOOL conversionEnabled_ = FALSE;
    ComPtr<IScalingConversion> conversion_;
    DWORD readConversionFlags_ = 0;
    DWORD writeConversionFlags_ = 0;
    BOOL dataSourceFlag_ = FALSE;
    ComPtr<IDataSource> dataSource_;
    BOOL fixedValueFlag_ = FALSE;
    Variant fixedValue_;

    ComPtr<ILeafData> leaf_;
    std::vector<ComPtr<COPCMemoryNode>> nodePath_;
    DWORD leafHandle_ = 0;
    std::u16string itemDataId_;
    std::u16string itemId_;

    LONG requestCount_ = 0;
    ULONGLONG requestedTime_ = 0;
    ULONGLONG releasedTime_ = 0;
    DWORD conversionStrictness_ = 5;
    DWORD expiryOverride_ = 0;

    std::map<DWORD, CachedValue> cache_;

    LONG foregroundCount_ = 0;
    LONG backgroundCount_ = 0;
    DWORD updateMode_ = 0;
    bool closed_ = false;
    std::atomic<DWORD> tagRate_{kNoRate};
    std::map<DWORD, SubscriberEntry> subscribers_;
};
