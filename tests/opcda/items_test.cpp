// Items of a group: adding with unknown identifiers and refused types, handles of other
// groups, the handle registry's wrap, synchronous reads and writes, item state changes and the
// enumerator.
#include <gtest/gtest.h>

#include "opcda/handle_registry.h"
#include "opcda/item_enumerator.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

// Drives the items of one group through the interfaces a client holds and checks each answer
// twice, as the call's own result and as the error of each item. A test adds items with AddItems,
// keeps the handles it got back and passes them to the group's item and synchronous interfaces;
// ReadOne shortens the single read that many tests end with. Item handles come from a registry
// shared by the groups, which one test moves by hand, so the tests compare those handles with each
// other and do not expect fixed numbers. RequestedTypes reuses the fixture to run a table of data
// types.
class ItemsTest : public ::testing::Test {
protected:
    // The order of these members matters: the server is made from the environment and the group
    // from the server. Destruction runs backwards, so the group's interfaces are released first
    // and the environment goes last.
    DAEnvironment environment_;
    ComPtr<IOPCServer> server_ = environment_.MakeServer();
    TestGroup group_ = AddGroup(*server_, u"Items", 1000);

    // One item read synchronously; its state's value and the item error.
    HRESULT ReadOne(OPCDATASOURCE source, OPCHANDLE handle, Variant* value = nullptr, WORD* quality = nullptr,
                    OPCHANDLE* client = nullptr) {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = group_.sync->Read(source, 1, &handle, &states, &errors);
        // On a failed call no array is read or freed; the refusal tests below check that such
        // calls leave both outputs null.
        if (FAILED(hr)) return hr;
        const HRESULT itemError = errors[0];
        if (value != nullptr) value->Attach(states[0].vDataValue);
        if (quality != nullptr) *quality = states[0].wQuality;
        if (client != nullptr) *client = states[0].hClient;
        // Freeing the array alone would leak what a value owns, such as a string, so it is cleared
        // first. The value is handed to the caller before this point.
        VariantClear(&states[0].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        // The item's error replaces the call's S_FALSE, so a caller sees the reason, such as
        // OPC_E_INVALIDHANDLE.
        return itemError;
    }
};

// The result array stays parallel to the request: the refused second item keeps its slot, with
// every checked field empty, and the first is added regardless.
TEST_F(ItemsTest, AnUnknownItemIsRejectedWithAZeroResultAndTheAddCountersSeeBoth) {
    const LONG total = environment_.Counter(kCounter_ItemAddTotal);
    AddedItems added = AddItems(*group_.items, {kCounter, u"Sim.NoSuchItem"});
    EXPECT_EQ(added.result, S_FALSE);
    EXPECT_EQ(added.errors[0], S_OK);
    EXPECT_NE(added.Handle(0), 0u);
    EXPECT_EQ(added.results[0].vtCanonicalDataType, VT_I4);
    EXPECT_EQ(added.results[0].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
    EXPECT_EQ(added.errors[1], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(added.results[1].hServer, 0u);
    EXPECT_EQ(added.results[1].vtCanonicalDataType, VT_EMPTY);
    EXPECT_EQ(added.results[1].dwAccessRights, 0u);
    EXPECT_EQ(added.results[1].pBlob, nullptr);
    // One accepted and one rejected item both count towards the total. The accepted and rejected
    // counts are compared with plain 1, so they rely on starting at zero for this environment.
    EXPECT_EQ(environment_.Counter(kCounter_ItemAddTotal), total + 2);
    EXPECT_EQ(environment_.Counter(kCounter_ItemAddAccepted), 1);
    EXPECT_EQ(environment_.Counter(kCounter_ItemAddRejected), 1);
    // This counter counts calls, so two items in one call add 1.
    EXPECT_EQ(environment_.Counter(kCounter_OPCGroup_IOPCItemMgt_AddItems), 1);
}

// Both refusals are item errors under a call that answers S_FALSE, and their codes differ.
TEST_F(ItemsTest, ABranchOrAnEmptyIdentifierIsNoItem) {
    AddedItems added = AddItems(*group_.items, {u"Sim", u""});
    EXPECT_EQ(added.result, S_FALSE);
    EXPECT_EQ(added.errors[0], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(added.errors[1], OPC_E_INVALIDITEMID);
}

TEST_F(ItemsTest, BadArgumentsOfAddItemsAreRefusedWithNullOutputs) {
    // The outputs start as non-null junk, so finding null afterwards proves that the refused call
    // wrote them.
    OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    OPCITEMDEF definition{};
    EXPECT_EQ(group_.items->AddItems(0, &definition, &results, &errors), E_INVALIDARG);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(group_.items->AddItems(1, nullptr, &results, &errors), E_INVALIDARG);
    HRESULT* removeErrors = nullptr;
    EXPECT_EQ(group_.items->RemoveItems(0, nullptr, &removeErrors), E_INVALIDARG);
}

// The expected code is the item's error, not the result of AddItems.
struct TypeCase {
    const char16_t* itemId;
    VARTYPE requested;
    HRESULT expected;
};

class RequestedTypes : public ItemsTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RequestedTypes, VectorsAndUnknownBaseTypesAreRefused) {
    AddedItems added = AddItems(*group_.items, {GetParam().itemId}, GetParam().requested);
    EXPECT_EQ(added.errors[0], GetParam().expected);
    // A refused type must not leave a usable item behind, which the zero handle shows.
    if (FAILED(GetParam().expected)) {
        EXPECT_EQ(added.Handle(0), 0u);
    }
}

// The base type decides with or without VT_ARRAY: VT_I8 fails both ways, while VT_ARRAY | VT_R8
// passes. VT_I4 is the counter's canonical type, so VT_VECTOR | VT_I4 fails because of the vector
// flag alone.
INSTANTIATE_TEST_SUITE_P(
    Types, RequestedTypes,
    ::testing::Values(TypeCase{kCounter, VT_I8, OPC_E_BADTYPE}, TypeCase{kSeries, VT_ARRAY | VT_I8, OPC_E_BADTYPE},
                      TypeCase{kCounter, VT_VECTOR | VT_I4, OPC_E_BADTYPE}, TypeCase{kSeries, VT_ARRAY | VT_R8, S_OK},
                      TypeCase{kCounter, VT_BSTR, S_OK}, TypeCase{kCounter, VT_R8, S_OK}));

TEST_F(ItemsTest, SetDatatypesFollowsTheSameRuleAndKeepsTheOldTypeOnARefusal) {
    AddedItems added = AddItems(*group_.items, {kCounter});
    // The second value stands for a handle that no item has; its error must not hide the one for
    // the refused type.
    OPCHANDLE handles[] = {added.Handle(0), 0x7FFFFFF7};
    VARTYPE types[] = {VT_I8, VT_R8};
    HRESULT* errors = nullptr;
    EXPECT_EQ(group_.items->SetDatatypes(2, handles, types, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADTYPE);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    // Writing 7 and reading it back as VT_I4 shows that the refused VT_I8 was not stored as the
    // requested type.
    ASSERT_EQ(WriteOne(*group_.sync, added.Handle(0), Variant(7)), S_OK);
    Variant value;
    ASSERT_EQ(ReadOne(OPC_DS_CACHE, added.Handle(0), &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    types[0] = VT_BSTR;
    // With a count of 1 only the first handle and type are used. The next read then converts the
    // same 7 to the text "7".
    EXPECT_EQ(group_.items->SetDatatypes(1, handles, types, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_EQ(ReadOne(OPC_DS_DEVICE, added.Handle(0), &value), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(value.Text(), u"7");
}

// Both groups draw handles from one registry, so the foreign handle is a live one. It must still
// be refused here, and the valid handle beside it must still be served.
TEST_F(ItemsTest, AHandleOfAnotherGroupIsInvalidHere) {
    TestGroup other = AddGroup(*server_, u"Other", 1000);
    AddedItems foreign = AddItems(*other.items, {kCounter});
    AddedItems own = AddItems(*group_.items, {kFlag});
    OPCHANDLE handles[] = {own.Handle(0), foreign.Handle(0)};
    HRESULT* errors = nullptr;
    EXPECT_EQ(group_.items->SetActiveState(2, handles, FALSE, &errors), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    EXPECT_EQ(ReadOne(OPC_DS_CACHE, foreign.Handle(0)), OPC_E_INVALIDHANDLE);
    EXPECT_EQ(ReadOne(OPC_DS_DEVICE, foreign.Handle(0)), OPC_E_INVALIDHANDLE);
    // The mixed removal takes out the group's own item although its neighbour in the same call
    // fails.
    EXPECT_EQ(group_.items->RemoveItems(2, handles, &errors), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    // Removed: unknown from now on, and the other group's item is untouched.
    EXPECT_EQ(ReadOne(OPC_DS_CACHE, own.Handle(0)), OPC_E_INVALIDHANDLE);
    // ReadOne goes through group_, so the other group's item has to be read through that group's
    // own interface.
    OPCHANDLE foreignHandle = foreign.Handle(0);
    OPCITEMSTATE* states = nullptr;
    EXPECT_EQ(other.sync->Read(OPC_DS_DEVICE, 1, &foreignHandle, &states, &errors), S_OK);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
}

TEST_F(ItemsTest, ReadWithAnUnknownSourceIsRefusedWithNullOutputs) {
    AddedItems added = AddItems(*group_.items, {kCounter});
    OPCHANDLE handle = added.Handle(0);
    OPCITEMSTATE* states = reinterpret_cast<OPCITEMSTATE*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    // OPC_DS_CACHE is 1 and OPC_DS_DEVICE is 2, so 3 is the first value outside the enumeration.
    // The count and handle are valid, which leaves the source as the only reason to refuse.
    EXPECT_EQ(group_.sync->Read(static_cast<OPCDATASOURCE>(3), 1, &handle, &states, &errors), E_INVALIDARG);
    EXPECT_EQ(states, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(group_.sync->Read(OPC_DS_CACHE, 0, &handle, &states, &errors), E_INVALIDARG);
}

TEST_F(ItemsTest, AWrittenValueIsReadBackFromCacheAndDeviceWithTheClientHandle) {
    // Client handles count up from the last argument: the counter gets 40 and the level 41.
    AddedItems added = AddItems(*group_.items, {kCounter, kLevel}, VT_EMPTY, TRUE, 40);
    ASSERT_EQ(WriteOne(*group_.sync, added.Handle(0), Variant(1234)), S_OK);
    ASSERT_EQ(WriteOne(*group_.sync, added.Handle(1), Variant(42.5)), S_OK);
    for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
        Variant value;
        WORD quality = 0;
        OPCHANDLE client = 0;
        ASSERT_EQ(ReadOne(source, added.Handle(0), &value, &quality, &client), S_OK);
        EXPECT_EQ(AsDouble(value), 1234.0);
        EXPECT_EQ(quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(client, 40u);
        ASSERT_EQ(ReadOne(source, added.Handle(1), &value, &quality, &client), S_OK);
        EXPECT_NEAR(AsDouble(value), 42.5, 1e-4);
        EXPECT_EQ(client, 41u);
    }
    HRESULT* errors = nullptr;
    OPCHANDLE handle = added.Handle(0);
    // A missing value array refuses the whole call, so there is no error array to free.
    EXPECT_EQ(group_.sync->Write(1, &handle, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
}

TEST_F(ItemsTest, NewClientHandlesComeBackWithTheNextRead) {
    AddedItems added = AddItems(*group_.items, {kCounter});
    OPCHANDLE handles[] = {added.Handle(0)};
    OPCHANDLE clients[] = {9001};
    HRESULT* errors = nullptr;
    EXPECT_EQ(group_.items->SetClientHandles(1, handles, clients, &errors), S_OK);
    CoTaskMemFree(errors);
    OPCHANDLE client = 0;
    // The result is not checked, but a failed call would leave client at 0 and the next
    // expectation would catch it.
    ReadOne(OPC_DS_DEVICE, added.Handle(0), nullptr, nullptr, &client);
    EXPECT_EQ(client, 9001u);
}

TEST_F(ItemsTest, HandlesAreNeverZeroAndSkipValuesInUseAfterTheCounterWraps) {
    AddedItems first = AddItems(*group_.items, {kCounter});
    const OPCHANDLE inUse = first.Handle(0);
    // The counter comes round to the value in use: the next item skips it.
    HandleRegistry::ItemHandles().SetLastIssued(inUse - 1);
    // If the first handle were 5, the counter would now stand at 4; the next candidate, 5, is
    // taken, so the item must get another one.
    AddedItems second = AddItems(*group_.items, {kFlag});
    EXPECT_NE(second.Handle(0), inUse);
    EXPECT_NE(second.Handle(0), 0u);
    // The counter at its top wraps past 0.
    HandleRegistry::ItemHandles().SetLastIssued(0xFFFFFFFF);
    AddedItems third = AddItems(*group_.items, {kLevel});
    EXPECT_NE(third.Handle(0), 0u);
    EXPECT_NE(third.Handle(0), inUse);
    EXPECT_NE(third.Handle(0), second.Handle(0));

    // A registry of its own starts with nothing issued, so exact numbers can be expected.
    HandleRegistry registry;
    DWORD a = 0, b = 0, c = 0;
    registry.SetLastIssued(0xFFFFFFFE);
    ASSERT_EQ(registry.Issue(&a), S_OK);
    ASSERT_EQ(registry.Issue(&b), S_OK);
    // From 0xFFFFFFFE the first two issues give 0xFFFFFFFF and, past the forbidden 0, 1. Set back
    // to the same point, the third finds 0xFFFFFFFF in use, skips 0, finds 1 in use and ends at 2.
    registry.SetLastIssued(0xFFFFFFFE);
    ASSERT_EQ(registry.Issue(&c), S_OK);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 2u);
    // Erase reports whether the handle was registered, so repeating it answers false.
    EXPECT_TRUE(registry.Erase(b));
    EXPECT_FALSE(registry.Erase(b));
}

TEST_F(ItemsTest, TheEnumeratorListsEveryItemWithItsAttributes) {
    IUnknown* empty = reinterpret_cast<IUnknown*>(1);
    // A group without items gives no enumerator at all: S_FALSE is a success code, so a client
    // must check the pointer as well.
    EXPECT_EQ(group_.items->CreateEnumerator(IEnumOPCItemAttributes::kIid, &empty), S_FALSE);
    EXPECT_EQ(empty, nullptr);
    AddedItems added = AddItems(*group_.items, {kCounter, kLevel}, VT_EMPTY, FALSE, 5);
    ComPtr<IEnumOPCItemAttributes> enumerator;
    ASSERT_EQ(group_.items->CreateEnumerator(IEnumOPCItemAttributes::kIid,
                                             reinterpret_cast<IUnknown**>(enumerator.ReleaseAndGetAddressOf())),
              S_OK);
    OPCITEMATTRIBUTES* attributes = nullptr;
    ULONG fetched = 0;
    // Asking for five when two exist returns both with S_FALSE, so the fetched count says how many
    // entries are valid.
    ASSERT_EQ(enumerator->Next(5, &attributes, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    for (ULONG i = 0; i < fetched; ++i) {
        // Entries are matched by identifier, so the test does not depend on the order of
        // enumeration.
        const bool isLevel = std::u16string(attributes[i].szItemID) == kLevel;
        EXPECT_EQ(attributes[i].hServer, added.Handle(isLevel ? 1 : 0));
        EXPECT_EQ(attributes[i].hClient, isLevel ? 6u : 5u);
        EXPECT_EQ(attributes[i].bActive, FALSE);
        EXPECT_EQ(attributes[i].dwEUType, isLevel ? OPC_ANALOG : OPC_NOENUM);
        EXPECT_EQ(attributes[i].vEUInfo.vt, isLevel ? (VT_ARRAY | VT_R8) : VT_EMPTY);
        // Each entry owns memory of its own, which must be released before the array that holds
        // it.
        ClearItemAttributes(attributes[i]);
    }
    CoTaskMemFree(attributes);
    EXPECT_EQ(enumerator->Reset(), S_OK);
    // Next had run to the end, so Reset goes back to the start and Skip leaves one of the two
    // items. The clone must take over that position: one made at the end could not answer S_OK for
    // one more item.
    EXPECT_EQ(enumerator->Skip(1), S_OK);
    ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(enumerator->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(clone->Next(1, &attributes, &fetched), S_OK);
    ClearItemAttributes(attributes[0]);
    CoTaskMemFree(attributes);
    // One Next ran on the original and one on the clone, and both land in the same counter.
    EXPECT_EQ(environment_.Counter(kCounter_OPCEnumItem_IEnumOPCItemAttributes_Next), 2);
    EXPECT_EQ(environment_.Counter(kCounter_OPCEnumItem_IEnumOPCItemAttributes_Clone), 1);
}

// The fixture still holds the group's interfaces while it is removed by force, so the handles must
// go with the removal and not with the last release. The scanner must have no requested tags left
// either.
TEST_F(ItemsTest, RemovingAGroupReleasesItsItemsAndTheirHandles) {
    AddedItems added = AddItems(*group_.items, {kCounter, kFlag});
    EXPECT_TRUE(HandleRegistry::ItemHandles().Contains(added.Handle(0)));
    EXPECT_EQ(server_->RemoveGroup(group_.serverHandle, TRUE), S_OK);
    EXPECT_FALSE(HandleRegistry::ItemHandles().Contains(added.Handle(0)));
    EXPECT_FALSE(HandleRegistry::ItemHandles().Contains(added.Handle(1)));
    DWORD requested = 0;
    EXPECT_EQ(environment_.Scanner().GetRequestedTags(&requested), S_OK);
    EXPECT_EQ(requested, 0u);
}

}  // namespace
