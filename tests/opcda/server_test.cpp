// The DA server object: group names, rates, deadband bounds, lookup and removal, status, the
// methods it answers with E_NOTIMPL and the interfaces it refuses.
#include <gtest/gtest.h>

#include "opc/opccommon.h"
#include "platform/com/objectcount.h"
#include "platform/com/connectionpoint.h"
#include "opcda/handle_registry.h"
#include "opcda/opc_server.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

// Checks the server object as a client meets it, from adding, naming, finding and removing groups
// to status, browsing and the server's own end. Each test gets a fresh environment and server,
// which is why generated names can be expected from 1 and call counters as plain numbers. Where an
// interface cannot show an effect, tests look behind it, at the registry of live groups, the
// object counters, the host or the connection. DeadbandBounds and RateRevision reuse the fixture
// for tables of AddGroup arguments.
class ServerTest : public ::testing::Test {
protected:
    DAEnvironment environment_;
    ComPtr<IOPCServer> server_ = environment_.MakeServer();

    // Reads the name back through GetState, so a test sees what a client would be told. The
    // returned string belongs to the caller and is copied before it is freed.
    std::u16string NameOf(TestGroup& group) {
        LPWSTR name = nullptr;
        DWORD rate = 0;
        BOOL active = FALSE;
        LONG bias = 0;
        float deadband = 0;
        DWORD locale = 0;
        OPCHANDLE client = 0, serverHandle = 0;
        EXPECT_EQ(group.state->GetState(&rate, &active, &name, &bias, &deadband, &locale, &client, &serverHandle),
                  S_OK);
        // A null name becomes empty text, so a failed GetState shows up as a failed comparison and
        // not as a crash.
        std::u16string text = name != nullptr ? name : u"";
        CoTaskMemFree(name);
        return text;
    }
};

TEST_F(ServerTest, EmptyNamesAreGeneratedFromOneAndSkipANameAClientTook) {
    TestGroup first = AddGroup(*server_, u"", 1000);
    // A null name is accepted and gets a generated one too.
    TestGroup second = AddGroup(*server_, nullptr, 1000);
    EXPECT_EQ(NameOf(first), u"$Group_1");
    EXPECT_EQ(NameOf(second), u"$Group_2");

    // The second server counts from 1 on its own, and names need to be unique only within one
    // server. Here a client has taken $Group_1, so the first generated name moves on to 2 and the
    // next one to 3.
    ComPtr<IOPCServer> other = environment_.MakeServer();
    TestGroup taken = AddGroup(*other, u"$Group_1", 1000);
    TestGroup generated = AddGroup(*other, u"", 1000);
    TestGroup next = AddGroup(*other, u"", 1000);
    EXPECT_EQ(NameOf(generated), u"$Group_2");
    EXPECT_EQ(NameOf(next), u"$Group_3");
}

TEST_F(ServerTest, TheInternalNameModeSharesTheCounter) {
    // GenerateGroupName is called on the class itself, so the cast relies on server_ really
    // pointing to a COPCServer.
    auto* server = static_cast<COPCServer*>(server_.Get());
    // Every generated name uses up one number whatever its mode: 1 goes to the internal name, 2 to
    // the group and 3 to the next internal name.
    EXPECT_EQ(server->GenerateGroupName(GroupNameMode::Internal), u"$$1");
    TestGroup group = AddGroup(*server_, u"", 1000);
    EXPECT_EQ(NameOf(group), u"$Group_2");
    EXPECT_EQ(server->GenerateGroupName(GroupNameMode::Internal), u"$$3");
}

TEST_F(ServerTest, ANameAlreadyUsedIsADuplicateAndAnUnknownNameIsNotFound) {
    TestGroup group = AddGroup(*server_, u"Alpha", 1000);
    // The outputs start non-zero, so the zero handle and null pointer below prove that the failed
    // call cleared them.
    OPCHANDLE handle = 1;
    DWORD revised = 1;
    IUnknown* unknown = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(server_->AddGroup(u"Alpha", TRUE, 1000, 0, nullptr, nullptr, 0, &handle, &revised, IOPCItemMgt::kIid,
                                &unknown),
              OPC_E_DUPLICATENAME);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(unknown, nullptr);

    IUnknown* found = nullptr;
    // An unknown name is answered with E_INVALIDARG, the same code as a missing output pointer.
    EXPECT_EQ(server_->GetGroupByName(u"Beta", IOPCItemMgt::kIid, &found), E_INVALIDARG);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(server_->GetGroupByName(u"Alpha", IOPCItemMgt::kIid, nullptr), E_INVALIDARG);
    ASSERT_EQ(server_->GetGroupByName(u"Alpha", IOPCGroupStateMgt::kIid, &found), S_OK);
    // The lookup hands out a reference of its own, held here in a raw pointer, so it must be
    // released by hand.
    found->Release();
}

