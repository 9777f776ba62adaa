// Data changes at the update rate through an advised sink, the deadband on an analog item,
// asynchronous reads, writes and refreshes, and clones.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "opcda/handle_registry.h"
#include "opcda/item_enumerator.h"
#include "platform/com/connectionpoint.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

class DataChangeTest : public ::testing::Test {
protected:
    static ComPtr<RecordingSink> Advise(TestGroup& group) { return AdviseNewSink(group); }
    // Builds a predicate for WaitFor; everything is captured by value because it is used after
    // this function has returned. Transaction 0 selects ordinary update notifications, while a
    // refresh is found by the number given to Refresh2. The null check comes before `test`, so a
    // call without the item is simply no match.
    static auto DataChangeWith(OPCHANDLE client, std::function<bool(double, WORD)> test, DWORD transaction = 0) {
        return [client, test, transaction](const Callback& call) {
            WORD quality = 0;
            const Variant* value = ValueOf(call, client, &quality);
            return call.kind == Callback::DataChange && call.transactionId == transaction && value != nullptr &&
                   test(AsDouble(*value), quality);
        };
    }

    // Declared before server_, whose initializer uses it; for the same reason the server reference
    // is released before the environment is torn down. Each test gets a fresh pair.
    DAEnvironment environment_;
    ComPtr<IOPCServer> server_ = environment_.MakeServer();
};

TEST_F(DataChangeTest, AWrittenValueReachesTheSinkAtTheUpdateRateAndIsCounted) {
    // 123 is the client handle of the group and 7 that of the item; the callback has to bring back
    // both, each in its own place.
    TestGroup group = AddGroup(*server_, u"Changes", 10, TRUE, nullptr, 123);
    ComPtr<RecordingSink> sink = Advise(group);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, TRUE, 7);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(4711)), S_OK);
    Callback call;
    // Waits for the value and not just for any call, since a notification with the item's earlier
    // value may arrive first.
    ASSERT_TRUE(sink->WaitFor(DataChangeWith(7, [](double value, WORD) { return value == 4711.0; }), &call));
    EXPECT_EQ(call.clientGroup, 123u);
    EXPECT_EQ(call.masterQuality, S_OK);
    EXPECT_EQ(call.masterError, S_OK);
    // At least one, not exactly one, because that earlier notification is counted as well.
    EXPECT_GE(environment_.Counter(kCounter_OPCGroup_IOPCDataCallback_OnDataChange), 1);
    EXPECT_GE(environment_.Counter(kCounter_Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount), 1);
    // The server's last update time follows the notifications (recorded right after them).
    EXPECT_TRUE(WaitUntil([&] {
        OPCSERVERSTATUS* status = nullptr;
        if (server_->GetStatus(&status) != S_OK) return false;
        // A present-day file time has a non-zero high half, so zero here means that no update time
        // has been set yet.
        const bool set = status->ftLastUpdateTime.dwHighDateTime != 0;
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        return set;
    }));
}

// The same predicate is applied to both sinks, so one delivery shared between them would not do:
// each has to record the change itself.
TEST_F(DataChangeTest, SeveralSinksEachReceiveTheChange) {
    TestGroup group = AddGroup(*server_, u"Two", 10);
    ComPtr<RecordingSink> first = Advise(group);
    ComPtr<RecordingSink> second = Advise(group);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, TRUE, 3);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(99)), S_OK);
    const auto is99 = DataChangeWith(3, [](double value, WORD) { return value == 99.0; });
    EXPECT_TRUE(first->WaitFor(is99));
    EXPECT_TRUE(second->WaitFor(is99));
}

