// The OPC interfaces: identifiers that clients can tell apart, methods in the published
// slot order, and objects built on ComObject that answer QueryInterface for them.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "opc/opcae.h"
#include "opc/opcda.h"
#include "platform/automation/dispatch.h"
#include "platform/com/com.h"

namespace {

// ---------------------------------------------------------------------------------------
// Identifiers

struct NamedGuid {
    // Serves as the test name suffix as well as the failure text, so within one instantiation it
    // must be unique and hold only letters, digits and underscores, as googletest demands.
    const char* name;
    GUID id;
    // The part after the first group, shared by every interface a family published together;
    // empty for identifiers that belong to no family here.
    const char* familyTail;
};

// Googletest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, pointers included.
void PrintTo(const NamedGuid& identifier, std::ostream* out) { *out << identifier.name; }

// Each tail is the last 28 characters of the braced text form, closing brace included. The hex
// digits are upper case because the comparison with GuidToUtf8's output is exact.
constexpr const char* kDataAccessTail = "011E-11D0-9675-0020AFD8ADB3}";
constexpr const char* kCommonTail = "07B6-11D2-B2D8-0060083BA1FB}";
constexpr const char* kEventTail = "5783-11D1-84A0-00608CB8A7E9}";

// The list is built on the first call and kept for the rest of the run, so the returned reference
// stays valid for its callers. A new interface belongs here, with its family's tail or with an
// empty string, never a null pointer, because FamilyMembers reads the first character.
const std::vector<NamedGuid>& OpcIdentifiers() {
    static const std::vector<NamedGuid> identifiers = {
        {"IOPCServer", IOPCServer::kIid, kDataAccessTail},
        {"IOPCServerPublicGroups", IOPCServerPublicGroups::kIid, kDataAccessTail},
        {"IOPCBrowseServerAddressSpace", IOPCBrowseServerAddressSpace::kIid, kDataAccessTail},
        {"IOPCItemProperties", IOPCItemProperties::kIid, kDataAccessTail},
        {"IOPCGroupStateMgt", IOPCGroupStateMgt::kIid, kDataAccessTail},
        {"IOPCPublicGroupStateMgt", IOPCPublicGroupStateMgt::kIid, kDataAccessTail},
        {"IOPCSyncIO", IOPCSyncIO::kIid, kDataAccessTail},
        {"IOPCAsyncIO", IOPCAsyncIO::kIid, kDataAccessTail},
        {"IOPCItemMgt", IOPCItemMgt::kIid, kDataAccessTail},
        {"IEnumOPCItemAttributes", IEnumOPCItemAttributes::kIid, kDataAccessTail},
        {"IOPCDataCallback", IOPCDataCallback::kIid, kDataAccessTail},
        {"IOPCAsyncIO2", IOPCAsyncIO2::kIid, kDataAccessTail},
        {"IOPCCommon", IOPCCommon::kIid, kCommonTail},
        {"IOPCShutdown", IOPCShutdown::kIid, kCommonTail},
        {"IOPCEventServer", IOPCEventServer::kIid, kEventTail},
        {"IOPCEventSubscriptionMgt", IOPCEventSubscriptionMgt::kIid, kEventTail},
        {"IOPCEventAreaBrowser", IOPCEventAreaBrowser::kIid, kEventTail},
        {"IOPCEventSink", IOPCEventSink::kIid, kEventTail},
        {"IOPCEventServer2", IOPCEventServer2::kIid, ""},
        {"IOPCEventSubscriptionMgt2", IOPCEventSubscriptionMgt2::kIid, ""},
        {"CATID_OPCDAServer10", CATID_OPCDAServer10, ""},
        {"CATID_OPCDAServer20", CATID_OPCDAServer20, ""},
        {"CATID_OPCAEServer10", CATID_OPCAEServer10, ""},
    };
    return identifiers;
}

// A repeated identifier would make QueryInterface unable to tell two interfaces apart, so the OPC
// list is checked together with the platform interfaces that objects may offer beside it.
TEST(OpcIdentifiers, AreNonNullAndDistinctFromEachOtherAndFromThePlatformInterfaces) {
    // Works on a copy, because the shared list is const and the platform entries must not turn up
    // in the family tests.
    std::vector<NamedGuid> all = OpcIdentifiers();
    const std::vector<NamedGuid> platform = {
        {"IUnknown", IUnknown::kIid, ""},
        {"IDispatch", IDispatch::kIid, ""},
        {"IEnumString", IEnumString::kIid, ""},
        {"IEnumUnknown", IEnumUnknown::kIid, ""},
        {"IConnectionPointContainer", IConnectionPointContainer::kIid, ""},
        {"IConnectionPoint", IConnectionPoint::kIid, ""},
        {"IPersistFile", IPersistFile::kIid, ""},
    };
    all.insert(all.end(), platform.begin(), platform.end());
    // Starting j at i + 1 compares each pair once and never an entry with itself: 23 OPC and 7
    // platform entries give 30 * 29 / 2 = 435 comparisons. EXPECT rather than ASSERT lets one run
    // report every clash.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_NE(all[i].id, GUID_NULL) << all[i].name;
        for (std::size_t j = i + 1; j < all.size(); ++j)
            EXPECT_NE(all[i].id, all[j].id) << all[i].name << " and " << all[j].name;
    }
}

