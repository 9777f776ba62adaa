// The OPC structures hold the published fields in the published order with the published
// types, and the enumerations are 32-bit. Offsets are checked against the C layout rules
// applied to the published field list on this platform; they need not equal Windows' 32-bit
// offsets, since no client outside this process ever reads these structures. On a 32-bit
// build the sizes of the pointer-only structures are Windows' too, which the last checks hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "opc/opcae.h"
#include "opc/opcda.h"

namespace {

// Offsets and size of a C structure made of `Fields` in this order.
template <class... Fields>
struct CLayout {
    using Types = std::tuple<Fields...>;

    // Division truncates, so adding alignment - 1 first moves a value up to the next multiple and
    // leaves an exact multiple alone: with alignment 4, 6 becomes 9 / 4 * 4 = 8, and 8 stays 8.
    static constexpr std::size_t RoundUp(std::size_t value, std::size_t alignment) {
        return (value + alignment - 1) / alignment * alignment;
    }
    // Walks the pack once, padding `next` to each field's alignment, recording it and then
    // stepping past the field. The comma fold runs strictly left to right, so the order of the
    // template arguments is the order of the fields. For ItemResultLayout it yields 0, 4, 6, 8, 12
    // and 16.
    static constexpr std::array<std::size_t, sizeof...(Fields)> Offsets() {
        // The braces are needed: before C++20 a constexpr function may not leave a local variable
        // uninitialized.
        std::array<std::size_t, sizeof...(Fields)> offsets{};
        std::size_t next = 0;
        std::size_t index = 0;
        ((next = RoundUp(next, alignof(Fields)), offsets[index++] = next, next += sizeof(Fields)), ...);
        return offsets;
    }
    // Repeats the walk of Offsets() but keeps just the end position. With 8-byte pointers the
    // fields of ItemDefLayout end at 44 and the size becomes 48.
    static constexpr std::size_t Size() {
        std::size_t next = 0;
        ((next = RoundUp(next, alignof(Fields)) + sizeof(Fields)), ...);
        // The tail is padded to the strictest alignment of the fields, as C does so that the next
        // element of an array is aligned too. std::max needs at least one field, so an empty
        // layout does not compile.
        return RoundUp(next, std::max({alignof(Fields)...}));
    }
    // Both constants are evaluated during compilation, so a structure that departs from its layout
    // stops the build instead of failing a test at run time.
    static constexpr auto kOffsets = Offsets();
    static constexpr std::size_t kSize = Size();
};

// Ties a member's name to a position in the layout, counted from zero. The type must match
// exactly, not just in width. The offset check catches what types cannot: if two neighbouring WORD
// members change places, each still has the right type but sits at the other's offset. An index
// beyond the list does not compile.
#define OPC_FIELD(Struct, Layout, index, member)                                                          \
    static_assert(std::is_same_v<decltype(Struct::member), std::tuple_element_t<index, Layout::Types>>, \
                  #Struct "::" #member " has the wrong type");                                          \
    static_assert(offsetof(Struct, member) == Layout::kOffsets[index], #Struct "::" #member " is out of place")

// Complements the field checks, which see just the members they name: a member added after the
// last checked one shows up here as a larger structure.
#define OPC_SIZE(Struct, Layout) static_assert(sizeof(Struct) == Layout::kSize, #Struct " has extra or missing fields")

using ItemDefLayout = CLayout<LPWSTR, LPWSTR, BOOL, OPCHANDLE, DWORD, BYTE*, VARTYPE, WORD>;
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 0, szAccessPath);
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 1, szItemID);
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 2, bActive);
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 3, hClient);
// With 8-byte pointers this field ends at 28 and pBlob starts at 32, so four bytes of padding lie
// between them. With 4-byte pointers pBlob follows directly at 20.
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 4, dwBlobSize);
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 5, pBlob);
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 6, vtRequestedDataType);
OPC_FIELD(OPCITEMDEF, ItemDefLayout, 7, wReserved);
OPC_SIZE(OPCITEMDEF, ItemDefLayout);

using ItemResultLayout = CLayout<OPCHANDLE, VARTYPE, WORD, DWORD, DWORD, BYTE*>;
OPC_FIELD(OPCITEMRESULT, ItemResultLayout, 0, hServer);
// The two 16-bit fields fill bytes 4 to 7, so dwAccessRights follows at 8 without padding, and
// pBlob lands at 16 with either pointer width.
OPC_FIELD(OPCITEMRESULT, ItemResultLayout, 1, vtCanonicalDataType);
OPC_FIELD(OPCITEMRESULT, ItemResultLayout, 2, wReserved);
OPC_FIELD(OPCITEMRESULT, ItemResultLayout, 3, dwAccessRights);
OPC_FIELD(OPCITEMRESULT, ItemResultLayout, 4, dwBlobSize);
OPC_FIELD(OPCITEMRESULT, ItemResultLayout, 5, pBlob);
OPC_SIZE(OPCITEMRESULT, ItemResultLayout);