struct DeadbandCase {
    float deadband;
    HRESULT expected;
};

class DeadbandBounds : public ServerTest, public ::testing::WithParamInterface<DeadbandCase> {};

// The group count in the status shows whether a group was made, so a refused deadband must leave
// none behind.
TEST_P(DeadbandBounds, OnlyZeroToHundredIsAccepted) {
    float deadband = GetParam().deadband;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> group;
    EXPECT_EQ(server_->AddGroup(u"G", TRUE, 1000, 0, nullptr, &deadband, 0, &handle, &revised, IOPCItemMgt::kIid,
                                group.ReleaseAndGetAddressOf()),
              GetParam().expected);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwGroupCount, SUCCEEDED(GetParam().expected) ? 1u : 0u);
    // The vendor text is a separate allocation and has to be freed while the status that points to
    // it still exists.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

// Both ends are inclusive: 0 and 100 pass, while 100.5 and -0.1 lie just outside.
INSTANTIATE_TEST_SUITE_P(Bounds, DeadbandBounds,
                         ::testing::Values(DeadbandCase{0.0f, S_OK}, DeadbandCase{100.0f, S_OK},
                                           DeadbandCase{100.5f, E_INVALIDARG}, DeadbandCase{-0.1f, E_INVALIDARG}));

struct RateCase {
    DWORD requested;
    DWORD revised;
    HRESULT expected;
};

class RateRevision : public ServerTest, public ::testing::WithParamInterface<RateCase> {};

// OPC_S_UNSUPPORTEDRATE is a success code: the group exists, has a handle and runs at the revised
// rate.
TEST_P(RateRevision, ZeroTakesTheDefaultAndTooFastTheMinimum) {
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> group;
    EXPECT_EQ(server_->AddGroup(u"", TRUE, GetParam().requested, 0, nullptr, nullptr, 0, &handle, &revised,
                                IOPCItemMgt::kIid, group.ReleaseAndGetAddressOf()),
              GetParam().expected);
    EXPECT_EQ(revised, GetParam().revised);
    EXPECT_NE(handle, 0u);
}

// A request of 0 becomes the default of 50, 1 is raised to the minimum of 2, and 1000 is kept as
// asked.
INSTANTIATE_TEST_SUITE_P(Rates, RateRevision,
                         ::testing::Values(RateCase{0, 50, OPC_S_UNSUPPORTEDRATE}, RateCase{1, 2, OPC_S_UNSUPPORTEDRATE},
                                           RateCase{1000, 1000, S_OK}));

TEST(ServerRatesFromRegistry, TheComponentReadsItsTwoRatesWhenItStarts) {
    // The values are written by a callback given to the environment's constructor, because the
    // component reads them as it starts.
    DAEnvironment environment([](ScratchRegistry& registry) {
        registry.SetDword(u"MinUpdateRate", 100);
        registry.SetDword(u"DefaultUpdateRate", 250);
    });
    ComPtr<IOPCServer> server = environment.MakeServer();
    // The default answers the request for 0 with 250; the minimum lifts 20 to 100.
    EXPECT_EQ(AddGroup(*server, u"", 0).revisedRate, 250u);
    EXPECT_EQ(AddGroup(*server, u"", 20).revisedRate, 100u);
}

