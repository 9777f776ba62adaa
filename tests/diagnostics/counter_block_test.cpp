/*
 * Checks the slots that CounterBlock stores itself: counting with 32-bit wrap, the limits on
 * identifiers, clearing a range or the whole block, and the time of the last clear. Counting and
 * clearing accept the 1000 slots, while Get stops at identifier 234, so a slot can be counted and
 * yet not be readable. Tests that depend on time move the clock through TimeSeam and compare
 * against bounds read around the call. Loops over the readable identifiers skip the computed ones,
 * since their values do not come from the slots.
 */
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/counter_block.h"
#include "platform/automation/datetime.h"
#include "platform/win32/time.h"

namespace {

// Starts from a value no test expects, so a Get that succeeds without storing anything is noticed.
LONG Read(const CounterBlock& block, DWORD id) {
    LONG value = -12345;
    EXPECT_EQ(block.Get(id, &value), S_OK) << id;
    return value;
}

TEST(CounterBlock, StartsClearedAtCreation) {
    ScopedTimeSeam seam;
    // An hour back, so "now" is not a coincidence.
    TimeSeam::MoveClock(-3600LL * static_cast<LONGLONG>(kFileTimeUnitsPerSecond));
    const ULONGLONG before = GetSystemFileTime();
    CounterBlock block;
    // Creation counts as a clear. The time it took is only known to lie between the two clock
    // readings, so both bounds are checked instead of equality.
    EXPECT_GE(block.ClearedFileTime(), before);
    EXPECT_LE(block.ClearedFileTime(), GetSystemFileTime());
    for (DWORD id : {0u, 44u, 160u, 233u, 234u}) EXPECT_EQ(Read(block, id), 0);
}

TEST(CounterBlock, IncrementAndAddWrapAt32Bits) {
    CounterBlock block;
    // The largest LONG, 0x7FFFFFFF, plus one becomes 0x80000000, which reads as the smallest LONG.
    // The counter wraps and the call still reports S_OK.
    EXPECT_EQ(block.Add(kCounter_OPCServer_IOPCServer_AddGroup, std::numeric_limits<LONG>::max()), S_OK);
    EXPECT_EQ(block.Increment(kCounter_OPCServer_IOPCServer_AddGroup), S_OK);
    EXPECT_EQ(Read(block, kCounter_OPCServer_IOPCServer_AddGroup), std::numeric_limits<LONG>::min());

    EXPECT_EQ(block.Add(kCounter_ItemAddTotal, -1), S_OK);
    EXPECT_EQ(Read(block, kCounter_ItemAddTotal), -1);  // 0xFFFFFFFF
    EXPECT_EQ(block.Increment(kCounter_ItemAddTotal), S_OK);
    EXPECT_EQ(Read(block, kCounter_ItemAddTotal), 0);
}

TEST(CounterBlock, CountingPastTheBlockIsRefusedAndTouchesNothing) {
    CounterBlock block;
    // The slot count itself is the first identifier outside the block.
    EXPECT_EQ(block.Increment(kCounterSlotCount), E_INVALIDARG);
    EXPECT_EQ(block.Add(0xFFFFFFFF, 5), E_INVALIDARG);
    // Slots past the published identifiers still count: the block has 1000.
    EXPECT_EQ(block.Increment(kCounterSlotCount - 1), S_OK);
    // The increment of the last slot does not disturb this check, because that slot lies beyond
    // the identifiers Get can read.
    for (DWORD id = 0; id < kCounterIdCount; ++id) {
        if (!IsComputedCounter(id)) {
            EXPECT_EQ(Read(block, id), 0) << id;
        }
    }
}

TEST(CounterBlock, GetRefusesIdentifiersAbove234AndMissingOut) {
    CounterBlock block;
    LONG value = 7;
    // Slot 235 exists and can be counted, but Get refuses it: the read limit is the last published
    // identifier, not the size of the block.
    EXPECT_EQ(block.Get(235, &value), E_INVALIDARG);
    EXPECT_EQ(block.Get(999, &value), E_INVALIDARG);
    EXPECT_EQ(block.Get(0xFFFFFFFF, &value), E_INVALIDARG);
    EXPECT_EQ(block.Get(0, nullptr), E_POINTER);
    EXPECT_EQ(block.GetClearedTime(nullptr), E_POINTER);
}

// The date of the last clear is available only through GetClearedTime. Identifier 234 behaves as
// an ordinary counter here, so it reads back the 9 added to it.
TEST(CounterBlock, Get234AnswersItsPlainSlotNotTheDate) {
    CounterBlock block;
    EXPECT_EQ(Read(block, kCounter_CountersClearedDateTime), 0);
    block.Add(kCounter_CountersClearedDateTime, 9);
    EXPECT_EQ(Read(block, kCounter_CountersClearedDateTime), 9);
}

TEST(CounterBlock, ParallelIncrementsAreNeverLost) {
    CounterBlock block;
    constexpr int kPerThread = 50000;
    // Both threads raise the same slot, so an increment made of a separate read and write would
    // lose some and end below 100000.
    auto count = [&block] {
        for (int i = 0; i < kPerThread; ++i) block.Increment(kCounter_OPCGroup_IOPCDataCallback_OnDataChange);
    };
    std::thread first(count);
    std::thread second(count);
    first.join();
    second.join();
    EXPECT_EQ(Read(block, kCounter_OPCGroup_IOPCDataCallback_OnDataChange), 2 * kPerThread);
}

struct ClearCase {
    DWORD first;
    DWORD count;
    HRESULT expected;
};

class CounterClear : public ::testing::TestWithParam<ClearCase> {};

TEST_P(CounterClear, ClearsExactlyTheRangeOrNothing) {
    const ClearCase& test = GetParam();
    ScopedTimeSeam seam;
    CounterBlock block;
    // Fills the slots of computed counters too. That does no harm, as the check at the end passes
    // over them.
    for (DWORD id = 0; id < kCounterSlotCount; ++id) block.Add(id, 5);
    const ULONGLONG clearedBefore = block.ClearedFileTime();
    // Ten seconds pass before the clear, so a new cleared time is strictly later and a refused
    // clear can be told from an accepted one.
    TimeSeam::MoveClock(10LL * static_cast<LONGLONG>(kFileTimeUnitsPerSecond));

    EXPECT_EQ(block.Clear(test.first, test.count), test.expected);

    const bool cleared = test.expected == S_OK;
    EXPECT_EQ(block.ClearedFileTime() > clearedBefore, cleared);
    for (DWORD id = 0; id < kCounterIdCount; ++id) {
        if (IsComputedCounter(id)) continue;
        // Subtracting avoids first + count, which can overflow, and testing id >= first beforehand
        // keeps the subtraction from wrapping. For the range 100, 134 this clears 100 to 233 and
        // leaves 234 at 5.
        const bool inRange = cleared && id >= test.first && id - test.first < test.count;
        EXPECT_EQ(Read(block, id), inRange ? 0 : 5) << id;
    }
}

// The last two ranges wrap in 32 bits: 1 + 0xFFFFFFFF gives 0 and 0xFFFFFFFF + 2 gives 1, so a
// check on the plain sum would let them through. A count of zero is refused as well, even at a
// valid slot.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CounterClear,
    ::testing::Values(ClearCase{0, 1000, S_OK}, ClearCase{44, 1, S_OK}, ClearCase{100, 134, S_OK},
                      ClearCase{999, 1, S_OK}, ClearCase{0, 0, E_INVALIDARG}, ClearCase{44, 0, E_INVALIDARG},
                      ClearCase{1000, 1, E_INVALIDARG}, ClearCase{999, 2, E_INVALIDARG},
                      ClearCase{0, 1001, E_INVALIDARG}, ClearCase{1, 0xFFFFFFFF, E_INVALIDARG},
                      ClearCase{0xFFFFFFFF, 2, E_INVALIDARG}));