using ItemStateLayout = CLayout<OPCHANDLE, FILETIME, WORD, WORD, VARIANT>;
OPC_FIELD(OPCITEMSTATE, ItemStateLayout, 0, hClient);
// FILETIME is a pair of DWORDs with 4-byte alignment, so it starts at 4, right after the handle. A
// 64-bit integer in its place could be pushed to 8 and would move everything behind it.
OPC_FIELD(OPCITEMSTATE, ItemStateLayout, 1, ftTimeStamp);
OPC_FIELD(OPCITEMSTATE, ItemStateLayout, 2, wQuality);
OPC_FIELD(OPCITEMSTATE, ItemStateLayout, 3, wReserved);
OPC_FIELD(OPCITEMSTATE, ItemStateLayout, 4, vDataValue);
OPC_SIZE(OPCITEMSTATE, ItemStateLayout);
// The value starts on an 8-byte boundary, as a VARIANT's double must.
static_assert(offsetof(OPCITEMSTATE, vDataValue) == 16);

using ServerStatusLayout =
    CLayout<FILETIME, FILETIME, FILETIME, OPCSERVERSTATE, DWORD, DWORD, WORD, WORD, WORD, WORD, LPWSTR>;
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 0, ftStartTime);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 1, ftCurrentTime);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 2, ftLastUpdateTime);
// The member has to be declared with the enumeration itself. A plain DWORD has the same size and
// offset but fails the type check.
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 3, dwServerState);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 4, dwGroupCount);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 5, dwBandWidth);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 6, wMajorVersion);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 7, wMinorVersion);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 8, wBuildNumber);
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 9, wReserved);
// The four WORDs end at 44. A 4-byte pointer fits there and closes the structure at 48; an 8-byte
// pointer moves to 48 and closes it at 56.
OPC_FIELD(OPCSERVERSTATUS, ServerStatusLayout, 10, szVendorInfo);
OPC_SIZE(OPCSERVERSTATUS, ServerStatusLayout);

using ItemAttributesLayout = CLayout<LPWSTR, LPWSTR, BOOL, OPCHANDLE, OPCHANDLE, DWORD, DWORD, BYTE*, VARTYPE,
                                     VARTYPE, OPCEUTYPE, VARIANT>;
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 0, szAccessPath);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 1, szItemID);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 2, bActive);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 3, hClient);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 4, hServer);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 5, dwAccessRights);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 6, dwBlobSize);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 7, pBlob);
// The requested and the canonical type are both VARTYPE, so their order is held by the offsets
// alone: 48 and 50 with 8-byte pointers.
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 8, vtRequestedDataType);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 9, vtCanonicalDataType);
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 10, dwEUType);
// The VARIANT is held by value, so its own size and alignment count towards this structure's. That
// is why the structure has no entry among the fixed Windows sizes at the end.
OPC_FIELD(OPCITEMATTRIBUTES, ItemAttributesLayout, 11, vEUInfo);
OPC_SIZE(OPCITEMATTRIBUTES, ItemAttributesLayout);

using EventLayout = CLayout<WORD, WORD, LPWSTR, FILETIME, LPWSTR, DWORD, DWORD, DWORD, LPWSTR, LPWSTR, WORD, WORD,
                            BOOL, FILETIME, DWORD, DWORD, VARIANT*, LPWSTR>;
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 0, wChangeMask);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 1, wNewState);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 2, szSource);
// Time and message follow the source string, so this offset depends on the pointer width: 8 with
// 4-byte pointers, 16 with 8-byte ones.
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 3, ftTime);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 4, szMessage);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 5, dwEventType);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 6, dwEventCategory);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 7, dwSeverity);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 8, szConditionName);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 9, szSubconditionName);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 10, wQuality);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 11, wReserved);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 12, bAckRequired);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 13, ftActiveTime);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 14, dwCookie);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 15, dwNumEventAttrs);
// This is a pointer to the attributes, not an embedded VARIANT, so the layout of VARIANT has no
// influence on the size of this structure.
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 16, pEventAttributes);
OPC_FIELD(ONEVENTSTRUCT, EventLayout, 17, szActorID);
OPC_SIZE(ONEVENTSTRUCT, EventLayout);

