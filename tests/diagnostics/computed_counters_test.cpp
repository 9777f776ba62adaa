/*
 * Checks the counters that CounterBlock works out when they are read instead of keeping them in a
 * slot. Thread, task and tag figures are asked of the ICounterSources given to SetSources, here a
 * fake whose answers are fixed, so exact values are compared. The tag activity, scheduler task,
 * object and lock counters follow counts kept outside the block, which other code in the process
 * also moves. Those tests therefore read a starting value first and compare differences, even with
 * a new block.
 */
#include <atomic>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "addrspace/address_space_lock.h"
#include "addrspace/opc_class_branch.h"
#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "diagnostics/counter_block.h"
#include "runtime/component_task_pool.h"
#include "runtime/scheduler_task.h"
#include "platform/com/comobject.h"
#include "platform/win32/time.h"
#include "tagcache/device_tag.h"

namespace {

// The odd starting value exposes a Get that reports S_OK without writing its result. The
// identifier is printed on failure because many callers run over a table of them.
LONG Read(const CounterBlock& block, DWORD id) {
    LONG value = -12345;
    EXPECT_EQ(block.Get(id, &value), S_OK) << id;
    return value;
}

// Answers from fixed tables, so that every counter shows which answer it took.
class FakeSources : public ComObject<FakeSources, ICounterSources> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // Pools numbered 0, 1 and 2 answer 3, 4 and 5 threads. On failure the output is left
    // untouched, as in the other two methods, so a zero seen by the caller of the block comes from
    // the block.
    HRESULT GetThreadSetting(TaskPoolKind pool, DWORD* threads) override {
        if (FAILED(failure_)) return failure_;
        *threads = 3 + static_cast<DWORD>(pool);
        return S_OK;
    }
    // Pool 1, for example, has base 20 and answers 20 scheduled, 21 running and 22 completed, the
    // last raised by completed_.
    HRESULT GetPoolStatistics(TaskPoolKind pool, TaskPoolStatistics* statistics) override {
        if (FAILED(failure_)) return failure_;
        const LONG base = 10 * (static_cast<LONG>(pool) + 1);
        *statistics = TaskPoolStatistics{base, base + 1, completed_ + static_cast<ULONGLONG>(base + 2)};
        return S_OK;
    }
    // Answers 100 plus the number of the kind asked for, so the expected values 100 to 110 depend
    // on the order of the ScannerTagCount enumerators.
    HRESULT GetScannerTagCount(ScannerTagCount which, LONG* count) override {
        if (FAILED(failure_)) return failure_;
        *count = 100 + static_cast<LONG>(which);
        return S_OK;
    }

    // Any failure code put here is returned by all three methods in place of an answer.
    HRESULT failure_ = S_OK;
    // Added to the completed count of each pool, so a test can push the 64-bit total beyond 32
    // bits.
    ULONGLONG completed_ = 0;
};

struct SourcedCounter {
    DWORD id;
    LONG expected;
};

// The expected values follow from the formulas in FakeSources: the running DA tasks belong to pool
// 1, so 10 * 2 + 1 gives 21. No value appears twice, so a counter wired to the wrong pool, field
// or tag count fails.
const SourcedCounter kSourcedCounters[] = {
    {kCounter_ComponentNumThreads, 3},       {kCounter_DAComponentNumThreads, 4},
    {kCounter_AEComponentNumThreads, 5},     {kCounter_ScheduledComponentTasks, 10},
    {kCounter_ScheduledDAComponentTasks, 20}, {kCounter_ScheduledAEComponentTasks, 30},
    {kCounter_RunningComponentTasks, 11},    {kCounter_RunningDAComponentTasks, 21},
    {kCounter_RunningAEComponentTasks, 31},  {kCounter_CompletedComponentTasks, 12},
    {kCounter_CompletedDAComponentTasks, 22}, {kCounter_CompletedAEComponentTasks, 32},
    {kCounter_DormantTags, 100},             {kCounter_RequestedTags, 101},
    {kCounter_ExpiredTags, 102},             {kCounter_GoodTags, 103},
    {kCounter_BadTags, 104},                 {kCounter_BackgroundExpiredTags, 105},
    {kCounter_Tags, 106},                    {kCounter_ForegroundOnlyTags, 107},
    {kCounter_BackgroundOnlyTags, 108},      {kCounter_ForegroundTags, 109},
    {kCounter_BackgroundTags, 110},
};

