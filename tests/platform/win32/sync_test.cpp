/*
 * Exercises critical sections, events, semaphores and waitable timers, alone and in waits for
 * several objects at once. Where a second thread is needed, OnOtherThread starts it and the main
 * thread collects its result from the future. A wait with a timeout of 0 serves as a probe that
 * never blocks, but on an auto-reset event, an auto-reset timer or a semaphore a successful probe
 * also takes the signal, so the order of the checks matters. Timer due times are absolute values
 * on the clock of GetSystemFileTime, which one test moves through the time seam.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/win32/time.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a broken implementation comes near it.
constexpr DWORD kLongWait = 10000;

// The async policy forces a real thread; with the default policy the function could run inside
// get() on the caller's own thread and the ownership checks would prove nothing. The future's
// destructor waits for the function to end, so objects captured by reference must be declared
// before the future.
template <class Function>
auto OnOtherThread(Function function) {
    return std::async(std::launch::async, std::move(function));
}

// The result is unsigned, so a time in the past is made by subtracting it from the current time,
// not by passing a negative count.
ULONGLONG Milliseconds(ULONGLONG count) { return count * kFileTimeUnitsPerMillisecond; }

// ---- critical sections ----

TEST(CriticalSection, IsRecursiveAndKnowsItsOwner) {
    CriticalSection section;
    EXPECT_FALSE(section.IsHeldByCurrentThread());
    section.Enter();
    section.Enter();
    // The owner's TryEnter succeeds and counts as a third entry, so three calls of Leave are
    // needed before another thread can get in.
    EXPECT_TRUE(section.TryEnter());
    EXPECT_TRUE(section.IsHeldByCurrentThread());
    auto otherThreadView = [&] {
        return std::pair{section.IsHeldByCurrentThread(), section.TryEnter()};
    };
    // The pair holds "held by the asking thread" and "could enter". Both must be false while this
    // thread is the owner.
    EXPECT_EQ(OnOtherThread(otherThreadView).get(), (std::pair{false, false}));

    section.Leave();
    section.Leave();
    EXPECT_TRUE(section.IsHeldByCurrentThread());  // entered three times, left twice
    EXPECT_EQ(OnOtherThread(otherThreadView).get(), (std::pair{false, false}));

    section.Leave();
    EXPECT_FALSE(section.IsHeldByCurrentThread());
    EXPECT_TRUE(OnOtherThread([&] {
                    const bool entered = section.TryEnter();
                    // The helper has to leave what it entered before it ends, since a section is
                    // left by the thread that entered it.
                    if (entered) section.Leave();
                    return entered;
                }).get());
}

TEST(CriticalSection, GuardReleasesEarlyAndAtScopeEnd) {
    CriticalSection section;
    {
        CriticalSectionLock guard(section);
        EXPECT_TRUE(section.IsHeldByCurrentThread());
        guard.Unlock();
        EXPECT_FALSE(section.IsHeldByCurrentThread());
        // Locking again after the early unlock gives the destructor something to release. The
        // check after the scope shows that the guard follows its current state and not just its
        // construction.
        guard.Lock();
        EXPECT_TRUE(guard.IsLocked());
    }
    EXPECT_FALSE(section.IsHeldByCurrentThread());
}

TEST(CriticalSection, ExcludesOtherThreads) {
    CriticalSection section;
    long counter = 0;  // unguarded but for the section: a data race here is the fault
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            CriticalSectionLock guard(section);
            ++counter;
        }
    };
    auto first = OnOtherThread(add);
    auto second = OnOtherThread(add);
    // Both futures are collected before the counter is read, which orders the read after the last
    // increment and makes it valid without the section.
    first.get();
    second.get();
    // Two threads add 20000 each. A lost increment would leave the sum below 40000.
    EXPECT_EQ(counter, 40000);
}

// ---- events and semaphores ----

TEST(Event, ManualResetStaysSetUntilReset) {
    // The first argument chooses manual reset, the second the initial state.
    Event event(true, false);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    event.Set();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetIsTakenByOneWaitOnly) {
    Event event(false, true);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, AutoResetSetReleasesExactlyOneOfTwoWaiters) {
    Event event(false, false);
    // Auto-reset, so that each successful wait below stands for a report from a waiter: the first
    // wait uses up one report, and a second could succeed only if the other waiter had returned
    // too.
    Event oneReturned(false, false);
    std::atomic<int> returned{0};
    auto waiter = [&] {
        const DWORD result = WaitForSingleObject(event, kLongWait);
        ++returned;
        oneReturned.Set();
        return result;
    };
    auto first = OnOtherThread(waiter);
    auto second = OnOtherThread(waiter);
    // The waiters may not be waiting yet. That does no harm, because an auto-reset event stays set
    // until one wait takes it.
    event.Set();
    ASSERT_EQ(WaitForSingleObject(oneReturned, kLongWait), WAIT_OBJECT_0);
    // The other waiter must still be blocked, and the event must have been consumed.
    EXPECT_EQ(WaitForSingleObject(oneReturned, 50), WAIT_TIMEOUT);
    EXPECT_EQ(returned.load(), 1);
    EXPECT_FALSE(event.IsSet());
    // The second Set frees the remaining waiter, so both futures can end with WAIT_OBJECT_0.
    event.Set();
    EXPECT_EQ(first.get(), WAIT_OBJECT_0);
    EXPECT_EQ(second.get(), WAIT_OBJECT_0);
}

TEST(Event, HandsOffBackAndForthWithoutLosingAWakeUp) {
    // Each hand-off races a wake-up against a thread going to sleep; a lost one hangs a side.
    constexpr int kRounds = 5000;
    Event ping(false, false);
    Event pong(false, false);
    auto other = OnOtherThread([&] {
        for (int round = 0; round < kRounds; ++round) {
            // A timed-out wait returns the round it happened in, so the final comparison shows how
            // far this side got.
            if (WaitForSingleObject(ping, kLongWait) != WAIT_OBJECT_0) return round;
            pong.Set();
        }
        return kRounds;
    });
    int completed = 0;
    for (; completed < kRounds; ++completed) {
        // The sides strictly alternate: ping is set again only after pong has come back, so two
        // sets can never merge into one and each wait matches exactly one Set.
        ping.Set();
        if (WaitForSingleObject(pong, kLongWait) != WAIT_OBJECT_0) break;
    }
    EXPECT_EQ(completed, kRounds);
    EXPECT_EQ(other.get(), kRounds);
}

TEST(Semaphore, CountsDownAndRefusesToPassItsMaximum) {
    // Starts at 1 with a maximum of 2. The first Release reports the earlier count 1 and brings it
    // to 2. The refused ones change nothing, so exactly two waits succeed before the third times
    // out.
    Semaphore semaphore(1, 2);
    LONG previous = -1;
    EXPECT_TRUE(semaphore.Release(1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(semaphore.Release(1, &previous));  // would be 3
    EXPECT_FALSE(semaphore.Release(0));
    EXPECT_FALSE(semaphore.Release(-1));
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    // The count is back at 0, so releasing 2 at once just reaches the maximum.
    EXPECT_TRUE(semaphore.Release(2, &previous));
    EXPECT_EQ(previous, 0);
}

TEST(Semaphore, ForcesBadCreationArgumentsIntoRange) {
    Semaphore semaphore(5, 0);  // maximum becomes 1, initial count 1
    // The count already stands at the maximum of 1, so one more is refused.
    EXPECT_FALSE(semaphore.Release());
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

// ---- waiting for several objects ----

TEST(WaitForMultipleObjects, AnyReturnsTheFirstSignalledIndexAndTakesOnlyIt) {
    Event first(false, false);
    Event second(false, true);
    Event third(false, true);
    std::array<WaitableObject*, 3> objects{&first, &second, &third};
    // Objects are examined in array order. The event at index 0 is not set, so index 1 wins and is
    // reset, while index 2 stays set for the next call. The third call finds nothing left.
    EXPECT_EQ(WaitForMultipleObjects(objects, false, 0), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(second.IsSet());
    EXPECT_TRUE(third.IsSet());
    EXPECT_EQ(WaitForMultipleObjects(objects, false, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(objects, false, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, AllTakesNothingUntilEverythingIsSignalled) {
    Event event(false, false);
    Semaphore semaphore(0, 1);
    std::array<WaitableObject*, 2> objects{&event, &semaphore};
    auto waiter = OnOtherThread([&] { return WaitForMultipleObjects(objects, true, kLongWait); });
    event.Set();
    // The waiter cannot take the event alone, so it stays set for anyone else.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(event.IsSet());
    // This supplies the last missing object. The waiter then takes both together, which the checks
    // below see as a reset event and a count of 0.
    ASSERT_TRUE(semaphore.Release());
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, ManyThreadsTakingAllOfTwoSemaphoresNeverTakeMoreThanThereIs) {
    // Four threads each take both semaphores at once and give them back, while counting how many
    // hold them: taking all atomically means never more than one holder.
    constexpr int kRounds = 2000;
    Semaphore first(1, 1);
    Semaphore second(1, 1);
    std::array<WaitableObject*, 2> both{&first, &second};
    std::atomic<int> holders{0};
    std::atomic<int> mostHolders{0};
    auto worker = [&] {
        for (int round = 0; round < kRounds; ++round) {
            if (WaitForMultipleObjects(both, true, kLongWait) != WAIT_OBJECT_0) return false;
            const int now = ++holders;
            int most = mostHolders.load();
            // Raises the maximum without a lock. A failed exchange reloads "most" with the current
            // value, so the loop ends as soon as this thread has stored its number or another has
            // stored one at least as high.
            while (now > most && !mostHolders.compare_exchange_weak(most, now)) {
            }
            // Must come before the releases: otherwise the next thread could take both semaphores
            // and count itself while this one is still counted, giving a false maximum of 2.
            --holders;
            // Released in the opposite order to the array, so waiters can find the second
            // semaphore free while the first is still taken, and must not take it alone.
            second.Release();
            first.Release();
        }
        return true;
    };
    std::array<std::future<bool>, 4> threads;
    for (auto& thread : threads) thread = OnOtherThread(worker);
    // get() blocks until the worker ends. A worker returns false when one of its waits does not
    // succeed within kLongWait.
    for (auto& thread : threads) EXPECT_TRUE(thread.get());
    EXPECT_EQ(mostHolders.load(), 1);
}

TEST(WaitForMultipleObjects, TimesOutAfterRoughlyTheTimeGiven) {
    Event first(true, false);
    Event second(true, false);
    std::array<WaitableObject*, 2> objects{&first, &second};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(objects, false, 30), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(objects, true, 30), WAIT_TIMEOUT);
    // The two waits of 30 ms run one after the other, hence 60 ms. There is no upper bound, since
    // a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(WaitForMultipleObjects, RefusesBadArguments) {
    // The event is set, so a call that got past the argument check would succeed; WAIT_FAILED can
    // therefore only come from the refusal.
    Event event(true, true);
    std::array<WaitableObject*, 2> duplicate{&event, &event};
    std::array<WaitableObject*, 2> withNull{&event, nullptr};
    std::array<WaitableObject*, MAXIMUM_WAIT_OBJECTS + 1> tooMany;
    // Repeating one pointer is allowed when waiting for any, as the last check shows, so here the
    // number of objects is the only thing wrong.
    tooMany.fill(&event);
    EXPECT_EQ(WaitForMultipleObjects({}, false, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(withNull, false, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(duplicate, true, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(tooMany, false, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(duplicate, false, 0), WAIT_OBJECT_0);  // harmless when waiting for any
}

// ---- waitable timers ----

TEST(WaitableTimer, FiresAtItsDueTime) {
    WaitableTimer timer;
    const auto start = std::chrono::steady_clock::now();
    timer.Set(GetSystemFileTime() + Milliseconds(40));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(timer, kLongWait), WAIT_OBJECT_0);
    // The bound is a little below 40 ms because the due time is on the system clock while the
    // elapsed time is measured on the steady clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
    // Auto-reset: the wait that took it reset it.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
}

struct ImmediateCase {
    const char* name;
    bool manualReset;
    bool dueInThePast;  // else due time 0
};

class WaitableTimerImmediateTest : public testing::TestWithParam<ImmediateCase> {};

TEST_P(WaitableTimerImmediateTest, FiresAtOnceForAPastOrZeroDueTime) {
    WaitableTimer timer(GetParam().manualReset);
    timer.Set(GetParam().dueInThePast ? GetSystemFileTime() - Milliseconds(1) : 0);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
    // The first wait took the signal of an auto-reset timer, so this one times out. A manual-reset
    // timer remains signalled.
    EXPECT_EQ(WaitForSingleObject(timer, 0), GetParam().manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
}

// The lambda makes the case name part of the test name, so names must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WaitableTimerImmediateTest,
                         testing::Values(ImmediateCase{"AutoZero", false, false}, ImmediateCase{"AutoPast", false, true},
                                         ImmediateCase{"ManualZero", true, false},
                                         ImmediateCase{"ManualPast", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitableTimer, FiresAtOnceWhenTheClockIsMovedPastItsDueTime) {
    // Declared first and so destroyed last: the clock offset is put back only after the waiter has
    // finished and the timer is gone.
    ScopedTimeSeam seam;
    WaitableTimer timer;
    const LONGLONG hour = 3600 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);
    timer.Set(GetSystemFileTime() + static_cast<ULONGLONG>(hour));
    Event waiting(true, false);
    auto waiter = OnOtherThread([&] {
        // Signals just before the wait starts, so the clock may move before or after the thread
        // goes to sleep. The timer has to fire in both cases.
        waiting.Set();
        const auto start = std::chrono::steady_clock::now();
        // With no timeout, only the timer can end this wait. Its due time is a real hour away
        // unless the moved clock is noticed.
        const DWORD result = WaitForSingleObject(timer, INFINITE);
        return std::pair{result, std::chrono::steady_clock::now() - start};
    });
    ASSERT_EQ(WaitForSingleObject(waiting, kLongWait), WAIT_OBJECT_0);
    TimeSeam::MoveClock(hour);
    const auto [result, waited] = waiter.get();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_LT(waited, 5s);
}

TEST(WaitableTimer, CancelledTimerDoesNotFire) {
    WaitableTimer timer;
    timer.Set(GetSystemFileTime() + Milliseconds(20));
    timer.Cancel();
    // Waits well past the 20 ms due time, so a timer that was still armed would be seen to fire.
    EXPECT_EQ(WaitForSingleObject(timer, 80), WAIT_TIMEOUT);
}

TEST(WaitableTimer, RearmingWakesAWaiterForTheNewDueTime) {
    WaitableTimer timer;
    // An hour ahead, far beyond the waiter's limit of 10 seconds. The wait can succeed only if the
    // second Set makes the sleeping waiter look at the new due time.
    timer.Set(GetSystemFileTime() + Milliseconds(3600 * 1000));
    Event waiting(true, false);
    auto waiter = OnOtherThread([&] {
        waiting.Set();
        return WaitForSingleObject(timer, kLongWait);
    });
    ASSERT_EQ(WaitForSingleObject(waiting, kLongWait), WAIT_OBJECT_0);
    timer.Set(GetSystemFileTime() + Milliseconds(10));
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

TEST(WaitableTimer, TakesPartInWaitsForSeveralObjects) {
    WaitableTimer timer;
    Event never(true, false);
    std::array<WaitableObject*, 2> objects{&never, &timer};
    timer.Set(GetSystemFileTime() + Milliseconds(20));
    // The event at index 0 is never set, so the result must name the timer at index 1.
    EXPECT_EQ(WaitForMultipleObjects(objects, false, kLongWait), WAIT_OBJECT_0 + 1);
}

}  // namespace
