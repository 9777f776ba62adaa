// The OPC Alarms & Events 1.10 custom interfaces, with their structures, enumerations and
// constants: what an AE client and the server's event objects say to each other. The memory
// rule of opc/opccommon.h holds for every method here.
//
// As in opc/opcda.h, enumerations have DWORD as their fixed underlying type (any value a
// client sends is representable and can be rejected), and structures keep the published
// field order and types with this platform's 64-bit layout.
#pragma once

#include "opc/opccommon.h"
#include "platform/automation/oletypes.h"
#include "platform/automation/variant.h"
#include "platform/com/enumerator.h"

// ---------------------------------------------------------------------------------------
// Categories

inline constexpr CATID CATID_OPCAEServer10 = MakeGuid("58E13251-AC87-11D1-84D5-00608CB8A7E9");

// ---------------------------------------------------------------------------------------
// Event types (a bit set: a filter may name several)

inline constexpr DWORD OPC_SIMPLE_EVENT = 0x0001;
inline constexpr DWORD OPC_TRACKING_EVENT = 0x0002;
inline constexpr DWORD OPC_CONDITION_EVENT = 0x0004;
inline constexpr DWORD OPC_ALL_EVENTS = OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT | OPC_CONDITION_EVENT;

// Which parts of a condition changed, in ONEVENTSTRUCT::wChangeMask.
inline constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x0001;
inline constexpr WORD OPC_CHANGE_ACK_STATE = 0x0002;
inline constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x0004;
inline constexpr WORD OPC_CHANGE_QUALITY = 0x0008;
inline constexpr WORD OPC_CHANGE_SEVERITY = 0x0010;
inline constexpr WORD OPC_CHANGE_SUBCONDITION = 0x0020;
inline constexpr WORD OPC_CHANGE_MESSAGE = 0x0040;
inline constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x0080;

// A condition's state after the change, in ONEVENTSTRUCT::wNewState and
// OPCCONDITIONSTATE::wState. Note the bit order differs from the change mask's: enabled is
// the lowest bit here.
inline constexpr WORD OPC_CONDITION_ENABLED = 0x0001;
inline constexpr WORD OPC_CONDITION_ACTIVE = 0x0002;
inline constexpr WORD OPC_CONDITION_ACKED = 0x0004;

// The filter criteria a server supports, as QueryAvailableFilters reports them.
inline constexpr DWORD OPC_FILTER_BY_EVENT = 0x0001;
inline constexpr DWORD OPC_FILTER_BY_CATEGORY = 0x0002;
inline constexpr DWORD OPC_FILTER_BY_SEVERITY = 0x0004;
inline constexpr DWORD OPC_FILTER_BY_AREA = 0x0008;
inline constexpr DWORD OPC_FILTER_BY_SOURCE = 0x0010;

// ---------------------------------------------------------------------------------------
// Enumerations

enum OPCAEBROWSEDIRECTION : DWORD {
    OPCAE_BROWSE_UP = 1,
    OPCAE_BROWSE_DOWN = 2,
    OPCAE_BROWSE_TO = 3,
};

enum OPCAEBROWSETYPE : DWORD {
    OPC_AREA = 1,
    OPC_SOURCE = 2,
};

// The same numbering as the DA server state, with a communication fault added at 6.
enum OPCEVENTSERVERSTATE : DWORD {
    OPCAE_STATUS_RUNNING = 1,
    OPCAE_STATUS_FAILED = 2,
    OPCAE_STATUS_NOCONFIG = 3,
    OPCAE_STATUS_SUSPENDED = 4,
    OPCAE_STATUS_TEST = 5,
    OPCAE_STATUS_COMM_FAULT = 6,
};

// ---------------------------------------------------------------------------------------
// Structures

// One event as it reaches a sink. The fields from szConditionName to dwCookie mean something
// only for condition events (dwEventType OPC_CONDITION_EVENT); szActorID names who caused a
// tracking event or acknowledged a condition. pEventAttributes holds dwNumEventAttrs values,
// in the order the subscription selected them for the event's category.
struct ONEVENTSTRUCT {
    WORD wChangeMask;
    WORD wNewState;
    LPWSTR szSource;
    FILETIME ftTime;
    LPWSTR szMessage;
    DWORD dwEventType;
    DWORD dwEventCategory;
    DWORD dwSeverity;
    LPWSTR szConditionName;
    LPWSTR szSubconditionName;
    WORD wQuality;
    WORD wReserved;
    BOOL bAckRequired;
    FILETIME ftActiveTime;
    DWORD dwCookie;
    DWORD dwNumEventAttrs;
    VARIANT* pEventAttributes;
    LPWSTR szActorID;
};

struct OPCEVENTSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCEVENTSERVERSTATE dwServerState;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