using EventServerStatusLayout =
    CLayout<FILETIME, FILETIME, FILETIME, OPCEVENTSERVERSTATE, WORD, WORD, WORD, WORD, LPWSTR>;
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 0, ftStartTime);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 1, ftCurrentTime);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 2, ftLastUpdateTime);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 3, dwServerState);
// No group count or bandwidth comes between the state and the version here, so the WORDs start at
// 28, where OPCSERVERSTATUS has them at 36.
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 4, wMajorVersion);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 5, wMinorVersion);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 6, wBuildNumber);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 7, wReserved);
OPC_FIELD(OPCEVENTSERVERSTATUS, EventServerStatusLayout, 8, szVendorInfo);
OPC_SIZE(OPCEVENTSERVERSTATUS, EventServerStatusLayout);

using ConditionStateLayout =
    CLayout<WORD, WORD, LPWSTR, LPWSTR, DWORD, LPWSTR, WORD, WORD, FILETIME, FILETIME, FILETIME, FILETIME, LPWSTR,
            LPWSTR, DWORD, LPWSTR*, LPWSTR*, DWORD*, LPWSTR*, DWORD, VARIANT*, HRESULT*>;
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 0, wState);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 1, wReserved1);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 2, szActiveSubCondition);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 3, szASCDefinition);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 4, dwASCSeverity);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 5, szASCDescription);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 6, wQuality);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 7, wReserved2);
// Four FILETIMEs follow one another with the same type, so only their offsets fix which is which.
// With 8-byte pointers the first starts at 44, which is allowed because a FILETIME needs no 8-byte
// boundary.
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 8, ftLastAckTime);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 9, ftSubCondLastActive);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 10, ftCondLastActive);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 11, ftCondLastInactive);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 12, szAcknowledgerID);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 13, szComment);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 14, dwNumSCs);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 15, pszSCNames);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 16, pszSCDefinitions);
// The severities are numbers, so this one array among the four sub-condition arrays is a DWORD*.
// All four are pointers of equal size, and a mix-up with a string array would show in the type or
// the offset.
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 17, pdwSCSeverities);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 18, pszSCDescriptions);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 19, dwNumEventAttrs);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 20, pEventAttributes);
OPC_FIELD(OPCCONDITIONSTATE, ConditionStateLayout, 21, pErrors);
OPC_SIZE(OPCCONDITIONSTATE, ConditionStateLayout);

// With 4-byte pointers the structures without a VARIANT inside come out at Windows' sizes.
static_assert(sizeof(void*) != 4 || sizeof(OPCEVENTSERVERSTATUS) == 40);
// The left side makes the check pass on builds with wider pointers. With 4-byte pointers the
// fields leave no padding: 8 bytes of WORDs, 12 of DWORDs, 32 of FILETIMEs and 44 of pointers give
// 96.
static_assert(sizeof(void*) != 4 || sizeof(OPCCONDITIONSTATE) == 96);
// 8 bytes of WORDs, 20 of DWORDs, 4 for the BOOL, 16 of FILETIMEs and 24 of pointers give 72.
static_assert(sizeof(void*) != 4 || sizeof(ONEVENTSTRUCT) == 72);
static_assert(sizeof(void*) != 4 || sizeof(OPCSERVERSTATUS) == 48);

// Every enumeration travels as a DWORD.
template <class Enum>
constexpr bool IsDwordEnum = std::is_same_v<std::underlying_type_t<Enum>, DWORD> && sizeof(Enum) == 4;
// Without a fixed underlying type the compiler chooses one. If it chose int, the width would still
// be 4 but the comparison with DWORD would fail.
static_assert(IsDwordEnum<OPCDATASOURCE> && IsDwordEnum<OPCBROWSETYPE> && IsDwordEnum<OPCNAMESPACETYPE> &&
              IsDwordEnum<OPCBROWSEDIRECTION> && IsDwordEnum<OPCEUTYPE> && IsDwordEnum<OPCSERVERSTATE> &&
              IsDwordEnum<OPCENUMSCOPE> && IsDwordEnum<OPCAEBROWSEDIRECTION> && IsDwordEnum<OPCAEBROWSETYPE> &&
              IsDwordEnum<OPCEVENTSERVERSTATE>);

// Values clients compare against: an enumerator list that loses an explicit start shifts
// every value after it without any compiler noticing.
static_assert(OPC_STATUS_RUNNING == 1 && OPC_STATUS_FAILED == 2 && OPC_STATUS_NOCONFIG == 3 &&
              OPC_STATUS_SUSPENDED == 4 && OPC_STATUS_TEST == 5);