TEST(CounterBlock, ClearAllZeroesEverythingAndTakesTheTimeOfTheClear) {
    ScopedTimeSeam seam;
    CounterBlock block;
    block.Add(kCounter_OPCServer_IOPCServer_AddGroup, 3);
    block.Add(kCounter_ClearCounters, 3);
    TimeSeam::MoveClock(2LL * 86400 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond));  // two days on
    const ULONGLONG now = GetSystemFileTime();
    EXPECT_EQ(block.ClearAll(), S_OK);
    EXPECT_EQ(Read(block, kCounter_OPCServer_IOPCServer_AddGroup), 0);
    EXPECT_EQ(Read(block, kCounter_ClearCounters), 0);
    EXPECT_GE(block.ClearedFileTime(), now);
    // The minute of margin allows for the time that passes between reading the clock and clearing.
    EXPECT_LT(block.ClearedFileTime() - now, 60ULL * kFileTimeUnitsPerSecond);
}

TEST(CounterBlock, ClearedTimeReadsAsALocalOleDate) {
    CounterBlock block;
    DATE date = 0;
    ASSERT_EQ(block.GetClearedTime(&date), S_OK);
    const FILETIME utc = UInt64ToFileTime(block.ClearedFileTime());
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // The block keeps its time in UTC, while the date is given in local time, so the expected
    // value goes through the same local conversion.
    EXPECT_DOUBLE_EQ(date, DateFromFileTime(FileTimeToUInt64(local)));
    // The milliseconds are kept: the date goes back to the same millisecond, rounded.
    const auto back = static_cast<LONGLONG>(FileTimeFromDate(date));
    // FILETIME counts units of 100 nanoseconds, so 10000 is one millisecond, the rounding allowed
    // for the trip through a double.
    EXPECT_LE(std::llabs(back - static_cast<LONGLONG>(FileTimeToUInt64(local))), 10000);
}

TEST(CounterBlock, ClearedTimeThatNoDateCanHoldFails) {
    ScopedTimeSeam seam;
    // After the year 9999 there is no OLE date.
    const SYSTEMTIME farFuture{10001, 6, 0, 1, 0, 0, 0, 0};
    FILETIME target{};
    ASSERT_TRUE(SystemTimeToFileTime(&farFuture, &target));
    // MoveClock takes a shift, not a time, so the distance from now to the target is passed.
    TimeSeam::MoveClock(static_cast<LONGLONG>(FileTimeToUInt64(target) - GetSystemFileTime()));
    // Has to be created after the clock was moved, because creation records the cleared time that
    // the conversion then fails on.
    CounterBlock block;
    DATE date = 0;
    EXPECT_EQ(block.GetClearedTime(&date), E_FAIL);
}

}  // namespace
