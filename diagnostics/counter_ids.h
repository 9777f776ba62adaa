// The identifiers and names of the diagnostic counters.
//
// One list below is the only place where a counter is defined: a counter family is an object
// and interface prefix with its methods (or a run of plain names), and both the C++ constants
// that the counting code uses and the published item names are generated from it, so the two
// can never drift apart. The list is in identifier order: the constants number themselves from
// 0, and the static_asserts at the end pin the family boundaries that clients rely on.
//
//   counters.Increment(kCounter_OPCServer_IOPCServer_AddGroup);      // identifier 44
//
// A name is the prefix, the member and the suffix text joined: "OPCServer_IOPCServer_" +
// "AddGroup". The C++ constant is kCounter_ + prefix + member + suffix token, where a suffix
// such as "(Total)" (not a valid identifier) becomes the token Total:
// "COPCGroup(Total)" is kCounter_COPCGroupTotal.
#pragma once

#include <string_view>

#include "platform/win32/wintypes.h"

// The branch under "__Counters" that publishes a counter (Top: "__Counters" itself).
enum class CounterGroup : DWORD {
    Top,
    OpcAeCalls,
    OpcDaCalls,
    PerformanceCounters,
    InternalCounters,
    CppObjectCounters,
};
inline constexpr DWORD kCounterGroupCount = 6;