static_assert(OPCAE_STATUS_RUNNING == 1 && OPCAE_STATUS_NOCONFIG == 3 && OPCAE_STATUS_TEST == 5 && OPCAE_STATUS_COMM_FAULT == 6);
// This list starts at 1. Without its explicit start OPC_DS_CACHE would become 0 and OPC_DS_DEVICE
// would take the value 1.
static_assert(OPC_DS_CACHE == 1 && OPC_DS_DEVICE == 2);
static_assert(OPC_BRANCH == 1 && OPC_LEAF == 2 && OPC_FLAT == 3);
static_assert(OPC_BROWSE_UP == 1 && OPC_BROWSE_DOWN == 2 && OPC_BROWSE_TO == 3);
static_assert(OPC_NS_HIERARCHIAL == 1 && OPC_NS_FLAT == 2);
// This list, by contrast, does start at 0, so a zeroed structure reads as OPC_NOENUM.
static_assert(OPC_NOENUM == 0 && OPC_ANALOG == 1 && OPC_ENUMERATED == 2);
// Checking the first and the last value also fixes how many lie between them: one enumerator lost
// or added in a consecutive list moves the 6.
static_assert(OPC_ENUM_PRIVATE_CONNECTIONS == 1 && OPC_ENUM_ALL == 6);
static_assert(OPC_READABLE == 1 && OPC_WRITEABLE == 2);
// The property ids fall into separate ranges, so a value from each is checked: 8 in the low range
// and 100 at the start of another.
static_assert(OPC_PROPERTY_DATATYPE == 1 && OPC_PROPERTY_EU_INFO == 8 && OPC_PROPERTY_EU_UNITS == 100);
// The kinds are single bits so that a filter can combine them, and the last value is their union:
// 1 | 2 | 4 = 7.
static_assert(OPC_SIMPLE_EVENT == 1 && OPC_TRACKING_EVENT == 2 && OPC_CONDITION_EVENT == 4 && OPC_ALL_EVENTS == 7);
static_assert(OPC_CONDITION_ENABLED == 1 && OPC_CONDITION_ACTIVE == 2 && OPC_CONDITION_ACKED == 4);
// Each reason is a bit of its own, so one event can report several: an active state change
// together with a quality change is 0x01 | 0x08 = 0x09.
static_assert(OPC_CHANGE_ACTIVE_STATE == 0x01 && OPC_CHANGE_ACK_STATE == 0x02 && OPC_CHANGE_ENABLE_STATE == 0x04 &&
              OPC_CHANGE_QUALITY == 0x08 && OPC_CHANGE_SEVERITY == 0x10 && OPC_CHANGE_SUBCONDITION == 0x20 &&
              OPC_CHANGE_MESSAGE == 0x40 && OPC_CHANGE_ATTRIBUTE == 0x80);

// Every quality sub-status carries its own class bits, and only the low byte is used.
struct QualityCase {
    WORD quality;
    // One of the three classes bad, uncertain or good, which is what remains of `quality` under
    // OPC_QUALITY_MASK.
    WORD expectedClass;
};

// Holds no state of its own; it exists to carry one QualityCase into each generated test.
class QualitySubStatus : public ::testing::TestWithParam<QualityCase> {};

TEST_P(QualitySubStatus, CarriesItsClassAndFitsTheStatusMask) {
    const QualityCase& c = GetParam();
    EXPECT_EQ(c.quality & OPC_QUALITY_MASK, c.expectedClass);
    // Masking must change nothing, which proves that no bit outside the class and sub-status bits
    // is set, including the whole high byte.
    EXPECT_EQ(c.quality & OPC_STATUS_MASK, c.quality);
    // The limit bits are left clear so that a limit can be combined with any of these values
    // without disturbing its class or sub-status.
    EXPECT_EQ(c.quality & OPC_LIMIT_MASK, OPC_LIMIT_OK);
}

// Each row becomes a separate test, so a failure points to one constant. A sub-status added to the
// header is checked only once it has a row here: seven are bad, four uncertain and one good.
INSTANTIATE_TEST_SUITE_P(
    Opc, QualitySubStatus,
    ::testing::Values(QualityCase{OPC_QUALITY_CONFIG_ERROR, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_NOT_CONNECTED, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_DEVICE_FAILURE, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_SENSOR_FAILURE, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_LAST_KNOWN, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_COMM_FAILURE, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_OUT_OF_SERVICE, OPC_QUALITY_BAD},
                      QualityCase{OPC_QUALITY_LAST_USABLE, OPC_QUALITY_UNCERTAIN},
                      QualityCase{OPC_QUALITY_SENSOR_CAL, OPC_QUALITY_UNCERTAIN},
                      QualityCase{OPC_QUALITY_EGU_EXCEEDED, OPC_QUALITY_UNCERTAIN},
                      QualityCase{OPC_QUALITY_SUB_NORMAL, OPC_QUALITY_UNCERTAIN},
                      QualityCase{OPC_QUALITY_LOCAL_OVERRIDE, OPC_QUALITY_GOOD}));

}  // namespace
