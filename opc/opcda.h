// The OPC Data Access 2.05a custom interfaces, with their structures, enumerations and
// constants: what a DA client and the server's DA objects say to each other. The memory rule
// of opc/opccommon.h holds for every method here.
//
// Enumerations have DWORD as their fixed underlying type. Besides giving them the 32-bit width
// of the wire form, that makes every DWORD a valid value of the type, so a server can receive
// an out-of-range value from a client (a data source of 3, say) and reject it without the
// conversion itself being undefined.
//
// Structures keep the published field order and types. Their sizes and offsets are this
// platform's (64-bit pointers): nothing crosses a process boundary, so Windows' 32-bit
// layout is not reproduced.
#pragma once

#include <string_view>

#include "opc/opccommon.h"
#include "platform/automation/oletypes.h"
#include "platform/automation/variant.h"
#include "platform/com/enumerator.h"

// ---------------------------------------------------------------------------------------
// Categories

inline constexpr CATID CATID_OPCDAServer10 = MakeGuid("63D5F430-CFE4-11D1-B2C8-0060083BA1FB");
inline constexpr CATID CATID_OPCDAServer20 = MakeGuid("63D5F432-CFE4-11D1-B2C8-0060083BA1FB");

// ---------------------------------------------------------------------------------------
// Enumerations

enum OPCDATASOURCE : DWORD {
    OPC_DS_CACHE = 1,
    OPC_DS_DEVICE = 2,
};

enum OPCBROWSETYPE : DWORD {
    OPC_BRANCH = 1,
    OPC_LEAF = 2,
    OPC_FLAT = 3,
};

// The standard spells the hierarchical value "HIERARCHIAL"; clients' code uses that name.
enum OPCNAMESPACETYPE : DWORD {
    OPC_NS_HIERARCHIAL = 1,
    OPC_NS_FLAT = 2,
};

enum OPCBROWSEDIRECTION : DWORD {
    OPC_BROWSE_UP = 1,
    OPC_BROWSE_DOWN = 2,
    OPC_BROWSE_TO = 3,
};

enum OPCEUTYPE : DWORD {
    OPC_NOENUM = 0,
    OPC_ANALOG = 1,
    OPC_ENUMERATED = 2,
};

enum OPCSERVERSTATE : DWORD {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
};

enum OPCENUMSCOPE : DWORD {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};

// ---------------------------------------------------------------------------------------
// Access rights of an item (a bit set)

inline constexpr DWORD OPC_READABLE = 0x1;
inline constexpr DWORD OPC_WRITEABLE = 0x2;

// ---------------------------------------------------------------------------------------
// Quality word: only the low byte carries meaning. Bits 7-6 are the class, bits 5-2 the
// sub-status within the class, bits 1-0 the limit. A sub-status constant already carries its
// class bits, so compare it against (quality & OPC_STATUS_MASK), never against the whole word.

inline constexpr WORD OPC_QUALITY_MASK = 0xC0;
inline constexpr WORD OPC_STATUS_MASK = 0xFC;
inline constexpr WORD OPC_LIMIT_MASK = 0x03;

inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;

// Sub-states of bad.
inline constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;

// Sub-states of uncertain.
inline constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;

// Sub-state of good.
inline constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

inline constexpr WORD OPC_LIMIT_OK = 0x00;
inline constexpr WORD OPC_LIMIT_LOW = 0x01;
inline constexpr WORD OPC_LIMIT_HIGH = 0x02;
inline constexpr WORD OPC_LIMIT_CONST = 0x03;

// ---------------------------------------------------------------------------------------
// Item property identifiers and their standard descriptions. 1 to 8 describe the item
// itself (its OPC attributes), 100 to 108 recommended extras, 300 to 313 alarm properties.
// Identifiers from 5000 up are the server's own.

inline constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
inline constexpr DWORD OPC_PROPERTY_VALUE = 2;
inline constexpr DWORD OPC_PROPERTY_QUALITY = 3;
inline constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
inline constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
inline constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;
inline constexpr DWORD OPC_PROPERTY_EU_TYPE = 7;
inline constexpr DWORD OPC_PROPERTY_EU_INFO = 8;

