// A device's lane: work runs in the order it was handed over, on one thread of the lane's own,
// and the caller never waits for it; ending the lane drops what waits without running it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/device_lane.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"
#include "tagcache/request_hand_over.h"

namespace {

// Counts its destruction, so a test sees work dropped unrun.
struct Token {
    explicit Token(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
    ~Token() { ++destroyed_; }
    std::atomic<int>& destroyed_;
};

TEST(DeviceLaneTest, RunsWorkInTheOrderHandedOverOnItsOwnThread) {
    ComPtr<DeviceLane> lane;
    ASSERT_EQ(MakeComObject(lane), S_OK);
    std::mutex lock;
    std::vector<int> order;
    std::vector<DWORD> threads;
    Event done(true, false);
    // The first item holds the lane up; the caller's hand-overs return meanwhile.
    Event release(true, false);
    Event holding(true, false);
    ASSERT_EQ(lane->Post([&] {
        holding.Set();
        WaitForSingleObject(release, 10000);
    }),
              S_OK);
    ASSERT_EQ(WaitForSingleObject(holding, 10000), WAIT_OBJECT_0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(lane->Post([&, i] {
            std::lock_guard guard(lock);
            order.push_back(i);
            threads.push_back(GetCurrentThreadId());
            EXPECT_TRUE(lane->IsLaneThread());
            if (i == 49) done.Set();
        }),
                  S_OK);
    }
    EXPECT_FALSE(lane->IsLaneThread());
    EXPECT_EQ(lane->Waiting(), 50u);
    release.Set();
    ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    std::lock_guard guard(lock);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    for (DWORD thread : threads) EXPECT_EQ(thread, threads.front());
    EXPECT_NE(threads.front(), GetCurrentThreadId());
}

TEST(DeviceLaneTest, EndDropsWaitingWorkUnrunAndRefusesMore) {
    ComPtr<DeviceLane> lane;
    ASSERT_EQ(MakeComObject(lane), S_OK);
    Event running(true, false);
    Event release(true, false);
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    ASSERT_EQ(lane->Post([&] {
        running.Set();
        WaitForSingleObject(release, 10000);
        ++ran;
    }),
              S_OK);
    ASSERT_EQ(WaitForSingleObject(running, 10000), WAIT_OBJECT_0);
    for (int i = 0; i < 3; ++i) {
        auto token = std::make_shared<Token>(destroyed);
        ASSERT_EQ(lane->Post([token, &ran] { ++ran; }), S_OK);
    }
    // End waits for the item in progress, which the release lets finish.
    std::unique_ptr<Thread> releaser;
    ASSERT_EQ(Thread::Start(
                  [&] {
                      Sleep(20);
                      release.Set();
                      return DWORD{0};
                  },
                  releaser),
              S_OK);
    lane->End();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(destroyed.load(), 3);

    auto token = std::make_shared<Token>(destroyed);
    EXPECT_EQ(lane->Post([token] {}), E_FAIL);
    token.reset();
    EXPECT_EQ(destroyed.load(), 4);  // refused work is destroyed, unrun, before Post returns
    WaitForSingleObject(*releaser, 10000);
}

TEST(DeviceLaneTest, TheLastHolderMayLetGoOnTheLanesOwnThread) {
    ComPtr<DeviceLane> lane;
    ASSERT_EQ(MakeComObject(lane), S_OK);
    Event done(true, false);
    DeviceLane* raw = lane.Get();
    ComPtr<DeviceLane> held = std::move(lane);
    auto holder = std::make_shared<ComPtr<DeviceLane>>(std::move(held));
    // The work lets go of the lane's last reference while it runs on the lane's thread: the
    // lane ends without waiting for itself.
    ASSERT_EQ(raw->Post([holder, &done] {
        holder->Reset();
        done.Set();
    }),
              S_OK);
    holder.reset();
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
}

// A client that floods a slow PLC with asynchronous requests fills only the requests' share:
// the PLC's own scans still get in, and the share frees as the requests run.
TEST(DeviceLaneTest, RequestsKeepToTheirShareSoScansAlwaysFindRoom) {
    ComPtr<DeviceLane> lane;
    ASSERT_EQ(MakeComObject(lane), S_OK);
    Event holding(true, false);
    Event release(true, false);
    ASSERT_EQ(lane->Post([&] {
        holding.Set();
        WaitForSingleObject(release, 10000);
    }),
              S_OK);
    ASSERT_EQ(WaitForSingleObject(holding, 10000), WAIT_OBJECT_0);
    std::atomic<int> requestsRun{0};
    std::atomic<int> destroyed{0};
    {
        RequestHandOverScope asRequest;
        for (std::size_t i = 0; i < DeviceLane::kRequestLimit; ++i)
            ASSERT_EQ(lane->Post([&] { ++requestsRun; }), S_OK) << i;
        auto token = std::make_shared<Token>(destroyed);
        EXPECT_EQ(lane->Post([token] {}), E_FAIL);
        token.reset();
        EXPECT_EQ(destroyed.load(), 1);  // the refused request is destroyed unrun at once
    }
    EXPECT_EQ(lane->RequestsWaiting(), DeviceLane::kRequestLimit);
    // Outside the scope the work is a scan: it gets in beside the full share of requests.
    Event scanned(true, false);
    ASSERT_EQ(lane->Post([&] { scanned.Set(); }), S_OK);
    EXPECT_EQ(lane->Waiting(), DeviceLane::kRequestLimit + 1);
    release.Set();
    ASSERT_EQ(WaitForSingleObject(scanned, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(requestsRun.load(), static_cast<int>(DeviceLane::kRequestLimit));
    EXPECT_EQ(lane->RequestsWaiting(), 0u);
    Event again(true, false);
    {
        RequestHandOverScope asRequest;
        ASSERT_EQ(lane->Post([&] { again.Set(); }), S_OK);
    }
    EXPECT_EQ(WaitForSingleObject(again, 10000), WAIT_OBJECT_0);
}

}  // namespace