class OpcIdentifierFamily : public ::testing::TestWithParam<NamedGuid> {};

// Catches a mistyped digit in the shared part of an identifier, which the distinctness test would
// let pass because the wrong value is still unique.
TEST_P(OpcIdentifierFamily, SharesItsFamilyTail) {
    const NamedGuid& identifier = GetParam();
    const std::string text = GuidToUtf8(identifier.id);
    // 32 hex digits, four dashes and two braces make 38. This has to be an ASSERT, since
    // substr(10) throws when the text is shorter than 10 characters.
    ASSERT_EQ(text.size(), 38u);
    // Position 10 skips the opening brace, the eight digits of the first group and the dash after
    // it, leaving the 28 characters that a tail holds.
    EXPECT_EQ(text.substr(10), identifier.familyTail) << identifier.name;
}

// Keeps the 18 entries that have a tail. The others must stay out, because SharesItsFamilyTail
// would compare their 28 remaining characters with an empty string and fail.
std::vector<NamedGuid> FamilyMembers() {
    std::vector<NamedGuid> members;
    for (const NamedGuid& identifier : OpcIdentifiers())
        if (*identifier.familyTail != '\0') members.push_back(identifier);
    return members;
}

// Names each case after its interface instead of a running index, for example
// Opc/OpcIdentifierFamily.SharesItsFamilyTail/IOPCServer, so a filter keeps working when the list
// is reordered.
INSTANTIATE_TEST_SUITE_P(Opc, OpcIdentifierFamily, ::testing::ValuesIn(FamilyMembers()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Method order

// The vtable slot of a virtual method, read from the Itanium C++ ABI's form of a pointer to
// member function (g++ and clang on Linux): a virtual method is held as its byte offset in
// the vtable plus one, or on ARM as the plain offset with the flag in the adjustment word.
template <class Class, class Method>
std::ptrdiff_t VtableSlot(Method Class::*method) {
    // Mirrors the two words of a member function pointer, in the ABI's order; swapping the fields
    // would read the wrong word.
    struct Representation {
        std::ptrdiff_t pointer;
        std::ptrdiff_t adjustment;
    };
    // Stops the build on an ABI whose member pointers have another size, where the copy below
    // would yield nonsense or run past the end.
    static_assert(sizeof(method) == sizeof(Representation));
    Representation representation;
    // Copying the bytes is the defined way to look inside the pointer; a cast to Representation
    // would break the aliasing rules.
    std::memcpy(&representation, &method, sizeof representation);
#if defined(__arm__) || defined(__aarch64__)
    // On ARM the low bit of the adjustment marks a virtual method. The -1 for a plain method can
    // match no expected slot, as those start at 3, so a method that stops being virtual fails the
    // order test.
    if ((representation.adjustment & 1) == 0) return -1;
    // The offset carries no flag here, so with 8-byte pointers an offset of 24 gives slot 3.
    return representation.pointer / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
    // Elsewhere the flag sits in the pointer word itself. Function addresses are even in this ABI,
    // so an odd value can only mean a virtual method.
    if ((representation.pointer & 1) == 0) return -1;
    // Takes the flag off before dividing: with 8-byte pointers a stored 25 becomes 24, which is
    // slot 3.
    return (representation.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}

struct MethodSlot {
    const char* method;
    // The slot the compiler really assigned, or -1 if the method is not virtual.
    std::ptrdiff_t slot;
};

// Pairs the expected order with the measured one: the position in methods says where a method
// should be, and the slot stored in each entry says where it is.
struct InterfaceOrder {
    const char* name;
    std::ptrdiff_t firstSlot;  // 3 after IUnknown's three; more for a derived interface
    // Order matters: entry i is expected at firstSlot + i, so there can be no gaps and no sorting
    // by name.
    std::vector<MethodSlot> methods;
};

void PrintTo(const InterfaceOrder& order, std::ostream* out) { *out << order.name; }

// Takes the method's text for messages and its address for the slot. The method must not be
// overloaded, since &Interface::Method has to name one function for the template arguments to be
// deduced; a renamed or removed method fails to compile.
#define OPC_SLOT(Interface, Method) MethodSlot{#Method, VtableSlot(&Interface::Method)}

// Written out by hand as the reference the headers are measured against, so a row must not be
// reordered just to make a failing test pass. A method added to an interface needs an entry here
// for its slot to be checked. The derived interfaces list only their own methods and start after
// the inherited ones: IOPCEventServer2 follows 16 methods of IOPCEventServer and so covers slots
// 19 to 24, while IOPCEventSubscriptionMgt2 follows 8 and covers 11 and 12.
std::vector<InterfaceOrder> PublishedOrders() {
    return {
        {"IOPCServer",
         3,
         {OPC_SLOT(IOPCServer, AddGroup), OPC_SLOT(IOPCServer, GetErrorString), OPC_SLOT(IOPCServer, GetGroupByName),
          OPC_SLOT(IOPCServer, GetStatus), OPC_SLOT(IOPCServer, RemoveGroup),
          OPC_SLOT(IOPCServer, CreateGroupEnumerator)}},
        {"IOPCServerPublicGroups",
         3,
         {OPC_SLOT(IOPCServerPublicGroups, GetPublicGroupByName),
          OPC_SLOT(IOPCServerPublicGroups, RemovePublicGroup)}},
        {"IOPCBrowseServerAddressSpace",
         3,
         {OPC_SLOT(IOPCBrowseServerAddressSpace, QueryOrganization),
          OPC_SLOT(IOPCBrowseServerAddressSpace, ChangeBrowsePosition),
          OPC_SLOT(IOPCBrowseServerAddressSpace, BrowseOPCItemIDs), OPC_SLOT(IOPCBrowseServerAddressSpace, GetItemID),
          OPC_SLOT(IOPCBrowseServerAddressSpace, BrowseAccessPaths)}},
        {"IOPCItemProperties",
         3,
         {OPC_SLOT(IOPCItemProperties, QueryAvailableProperties), OPC_SLOT(IOPCItemProperties, GetItemProperties),
          OPC_SLOT(IOPCItemProperties, LookupItemIDs)}},
        {"IOPCCommon",
         3,
         {OPC_SLOT(IOPCCommon, SetLocaleID), OPC_SLOT(IOPCCommon, GetLocaleID),
          OPC_SLOT(IOPCCommon, QueryAvailableLocaleIDs), OPC_SLOT(IOPCCommon, GetErrorString),
          OPC_SLOT(IOPCCommon, SetClientName)}},
        {"IOPCShutdown", 3, {OPC_SLOT(IOPCShutdown, ShutdownRequest)}},
        {"IOPCGroupStateMgt",
         3,
         {OPC_SLOT(IOPCGroupStateMgt, GetState), OPC_SLOT(IOPCGroupStateMgt, SetState),
          OPC_SLOT(IOPCGroupStateMgt, SetName), OPC_SLOT(IOPCGroupStateMgt, CloneGroup)}},
        {"IOPCPublicGroupStateMgt",
         3,
         {OPC_SLOT(IOPCPublicGroupStateMgt, GetState), OPC_SLOT(IOPCPublicGroupStateMgt, MoveToPublic)}},
        {"IOPCSyncIO", 3, {OPC_SLOT(IOPCSyncIO, Read), OPC_SLOT(IOPCSyncIO, Write)}},
        {"IOPCAsyncIO",
         3,
         {OPC_SLOT(IOPCAsyncIO, Read), OPC_SLOT(IOPCAsyncIO, Write), OPC_SLOT(IOPCAsyncIO, Refresh),
          OPC_SLOT(IOPCAsyncIO, Cancel)}},
        {"IOPCItemMgt",
         3,
         {OPC_SLOT(IOPCItemMgt, AddItems), OPC_SLOT(IOPCItemMgt, ValidateItems), OPC_SLOT(IOPCItemMgt, RemoveItems),
          OPC_SLOT(IOPCItemMgt, SetActiveState), OPC_SLOT(IOPCItemMgt, SetClientHandles),
          OPC_SLOT(IOPCItemMgt, SetDatatypes), OPC_SLOT(IOPCItemMgt, CreateEnumerator)}},
        {"IEnumOPCItemAttributes",
         3,
         {OPC_SLOT(IEnumOPCItemAttributes, Next), OPC_SLOT(IEnumOPCItemAttributes, Skip),
          OPC_SLOT(IEnumOPCItemAttributes, Reset), OPC_SLOT(IEnumOPCItemAttributes, Clone)}},
        {"IOPCDataCallback",
         3,
         {OPC_SLOT(IOPCDataCallback, OnDataChange), OPC_SLOT(IOPCDataCallback, OnReadComplete),
          OPC_SLOT(IOPCDataCallback, OnWriteComplete), OPC_SLOT(IOPCDataCallback, OnCancelComplete)}},
        {"IOPCAsyncIO2",
         3,
         {OPC_SLOT(IOPCAsyncIO2, Read), OPC_SLOT(IOPCAsyncIO2, Write), OPC_SLOT(IOPCAsyncIO2, Refresh2),
          OPC_SLOT(IOPCAsyncIO2, Cancel2), OPC_SLOT(IOPCAsyncIO2, SetEnable), OPC_SLOT(IOPCAsyncIO2, GetEnable)}},
        {"IOPCEventServer",
         3,
         {OPC_SLOT(IOPCEventServer, GetStatus), OPC_SLOT(IOPCEventServer, CreateEventSubscription),
          OPC_SLOT(IOPCEventServer, QueryAvailableFilters), OPC_SLOT(IOPCEventServer, QueryEventCategories),
          OPC_SLOT(IOPCEventServer, QueryConditionNames), OPC_SLOT(IOPCEventServer, QuerySubConditionNames),
          OPC_SLOT(IOPCEventServer, QuerySourceConditions), OPC_SLOT(IOPCEventServer, QueryEventAttributes),
          OPC_SLOT(IOPCEventServer, TranslateToItemIDs), OPC_SLOT(IOPCEventServer, GetConditionState),
          OPC_SLOT(IOPCEventServer, EnableConditionByArea), OPC_SLOT(IOPCEventServer, EnableConditionBySource),
          OPC_SLOT(IOPCEventServer, DisableConditionByArea), OPC_SLOT(IOPCEventServer, DisableConditionBySource),
          OPC_SLOT(IOPCEventServer, AckCondition), OPC_SLOT(IOPCEventServer, CreateAreaBrowser)}},
        {"IOPCEventServer2",
         3 + 16,
         {OPC_SLOT(IOPCEventServer2, EnableConditionByArea2), OPC_SLOT(IOPCEventServer2, EnableConditionBySource2),
          OPC_SLOT(IOPCEventServer2, DisableConditionByArea2), OPC_SLOT(IOPCEventServer2, DisableConditionBySource2),
          OPC_SLOT(IOPCEventServer2, GetEnableStateByArea), OPC_SLOT(IOPCEventServer2, GetEnableStateBySource)}},
        {"IOPCEventSubscriptionMgt",
         3,
         {OPC_SLOT(IOPCEventSubscriptionMgt, SetFilter), OPC_SLOT(IOPCEventSubscriptionMgt, GetFilter),
          OPC_SLOT(IOPCEventSubscriptionMgt, SelectReturnedAttributes),
          OPC_SLOT(IOPCEventSubscriptionMgt, GetReturnedAttributes), OPC_SLOT(IOPCEventSubscriptionMgt, Refresh),
          OPC_SLOT(IOPCEventSubscriptionMgt, CancelRefresh), OPC_SLOT(IOPCEventSubscriptionMgt, GetState),
          OPC_SLOT(IOPCEventSubscriptionMgt, SetState)}},
        {"IOPCEventSubscriptionMgt2",
         3 + 8,
         {OPC_SLOT(IOPCEventSubscriptionMgt2, SetKeepAlive), OPC_SLOT(IOPCEventSubscriptionMgt2, GetKeepAlive)}},
        {"IOPCEventAreaBrowser",
         3,
         {OPC_SLOT(IOPCEventAreaBrowser, ChangeBrowsePosition), OPC_SLOT(IOPCEventAreaBrowser, BrowseOPCAreas),
          OPC_SLOT(IOPCEventAreaBrowser, GetQualifiedAreaName),
          OPC_SLOT(IOPCEventAreaBrowser, GetQualifiedSourceName)}},
        {"IOPCEventSink", 3, {OPC_SLOT(IOPCEventSink, OnEvent)}},
    };
}

#undef OPC_SLOT

class OpcMethodOrder : public ::testing::TestWithParam<InterfaceOrder> {};

// Binary clients call through the slot number and not the name, so two swapped declarations would
// still compile but send calls to the wrong method.
TEST_P(OpcMethodOrder, FollowsThePublishedOrder) {
    const InterfaceOrder& order = GetParam();
    // For IOPCServer, GetStatus is entry 3 and must be in slot 3 + 3 = 6. The loop carries on
    // after a mismatch, so the output shows the whole extent of a shift.
    for (std::size_t i = 0; i < order.methods.size(); ++i)
        EXPECT_EQ(order.methods[i].slot, order.firstSlot + static_cast<std::ptrdiff_t>(i))
            << order.name << "::" << order.methods[i].method;
}

INSTANTIATE_TEST_SUITE_P(Opc, OpcMethodOrder, ::testing::ValuesIn(PublishedOrders()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// An object offering two OPC interfaces through ComObject

constexpr HRESULT kRemoveGroupAnswer = MakeHResult(0x00040AA1);
// The two answers differ from each other and from the E_NOTIMPL of the stubs, so the returned code
// alone shows which method ran.
constexpr HRESULT kRemoveItemsAnswer = MakeHResult(0x00040AA2);

// The smallest server that lets ComObject be tested with two interface bases, and so two vtables
// in one object. ComObject receives the class itself and then the interfaces it offers. Methods
// that no test depends on answer E_NOTIMPL; RemoveGroup, RemoveItems, GetStatus and
// CreateGroupEnumerator have answers the tests look for, so change those together with the tests.
class CFakeDataAccessServer final : public ComObject<CFakeDataAccessServer, IOPCServer, IOPCItemMgt> {
public:
    // IOPCServer
    HRESULT AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, float*, DWORD, OPCHANDLE*, DWORD*, REFIID,
                     IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
    // Hands the caller two separate task memory blocks, the structure and the vendor string it
    // points to. Both become the caller's to free.
    HRESULT GetStatus(OPCSERVERSTATUS** status) override {
        if (status == nullptr) return E_INVALIDARG;
        *status = CoTaskMemAllocArray<OPCSERVERSTATUS>(1);
        // The caller's pointer is already null on this path, so there is nothing to free after the
        // failure.
        if (*status == nullptr) return E_OUTOFMEMORY;
        (*status)->dwServerState = OPC_STATUS_NOCONFIG;
        (*status)->szVendorInfo = CoTaskMemDuplicateString(u"Tervane");
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE, BOOL) override { return kRemoveGroupAnswer; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID, IUnknown** enumerator) override {
        // Cleared before the scope is looked at, so both the rejected and the accepted case leave
        // the caller with null and not a stale pointer.
        if (enumerator != nullptr) *enumerator = nullptr;
        // Both bounds are included. A known scope then yields E_NOTIMPL and an unknown one
        // E_INVALIDARG, which is how the range test tells accepted from rejected.
        const bool known = scope >= OPC_ENUM_PRIVATE_CONNECTIONS && scope <= OPC_ENUM_ALL;
        return known ? E_NOTIMPL : E_INVALIDARG;
    }

    // IOPCItemMgt
    HRESULT AddItems(DWORD, OPCITEMDEF*, OPCITEMRESULT**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT RemoveItems(DWORD, OPCHANDLE*, HRESULT**) override { return kRemoveItemsAnswer; }
    HRESULT SetActiveState(DWORD, OPCHANDLE*, BOOL, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT CreateEnumerator(REFIID, IUnknown**) override { return E_NOTIMPL; }
};

TEST(OpcComObject, AnswersQueryInterfaceForItsInterfacesWithOneIdentity) {
    ComPtr<CFakeDataAccessServer> object;
    ASSERT_EQ(MakeComObject(object), S_OK);

    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(object->QueryInterface(IID_IOPCServer, server.ReleaseAndGetVoidAddress()), S_OK);
    // Asks through the server pointer and not through the object, which shows that one interface
    // can be reached from the other.
    ASSERT_EQ(server.As(items), S_OK);
    // Each pointer reaches its own interface's methods, not the other's at the same slot.
    EXPECT_EQ(server->RemoveGroup(1, FALSE), kRemoveGroupAnswer);
    // The null arrays are harmless because the fake ignores its arguments. RemoveItems is slot 5,
    // where IOPCServer has GetGroupByName, and RemoveGroup is slot 7, where IOPCItemMgt has
    // SetClientHandles; a pointer to the wrong vtable would therefore answer E_NOTIMPL.
    EXPECT_EQ(items->RemoveItems(0, nullptr, nullptr), kRemoveItemsAnswer);

    // COM defines identity by the IUnknown pointer: clients decide whether two interfaces belong
    // to one object by comparing what QueryInterface returns for it. Each interface base brings
    // its own IUnknown part at its own address, so the object has to settle on one of them for
    // both queries.
    ComPtr<IUnknown> viaServer, viaItems;
    ASSERT_EQ(server->QueryInterface(IID_IUnknown, viaServer.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(items->QueryInterface(IID_IUnknown, viaItems.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(viaServer.Get(), viaItems.Get());
}

class OpcComObjectRefuses : public ::testing::TestWithParam<NamedGuid> {};

TEST_P(OpcComObjectRefuses, AnInterfaceItDoesNotOffer) {
    ComPtr<CFakeDataAccessServer> object;
    ASSERT_EQ(MakeComObject(object), S_OK);
    // Starts as a non-null marker that is never dereferenced, so the null check below proves that
    // the failed query wrote to it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(GetParam().id, &out), E_NOINTERFACE) << GetParam().name;
    EXPECT_EQ(out, nullptr);
}

// The sample mixes common, data access and event interfaces with a platform one. The tail is left
// empty because this test uses only the name and the identifier.
INSTANTIATE_TEST_SUITE_P(Opc, OpcComObjectRefuses,
                         ::testing::Values(NamedGuid{"IOPCCommon", IID_IOPCCommon, ""},
                                           NamedGuid{"IOPCAsyncIO", IID_IOPCAsyncIO, ""},
                                           NamedGuid{"IOPCGroupStateMgt", IID_IOPCGroupStateMgt, ""},
                                           NamedGuid{"IOPCEventServer", IID_IOPCEventServer, ""},
                                           NamedGuid{"IConnectionPointContainer", IConnectionPointContainer::kIid,
                                                     ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpcComObject, HandsOutStatusMemoryThatTheCallerFrees) {
    ComPtr<CFakeDataAccessServer> object;
    ASSERT_EQ(MakeComObject(object), S_OK);
    // This form of As returns the pointer itself and no HRESULT, so a failed query can only be
    // noticed by testing the result, as the next line does.
    ComPtr<IOPCServer> server = object.As<IOPCServer>();
    ASSERT_TRUE(server);

    // Taken after the object exists and the interface has been obtained, so the difference at the
    // end covers GetStatus alone.
    const LONG outstanding = CoTaskMemOutstanding();
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_NOCONFIG);
    EXPECT_EQ(std::u16string(status->szVendorInfo), u"Tervane");
    // The string goes first, because the structure holds the only pointer to it.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    // Back at the starting count, which shows that the two calls above released everything
    // GetStatus allocated; forgetting the string would leave the count higher.
    EXPECT_EQ(CoTaskMemOutstanding(), outstanding);
}

// A client may send any 32-bit value where an enumeration is expected; with DWORD as the
// enumeration's fixed type that value is representable, so the sanitizer build accepts the
// call and the server gets to reject it.
TEST(OpcComObject, ReceivesAnOutOfRangeEnumerationValueIntact) {
    ComPtr<CFakeDataAccessServer> object;
    ASSERT_EQ(MakeComObject(object), S_OK);
    IUnknown* enumerator = nullptr;
    // Compared as an unsigned DWORD, 0xFFFFFFFF lies above the upper bound; it does not turn into
    // -1.
    EXPECT_EQ(object->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(0xFFFFFFFFu), IEnumUnknown::kIid, &enumerator),
              E_INVALIDARG);
    EXPECT_EQ(object->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(7), IEnumUnknown::kIid, &enumerator),
              E_INVALIDARG);
    // The upper bound itself must be let through, so it gets the stub's E_NOTIMPL and not
    // E_INVALIDARG.
    EXPECT_EQ(object->CreateGroupEnumerator(OPC_ENUM_ALL, IEnumUnknown::kIid, &enumerator), E_NOTIMPL);
    EXPECT_EQ(enumerator, nullptr);
}

}  // namespace
