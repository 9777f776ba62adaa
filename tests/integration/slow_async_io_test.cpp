// A client's asynchronous reads and writes to a PLC that answers late must not take the DA
// workers from every other group: with two DA workers, as the server has by default, requests
// that waited for the slow PLC on those workers stopped the update cycles of every group, so a
// group on a healthy PLC lost its data changes. The requests now wait in their PLC's own order;
// a removal of a group still waits for its request at the PLC, and nothing of that group
// reaches the client once RemoveGroup has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "opcda/da_host_services.h"
#include "tests/integration/scanning_fixture.h"
#include "tests/opcda/da_fixture.h"
#include "tests/support/host_services_fakes.h"

namespace {

using namespace binding_test;

// The healthy group keeps at least this share of the data changes it gets without slow traffic.
constexpr double kKeptShare = 0.8;
constexpr auto kWindow = std::chrono::milliseconds(1000);
constexpr DWORD kSlowAnswerMs = 400;
constexpr DWORD kHealthyRate = 20;
// The slow PLC's items are scanned once at the start and not again during the test, so that
// the slow PLC sees the clients' requests only and the removal below knows which exchange is
// its request's.
constexpr DWORD kSlowGroupRate = 600000;
constexpr int kSlowGroups = 3;
// Requests each slow group keeps under way: more than the DA workers together.
constexpr int kOutstandingPerGroup = 2;

// Counts data changes and completions; records when each call came.
class CountingSink final : public ComObject<CountingSink, IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
        dataChanges.fetch_add(1);
        Called();
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        completions.fetch_add(1);
        Called();
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        completions.fetch_add(1);
        Called();
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    std::atomic<int> dataChanges{0};
    std::atomic<int> completions{0};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<bool> removed{false};

private:
    void Called() {
        if (removed.load()) callsAfterRemoval.fetch_add(1);
    }
};

