// The background poll's internal subscriptions, and clients that add and remove groups and
// items on two threads while the update cycles run (run under the thread sanitizer too).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/connectionpoint.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

// Runs with the poll switched on by settings and follows the scanner's tag counts through three
// states: polled only, polled with a client on top, and poll stopped.
TEST(BackgroundPoll, EveryLeafOfADeviceJoinsOneInternalSubscriptionInBackgroundMode) {
    DAEnvironment environment([](ScratchRegistry& registry) {
        registry.SetDword(u"BackgroundPoll", 1);
        registry.SetDword(u"BackgroundPollDelay", 0);
        registry.SetDword(u"BackgroundPollRate", 40);
    });
    BackgroundPoll& poll = environment.Component().Poll();
    // The subscription is made on another thread after start, so the test waits for it to appear
    // before taking a copy to inspect.
    ASSERT_TRUE(WaitUntil([&] { return !poll.Subscriptions().empty(); }));
    const auto subscriptions = poll.Subscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    // Only the length and the 16-character prefix are compared, so the ten-digit number in the
    // name (16 + 10 = 26 characters) may differ from 1.
    EXPECT_EQ(subscriptions.begin()->first.size(), std::u16string(u"$BackgroundPoll_0000000001").size());
    EXPECT_EQ(subscriptions.begin()->first.substr(0, 16), u"$BackgroundPoll_");
    // Five is the number of configured items: Level, Counter, Flag and Series directly under the
    // device, and Pressure in its Inputs folder.
    EXPECT_EQ(subscriptions.begin()->second, 5u);
    DWORD background = 0, foreground = 0;
    environment.Scanner().GetBackgroundOnlyTags(&background);
    environment.Scanner().GetForegroundTags(&foreground);
    EXPECT_EQ(background, 5u);
    EXPECT_EQ(foreground, 0u);
    EXPECT_TRUE(environment.Scanner().IsRunning());

    // A client's item on a polled tag makes it foreground as well.
    ComPtr<IOPCServer> server = environment.MakeServer();
    TestGroup group = AddGroup(*server, u"", 1000);
    AddItems(*group.items, {kCounter});
    environment.Scanner().GetBackgroundOnlyTags(&background);
    EXPECT_EQ(background, 4u);

    environment.Component().Stop();
    EXPECT_TRUE(poll.Subscriptions().empty());
    // With the internal subscription gone, the client's Counter is the one tag still requested, so
    // stopping the poll must not take client items with it.
    DWORD requested = 0;
    environment.Scanner().GetRequestedTags(&requested);
    EXPECT_EQ(requested, 1u);
}

TEST(BackgroundPoll, OffByDefaultAndCancelledWhenTheSideStopsFirst) {
    DAEnvironment off;
    EXPECT_TRUE(off.Component().Poll().Subscriptions().empty());
    // Walk is called by hand here, and the subscription is checked without waiting, so it must
    // exist by the time the call returns.
    off.Component().Poll().Walk();
    EXPECT_EQ(off.Component().Poll().Subscriptions().size(), 1u);
    off.Component().Stop();
    EXPECT_TRUE(off.Component().Poll().Subscriptions().empty());

    // The long delay keeps the first walk from having happened when Stop is called; Stop must then
    // return and leave no subscription behind.
    DAEnvironment delayed([](ScratchRegistry& registry) {
        registry.SetDword(u"BackgroundPoll", 1);
        registry.SetDword(u"BackgroundPollDelay", 3600000);
    });
    delayed.Component().Stop();
    EXPECT_TRUE(delayed.Component().Poll().Subscriptions().empty());
}

// Keeps no data, only atomic counts, because notifications for different calls can arrive on
// several threads at once while the clients churn.
class CountingSink final : public ComObject<CountingSink, IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT* values, WORD*,
                         FILETIME*, HRESULT*) override {
        for (DWORD i = 0; i < count; ++i)
            if (values[i].vt == VT_EMPTY) emptyValues.fetch_add(1);
        calls.fetch_add(1);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        calls.fetch_add(1);
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        calls.fetch_add(1);
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
    std::atomic<int> calls{0};
    std::atomic<int> emptyValues{0};
};