TEST_F(ServerTest, RemoveGroupWithoutForceWhileHeldIsInUseAndTheGroupAnswersFailFromThen) {
    TestGroup group = AddGroup(*server_, u"Held", 1000);
    // OPC_S_INUSE does not mean that the removal was put off: the group has already left the
    // registry of live groups, and only the object lives on through the client's references.
    EXPECT_EQ(server_->RemoveGroup(group.serverHandle, FALSE), OPC_S_INUSE);
    EXPECT_FALSE(HandleRegistry::LiveGroups().Contains(group.serverHandle));
    DWORD revised = 0;
    DWORD rate = 500;
    // A rate of 500 would be fine for a live group, so E_FAIL here comes from the removal alone.
    EXPECT_EQ(group.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(group.state->SetName(u"Other"), E_FAIL);
    EXPECT_EQ(AddItems(*group.items, {kCounter}).result, E_FAIL);
    // The first removal used up the handle, so a second one fails. Force does not help with an
    // unknown handle either.
    EXPECT_TRUE(FAILED(server_->RemoveGroup(group.serverHandle, FALSE)));
    EXPECT_TRUE(FAILED(server_->RemoveGroup(0x7FFFFFF0, TRUE)));
    // The name is free again.
    AddGroup(*server_, u"Held", 1000);
}

TEST_F(ServerTest, RemoveGroupWithForceOrWithoutClientReferencesIsOk) {
    TestGroup forced = AddGroup(*server_, u"Forced", 1000);
    // With force the answer is S_OK even though the client still holds interfaces of the group.
    EXPECT_EQ(server_->RemoveGroup(forced.serverHandle, TRUE), S_OK);

    TestGroup released = AddGroup(*server_, u"Released", 1000);
    // The handle is saved first because the next line empties the whole TestGroup to drop the
    // client's references.
    const OPCHANDLE handle = released.serverHandle;
    released = TestGroup{};
    EXPECT_EQ(server_->RemoveGroup(handle, FALSE), S_OK);
}

TEST_F(ServerTest, TheDAObjectsAreCountedLiveAndTotalUnderTheirClassNames) {
    // These counters are looked up by class name and not through this test's environment, so the
    // test works with differences from a starting value.
    ObjectCounter& groups = ObjectCounter::ForClass("COPCGroup");
    ObjectCounter& subscriptions = ObjectCounter::ForClass("COPCSubscriptionGroup");
    ObjectCounter& items = ObjectCounter::ForClass("COPCItem");
    const LONG liveGroups = groups.Live();
    const ULONG totalGroups = groups.Total();
    const LONG liveItems = items.Live();
    {
        TestGroup group = AddGroup(*server_, u"Counted", 1000);
        AddItems(*group.items, {kCounter, kFlag});
        EXPECT_EQ(groups.Live(), liveGroups + 1);
        EXPECT_EQ(groups.Total(), totalGroups + 1);
        // No starting value was taken for this class, so only a lower bound can be checked.
        EXPECT_GE(subscriptions.Live(), 1);
        EXPECT_EQ(items.Live(), liveItems + 2);
        // The client's own references make this answer OPC_S_INUSE; the group and its two items
        // are destroyed only when the block ends.
        EXPECT_EQ(server_->RemoveGroup(group.serverHandle, FALSE), OPC_S_INUSE);
    }
    EXPECT_EQ(groups.Live(), liveGroups);
    // The live count falls back while the total keeps the group that has gone.
    EXPECT_EQ(groups.Total(), totalGroups + 1);
    EXPECT_EQ(items.Live(), liveItems);
    EXPECT_GE(ObjectCounter::ForClass("COPCServer").Live(), 1);
}

// SetState must check all its arguments before it applies the first, or a refused call would leave
// the group half changed.
TEST_F(ServerTest, SetStateWithoutARevisedRateOutputChangesNothing) {
    TestGroup group = AddGroup(*server_, u"G", 1000);
    DWORD rate = 500;
    BOOL active = FALSE;
    EXPECT_EQ(group.state->SetState(&rate, nullptr, &active, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    float badDeadband = 101.0f;
    DWORD revised = 0;
    // The rate and the active flag are valid here and only the deadband is out of range, yet
    // neither of the two may take effect.
    EXPECT_EQ(group.state->SetState(&rate, &revised, &active, nullptr, &badDeadband, nullptr, nullptr), E_INVALIDARG);
    DWORD currentRate = 0;
    BOOL currentActive = FALSE;
    // Outputs the caller does not want may be null. The rate of 1000 and the active state from
    // AddGroup must still be there.
    EXPECT_EQ(group.state->GetState(&currentRate, &currentActive, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(currentRate, 1000u);
    EXPECT_EQ(currentActive, TRUE);

    // The minimum applies to later changes as well as to AddGroup: 1 becomes 2.
    DWORD fast = 1;
    EXPECT_EQ(group.state->SetState(&fast, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 2u);
}

TEST_F(ServerTest, SetNameRenamesAndRefusesAnotherGroupsName) {
    TestGroup first = AddGroup(*server_, u"First", 1000);
    TestGroup second = AddGroup(*server_, u"Second", 1000);
    EXPECT_EQ(second.state->SetName(u"First"), OPC_E_DUPLICATENAME);
    EXPECT_EQ(second.state->SetName(u""), E_INVALIDARG);
    EXPECT_EQ(second.state->SetName(u"Renamed"), S_OK);
    IUnknown* found = nullptr;
    // After the rename the old name finds nothing and only the new one leads to the group.
    EXPECT_EQ(server_->GetGroupByName(u"Second", IOPCItemMgt::kIid, &found), E_INVALIDARG);
    ASSERT_EQ(server_->GetGroupByName(u"Renamed", IOPCItemMgt::kIid, &found), S_OK);
    found->Release();
}

TEST_F(ServerTest, MethodsTheServerDoesNotImplementAnswerNotImplAndAreCounted) {
    // The junk pointer proves that the method clears its output even though it does nothing else.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(server_->GetErrorString(E_FAIL, 0, &text), E_NOTIMPL);
    EXPECT_EQ(text, nullptr);
    IUnknown* enumerator = nullptr;
    EXPECT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IUnknown::kIid, &enumerator), E_NOTIMPL);
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server_.As(browse), S_OK);
    IEnumString* paths = nullptr;
    EXPECT_EQ(browse->BrowseAccessPaths(u"Sim.Level", &paths), E_NOTIMPL);
    // Calls to these server methods are counted although they only answer E_NOTIMPL.
    EXPECT_EQ(environment_.Counter(kCounter_OPCServer_IOPCServer_GetErrorString), 1);
    EXPECT_EQ(environment_.Counter(kCounter_OPCServer_IOPCServer_CreateGroupEnumerator), 1);
    EXPECT_EQ(environment_.Counter(kCounter_OPCServer_IOPCBrowseServerAddressSpace_BrowseAccessPaths), 1);

    TestGroup group = AddGroup(*server_, u"G", 1000);
    BOOL enabled = FALSE;
    EXPECT_EQ(group.async->Cancel2(1), E_NOTIMPL);
    EXPECT_EQ(group.async->SetEnable(TRUE), E_NOTIMPL);
    EXPECT_EQ(group.async->GetEnable(&enabled), E_NOTIMPL);
    // The group's three asynchronous methods differ from the server's: they answer E_NOTIMPL
    // without being counted.
    EXPECT_EQ(environment_.Counter(kCounter_OPCGroup_IOPCAsyncIO2_Cancel2), 0);
    EXPECT_EQ(environment_.Counter(kCounter_OPCGroup_IOPCAsyncIO2_SetEnable), 0);
    EXPECT_EQ(environment_.Counter(kCounter_OPCGroup_IOPCAsyncIO2_GetEnable), 0);
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(group.items->ValidateItems(0, nullptr, FALSE, &results, &errors), E_NOTIMPL);
}

TEST_F(ServerTest, OnlyTheOfferedInterfacesAreAnswered) {
    ComPtr<IUnknown> refused;
    EXPECT_EQ(server_->QueryInterface(IOPCCommon::kIid, refused.ReleaseAndGetVoidAddress()), E_NOINTERFACE);
    EXPECT_EQ(server_->QueryInterface(IOPCServerPublicGroups::kIid, refused.ReleaseAndGetVoidAddress()),
              E_NOINTERFACE);
    EXPECT_EQ(server_->QueryInterface(IOPCItemProperties::kIid, refused.ReleaseAndGetVoidAddress()), E_NOINTERFACE);
    // Connection points are offered by the group and not by the server: the same request succeeds
    // on the group below.
    EXPECT_EQ(server_->QueryInterface(IConnectionPointContainer::kIid, refused.ReleaseAndGetVoidAddress()),
              E_NOINTERFACE);
    TestGroup group = AddGroup(*server_, u"G", 1000);
    EXPECT_EQ(group.items->QueryInterface(IOPCAsyncIO::kIid, refused.ReleaseAndGetVoidAddress()), E_NOINTERFACE);
    EXPECT_EQ(group.items->QueryInterface(IOPCPublicGroupStateMgt::kIid, refused.ReleaseAndGetVoidAddress()),
              E_NOINTERFACE);
    EXPECT_EQ(group.items->QueryInterface(IRequestSource::kIid, refused.ReleaseAndGetVoidAddress()), E_NOINTERFACE);
    EXPECT_EQ(group.items->QueryInterface(IConnectionPointContainer::kIid, refused.ReleaseAndGetVoidAddress()), S_OK);

    IUnknown* unknown = nullptr;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    // The interface is asked for as part of AddGroup, so a refused one fails the whole call and
    // gives the client no handle.
    EXPECT_EQ(server_->AddGroup(u"NoSuchInterface", TRUE, 1000, 0, nullptr, nullptr, 0, &handle, &revised,
                                IOPCAsyncIO::kIid, &unknown),
              E_NOINTERFACE);
    EXPECT_EQ(handle, 0u);
    // The failed group left nothing behind: its name is free.
    AddGroup(*server_, u"NoSuchInterface", 1000);
}

TEST_F(ServerTest, StatusComesFromTheHostAndCountsThisServersGroups) {
    // The returned TestGroup is dropped at once, but the server keeps the group until RemoveGroup,
    // so both still count in the status.
    AddGroup(*server_, u"", 1000);
    AddGroup(*server_, u"", 1000);
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server_->GetStatus(nullptr), E_INVALIDARG);
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status->dwGroupCount, 2u);
    EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status->wMajorVersion, 3);
    EXPECT_EQ(status->wMinorVersion, 50);
    EXPECT_EQ(status->wBuildNumber, 1);
    ASSERT_NE(status->szVendorInfo, nullptr);
    EXPECT_EQ(std::u16string(status->szVendorInfo), identity::VendorInformation());
    const ULONGLONG start = FileTimeToUInt64(status->ftStartTime);
    // The start time is the host's, so it does not depend on when this server object was made.
    EXPECT_EQ(start, environment_.Host().startTime);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    // The refused call with the null pointer is counted along with the successful one.
    EXPECT_EQ(environment_.Counter(kCounter_OPCServer_IOPCServer_GetStatus), 2);
}