// FAMILY(group, prefix, suffixToken, suffixText, members...)   a run of counters
// NAMED(group, token, text)                                     one counter with a name of its own
// (The two names of the top branch begin with "_", which cannot start the C++ token after
// "kCounter_" without making a reserved identifier.)
#define QUORVEL35_COUNTER_LIST(FAMILY, NAMED)                                                                        \
    FAMILY(OpcAeCalls, OPCEventServer_IOPCEventServer_, , "", GetStatus, CreateEventSubscription,                    \
           QueryAvailableFilters, QueryEventCategories, QueryConditionNames, QuerySubConditionNames,                 \
           QuerySourceConditions, QueryEventAttributes, TranslateToItemIDs, GetConditionState,                      \
           EnableConditionByArea, EnableConditionBySource, DisableConditionByArea, DisableConditionBySource,        \
           AckCondition, CreateAreaBrowser)                                                                          \
    FAMILY(OpcAeCalls, OPCEventServer_IOPCEventServer2_, , "", EnableConditionByArea2, EnableConditionBySource2,     \
           DisableConditionByArea2, DisableConditionBySource2, GetEnableStateByArea, GetEnableStateBySource)         \
    FAMILY(OpcAeCalls, OPCEventServer_IOPCCommon_, , "", SetLocaleID, GetLocaleID, QueryAvailableLocaleIDs,          \
           GetErrorString, SetClientName)                                                                            \
    /* These two interfaces are counted as a whole: their names end with the separator. */                          \
    FAMILY(OpcAeCalls, OPCEventServer_, , "_", IConnectionPointContainer, IOPCShutdown)                              \
    FAMILY(OpcAeCalls, OPCEventSubscription_IOPCEventSubscriptionMgt_, , "", SetFilter, GetFilter,                  \
           SelectReturnedAttributes, GetReturnedAttributes, Refresh, CancelRefresh, GetState, SetState)              \
    FAMILY(OpcAeCalls, OPCEventSubscription_IOPCEventSubscriptionMgt2_, , "", SetKeepAlive, GetKeepAlive)            \
    FAMILY(OpcAeCalls, OPCEventSubscription_IOPCEventSink_, , "", OnEvent)                                          \
    FAMILY(OpcAeCalls, OPCEventAreaBrowser_IOPCEventAreaBrowser_, , "", ChangeBrowsePosition, BrowseOPCAreas,        \
           GetQualifiedAreaName, GetQualifiedSourceName)                                                             \
    FAMILY(OpcDaCalls, OPCServer_IOPCServer_, , "", AddGroup, GetErrorString, GetGroupByName, GetStatus,             \
           RemoveGroup, CreateGroupEnumerator)                                                                       \
    FAMILY(OpcDaCalls, OPCServer_IOPCCommon_, , "", SetLocaleID, GetLocaleID, QueryAvailableLocaleIDs,               \
           GetErrorString, SetClientName)                                                                            \
    FAMILY(OpcDaCalls, OPCServer_IOPCServerPublicGroups_, , "", GetPublicGroupByName, RemovePublicGroup)             \
    FAMILY(OpcDaCalls, OPCServer_IOPCBrowseServerAddressSpace_, , "", QueryOrganization, ChangeBrowsePosition,       \
           BrowseOPCItemIDs, GetItemID, BrowseAccessPaths)                                                           \
    FAMILY(OpcDaCalls, OPCServer_IPersistFile_, , "", GetClassID, IsDirty, Load, Save, SaveCompleted, GetCurFile)    \
    FAMILY(OpcDaCalls, OPCServer_IOPCItemProperties_, , "", QueryAvailableProperties, GetItemProperties,             \
           LookupItemIDs)                                                                                            \
    FAMILY(OpcDaCalls, OPCServer_IOPCBrowse_, , "", GetProperties, Browse)                                          \
    FAMILY(OpcDaCalls, OPCServer_IOPCItemIO_, , "", Read, WriteVQT)                                                 \
    FAMILY(OpcDaCalls, OPCServer_IConnectionPointContainer_, , "", EnumConnectionPoints, FindConnectionPoint)        \
    FAMILY(OpcDaCalls, OPCServer_IOPCShutdown_, , "", ShutdownRequest)                                              \
    FAMILY(OpcDaCalls, OPCEnumGroup_IEnumUnknown_, , "", Next, Skip, Reset, Clone)                                  \
    FAMILY(OpcDaCalls, OPCEnumGroup_IEnumString_, , "", Next, Skip, Reset, Clone)                                   \
    FAMILY(OpcDaCalls, OPCEnumItemID_IEnumString_, , "", Next, Skip, Reset, Clone)                                  \
    FAMILY(OpcDaCalls, OPCGroup_IOPCItemMgt_, , "", AddItems, ValidateItems, RemoveItems, SetActiveState,            \
           SetClientHandles, SetDatatypes, CreateEnumerator)                                                         \
    FAMILY(OpcDaCalls, OPCGroup_IOPCGroupStateMgt_, , "", GetState, SetState, SetName, CloneGroup)                   \
    FAMILY(OpcDaCalls, OPCGroup_IOPCPublicGroupStateMgt_, , "", GetState, MoveToPublic)                              \
    FAMILY(OpcDaCalls, OPCGroup_IOPCSyncIO_, , "", Read, Write)                                                     \
    FAMILY(OpcDaCalls, OPCGroup_IOPCAsyncIO_, , "", Read, Write, Refresh, Cancel)                                   \
    FAMILY(OpcDaCalls, OPCGroup_IDataObject_, , "", DAdvise, DUnadvise, EnumDAdvise, GetData, QueryGetData,          \
           GetDataHere, GetCanonicalFormatEtc, SetData, EnumFormatEtc)                                               \
    FAMILY(OpcDaCalls, OPCGroup_IOPCAsyncIO2_, , "", Read, Write, Refresh2, Cancel2, SetEnable, GetEnable)           \
    FAMILY(OpcDaCalls, OPCGroup_IConnectionPointContainer_, , "", EnumConnectionPoints, FindConnectionPoint)         \
    FAMILY(OpcDaCalls, OPCGroup_IDataAdviseHolder_, , "", Advise, Unadvise, EnumAdvise, SendOnDataChange)            \
    FAMILY(OpcDaCalls, OPCGroup_IOPCDataCallback_, , "", OnDataChange, OnReadComplete, OnWriteComplete,             \
           OnCancelComplete)                                                                                         \
    FAMILY(OpcDaCalls, OPCGroup_IOPCGroupStateMgt2_, , "", SetKeepAlive, GetKeepAlive)                               \
    FAMILY(OpcDaCalls, OPCGroup_IOPCSyncIO2_, , "", ReadMaxAge, WriteVQT)                                           \
    FAMILY(OpcDaCalls, OPCGroup_IOPCAsyncIO3_, , "", ReadMaxAge, WriteVQT, RefreshMaxAge)                           \
    FAMILY(OpcDaCalls, OPCGroup_IOPCItemDeadbandMgt_, , "", SetItemDeadband, GetItemDeadband, ClearItemDeadband)     \
    FAMILY(OpcDaCalls, OPCGroup_IOPCItemSamplingMgt_, , "", SetItemSamplingRate, GetItemSamplingRate,                \
           ClearItemSamplingRate, SetItemBufferEnable, GetItemBufferEnable)                                          \
    FAMILY(OpcDaCalls, OPCEnumItem_IEnumOPCItemAttributes_, , "", Next, Skip, Reset, Clone)                         \
    FAMILY(OpcDaCalls, OPCEnumAccessPath_IEnumString_, , "", Next, Skip, Reset, Clone)                              \
    FAMILY(PerformanceCounters, Performance_OPCGroup_IOPCDataCallback_OnDataChange_, , "", CPCount)                 \
    FAMILY(InternalCounters, , Total, "(Total)", ItemAdd)                                                            \
    FAMILY(InternalCounters, ItemAdd, , "", Accepted, Rejected)                                                      \
    /* From here to the top branch's two names the values are computed when read. */                                \
    FAMILY(InternalCounters, , , "", SchedulerTask)                                                                  \
    FAMILY(InternalCounters, , Total, "(Total)", SchedulerTask, RequestedTag, ReleasedTag)                           \
    FAMILY(InternalCounters, , , "", ComponentNumThreads, DAComponentNumThreads, AEComponentNumThreads,              \
           ScheduledComponentTasks, ScheduledDAComponentTasks, ScheduledAEComponentTasks, RunningComponentTasks,     \
           RunningDAComponentTasks, RunningAEComponentTasks, CompletedComponentTasks, CompletedDAComponentTasks,    \
           CompletedAEComponentTasks, TagDeviceReads, TagDeviceWrite, TagCacheUpdates, DormantTags, RequestedTags,  \
           ExpiredTags, GoodTags, BadTags, BackgroundExpiredTags, Tags, ForegroundOnlyTags, BackgroundOnlyTags,      \
           ForegroundTags, BackgroundTags)                                                                           \
    FAMILY(CppObjectCounters, , , "", QUORVEL35_COUNTED_CLASSES)                                                     \
    FAMILY(CppObjectCounters, , Total, "(Total)", QUORVEL35_COUNTED_CLASSES)                                         \
    NAMED(Top, ClearCounters, "_ClearCounters")                                                                      \
    NAMED(Top, CountersClearedDateTime, "_CountersClearedDateTime")