class SlowAsyncIoTest : public ScanningFixture {
protected:
    SlowAsyncIoTest() : ScanningFixture(2) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScanningFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(LoadPlant({DeviceLine(Plc(0)), DeviceLine(Plc(1))},
                                          {ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 2, "H", 5, 0, 3)}));
        // Not started here: the DA side starts scanning with its first group.
        ASSERT_NO_FATAL_FAILURE(AttachScanner(host_.settings));
        host_.startTime = GetSystemFileTime();
        host_.generalPool = rig_.GeneralPool();
        host_.daPool = rig_.DaPool();
        host_.scanner = scanner_.Get();

        ASSERT_EQ(CreateDAComponent(host_, side_), S_OK);
        side_->SetRoot(plant_.server.Get());
        ASSERT_EQ(side_->Start(), S_OK);
        ASSERT_EQ(MakeComObject(connection_, side_), S_OK);
        ASSERT_EQ(CreateDAServer(connection_.Get(), IOPCServer::kIid, server_.ReleaseAndGetVoidAddress()), S_OK);
    }
    void TearDown() override {
        plcs_[0].ClearFaults();
        StopTraffic();
        StopChanging();
        groups_.clear();
        server_.Reset();
        if (side_) side_->Stop();
        ScanningFixture::TearDown();
        if (side_) side_->SetRoot(nullptr);
    }

    struct Group {
        da_test::TestGroup group;
        OPCHANDLE item = 0;
        ComPtr<CountingSink> sink;
    };
    Group& AddGroup(const char16_t* name, std::u16string itemId, DWORD rate) {
        Group added;
        added.group = da_test::AddGroup(*server_, name, rate);
        const da_test::AddedItems items = da_test::AddItems(*added.group.items, {std::move(itemId)});
        EXPECT_EQ(items.result, S_OK);
        if (!items.results.empty()) added.item = items.Handle(0);
        added.sink = da_test::AdviseNewSink<CountingSink>(added.group);
        groups_.push_back(std::move(added));
        return groups_.back();
    }

    // The healthy PLC's value moves faster than the group's rate, so every cycle has a change.
    void StartChanging() {
        changer_ = std::thread([this] {
            SHORT value = 0;
            while (!stopChanging_.load()) {
                plcs_[1].Memory().Set(kMemoryType2, 0, static_cast<WORD>(++value));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void StopChanging() {
        stopChanging_ = true;
        if (changer_.joinable()) changer_.join();
    }

    // Each slow group reads and writes its item, keeping kOutstandingPerGroup requests under way
    // (a client thread per group, as COM client threads would be).
    void StartTraffic(const std::vector<Group*>& slowGroups) {
        for (Group* slow : slowGroups) {
            clients_.emplace_back([this, slow] {
                int issued = 0;
                while (!stopTraffic_.load()) {
                    if (issued - slow->sink->completions.load() >= kOutstandingPerGroup) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    OPCHANDLE handle = slow->item;
                    DWORD cancelId = 0;
                    HRESULT* errors = nullptr;
                    HRESULT hr = E_FAIL;
                    if (issued % 2 == 0) {
                        hr = slow->group.async->Read(1, &handle, static_cast<DWORD>(issued), &cancelId, &errors);
                    } else {
                        Variant value(static_cast<SHORT>(issued));
                        hr = slow->group.async->Write(1, &handle, &value, static_cast<DWORD>(issued), &cancelId,
                                                      &errors);
                    }
                    CoTaskMemFree(errors);
                    if (hr != S_OK) {
                        trafficFailures_.fetch_add(1);
                        return;
                    }
                    ++issued;
                }
                // Every request issued has come back before the client stops.
                da_test::WaitUntil([&] { return slow->sink->completions.load() >= issued; });
            });
        }
    }
    void StopTraffic() {
        stopTraffic_ = true;
        for (std::thread& client : clients_) client.join();
        clients_.clear();
    }

    int DataChangesInWindow(const Group& group) {
        const int before = group.sink->dataChanges.load();
        std::this_thread::sleep_for(kWindow);
        return group.sink->dataChanges.load() - before;
    }

    test_support::FakeDAHost host_;
    ComPtr<IServerSide> side_;
    ComPtr<da_test::FakeConnection> connection_;
    ComPtr<IOPCServer> server_;
    std::vector<Group> groups_;
    std::thread changer_;
    std::atomic<bool> stopChanging_{false};
    std::vector<std::thread> clients_;
    std::atomic<bool> stopTraffic_{false};
    std::atomic<int> trafficFailures_{0};
};

TEST_F(SlowAsyncIoTest, AsynchronousRequestsToASlowPlcLeaveOtherGroupsTheirUpdatesAndRemovalWaits) {
    groups_.reserve(kSlowGroups + 2);
    Group& healthy = AddGroup(u"healthy", u"PLC2.H", kHealthyRate);
    std::vector<Group*> slowGroups;
    for (int i = 0; i < kSlowGroups; ++i)
        slowGroups.push_back(&AddGroup((u"slow" + std::u16string(1, static_cast<char16_t>(u'1' + i))).c_str(),
                                       u"PLC1.A", kSlowGroupRate));
    Group& removed = AddGroup(u"removed", u"PLC1.A", kSlowGroupRate);
    StartChanging();
    ASSERT_TRUE(da_test::WaitUntil([&] { return healthy.sink->dataChanges.load() > 0; }));
    const int baseline = DataChangesInWindow(healthy);
    ASSERT_GT(baseline, 0);

    plcsim::FaultRule late;
    late.kind = plcsim::FaultKind::Delay;
    late.milliseconds = kSlowAnswerMs;  // well inside the receive time-out of 3 s
    plcs_[0].AddFault(late);
    StartTraffic(slowGroups);
    // Let the requests pile up behind the slow PLC before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kSlowAnswerMs));
    const int slowed = DataChangesInWindow(healthy);
    int slowCompletions = 0;
    for (const Group* slow : slowGroups) slowCompletions += slow->sink->completions.load();

    RecordProperty("healthy_data_changes_without_slow_traffic", baseline);
    RecordProperty("healthy_data_changes_beside_slow_requests", slowed);
    EXPECT_GE(static_cast<double>(slowed), kKeptShare * static_cast<double>(baseline))
        << "data changes of the healthy group in " << kWindow.count() << " ms: " << baseline
        << " without slow traffic, " << slowed << " beside requests to a PLC answering " << kSlowAnswerMs
        << " ms late";
    // The slow PLC's requests are served too, in its own time.
    EXPECT_GT(slowCompletions, 0);
    StopTraffic();
    EXPECT_EQ(trafficFailures_.load(), 0);

    // A removal while the group's request is at the slow PLC returns once that request has
    // ended, and the group's sink hears nothing afterwards.
    const plcsim::SimulatorStats before = plcs_[0].Stats();
    OPCHANDLE handle = removed.item;
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(removed.group.async->Read(1, &handle, 99, &cancelId, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_TRUE(da_test::WaitUntil([&] { return plcs_[0].Stats().requests > before.requests; }));
    // From here the PLC holds the request for kSlowAnswerMs. The simulator counts its answer only
    // after the send, which may be after the server has the answer and RemoveGroup has returned,
    // so the wait is judged by the time it took, not by that count.
    const auto atThePlc = std::chrono::steady_clock::now();
    std::future<HRESULT> removal = std::async(std::launch::async, [&] {
        const HRESULT hr = server_->RemoveGroup(removed.group.serverHandle, FALSE);
        removed.sink->removed = true;
        return hr;
    });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(kSlowAnswerMs / 4)), std::future_status::timeout)
        << "RemoveGroup returned while its request waited for the PLC";
    EXPECT_TRUE(SUCCEEDED(removal.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - atThePlc, std::chrono::milliseconds(kSlowAnswerMs * 3 / 4))
        << "RemoveGroup returned before its request ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowAnswerMs / 2));
    EXPECT_EQ(removed.sink->callsAfterRemoval.load(), 0);
}

}  // namespace

namespace {

// Removes its group from inside the completion, which runs in the slow PLC's own order.
class RemovingSink final : public ComObject<RemovingSink, IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        result.store(server->RemoveGroup(group, TRUE));
        removed.store(true);
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    IOPCServer* server = nullptr;
    OPCHANDLE group = 0;
    std::atomic<HRESULT> result{E_UNEXPECTED};
    std::atomic<bool> removed{false};
};

// The group is the server's only one, so its removal also stops the scanning and closes the
// PLC connections, all from the PLC's own thread: none of it may wait for that thread.
TEST_F(SlowAsyncIoTest, ARemovalFromInsideACompletionOnTheSlowPlcEnds) {
    da_test::TestGroup group = da_test::AddGroup(*server_, u"self", kSlowGroupRate);
    const da_test::AddedItems items = da_test::AddItems(*group.items, {u"PLC1.A"});
    ASSERT_EQ(items.result, S_OK);
    ComPtr<RemovingSink> sink = da_test::AdviseNewSink<RemovingSink>(group);
    sink->server = server_.Get();
    sink->group = group.serverHandle;
    plcsim::FaultRule late;
    late.kind = plcsim::FaultKind::Delay;
    late.milliseconds = kSlowAnswerMs;
    plcs_[0].AddFault(late);

    OPCHANDLE handle = items.Handle(0);
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.async->Read(1, &handle, 7, &cancelId, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_TRUE(da_test::WaitUntil([&] { return sink->removed.load(); }));
    EXPECT_TRUE(SUCCEEDED(sink->result.load()));
    // The group is gone: a further request is refused.
    errors = nullptr;
    EXPECT_EQ(group.async->Read(1, &handle, 8, &cancelId, &errors), E_FAIL);
    CoTaskMemFree(errors);
}

}  // namespace
