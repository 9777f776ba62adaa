/*
 * Tests threads as waitable objects and the message queue that belongs to each thread. Bodies are
 * started through StartOrFail, held open with events where their running state matters, and waited
 * for before their results are read. That wait is what makes it valid to read plain variables the
 * body wrote. Where the checks run inside the body, it reports through its exit code.
 */
#include "platform/win32/thread.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "platform/win32/winerror.h"

namespace {

constexpr DWORD kLongWait = 10000;

// EXPECT records a failed start but does not leave the function, so the caller then receives
// whatever Start left in the pointer.
std::unique_ptr<Thread> StartOrFail(Thread::Body body) {
    std::unique_ptr<Thread> thread;
    EXPECT_EQ(Thread::Start(std::move(body), thread), S_OK);
    return thread;
}

TEST(Thread, IsSignalledWhenItsBodyHasReturnedAndKeepsTheExitCode) {
    // Keeps the body from returning until the checks of the running state are done.
    Event release(true, false);
    auto thread = StartOrFail([&] {
        WaitForSingleObject(release, kLongWait);
        return DWORD{42};
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitForSingleObject(*thread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(thread->ExitCode(), STILL_ACTIVE);
    EXPECT_FALSE(thread->HasEnded());
    release.Set();
    EXPECT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(thread->ExitCode(), 42u);
    EXPECT_TRUE(thread->HasEnded());
}

TEST(Thread, AnEscapingExceptionEndsTheThreadWithUnexpected) {
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    auto thread = StartOrFail([]() -> DWORD { throw std::runtime_error("body failed"); });
    ASSERT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(thread->ExitCode(), static_cast<DWORD>(E_UNEXPECTED));
}

TEST(Thread, RefusesAnEmptyBody) {
    std::unique_ptr<Thread> thread;
    // The refusal comes from Start itself, before any thread exists, and the output pointer stays
    // empty.
    EXPECT_EQ(Thread::Start({}, thread), E_INVALIDARG);
    EXPECT_FALSE(thread);
}

TEST(Thread, IdsAreNonZeroUniqueAndKnownBeforeTheBodyRuns) {
    // Starts with the main thread's id, so the insertions below also prove that no new thread
    // shares it.
    std::set<DWORD> ids{GetCurrentThreadId()};
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    for (int i = 0; i < 4; ++i) {
        DWORD seenInside = 0;
        auto thread = StartOrFail([&] {
            seenInside = GetCurrentThreadId();
            return DWORD{0};
        });
        // Read without waiting for the body, which may not have started yet.
        const DWORD id = thread->Id();
        ASSERT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
        EXPECT_EQ(seenInside, id);
        EXPECT_NE(id, 0u);
        // The ids of ended threads remain in the set, so an id handed out again within this test
        // would be caught.
        EXPECT_TRUE(ids.insert(id).second);
    }
}

TEST(Thread, DestroyingTheHandleOfARunningThreadDoesNotWait) {
    // Shared and captured by value: once detached, the thread may outlive this function's locals
    // and must own what it uses.
    auto release = std::make_shared<Event>(true, false);
    auto finished = std::make_shared<Event>(true, false);
    auto thread = StartOrFail([release, finished] {
        WaitForSingleObject(*release, kLongWait);
        finished->Set();
        return DWORD{0};
    });
    thread.reset();  // detaches; must return at once
    release->Set();
    EXPECT_EQ(WaitForSingleObject(*finished, kLongWait), WAIT_OBJECT_0);
}

TEST(Thread, PriorityIsBestEffortAndNeverFailsTheCaller) {
    Event release(true, false);
    auto thread = StartOrFail([&] { return WaitForSingleObject(release, kLongWait); });
    // Without the privilege to raise a priority the calls may say no; they must not throw or
    // disturb the thread.
    const bool raised = thread->SetPriority(ThreadPriority::Highest);
    const bool restored = thread->SetPriority(ThreadPriority::Normal);
    // Restoring is checked only if raising worked, because a refused raise says nothing about what
    // the system permits.
    if (raised) {
        EXPECT_TRUE(restored);
    }
    release.Set();
    ASSERT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
    // The body returns the result of its wait, so this shows that the priority calls did not
    // disturb it.
    EXPECT_EQ(thread->ExitCode(), WAIT_OBJECT_0);
    EXPECT_FALSE(thread->SetPriority(ThreadPriority::Highest));  // it has ended
}

// ---- message queues ----

TEST(MessageQueue, DeliversInOrderAndEndsWithQuit) {
    Event queueReady(true, false);
    std::vector<MSG> received;
    int quitCode = 0;
    auto thread = StartOrFail([&] {
        // The queue must exist before queueReady is set, because posting to a thread without one
        // fails.
        EnsureMessageQueue();
        queueReady.Set();
        MSG msg{};
        // The quit message ends the loop and is not added to the list, but it does fill msg, whose
        // wParam then carries the quit code.
        while (GetMessage(msg)) {
            received.push_back(msg);
            if (msg.message == WM_USER + 1) PostQuitMessage(7);
        }
        quitCode = static_cast<int>(msg.wParam);
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(queueReady, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessage(thread->Id(), WM_USER, 1, -1));
    EXPECT_TRUE(PostThreadMessage(thread->Id(), WM_USER + 1, 2, -2));
    ASSERT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message, WM_USER);
    EXPECT_EQ(received[0].wParam, 1u);
    EXPECT_EQ(received[0].lParam, -1);
    EXPECT_EQ(received[1].message, WM_USER + 1);
    EXPECT_EQ(quitCode, 7);
    // The queue went with the thread.
    EXPECT_FALSE(PostThreadMessage(thread->Id(), WM_USER, 0, 0));
}

TEST(MessageQueue, PostsFailWithoutAQueue) {
    Event release(true, false);
    auto thread = StartOrFail([&] { return WaitForSingleObject(release, kLongWait); });
    EXPECT_FALSE(PostThreadMessage(thread->Id(), WM_USER, 0, 0));  // never made one
    EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));
    release.Set();
    WaitForSingleObject(*thread, kLongWait);
}

TEST(MessageQueue, PeekLooksWithoutBlockingAndRemovesOnRequest) {
    // Each failing step returns its own number, so the exit code tells which one went wrong; 0
    // means that all passed.
    auto thread = StartOrFail([] {
        MSG msg{};
        // This first peek also gives the thread its queue, without which the post to itself would
        // be refused.
        if (PeekMessage(msg, true)) return DWORD{1};  // a new queue is empty
        if (!PostThreadMessage(GetCurrentThreadId(), WM_USER + 5, 0, 0)) return DWORD{2};
        // Passing false leaves the message in place, so the next peek finds the same one and
        // removes it.
        if (!PeekMessage(msg, false) || msg.message != WM_USER + 5) return DWORD{3};
        if (!PeekMessage(msg, true) || msg.message != WM_USER + 5) return DWORD{4};
        if (PeekMessage(msg, true)) return DWORD{5};
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(thread->ExitCode(), 0u);
}

TEST(MessageQueue, AFullQueueRefusesPostsButStillTakesQuit) {
    auto thread = StartOrFail([] {
        const DWORD self = GetCurrentThreadId();
        EnsureMessageQueue();
        for (std::size_t i = 0; i < kMessageQueueLimit; ++i)
            if (!PostThreadMessage(self, WM_USER, i, 0)) return DWORD{1};
        if (PostThreadMessage(self, WM_USER, 0, 0)) return DWORD{2};
        // Accepted although the queue is full. Quit is delivered after the posted messages, so the
        // loop must count exactly kMessageQueueLimit of them; an overtaking quit would make the
        // count too small.
        PostQuitMessage(0);
        MSG msg{};
        std::size_t count = 0;
        while (GetMessage(msg)) ++count;
        return count == kMessageQueueLimit ? DWORD{0} : DWORD{3};
    });
    ASSERT_EQ(WaitForSingleObject(*thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(thread->ExitCode(), 0u);
}

}  // namespace