inline constexpr DWORD OPC_PROPERTY_EU_UNITS = 100;
inline constexpr DWORD OPC_PROPERTY_DESCRIPTION = 101;
inline constexpr DWORD OPC_PROPERTY_HIGH_EU = 102;
inline constexpr DWORD OPC_PROPERTY_LOW_EU = 103;
inline constexpr DWORD OPC_PROPERTY_HIGH_IR = 104;
inline constexpr DWORD OPC_PROPERTY_LOW_IR = 105;
inline constexpr DWORD OPC_PROPERTY_CLOSE_LABEL = 106;
inline constexpr DWORD OPC_PROPERTY_OPEN_LABEL = 107;
inline constexpr DWORD OPC_PROPERTY_TIMEZONE = 108;

inline constexpr DWORD OPC_PROPERTY_CONDITION_STATUS = 300;
inline constexpr DWORD OPC_PROPERTY_ALARM_QUICK_HELP = 301;
inline constexpr DWORD OPC_PROPERTY_ALARM_AREA_LIST = 302;
inline constexpr DWORD OPC_PROPERTY_PRIMARY_ALARM_AREA = 303;
inline constexpr DWORD OPC_PROPERTY_CONDITION_LOGIC = 304;
inline constexpr DWORD OPC_PROPERTY_LIMIT_EXCEEDED = 305;
inline constexpr DWORD OPC_PROPERTY_DEADBAND = 306;
inline constexpr DWORD OPC_PROPERTY_HIHI_LIMIT = 307;
inline constexpr DWORD OPC_PROPERTY_HI_LIMIT = 308;
inline constexpr DWORD OPC_PROPERTY_LO_LIMIT = 309;
inline constexpr DWORD OPC_PROPERTY_LOLO_LIMIT = 310;
inline constexpr DWORD OPC_PROPERTY_CHANGE_RATE_LIMIT = 311;
inline constexpr DWORD OPC_PROPERTY_DEVIATION_LIMIT = 312;
inline constexpr DWORD OPC_PROPERTY_SOUND_FILE = 313;

inline constexpr std::u16string_view OPC_PROPERTY_DESC_DATATYPE = u"Item Canonical DataType";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_VALUE = u"Item Value";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_QUALITY = u"Item Quality";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_TIMESTAMP = u"Item Timestamp";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_ACCESS_RIGHTS = u"Item Access Rights";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_SCAN_RATE = u"Server Scan Rate";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_EU_TYPE = u"Item EU Type";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_EU_INFO = u"Item EUInfo";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_EU_UNITS = u"EU Units";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_DESCRIPTION = u"Item Description";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_HIGH_EU = u"High EU";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_LOW_EU = u"Low EU";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_HIGH_IR = u"High Instrument Range";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_LOW_IR = u"Low Instrument Range";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_CLOSE_LABEL = u"Contact Close Label";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_OPEN_LABEL = u"Contact Open Label";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_TIMEZONE = u"Item Timezone";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_CONDITION_STATUS = u"Condition Status";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_ALARM_QUICK_HELP = u"Alarm Quick Help";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_ALARM_AREA_LIST = u"Alarm Area List";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_PRIMARY_ALARM_AREA = u"Primary Alarm Area";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_CONDITION_LOGIC = u"Condition Logic";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_LIMIT_EXCEEDED = u"Limit Exceeded";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_DEADBAND = u"Deadband";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_HIHI_LIMIT = u"HiHi Limit";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_HI_LIMIT = u"Hi Limit";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_LO_LIMIT = u"Lo Limit";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_LOLO_LIMIT = u"LoLo Limit";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_CHANGE_RATE_LIMIT = u"Rate of Change Limit";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_DEVIATION_LIMIT = u"Deviation Limit";
inline constexpr std::u16string_view OPC_PROPERTY_DESC_SOUND_FILE = u"Sound File";

// ---------------------------------------------------------------------------------------
// Structures

// One item a client asks to add or validate. The access path and the blob are hints that a
// server may ignore; pBlob, when given, holds dwBlobSize bytes.
struct OPCITEMDEF {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    WORD wReserved;
};

// The server's answer for one added or validated item. A failed item's entry is all zero.
struct OPCITEMRESULT {
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    WORD wReserved;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
};

// One item's value as a synchronous read returns it.
struct OPCITEMSTATE {
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    VARIANT vDataValue;
};

struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

// One item of a group as its enumerator hands it out. vEUInfo is VT_ARRAY|VT_R8 {low, high}
// for an analog item, VT_ARRAY|VT_BSTR of the state texts for an enumerated one, else empty.
struct OPCITEMATTRIBUTES {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    VARIANT vEUInfo;
};

// ---------------------------------------------------------------------------------------
// Server object