// The comparison is with the value last sent, not the value last written. From 50, a write of 59
// is a change of 9 and is held back; 60.5 is then a change of 10.5 and goes out, although it is
// only 1.5 away from 59.
TEST_F(DataChangeTest, TheDeadbandHoldsBackSmallChangesOfAnAnalogItemButNotAQualityChange) {
    float deadband = 10.0f;
    TestGroup group = AddGroup(*server_, u"Deadband", 10, TRUE, &deadband);
    ComPtr<RecordingSink> sink = Advise(group);
    AddedItems added = AddItems(*group.items, {kLevel, kCounter}, VT_EMPTY, TRUE, 1);
    ASSERT_EQ(added.result, S_OK);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(50.0)), S_OK);
    ASSERT_TRUE(sink->WaitFor(DataChangeWith(1, [](double value, WORD) { return std::abs(value - 50.0) < 1e-3; })));
    // 59 lies inside the deadband (10 % of the span 100). A marker on the other item written
    // after it proves a cycle has run since: had 59 counted as a change, it would have gone
    // out with the marker or before it.
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(59.0)), S_OK);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(1), Variant(1001)), S_OK);
    ASSERT_TRUE(sink->WaitFor(DataChangeWith(2, [](double value, WORD) { return value == 1001.0; })));
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(60.5)), S_OK);
    ASSERT_TRUE(sink->WaitFor(DataChangeWith(1, [](double value, WORD) { return std::abs(value - 60.5) < 1e-3; })));
    // Looks through everything received so far, so a 59 sent at any point fails the test,
    // whichever call carried it.
    for (const Callback& call : sink->Calls()) {
        const Variant* value = ValueOf(call, 1);
        if (value != nullptr) {
            EXPECT_GT(std::abs(AsDouble(*value) - 59.0), 1e-3) << "59 is inside the deadband";
        }
    }

    // Bad quality with the same value: reported.
    ComPtr<COPCTag> tag;
    ASSERT_EQ(environment_.Scanner().FindTagByID(kLevel, tag.ReleaseAndGetAddressOf()), S_OK);
    // The same 60.5 as last sent, so nothing but the quality can cause the next notification.
    Variant same(60.5);
    // Without the pause, the next scan would put the good quality back and could hide the bad
    // record before an update cycle saw it.
    environment_.Scanner().PauseScanning();
    // A scan already past the gate may still store the good value after ours, and two updates
    // within one update period go out as the later one: so the bad record is stored again until
    // it is seen (no scan starts any more).
    const auto badQualitySeen = [](const Callback& c) {
        // Starts out good, so a call that does not carry the item can never pass for the bad
        // quality.
        WORD quality = OPC_QUALITY_GOOD;
        return ValueOf(c, 1, &quality) != nullptr && quality == OPC_QUALITY_COMM_FAILURE;
    };
    Callback call;
    bool seen = false;
    // Each attempt stores the record with a new time and waits up to one second, so the loop gives
    // up after about 20 seconds.
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        const ULONGLONG now = GetSystemFileTime();
        tag->UpdateCache(0, now, now, OPC_QUALITY_COMM_FAILURE, &same, S_OK);
        seen = sink->WaitFor(badQualitySeen, &call, std::chrono::seconds(1));
    }
    EXPECT_TRUE(seen);
    // The master quality turns to S_FALSE as soon as the call holds an item whose quality is not
    // good.
    EXPECT_EQ(call.masterQuality, S_FALSE);
    environment_.Scanner().ResumeScanning();
}

TEST_F(DataChangeTest, AnInactiveGroupSendsNothingUntilItIsActivated) {
    TestGroup group = AddGroup(*server_, u"Inactive", 10, FALSE);
    ComPtr<RecordingSink> sink = Advise(group);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, TRUE, 5);
    // Synchronous writes work on an inactive group. The value 31 is written before activation and
    // never again, so receiving it later shows that activation sends the current value.
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(31)), S_OK);
    DWORD cancelId = 0;
    EXPECT_EQ(group.async->Refresh2(OPC_DS_CACHE, 1, &cancelId), E_FAIL);
    BOOL active = TRUE;
    DWORD revised = 0;
    // Only the active flag is passed; the null arguments leave the group's other properties as
    // they are.
    ASSERT_EQ(group.state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(sink->WaitFor(DataChangeWith(5, [](double value, WORD) { return value == 31.0; })));
}

TEST_F(DataChangeTest, RefreshWantsAKnownSourceAndAnActiveItem) {
    TestGroup group = AddGroup(*server_, u"Refresh", 1000);
    // Starts at 5 so that the check for 0 proves the failing call cleared it.
    DWORD cancelId = 5;
    EXPECT_EQ(group.async->Refresh2(static_cast<OPCDATASOURCE>(0), 1, &cancelId), E_INVALIDARG);
    EXPECT_EQ(cancelId, 0u);
    // The group has no items yet. After the next step it has one, but an inactive one, and the
    // answer must be the same E_FAIL.
    EXPECT_EQ(group.async->Refresh2(OPC_DS_CACHE, 1, &cancelId), E_FAIL);
    AddItems(*group.items, {kCounter}, VT_EMPTY, FALSE);
    EXPECT_EQ(group.async->Refresh2(OPC_DS_DEVICE, 1, &cancelId), E_FAIL);
}