// The classes whose live and total instance counts are published, by the names they count
// under (ObjectCounter::ForClass). The lock guards count the scopes held and taken.
#define QUORVEL35_COUNTED_CLASSES                                                                                   \
    COPCServer, COPCGroup, COPCSubscriptionGroup, COPCItem, COPCMemoryNode, COPCMemoryBranch, COPCMemoryLeaf,       \
        COPCClassBranch, COPCProperty, COPCScanner, COPCTag, COPCReadOperation, COPCWriteOperation, COPCChannel,    \
        COPCAsyncRequest, CReadLock, CWriteLock, COPCLeafPos, COPCBranchPos, COPCEventServer, COPCEventSubscription

// --- the machinery: calls macro(fixed, member) for every member of a family. Each rescan of
// QUORVEL35_EXPAND handles one member; 4^3 = 64 rescans cover the longest family with room.
#define QUORVEL35_PARENS ()
#define QUORVEL35_EXPAND(...) QUORVEL35_EXPAND3(QUORVEL35_EXPAND3(QUORVEL35_EXPAND3(QUORVEL35_EXPAND3(__VA_ARGS__))))
#define QUORVEL35_EXPAND3(...) QUORVEL35_EXPAND2(QUORVEL35_EXPAND2(QUORVEL35_EXPAND2(QUORVEL35_EXPAND2(__VA_ARGS__))))
#define QUORVEL35_EXPAND2(...) QUORVEL35_EXPAND1(QUORVEL35_EXPAND1(QUORVEL35_EXPAND1(QUORVEL35_EXPAND1(__VA_ARGS__))))
#define QUORVEL35_EXPAND1(...) __VA_ARGS__
#define QUORVEL35_FOR_EACH(macro, fixed, ...) \
    __VA_OPT__(QUORVEL35_EXPAND(QUORVEL35_FOR_EACH_STEP(macro, fixed, __VA_ARGS__)))
#define QUORVEL35_FOR_EACH_STEP(macro, fixed, member, ...) \
    macro(fixed, member) __VA_OPT__(QUORVEL35_FOR_EACH_AGAIN QUORVEL35_PARENS(macro, fixed, __VA_ARGS__))