TEST_F(ServerTest, ATimeZoneThatCannotBeHadFailsAddGroupWithoutABias) {
    // The time zone is needed only when the caller gives no bias. The second call passes 60 and
    // succeeds while the failure is still switched on, and it can reuse the name because the first
    // left no group behind.
    environment_.Host().failTimeZone = true;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> group;
    EXPECT_EQ(server_->AddGroup(u"G", TRUE, 1000, 0, nullptr, nullptr, 0, &handle, &revised, IOPCItemMgt::kIid,
                                group.ReleaseAndGetAddressOf()),
              E_FAIL);
    LONG bias = 60;
    EXPECT_EQ(server_->AddGroup(u"G", TRUE, 1000, 0, &bias, nullptr, 0, &handle, &revised, IOPCItemMgt::kIid,
                                group.ReleaseAndGetAddressOf()),
              S_OK);
}

TEST_F(ServerTest, TheServerConnectsWhenMadeAndDisconnectsWhenItEnds) {
    EXPECT_EQ(environment_.Connection().connects.load(), 1);
    TestGroup kept = AddGroup(*server_, u"Kept", 1000);
    // The client's group reference does not keep the server alive: dropping server_ ends it and
    // disconnects at once.
    server_.Reset();
    EXPECT_EQ(environment_.Connection().disconnects.load(), 1);
    // A group the client still holds outlives its server as a removed shell.
    DWORD revised = 0;
    // This call asks for no change at all, so the failure can only come from the group having lost
    // its server.
    EXPECT_EQ(kept.state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);

    // When the connection refuses, creation fails as a whole and the client gets no server
    // pointer.
    environment_.Connection().refuse = true;
    IOPCServer* refused = nullptr;
    EXPECT_EQ(CreateDAServer(&environment_.Connection(), IOPCServer::kIid, reinterpret_cast<void**>(&refused)),
              E_FAIL);
    EXPECT_EQ(refused, nullptr);
}