class HostSourcedCounter : public ::testing::TestWithParam<SourcedCounter> {
protected:
    // Declared before block_, so it is destroyed after the block that was handed its pointer. The
    // lambda is there because MakeComObject returns the object through a parameter.
    ComPtr<FakeSources> sources_ = [] {
        ComPtr<FakeSources> made;
        EXPECT_EQ(MakeComObject(made), S_OK);
        return made;
    }();
    CounterBlock block_;
};

TEST_P(HostSourcedCounter, ReadsTheHostsAnswer) {
    block_.SetSources(sources_.Get());
    EXPECT_EQ(Read(block_, GetParam().id), GetParam().expected);
}

// A block without sources still answers S_OK, with zero, so a reader need not know whether a host
// is attached.
TEST_P(HostSourcedCounter, ReadsZeroWithoutAHost) { EXPECT_EQ(Read(block_, GetParam().id), 0); }

// The source's own code must reach the caller, and the output must be set to 0 instead of keeping
// the 77 it held.
TEST_P(HostSourcedCounter, PassesTheHostsFailureOn) {
    sources_->failure_ = E_UNEXPECTED;
    block_.SetSources(sources_.Get());
    LONG value = 77;
    EXPECT_EQ(block_.Get(GetParam().id, &value), E_UNEXPECTED);
    EXPECT_EQ(value, 0);
}