#define QUORVEL35_FOR_EACH_AGAIN() QUORVEL35_FOR_EACH_STEP
#define QUORVEL35_UNPACK(...) __VA_ARGS__
#define QUORVEL35_APPLY(macro, arguments) macro arguments

#define QUORVEL35_COUNTER_ENUM_MEMBER_I(member, group, prefix, suffix, suffixText) kCounter_##prefix##member##suffix,
#define QUORVEL35_COUNTER_ENUM_MEMBER(fixed, member) \
    QUORVEL35_APPLY(QUORVEL35_COUNTER_ENUM_MEMBER_I, (member, QUORVEL35_UNPACK fixed))
#define QUORVEL35_COUNTER_ENUM_FAMILY(group, prefix, suffix, suffixText, ...) \
    QUORVEL35_FOR_EACH(QUORVEL35_COUNTER_ENUM_MEMBER, (group, prefix, suffix, suffixText), __VA_ARGS__)
#define QUORVEL35_COUNTER_ENUM_NAMED(group, token, text) kCounter_##token,

// Counter identifiers. A plain enum, so that an identifier passes wherever a DWORD is taken.
enum CounterId : DWORD {
    QUORVEL35_COUNTER_LIST(QUORVEL35_COUNTER_ENUM_FAMILY, QUORVEL35_COUNTER_ENUM_NAMED)
    // One past the last identifier: 235.
    kCounterIdCount
};

#undef QUORVEL35_COUNTER_ENUM_MEMBER_I
#undef QUORVEL35_COUNTER_ENUM_MEMBER
#undef QUORVEL35_COUNTER_ENUM_FAMILY
#undef QUORVEL35_COUNTER_ENUM_NAMED

// The block has this many 32-bit slots; identifiers up to 234 are published.
inline constexpr DWORD kCounterSlotCount = 1000;
inline constexpr DWORD kFirstComputedCounter = kCounter_SchedulerTask;
inline constexpr DWORD kLastComputedCounter = kCounter_COPCEventSubscriptionTotal;
inline constexpr DWORD kCountedClassCount = kCounter_COPCServerTotal - kCounter_COPCServer;

// The boundaries that clients and the counting code rely on.
static_assert(kCounter_OPCEventServer_IOPCEventServer_GetStatus == 0);
static_assert(kCounter_OPCEventServer_IOPCEventServer2_EnableConditionByArea2 == 16);
static_assert(kCounter_OPCEventServer_IConnectionPointContainer == 27);
static_assert(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent == 39);
static_assert(kCounter_OPCServer_IOPCServer_AddGroup == 44);
static_assert(kCounter_OPCEnumGroup_IEnumUnknown_Next == 78);
static_assert(kCounter_OPCGroup_IOPCAsyncIO2_Cancel2 == 121);
static_assert(kCounter_OPCGroup_IOPCDataCallback_OnDataChange == 130);
static_assert(kCounter_OPCEnumAccessPath_IEnumString_Clone == 156);
static_assert(kCounter_Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount == 157);
static_assert(kCounter_ItemAddTotal == 158);
static_assert(kFirstComputedCounter == 161);
static_assert(kCounter_ComponentNumThreads == 165);
static_assert(kCounter_TagDeviceReads == 177);
static_assert(kCounter_DormantTags == 180);
static_assert(kCounter_COPCServer == 191);
static_assert(kCountedClassCount == 21);
static_assert(kLastComputedCounter == 232);
static_assert(kCounter_ClearCounters == 233);
static_assert(kCounter_CountersClearedDateTime == 234);
static_assert(kCounterIdCount == 235);

constexpr bool IsComputedCounter(DWORD id) noexcept { return id >= kFirstComputedCounter && id <= kLastComputedCounter; }

// The item name of a counter ("OPCServer_IOPCServer_AddGroup"); empty above 234.
std::u16string_view CounterName(DWORD id) noexcept;
// The branch that publishes a counter; Top above 234.
CounterGroup CounterGroupOf(DWORD id) noexcept;
// The branch's name: "__Counters", "OPC_AE_calls", "OPC_DA_calls", "Performance_counters",
// "Internal_counters", "CPP_object_counters".
std::u16string_view CounterGroupName(CounterGroup group) noexcept;