// A condition's state as GetConditionState returns it. "ASC" is the active sub-condition.
// The four sub-condition arrays hold dwNumSCs entries each; pEventAttributes and pErrors hold
// dwNumEventAttrs entries, one per attribute the caller asked for, in the caller's order.
struct OPCCONDITIONSTATE {
    WORD wState;
    WORD wReserved1;
    LPWSTR szActiveSubCondition;
    LPWSTR szASCDefinition;
    DWORD dwASCSeverity;
    LPWSTR szASCDescription;
    WORD wQuality;
    WORD wReserved2;
    FILETIME ftLastAckTime;
    FILETIME ftSubCondLastActive;
    FILETIME ftCondLastActive;
    FILETIME ftCondLastInactive;
    LPWSTR szAcknowledgerID;
    LPWSTR szComment;
    DWORD dwNumSCs;
    LPWSTR* pszSCNames;
    LPWSTR* pszSCDefinitions;
    DWORD* pdwSCSeverities;
    LPWSTR* pszSCDescriptions;
    DWORD dwNumEventAttrs;
    VARIANT* pEventAttributes;
    HRESULT* pErrors;
};

// ---------------------------------------------------------------------------------------
// Event server object

struct IOPCEventServer : IUnknown {
    static constexpr IID kIid = MakeGuid("65168851-5783-11D1-84A0-00608CB8A7E9");
    using BaseInterface = IUnknown;

    // *status and its szVendorInfo are both the caller's to free.
    virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS** status) = 0;
    // A buffer time of 0 asks the server to send events as soon as it can, a maximum size of
    // 0 sets no limit; the server may revise both, saying so with OPC_S_INVALIDBUFFERTIME or
    // OPC_S_INVALIDMAXSIZE.
    virtual HRESULT CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize,
                                            OPCHANDLE clientSubscription, REFIID iid, IUnknown** subscription,
                                            DWORD* revisedBufferTime, DWORD* revisedMaxSize) = 0;
    // A combination of the OPC_FILTER_BY_ bits.
    virtual HRESULT QueryAvailableFilters(DWORD* filterMask) = 0;
    // Two parallel arrays of *count entries.
    virtual HRESULT QueryEventCategories(DWORD eventType, DWORD* count, DWORD** eventCategories,
                                         LPWSTR** descriptions) = 0;
    virtual HRESULT QueryConditionNames(DWORD eventCategory, DWORD* count, LPWSTR** conditionNames) = 0;
    virtual HRESULT QuerySubConditionNames(LPWSTR conditionName, DWORD* count, LPWSTR** subConditionNames) = 0;
    virtual HRESULT QuerySourceConditions(LPWSTR source, DWORD* count, LPWSTR** conditionNames) = 0;
    // Three parallel arrays of *count entries.
    virtual HRESULT QueryEventAttributes(DWORD eventCategory, DWORD* count, DWORD** attributeIds,
                                         LPWSTR** descriptions, VARTYPE** attributeTypes) = 0;
    // Three parallel arrays of `count` entries, one per associated attribute.
    virtual HRESULT TranslateToItemIDs(LPWSTR source, DWORD eventCategory, LPWSTR conditionName,
                                       LPWSTR subConditionName, DWORD count, DWORD* associatedAttributeIds,
                                       LPWSTR** attributeItemIds, LPWSTR** nodeNames, CLSID** classIds) = 0;
    // Everything *conditionState points at is the caller's to free, arrays and strings alike.
    virtual HRESULT GetConditionState(LPWSTR source, LPWSTR conditionName, DWORD attributeCount,
                                      DWORD* attributeIds, OPCCONDITIONSTATE** conditionState) = 0;
    virtual HRESULT EnableConditionByArea(DWORD count, LPWSTR* areas) = 0;
    virtual HRESULT EnableConditionBySource(DWORD count, LPWSTR* sources) = 0;
    virtual HRESULT DisableConditionByArea(DWORD count, LPWSTR* areas) = 0;
    virtual HRESULT DisableConditionBySource(DWORD count, LPWSTR* sources) = 0;
    // The four arrays hold `count` entries; entry i names one condition, and its active time
    // and cookie must be those of the event being acknowledged. S_FALSE when any entry's result
    // is not S_OK (OPC_S_ALREADYACKED included).
    virtual HRESULT AckCondition(DWORD count, LPWSTR acknowledgerId, LPWSTR comment, LPWSTR* sources,
                                 LPWSTR* conditionNames, FILETIME* activeTimes, DWORD* cookies,
                                 HRESULT** errors) = 0;
    virtual HRESULT CreateAreaBrowser(REFIID iid, IUnknown** browser) = 0;
};

// The enable state per area and per source, with one result per entry.
struct IOPCEventServer2 : IOPCEventServer {
    static constexpr IID kIid = MakeGuid("71BBE88E-9564-4BCD-BCFC-71C558D94F2D");
    using BaseInterface = IOPCEventServer;

    virtual HRESULT EnableConditionByArea2(DWORD count, LPWSTR* areas, HRESULT** errors) = 0;
    virtual HRESULT EnableConditionBySource2(DWORD count, LPWSTR* sources, HRESULT** errors) = 0;
    virtual HRESULT DisableConditionByArea2(DWORD count, LPWSTR* areas, HRESULT** errors) = 0;
    virtual HRESULT DisableConditionBySource2(DWORD count, LPWSTR* sources, HRESULT** errors) = 0;
    virtual HRESULT GetEnableStateByArea(DWORD count, LPWSTR* areas, BOOL** enabled, BOOL** effectivelyEnabled,
                                         HRESULT** errors) = 0;
    virtual HRESULT GetEnableStateBySource(DWORD count, LPWSTR* sources, BOOL** enabled,
                                           BOOL** effectivelyEnabled, HRESULT** errors) = 0;
};

