// The DA side's life cycle as the host drives it, the first update after InitialUpdateDelay on
// the moved clock, and items that leave the active set.
#include <gtest/gtest.h>

#include "opcda/opc_server.h"
#include "platform/com/connectionpoint.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

// Each test builds its own DAEnvironment, takes servers from it and drives groups through the OPC
// interfaces, while a RecordingSink advised on a group collects the callbacks. Values enter by
// synchronous writes and come back through the update cycle as data changes, which the tests find
// by the client handle given to AddItems. The tests that expect silence first wait for proof that
// the cycle had its chance to send. The last test ends the component while clients still hold
// servers and a group.
ComPtr<RecordingSink> AdviseSink(TestGroup& group) { return AdviseNewSink(group); }

// Any value counts here, even an empty one: a null from ValueOf means that the call does not carry
// the item at all.
bool CarriesItem(const Callback& call, OPCHANDLE client) {
    return call.kind == Callback::DataChange && ValueOf(call, client) != nullptr;
}

TEST(DALifecycle, TheFirstUpdateWaitsForTheInitialDelayOnTheClock) {
    // The seam stands before the environment is built and outlives it, so the group's start and
    // the later MoveClock are measured on the same clock.
    ScopedTimeSeam seam;
    DAEnvironment environment([](ScratchRegistry& registry) { registry.SetDword(u"InitialUpdateDelay", 3600000); });
    ComPtr<IOPCServer> server = environment.MakeServer();
    TestGroup group = AddGroup(*server, u"Delayed", 10);
    ComPtr<RecordingSink> sink = AdviseSink(group);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, TRUE, 4);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(12)), S_OK);
    // The write is in the cache at once; the group still sends nothing until an hour has
    // passed on the clock.
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    OPCHANDLE handle = added.Handle(0);
    ASSERT_EQ(group.sync->Read(OPC_DS_CACHE, 1, &handle, &states, &errors), S_OK);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    // Channel scans run at the group's 10 ms meanwhile: five of them leave time for several
    // update cycles, which would have sent the value without the delay.
    ComPtr<COPCTag> tag;
    ASSERT_EQ(environment.Scanner().FindTagByID(kCounter, tag.ReleaseAndGetAddressOf()), S_OK);
    ULONGLONG lastUpdate = 0;
    int scans = 0;
    // Starting from 0, the first time stamp seen counts as scan 1, so reaching 6 takes five
    // further changes. Polling may miss a scan but cannot count one twice.
    ASSERT_TRUE(WaitUntil([&] {
        ULONGLONG update = 0;
        tag->GetUpdateTime(0, &update);
        if (update != lastUpdate) lastUpdate = update, ++scans;
        return scans >= 6;
    }));
    EXPECT_EQ(sink->CallCount(), 0u);
    // The clock moves in units of 100 ns: 3600000 ms times 10000 is 36000000000, exactly the
    // configured delay.
    TimeSeam::MoveClock(36000000000LL);
    EXPECT_TRUE(sink->WaitFor([](const Callback& call) { return CarriesItem(call, 4); }));
}

TEST(DALifecycle, ADeactivatedItemIsNoLongerSent) {
    DAEnvironment environment;
    ComPtr<IOPCServer> server = environment.MakeServer();
    TestGroup group = AddGroup(*server, u"Active", 5);
    ComPtr<RecordingSink> sink = AdviseSink(group);
    AddedItems added = AddItems(*group.items, {kCounter, kFlag}, VT_EMPTY, TRUE, 1);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(1)), S_OK);
    // The item must be seen going out while active; otherwise its later silence would prove
    // nothing about the deactivation.
    ASSERT_TRUE(sink->WaitFor([](const Callback& call) {
        const Variant* value = ValueOf(call, 1);
        return value != nullptr && AsDouble(*value) == 1.0;
    }));
    OPCHANDLE handle = added.Handle(0);
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.items->SetActiveState(1, &handle, FALSE, &errors), S_OK);
    CoTaskMemFree(errors);
    // The counter is written before the flag. Once a callback shows the flag as true, the 2 was
    // already written, so an item still being sent would have had its chance to appear.
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(2)), S_OK);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(1), Variant(true)), S_OK);
    ASSERT_TRUE(sink->WaitFor([](const Callback& call) {
        const Variant* value = ValueOf(call, 2);
        return value != nullptr && value->vt == VT_BOOL && value->boolVal == VARIANT_TRUE;
    }));
    // Callbacks from before the deactivation stay in the record and rightly carry 1.0, so only the
    // value 2.0 is refused.
    for (const Callback& call : sink->Calls()) {
        const Variant* value = ValueOf(call, 1);
        if (value != nullptr) {
            EXPECT_NE(AsDouble(*value), 2.0);
        }
    }
    // Activated again: its current value goes out.
    ASSERT_EQ(group.items->SetActiveState(1, &handle, TRUE, &errors), S_OK);
    CoTaskMemFree(errors);
    EXPECT_TRUE(sink->WaitFor([](const Callback& call) {
        const Variant* value = ValueOf(call, 1);
        return value != nullptr && AsDouble(*value) == 2.0;
    }));
}

TEST(DALifecycle, TheShutdownReasonReachesEveryServerAndEndStopsTheirGroups) {
    DAEnvironment environment;
    ComPtr<IOPCServer> first = environment.MakeServer();
    ComPtr<IOPCServer> second = environment.MakeServer();
    TestGroup group = AddGroup(*first, u"G", 10);
    AddedItems added = AddItems(*group.items, {kCounter});
    ASSERT_EQ(added.result, S_OK);
    EXPECT_EQ(environment.Component().ServerCount(), 2u);

    EXPECT_EQ(environment.Component().ShutdownRequested(u"maintenance"), S_OK);
    EXPECT_EQ(static_cast<COPCServer*>(first.Get())->ShutdownReason(), u"maintenance");
    EXPECT_EQ(static_cast<COPCServer*>(second.Get())->ShutdownReason(), u"maintenance");

    EXPECT_EQ(environment.Component().End(), S_OK);
    DWORD revised = 0;
    // The client still holds the group, so the object exists and can be called, but after End it
    // answers E_FAIL.
    EXPECT_EQ(group.state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(group.items.As(container), S_OK);
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIid, &point), E_FAIL);
    // Starting at 1 makes the zero below count only if the scanner really wrote it.
    DWORD requested = 1;
    environment.Scanner().GetRequestedTags(&requested);
    EXPECT_EQ(requested, 0u);
    // End leaves server objects that clients hold in the count; releasing one of the two takes it
    // from 2 to 1.
    second.Reset();
    EXPECT_EQ(environment.Component().ServerCount(), 1u);
}

}  // namespace