// Two threads share one server object and one steady group while each creates and drops its own
// groups. The exact group and tag counts at the end show whether anything was left behind.
TEST(DAConcurrency, TwoClientsChurnGroupsAndItemsWhileUpdateCyclesRun) {
    DAEnvironment environment;
    ComPtr<IOPCServer> server = environment.MakeServer();
    // A steady group whose cycles keep running all along.
    TestGroup steady = AddGroup(*server, u"Steady", 2);
    AddedItems steadyItems = AddItems(*steady.items, {kCounter, kLevel, kFlag});

    const auto client = [&](int id) {
        for (int round = 0; round < 25; ++round) {
            TestGroup group = AddGroup(*server, u"", 2);
            // AddGroup has already recorded the failure; skipping the round avoids using null
            // interfaces.
            if (!group.items) continue;
            ComPtr<CountingSink> sink;
            MakeComObject(sink);
            ComPtr<IConnectionPointContainer> container;
            group.items.As(container);
            ComPtr<IConnectionPoint> point;
            container->FindConnectionPoint(IOPCDataCallback::kIid, point.ReleaseAndGetAddressOf());
            DWORD cookie = 0;
            point->Advise(sink->Identity(), &cookie);
            AddedItems added = AddItems(*group.items, {kCounter, kLevel, kFlag, kSeries});
            // The id keeps the clients' values apart: client 1 writes 1000 to 1024, client 2
            // writes 2000 to 2024.
            WriteOne(*group.sync, added.Handle(0), Variant(id * 1000 + round));
            // Both threads write the same item of the steady group, which adds contention on an
            // item that outlives every round.
            WriteOne(*steady.sync, steadyItems.Handle(0), Variant(round));
            OPCHANDLE handles[] = {added.Handle(0), added.Handle(1)};
            HRESULT* errors = nullptr;
            DWORD cancelId = 0;
            if (SUCCEEDED(group.async->Read(2, handles, round, &cancelId, &errors))) CoTaskMemFree(errors);
            group.async->Refresh2(OPC_DS_CACHE, round, &cancelId);
            if (SUCCEEDED(group.items->SetActiveState(2, handles, FALSE, &errors))) CoTaskMemFree(errors);
            // Just the first handle is removed; the other three items are still in the group when
            // the group itself goes.
            if (SUCCEEDED(group.items->RemoveItems(1, handles, &errors))) CoTaskMemFree(errors);
            // The rate cycles through 3, 4 and 5, so each round changes it from the 2 the group
            // was created with.
            DWORD rate = 3 + static_cast<DWORD>(round % 3), revised = 0;
            group.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr);
            // Even rounds force the removal and odd rounds do not, while this thread still holds
            // interfaces, an advised sink and possibly queued requests. Unadvise then runs on a
            // group already removed; the ComPtr keeps the connection point alive for it.
            server->RemoveGroup(group.serverHandle, round % 2 == 0 ? TRUE : FALSE);
            point->Unadvise(cookie);
        }
    };
    std::thread first(client, 1);
    std::thread second(client, 2);
    first.join();
    second.join();

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwGroupCount, 1u);
    // The vendor string is an allocation of its own and must be freed before the structure holding
    // its pointer.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    DWORD requested = 0;
    environment.Scanner().GetRequestedTags(&requested);
    // The steady group's three items are the last ones requesting tags; once that group is removed
    // the count must fall to zero.
    EXPECT_EQ(requested, 3u);
    EXPECT_EQ(server->RemoveGroup(steady.serverHandle, TRUE), S_OK);
    environment.Scanner().GetRequestedTags(&requested);
    EXPECT_EQ(requested, 0u);
}

}  // namespace