struct IOPCServer : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // timeBias and percentDeadband may be null: the platform's time-zone bias and a deadband
    // of 0 apply.
    virtual HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup,
                             LONG* timeBias, float* percentDeadband, DWORD localeId, OPCHANDLE* serverGroup,
                             DWORD* revisedUpdateRate, REFIID iid, IUnknown** group) = 0;
    virtual HRESULT GetErrorString(HRESULT error, LCID localeId, LPWSTR* text) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR name, REFIID iid, IUnknown** group) = 0;
    // *status and its szVendorInfo are both the caller's to free.
    virtual HRESULT GetStatus(OPCSERVERSTATUS** status) = 0;
    // Without force, OPC_S_INUSE says the group is gone from the server but the client
    // still holds references to it.
    virtual HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) = 0;
    // iid is IID_IEnumUnknown (groups) or IID_IEnumString (group names).
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID iid, IUnknown** enumerator) = 0;
};

struct IOPCServerPublicGroups : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A4E-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    virtual HRESULT GetPublicGroupByName(LPCWSTR name, REFIID iid, IUnknown** group) = 0;
    virtual HRESULT RemovePublicGroup(OPCHANDLE serverGroup, BOOL force) = 0;
};

// The browse position belongs to the server object, one per client connection.
struct IOPCBrowseServerAddressSpace : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A4F-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) = 0;
    // For OPC_BROWSE_UP the name is ignored; for OPC_BROWSE_TO an empty name means the root.
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) = 0;
    // S_FALSE with an empty enumerator when nothing matches.
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE filterType, LPCWSTR filterCriteria, VARTYPE dataTypeFilter,
                                     DWORD accessRightsFilter, IEnumString** enumerator) = 0;
    // Turns a name at the current position into a fully qualified item identifier.
    virtual HRESULT GetItemID(LPWSTR itemDataId, LPWSTR* itemId) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR itemId, IEnumString** enumerator) = 0;
};

struct IOPCItemProperties : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A72-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // Three parallel arrays of *count entries.
    virtual HRESULT QueryAvailableProperties(LPWSTR itemId, DWORD* count, DWORD** propertyIds,
                                             LPWSTR** descriptions, VARTYPE** dataTypes) = 0;
    virtual HRESULT GetItemProperties(LPWSTR itemId, DWORD count, DWORD* propertyIds, VARIANT** values,
                                      HRESULT** errors) = 0;
    virtual HRESULT LookupItemIDs(LPWSTR itemId, DWORD count, DWORD* propertyIds, LPWSTR** newItemIds,
                                  HRESULT** errors) = 0;
};

// ---------------------------------------------------------------------------------------
// Group object

struct IOPCGroupStateMgt : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A50-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // *name is the caller's to free.
    virtual HRESULT GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias, float* percentDeadband,
                             DWORD* localeId, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) = 0;
    // Every in pointer may be null, which leaves that setting as it is; revisedUpdateRate
    // is required.
    virtual HRESULT SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active, LONG* timeBias,
                             float* percentDeadband, DWORD* localeId, OPCHANDLE* clientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // The clone starts inactive, with copies of this group's items.
    virtual HRESULT CloneGroup(LPCWSTR name, REFIID iid, IUnknown** group) = 0;
};

struct IOPCPublicGroupStateMgt : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A51-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    virtual HRESULT GetState(BOOL* isPublic) = 0;
    virtual HRESULT MoveToPublic() = 0;
};

// In every item method of a group, the arrays the caller passes hold `count` entries, and
// the error array handed back holds one result per entry, in the same order; the call
// returns S_FALSE when any entry failed.
struct IOPCSyncIO : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A52-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // The VARIANT in each returned state is the caller's to clear.
    virtual HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* serverItems, OPCITEMSTATE** itemStates,
                         HRESULT** errors) = 0;
    virtual HRESULT Write(DWORD count, OPCHANDLE* serverItems, VARIANT* values, HRESULT** errors) = 0;
};

// The first-generation asynchronous interface, whose completions travel through a data
// advise connection identified by `connection`.
struct IOPCAsyncIO : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A53-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    virtual HRESULT Read(DWORD connection, OPCDATASOURCE source, DWORD count, OPCHANDLE* serverItems,
                         DWORD* transactionId, HRESULT** errors) = 0;
    virtual HRESULT Write(DWORD connection, DWORD count, OPCHANDLE* serverItems, VARIANT* values,
                          DWORD* transactionId, HRESULT** errors) = 0;
    virtual HRESULT Refresh(DWORD connection, OPCDATASOURCE source, DWORD* transactionId) = 0;
    virtual HRESULT Cancel(DWORD transactionId) = 0;
};