// ---------------------------------------------------------------------------------------
// Subscription object

struct IOPCEventSubscriptionMgt : IUnknown {
    static constexpr IID kIid = MakeGuid("65168855-5783-11D1-84A0-00608CB8A7E9");
    using BaseInterface = IUnknown;

    // Replaces the whole filter. eventType is a set of OPC_*_EVENT bits; an empty category,
    // area or source list means no restriction on that criterion.
    virtual HRESULT SetFilter(DWORD eventType, DWORD categoryCount, DWORD* eventCategories, DWORD lowSeverity,
                              DWORD highSeverity, DWORD areaCount, LPWSTR* areas, DWORD sourceCount,
                              LPWSTR* sources) = 0;
    virtual HRESULT GetFilter(DWORD* eventType, DWORD* categoryCount, DWORD** eventCategories, DWORD* lowSeverity,
                              DWORD* highSeverity, DWORD* areaCount, LPWSTR** areas, DWORD* sourceCount,
                              LPWSTR** sources) = 0;
    // The attributes, in this order, that events of the category carry from now on.
    virtual HRESULT SelectReturnedAttributes(DWORD eventCategory, DWORD count, DWORD* attributeIds) = 0;
    virtual HRESULT GetReturnedAttributes(DWORD eventCategory, DWORD* count, DWORD** attributeIds) = 0;
    // Sends every active or unacknowledged condition that passes the filter to the sink of
    // `connection` (the cookie of its Advise), with bRefresh set and bLastRefresh on the last
    // call. OPC_E_BUSY while a refresh is already running.
    virtual HRESULT Refresh(DWORD connection) = 0;
    virtual HRESULT CancelRefresh(DWORD connection) = 0;
    virtual HRESULT GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE* clientSubscription) = 0;
    // The in pointers may be null, which leaves that setting as it is; the client handle is
    // always set. Revisions are reported as by CreateEventSubscription.
    virtual HRESULT SetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE clientSubscription,
                             DWORD* revisedBufferTime, DWORD* revisedMaxSize) = 0;
};

// Keep-alive: an empty OnEvent after keepAliveTime milliseconds without events, so a client
// can tell a quiet server from a lost one.
struct IOPCEventSubscriptionMgt2 : IOPCEventSubscriptionMgt {
    static constexpr IID kIid = MakeGuid("94C955DC-3684-4CCB-AFAB-F898CE19AAC3");
    using BaseInterface = IOPCEventSubscriptionMgt;

    virtual HRESULT SetKeepAlive(DWORD keepAliveTime, DWORD* revisedKeepAliveTime) = 0;
    virtual HRESULT GetKeepAlive(DWORD* keepAliveTime) = 0;
};

// ---------------------------------------------------------------------------------------
// Area browser

struct IOPCEventAreaBrowser : IUnknown {
    static constexpr IID kIid = MakeGuid("65168857-5783-11D1-84A0-00608CB8A7E9");
    using BaseInterface = IUnknown;

    virtual HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION direction, LPCWSTR name) = 0;
    virtual HRESULT BrowseOPCAreas(OPCAEBROWSETYPE filterType, LPCWSTR filterCriteria, IEnumString** enumerator) = 0;
    virtual HRESULT GetQualifiedAreaName(LPCWSTR areaName, LPWSTR* qualifiedAreaName) = 0;
    virtual HRESULT GetQualifiedSourceName(LPCWSTR sourceName, LPWSTR* qualifiedSourceName) = 0;
};

// ---------------------------------------------------------------------------------------
// Client sink

// Implemented by the client and advised on the subscription's connection point. The events
// and everything they point at belong to the server and live only for the call: a client
// copies what it keeps.
struct IOPCEventSink : IUnknown {
    static constexpr IID kIid = MakeGuid("6516885F-5783-11D1-84A0-00608CB8A7E9");
    using BaseInterface = IUnknown;

    virtual HRESULT OnEvent(OPCHANDLE clientSubscription, BOOL refresh, BOOL lastRefresh, DWORD count,
                            ONEVENTSTRUCT* events) = 0;
};

inline constexpr IID IID_IOPCEventServer = IOPCEventServer::kIid;
inline constexpr IID IID_IOPCEventServer2 = IOPCEventServer2::kIid;
inline constexpr IID IID_IOPCEventSubscriptionMgt = IOPCEventSubscriptionMgt::kIid;
inline constexpr IID IID_IOPCEventSubscriptionMgt2 = IOPCEventSubscriptionMgt2::kIid;
inline constexpr IID IID_IOPCEventAreaBrowser = IOPCEventAreaBrowser::kIid;
inline constexpr IID IID_IOPCEventSink = IOPCEventSink::kIid;