// Adding to such an identifier must not show in a read. No sources are set, so the expected answer
// is 0, and 1000 would mean that the slot was read.
TEST_P(HostSourcedCounter, IsNotAStoredSlot) {
    block_.Add(GetParam().id, 1000);
    EXPECT_EQ(Read(block_, GetParam().id), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HostSourcedCounter, ::testing::ValuesIn(kSourcedCounters));

TEST(ComputedCounters, CompletedTasksWrapAt32Bits) {
    ComPtr<FakeSources> sources;
    ASSERT_EQ(MakeComObject(sources), S_OK);
    // The first pool then reports 0x100000000 + 12 completed tasks, whose low 32 bits are 12.
    sources->completed_ = 0x100000000ULL;
    CounterBlock block;
    block.SetSources(sources.Get());
    EXPECT_EQ(Read(block, kCounter_CompletedComponentTasks), 12);
}

TEST(ComputedCounters, PoolStatisticsForTheHostComeFromThePool) {
    // A host without a pool may pass null and gets zeros.
    const TaskPoolStatistics none = StatisticsOf(nullptr);
    EXPECT_EQ(none.scheduled, 0);
    EXPECT_EQ(none.running, 0);
    EXPECT_EQ(none.completed, 0u);

    std::unique_ptr<ComponentTaskPool> pool;
    ASSERT_EQ(ComponentTaskPool::Create(1, pool), S_OK);
    DWORD identifier = 0;
    // The start time lies an hour ahead, so the task stays waiting during the test: it counts as
    // scheduled and not yet as running or completed. The pool is then destroyed with the task
    // still in it.
    const ULONGLONG inAnHour = GetSystemFileTime() + 3600ULL * kFileTimeUnitsPerSecond;
    ASSERT_TRUE(pool->ScheduleTask([](void*) {}, nullptr, inAnHour, 0, &identifier));
    const TaskPoolStatistics waiting = StatisticsOf(pool.get());
    EXPECT_EQ(waiting.scheduled, 1);
    EXPECT_EQ(waiting.running, 0);
    EXPECT_EQ(waiting.completed, 0u);
}

TEST(ComputedCounters, SchedulerTasksCountLiveAndMade) {
    CounterBlock block;
    const LONG live = Read(block, kCounter_SchedulerTask);
    const LONG made = Read(block, kCounter_SchedulerTaskTotal);
    {
        // The tasks are built directly and given to no pool, which shows that the counts follow
        // construction and destruction alone.
        SchedulerTask first([](void*) {}, nullptr, 0, 0, nullptr);
        SchedulerTask second([](void*) {}, nullptr, 0, 0, nullptr);
        EXPECT_EQ(Read(block, kCounter_SchedulerTask), live + 2);
        EXPECT_EQ(Read(block, kCounter_SchedulerTaskTotal), made + 2);
    }
    EXPECT_EQ(Read(block, kCounter_SchedulerTask), live);
    // The total keeps the two tasks that are gone, while the live count is back at its start.
    EXPECT_EQ(Read(block, kCounter_SchedulerTaskTotal), made + 2);
}

struct TagActivityCase {
    DWORD id;
    // A pointer to member, so one test body can raise whichever counter the case names.
    std::atomic<LONG> TagActivityCounters::*counter;
};

class TagActivity : public ::testing::TestWithParam<TagActivityCase> {};

TEST_P(TagActivity, FollowsTheTagCachesCounter) {
    CounterBlock block;
    // The tag counters are shared and the 3 added below is not taken back, so only the difference
    // from this reading means anything.
    const LONG before = Read(block, GetParam().id);
    (TagCounters().*GetParam().counter).fetch_add(3);
    EXPECT_EQ(Read(block, GetParam().id), before + 3);
}

INSTANTIATE_TEST_SUITE_P(Table, TagActivity,
                         ::testing::Values(TagActivityCase{kCounter_RequestedTagTotal, &TagActivityCounters::requestedTotal},
                                           TagActivityCase{kCounter_ReleasedTagTotal, &TagActivityCounters::releasedTotal},
                                           TagActivityCase{kCounter_TagDeviceReads, &TagActivityCounters::deviceReads},
                                           TagActivityCase{kCounter_TagDeviceWrite, &TagActivityCounters::deviceWrites},
                                           TagActivityCase{kCounter_TagCacheUpdates, &TagActivityCounters::cacheUpdates}));

// The local pointer lets go on return, which leaves the returned one as the object's only holder.
// Dropping it then destroys the object, as the live counts below require.
template <class T>
ComPtr<IUnknown> Make() {
    ComPtr<T> made;
    EXPECT_EQ(MakeComObject(made), S_OK);
    return ComPtr<IUnknown>(made->Identity());
}

struct CountedClassCase {
    const char* label;
    DWORD liveId;
    std::function<ComPtr<IUnknown>()> make;
};

class ObjectCounters : public ::testing::TestWithParam<CountedClassCase> {};

TEST_P(ObjectCounters, LiveFollowsTheObjectsAndTotalOnlyRises) {
    const CountedClassCase& test = GetParam();
    // The totals stand in the same order as the live counters, kCountedClassCount identifiers
    // further on, so a case needs to name only its live identifier.
    const DWORD totalId = test.liveId + kCountedClassCount;
    CounterBlock block;
    const LONG live = Read(block, test.liveId);
    const LONG total = Read(block, totalId);

    // The temporaries of the initializer list are gone once this statement ends, so the vector
    // alone keeps the two objects alive.
    std::vector<ComPtr<IUnknown>> objects{test.make(), test.make()};
    EXPECT_EQ(Read(block, test.liveId), live + 2);
    EXPECT_EQ(Read(block, totalId), total + 2);

    objects.pop_back();
    EXPECT_EQ(Read(block, test.liveId), live + 1);
    objects.clear();
    EXPECT_EQ(Read(block, test.liveId), live);
    EXPECT_EQ(Read(block, totalId), total + 2);
}

// A leaf is made for both the node and the leaf case, because creating one raises both counters.
INSTANTIATE_TEST_SUITE_P(
    RealObjects, ObjectCounters,
    ::testing::Values(CountedClassCase{"MemoryBranch", kCounter_COPCMemoryBranch, Make<COPCMemoryBranch>},
                      // Every node counts as a node as well.
                      CountedClassCase{"MemoryNode", kCounter_COPCMemoryNode, Make<COPCMemoryLeaf>},
                      CountedClassCase{"MemoryLeaf", kCounter_COPCMemoryLeaf, Make<COPCMemoryLeaf>},
                      CountedClassCase{"ClassBranch", kCounter_COPCClassBranch, Make<COPCClassBranch>},
                      CountedClassCase{"Tag", kCounter_COPCTag, Make<CDeviceTag>}),
    [](const ::testing::TestParamInfo<CountedClassCase>& info) { return std::string(info.param.label); });

TEST(ObjectCounters, LockGuardsCountTheScopesHeld) {
    CounterBlock block;
    const LONG held = Read(block, kCounter_CReadLock);
    const LONG taken = Read(block, kCounter_CReadLockTotal);
    {
        CReadLock outer;
        CReadLock inner;  // the section is recursive: one thread may nest scopes
        // The nested guard counts as well, although the same thread already holds the lock: the
        // counter follows guards, not threads.
        EXPECT_EQ(Read(block, kCounter_CReadLock), held + 2);
    }
    EXPECT_EQ(Read(block, kCounter_CReadLock), held);
    EXPECT_EQ(Read(block, kCounter_CReadLockTotal), taken + 2);
}

}  // namespace