TEST_F(DataChangeTest, RefreshSendsEveryActiveItemWithTheTransaction) {
    // The very long update rate keeps ordinary cycles out of the way, so what the test waits for
    // comes from the refresh.
    TestGroup group = AddGroup(*server_, u"Refresh", 100000);
    ComPtr<RecordingSink> sink = Advise(group);
    AddedItems added = AddItems(*group.items, {kCounter, kFlag}, VT_EMPTY, TRUE, 11);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(17)), S_OK);
    for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
        // Cache is 1 and device is 2, giving transactions 601 and 602. With different numbers, the
        // second wait cannot be satisfied by the call recorded for the first.
        const DWORD transaction = 600 + source;
        DWORD cancelId = 0;
        ASSERT_EQ(group.async->Refresh2(source, transaction, &cancelId), S_OK);
        EXPECT_NE(cancelId, 0u);
        Callback call;
        ASSERT_TRUE(sink->WaitFor(DataChangeWith(11, [](double value, WORD) { return value == 17.0; }, transaction),
                                  &call));
        EXPECT_EQ(call.clientItems.size(), 2u);
    }
}

TEST_F(DataChangeTest, AsyncReadAndWriteCompleteThroughTheSink) {
    TestGroup group = AddGroup(*server_, u"Async", 100000);
    ComPtr<RecordingSink> sink = Advise(group);
    AddedItems added = AddItems(*group.items, {kCounter, kFlag}, VT_EMPTY, TRUE, 21);
    // The second handle belongs to no item, so the write is partly valid: S_FALSE overall, with
    // one error per handle in the order passed.
    OPCHANDLE handles[] = {added.Handle(0), 0x7FFFFFF5};
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    values[0].vt = VT_I4;
    values[0].lVal = 808;
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    // Both counters are read before any request is made, so the later comparisons also hold if
    // earlier activity had moved them.
    const auto writesBefore = environment_.Counter(kCounter_OPCGroup_IOPCDataCallback_OnWriteComplete);
    const auto readsBefore = environment_.Counter(kCounter_OPCGroup_IOPCDataCallback_OnReadComplete);
    ASSERT_EQ(group.async->Write(2, handles, values, 31, &cancelId, &errors), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    Callback written;
    ASSERT_TRUE(sink->WaitFor([](const Callback& c) { return c.kind == Callback::WriteComplete && c.transactionId == 31; },
                              &written));
    // Only the valid item was queued; the refused one was reported by the call itself and does not
    // turn up again in the completion.
    ASSERT_EQ(written.clientItems.size(), 1u);
    EXPECT_EQ(written.clientItems[0], 21u);
    EXPECT_EQ(written.errors[0], S_OK);
    // Completions are the client's methods, not the server's: their counters do not move.
    EXPECT_EQ(environment_.Counter(kCounter_OPCGroup_IOPCDataCallback_OnWriteComplete), writesBefore);

    // Reads back the 808 written above. Waiting for the write completion first makes sure that the
    // read cannot overtake it.
    ASSERT_EQ(group.async->Read(1, handles, 32, &cancelId, &errors), S_OK);
    CoTaskMemFree(errors);
    Callback read;
    ASSERT_TRUE(sink->WaitFor([](const Callback& c) { return c.kind == Callback::ReadComplete && c.transactionId == 32; },
                              &read));
    ASSERT_EQ(read.values.size(), 1u);
    EXPECT_EQ(AsDouble(read.values[0]), 808.0);
    EXPECT_EQ(environment_.Counter(kCounter_OPCGroup_IOPCDataCallback_OnReadComplete), readsBefore);

    // Nothing valid: nothing queued, S_FALSE with the errors.
    OPCHANDLE invalid = 0x7FFFFFF5;
    ASSERT_EQ(group.async->Read(1, &invalid, 33, &cancelId, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
}

// With no sink advised there is nothing to wait on, so the end of the request is recognised by its
// cancel id leaving the handle registry.
TEST_F(DataChangeTest, AnAsyncReadWithoutASinkStillSucceedsWithACancelId) {
    TestGroup group = AddGroup(*server_, u"NoSink", 100000);
    AddedItems added = AddItems(*group.items, {kCounter});
    OPCHANDLE handle = added.Handle(0);
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.async->Read(1, &handle, 1, &cancelId, &errors), S_OK);
    EXPECT_NE(cancelId, 0u);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    // The request runs and lets go of its handles; then removing the group finds nothing queued.
    EXPECT_TRUE(WaitUntil([&] { return !HandleRegistry::ItemHandles().Contains(cancelId); }));
    EXPECT_EQ(server_->RemoveGroup(group.serverHandle, TRUE), S_OK);
}

TEST_F(DataChangeTest, ACloneIsInactiveWithCopiesOfTheItems) {
    float deadband = 5.0f;
    TestGroup group = AddGroup(*server_, u"Original", 250, TRUE, &deadband, 55);
    // Requested type R8 and client handles 61 and 62 differ from the helper's defaults, so finding
    // them in the clone shows that they were copied.
    AddedItems added = AddItems(*group.items, {kCounter, kLevel}, VT_R8, TRUE, 61);
    ComPtr<IOPCGroupStateMgt> clone;
    ASSERT_EQ(group.state->CloneGroup(u"", IOPCGroupStateMgt::kIid,
                                      reinterpret_cast<IUnknown**>(clone.ReleaseAndGetAddressOf())),
              S_OK);
    DWORD rate = 0;
    // Starts as TRUE so that the FALSE expected below has to come from GetState. The original is
    // active; a clone never starts that way.
    BOOL active = TRUE;
    LPWSTR name = nullptr;
    float cloneDeadband = 0;
    OPCHANDLE client = 0, serverHandle = 0;
    ASSERT_EQ(clone->GetState(&rate, &active, &name, nullptr, &cloneDeadband, nullptr, &client, &serverHandle), S_OK);
    EXPECT_EQ(rate, 250u);
    EXPECT_EQ(active, FALSE);
    // An empty name asks the server to make one up; GetState hands it over as an allocation the
    // caller frees.
    EXPECT_EQ(std::u16string(name), u"$Group_1");
    CoTaskMemFree(name);
    EXPECT_EQ(cloneDeadband, 5.0f);
    EXPECT_EQ(client, 55u);
    EXPECT_NE(serverHandle, group.serverHandle);

    ComPtr<IOPCItemMgt> cloneItems;
    ASSERT_EQ(clone.As(cloneItems), S_OK);
    ComPtr<IEnumOPCItemAttributes> enumerator;
    ASSERT_EQ(cloneItems->CreateEnumerator(IEnumOPCItemAttributes::kIid,
                                           reinterpret_cast<IUnknown**>(enumerator.ReleaseAndGetAddressOf())),
              S_OK);
    OPCITEMATTRIBUTES* attributes = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(enumerator->Next(2, &attributes, &fetched), S_OK);
    // The clone's items keep the requested type and client handles but need server handles of
    // their own, so neither of the original's may appear.
    for (ULONG i = 0; i < fetched; ++i) {
        EXPECT_EQ(attributes[i].vtRequestedDataType, VT_R8);
        EXPECT_NE(attributes[i].hServer, added.Handle(0));
        EXPECT_NE(attributes[i].hServer, added.Handle(1));
        EXPECT_TRUE(attributes[i].hClient == 61u || attributes[i].hClient == 62u);
        // Releases what each entry owns; the array itself is a separate allocation and is freed
        // after the loop.
        ClearItemAttributes(attributes[i]);
    }
    CoTaskMemFree(attributes);

    IUnknown* refused = nullptr;
    EXPECT_EQ(group.state->CloneGroup(u"Original", IOPCItemMgt::kIid, &refused), OPC_E_DUPLICATENAME);
    // The name is free but the interface is not supported, so the call fails after the name check.
    // The lookup below confirms that no half-made group named "Other" stays on the server.
    EXPECT_EQ(group.state->CloneGroup(u"Other", IOPCAsyncIO::kIid, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    IUnknown* found = nullptr;
    EXPECT_EQ(server_->GetGroupByName(u"Other", IOPCItemMgt::kIid, &found), E_INVALIDARG);
}

}  // namespace
