// The interfaces that join the tag cache's pieces: the tags, the scanner that owns them, the
// channels that scan them, the read and write operations that carry device I/O, the subscribers
// that receive new values, the requests a client group hands to an operation, and the event
// generation that write tracking raises into.
//
// Higher layers implement some of them (a DA group is an IRequestSource, its items are
// IRequestItems, its subscription object is an ITagSubscriber; the event server is the
// IEventGeneration target), so the tag cache never includes those layers.
//
// Conventions: an interface pointer passed by value is borrowed for the call; an out pointer
// receives a new reference the caller releases. Times are FILETIME numbers (ULONGLONG, UTC);
// rates are milliseconds with kNoRate for "none".
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/variant.h"
#include "platform/com/unknown.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

class COPCTag;

// A rate nobody asked for: unsigned comparisons make it lose against every real rate.
inline constexpr DWORD kNoRate = 0xFFFFFFFF;

// The tag's own answers besides the leaf's properties.
inline constexpr DWORD kTagPropertyRequestCount = 5002;  // VT_I4
inline constexpr DWORD kTagPropertyExpired = 5008;       // VT_BOOL

// Broadcast to subscribers when a tag shuts down.
inline constexpr DWORD kTagEventShutdown = 0;

// Whoever wants a tag's new values: DA subscription objects, the background poll.
// OnUpdate is called under the tag's subscriber lock: it must not call back into the same
// tag's subscription operations, and should be quick.
struct ITagSubscriber : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A01");
    using BaseInterface = IUnknown;

    virtual HRESULT GetRate(DWORD* milliseconds) = 0;
    virtual HRESULT IsForeground(BOOL* foreground) = 0;
    virtual HRESULT IsBackground(BOOL* background) = 0;
    virtual HRESULT OnUpdate(DWORD property, HRESULT error, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                             const VARIANT* value) = 0;
    virtual HRESULT OnTagEvent(DWORD code) = 0;

protected:
    ~ITagSubscriber() = default;
};

// A scanning channel as a tag sees it: the tag registers and unregisters the properties it
// wants scanned. Changes are queued and take effect at the channel's next scan. A channel that
// has stopped, or is about to, refuses AddTag with kChannelStopped: it will never scan again,
// so the tag must ask its owner for another channel.
inline constexpr HRESULT kChannelStopped = E_ABORT;

struct ITagChannel : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A02");
    using BaseInterface = IUnknown;

    virtual HRESULT AddTag(COPCTag* tag, DWORD property) = 0;
    virtual HRESULT RemoveTag(COPCTag* tag, DWORD property) = 0;
    virtual HRESULT RemoveAll(COPCTag* tag) = 0;
    virtual HRESULT GetRate(DWORD* milliseconds) = 0;

protected:
    ~ITagChannel() = default;
};

// The tag cache as a tag sees its owner: where it finds a channel for its channel key.
struct ITagOwner : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A03");
    using BaseInterface = IUnknown;

    // A channel for `key` at `rate` with room for another tag, made when none has room.
    virtual HRESULT AssignChannel(std::u16string_view key, DWORD rate, ITagChannel** channel) = 0;

protected:
    ~ITagOwner() = default;
};

// One request of a client call as the DA item behind it answers.
struct IRequestItem : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A04");
    using BaseInterface = IUnknown;

    virtual HRESULT GetTag(COPCTag** tag) = 0;
    virtual HRESULT GetRequestedType(VARTYPE* type) = 0;  // VT_EMPTY: as it comes
    virtual HRESULT GetProperty(DWORD* property) = 0;    // 0: the item's value

protected:
    ~IRequestItem() = default;
};

// What resolves the requests of a client call (a DA group): request `index` of the caller's
// arrays becomes a request item and a word that a read hands back unchanged with the result.
// `handles` and `extra` are the caller's, passed through untouched.
struct IRequestSource : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A05");
    using BaseInterface = IUnknown;

    virtual HRESULT ResolveRequest(DWORD count, const DWORD* handles, const void* extra, DWORD index,
                                   DWORD* requestWord, IRequestItem** item) = 0;
    virtual HRESULT GetRequestFlags(DWORD* flags) = 0;

protected:
    ~IRequestSource() = default;
};

// A read operation as the scanner, a channel and a tag see it. Output arrays have `count`
// entries; `values` must hold valid VARIANTs (a value is written only for a request that
// succeeded).
struct IReadOperation : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A06");
    using BaseInterface = IUnknown;

    virtual HRESULT Run(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities, VARIANT* values,
                        HRESULT* errors) = 0;
    virtual HRESULT RunWithWord(DWORD word, DWORD count, DWORD* requestWords, ULONGLONG* timestamps,
                                WORD* qualities, VARIANT* values, HRESULT* errors) = 0;
    virtual HRESULT GetRequestFlags(DWORD* flags) = 0;
    virtual HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) = 0;
    virtual HRESULT SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) = 0;
    virtual HRESULT RunScan() = 0;
    virtual HRESULT SetOperationName(std::u16string_view name) = 0;
    virtual HRESULT GetOperationName(std::u16string* name) = 0;

protected:
    ~IReadOperation() = default;
};

// A write operation. Each of the four optional arrays may be null ("not given" for every
// request); `values` must not.
struct IWriteOperation : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A07");
    using BaseInterface = IUnknown;

    virtual HRESULT Run(DWORD count, const VARIANT* values, const DWORD* qualityGiven, const WORD* qualities,
                        const DWORD* timestampGiven, const ULONGLONG* timestamps, HRESULT* errors) = 0;
    virtual HRESULT RunWithWord(DWORD word, DWORD count, const VARIANT* values, const DWORD* qualityGiven,
                                const WORD* qualities, const DWORD* timestampGiven, const ULONGLONG* timestamps,
                                HRESULT* errors) = 0;
    virtual HRESULT GetRequestFlags(DWORD* flags) = 0;
    virtual HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) = 0;
    virtual HRESULT SetTrackingMode(DWORD mode) = 0;
    virtual HRESULT SetAutoUpdateCache(DWORD flag) = 0;

protected:
    ~IWriteOperation() = default;
};

// Event categories and severities that write tracking uses.
inline constexpr DWORD kCategorySystemMessage = 0xEC000007;    // "System Message", simple events
inline constexpr DWORD kCategoryAdvancedControl = 0xEC00000A;  // "Advanced Control", tracking events
inline constexpr DWORD kSeveritySucceeded = 100;
inline constexpr DWORD kSeverityWarning = 200;
inline constexpr DWORD kSeverityFailed = 500;

// Event generation. The scanner implements it for the operations it owns (write tracking
// raises through the operation's owner) and forwards to the event server, which implements it
// too; until an event server is attached the scanner drops the events. An operation reaches
// the rest of its owner (the driver's transports) with QueryInterface.
struct IEventGeneration : IUnknown {
    static constexpr IID kIid = MakeGuid("7E1C2A40-5B3D-4C61-9A0E-3F2B6D8C1A08");
    using BaseInterface = IUnknown;

    virtual HRESULT GenerateSimpleEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                        DWORD severity, DWORD category) = 0;
    virtual HRESULT GenerateTrackingEvent(std::u16string_view source, ULONGLONG time, std::u16string_view message,
                                          DWORD severity, DWORD category, std::u16string_view actorId) = 0;

protected:
    ~IEventGeneration() = default;
};