TEST_F(ServerTest, BrowsingWalksTheTreeOfTheConfiguration) {
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server_.As(browse), S_OK);
    // Starting from the other value shows that the call really writes its answer.
    OPCNAMESPACETYPE organization = OPC_NS_FLAT;
    EXPECT_EQ(browse->QueryOrganization(&organization), S_OK);
    EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(browse->QueryOrganization(nullptr), E_INVALIDARG);
    // The browse position is state kept between calls: the bare name Level turns into the full
    // item identifier only because the position is now inside Sim.
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Sim"), S_OK);
    LPWSTR itemId = nullptr;
    ASSERT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"Level"), &itemId), S_OK);
    EXPECT_EQ(std::u16string(itemId), kLevel);
    CoTaskMemFree(itemId);
    IEnumString* leaves = nullptr;
    ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, &leaves), S_OK);
    std::vector<std::u16string> names;
    // Fetching one name at a time ends at the first answer other than S_OK. Each name is copied
    // and then freed, as it belongs to the caller.
    for (;;) {
        LPOLESTR name = nullptr;
        ULONG fetched = 0;
        if (leaves->Next(1, &name, &fetched) != S_OK) break;
        names.emplace_back(name);
        CoTaskMemFree(name);
    }
    leaves->Release();
    EXPECT_EQ(names.size(), 4u);
    // One step up returns from Sim to the root; a second has nowhere to go and fails.
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
    EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), E_FAIL);
}

}  // namespace