struct IOPCItemMgt : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A54-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // Each result's pBlob, when not null, is the caller's to free too.
    virtual HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) = 0;
    virtual HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results,
                                  HRESULT** errors) = 0;
    virtual HRESULT RemoveItems(DWORD count, OPCHANDLE* serverItems, HRESULT** errors) = 0;
    virtual HRESULT SetActiveState(DWORD count, OPCHANDLE* serverItems, BOOL active, HRESULT** errors) = 0;
    virtual HRESULT SetClientHandles(DWORD count, OPCHANDLE* serverItems, OPCHANDLE* clientItems,
                                     HRESULT** errors) = 0;
    virtual HRESULT SetDatatypes(DWORD count, OPCHANDLE* serverItems, VARTYPE* requestedDataTypes,
                                 HRESULT** errors) = 0;
    // iid is IID_IEnumOPCItemAttributes. S_FALSE when the group has no items.
    virtual HRESULT CreateEnumerator(REFIID iid, IUnknown** enumerator) = 0;
};

struct IEnumOPCItemAttributes : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A55-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // Unlike the other enumerators, Next allocates the array itself: *items holds *fetched
    // entries, and their strings, blobs and vEUInfo are the caller's to free as well.
    virtual HRESULT Next(ULONG count, OPCITEMATTRIBUTES** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOPCItemAttributes** clone) = 0;
};

// Implemented by the client and advised on the group's connection point. The arrays belong
// to the server and live only for the call: a client copies what it keeps. Transaction 0 in
// OnDataChange marks an ordinary subscription update rather than a refresh's answer.
struct IOPCDataCallback : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A70-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    // masterQuality is S_FALSE when any quality is not good; masterError S_FALSE when any
    // error is not S_OK.
    virtual HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                                 HRESULT masterError, DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                                 WORD* qualities, FILETIME* timeStamps, HRESULT* errors) = 0;
    virtual HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                                   HRESULT masterError, DWORD count, OPCHANDLE* clientItems, VARIANT* values,
                                   WORD* qualities, FILETIME* timeStamps, HRESULT* errors) = 0;
    virtual HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError, DWORD count,
                                    OPCHANDLE* clientItems, HRESULT* errors) = 0;
    virtual HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) = 0;
};

// Completions arrive through IOPCDataCallback carrying the client's transaction identifier;
// the cancel identifier is the server's, for Cancel2.
struct IOPCAsyncIO2 : IUnknown {
    static constexpr IID kIid = MakeGuid("39C13A71-011E-11D0-9675-0020AFD8ADB3");
    using BaseInterface = IUnknown;

    virtual HRESULT Read(DWORD count, OPCHANDLE* serverItems, DWORD transactionId, DWORD* cancelId,
                         HRESULT** errors) = 0;
    virtual HRESULT Write(DWORD count, OPCHANDLE* serverItems, VARIANT* values, DWORD transactionId,
                          DWORD* cancelId, HRESULT** errors) = 0;
    virtual HRESULT Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) = 0;
    virtual HRESULT Cancel2(DWORD cancelId) = 0;
    virtual HRESULT SetEnable(BOOL enable) = 0;
    virtual HRESULT GetEnable(BOOL* enable) = 0;
};

inline constexpr IID IID_IOPCServer = IOPCServer::kIid;
inline constexpr IID IID_IOPCServerPublicGroups = IOPCServerPublicGroups::kIid;
inline constexpr IID IID_IOPCBrowseServerAddressSpace = IOPCBrowseServerAddressSpace::kIid;
inline constexpr IID IID_IOPCItemProperties = IOPCItemProperties::kIid;
inline constexpr IID IID_IOPCGroupStateMgt = IOPCGroupStateMgt::kIid;
inline constexpr IID IID_IOPCPublicGroupStateMgt = IOPCPublicGroupStateMgt::kIid;
inline constexpr IID IID_IOPCSyncIO = IOPCSyncIO::kIid;
inline constexpr IID IID_IOPCAsyncIO = IOPCAsyncIO::kIid;
inline constexpr IID IID_IOPCItemMgt = IOPCItemMgt::kIid;
inline constexpr IID IID_IEnumOPCItemAttributes = IEnumOPCItemAttributes::kIid;
inline constexpr IID IID_IOPCDataCallback = IOPCDataCallback::kIid;
inline constexpr IID IID_IOPCAsyncIO2 = IOPCAsyncIO2::kIid;
