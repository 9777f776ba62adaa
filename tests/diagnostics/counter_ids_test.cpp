/*
 * Checks the table that gives each counter identifier its published name and its branch. A
 * parameterised test pins selected identifiers to literal names and groups, and the remaining
 * tests walk the identifier range for properties of the whole table: no empty name, no repeated
 * name within a branch, branches in ascending order. They use only the lookup functions, so no
 * server or counter block is needed.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/counter_ids.h"

namespace {

struct FixedCounter {
    // Most rows give the number itself, so renumbering the table fails here. Rows that use a
    // kCounter_ constant instead tie that constant to its name.
    DWORD id;
    std::u16string_view name;
    CounterGroup group;
};

// Identifiers that clients and the counting code rely on, with their published names.
const FixedCounter kFixedCounters[] = {
    {0, u"OPCEventServer_IOPCEventServer_GetStatus", CounterGroup::OpcAeCalls},
    {27, u"OPCEventServer_IConnectionPointContainer_", CounterGroup::OpcAeCalls},
    {28, u"OPCEventServer_IOPCShutdown_", CounterGroup::OpcAeCalls},
    {39, u"OPCEventSubscription_IOPCEventSink_OnEvent", CounterGroup::OpcAeCalls},
    {43, u"OPCEventAreaBrowser_IOPCEventAreaBrowser_GetQualifiedSourceName", CounterGroup::OpcAeCalls},
    {kCounter_OPCServer_IOPCServer_AddGroup, u"OPCServer_IOPCServer_AddGroup", CounterGroup::OpcDaCalls},
    {53, u"OPCServer_IOPCCommon_GetErrorString", CounterGroup::OpcDaCalls},
    {88, u"OPCEnumItemID_IEnumString_Reset", CounterGroup::OpcDaCalls},
    {121, u"OPCGroup_IOPCAsyncIO2_Cancel2", CounterGroup::OpcDaCalls},
    {kCounter_OPCGroup_IOPCDataCallback_OnDataChange, u"OPCGroup_IOPCDataCallback_OnDataChange", CounterGroup::OpcDaCalls},
    {152, u"OPCEnumItem_IEnumOPCItemAttributes_Clone", CounterGroup::OpcDaCalls},
    {157, u"Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount", CounterGroup::PerformanceCounters},
    {158, u"ItemAdd(Total)", CounterGroup::InternalCounters},
    {160, u"ItemAddRejected", CounterGroup::InternalCounters},
    {162, u"SchedulerTask(Total)", CounterGroup::InternalCounters},
    {178, u"TagDeviceWrite", CounterGroup::InternalCounters},
    {190, u"BackgroundTags", CounterGroup::InternalCounters},
    {192, u"COPCGroup", CounterGroup::CppObjectCounters},
    {213, u"COPCGroup(Total)", CounterGroup::CppObjectCounters},
    {232, u"COPCEventSubscription(Total)", CounterGroup::CppObjectCounters},
    {233, u"_ClearCounters", CounterGroup::Top},
    {234, u"_CountersClearedDateTime", CounterGroup::Top},
};

class FixedCounterNames : public ::testing::TestWithParam<FixedCounter> {};

TEST_P(FixedCounterNames, IdentifierHasItsNameAndBranch) {
    const FixedCounter& counter = GetParam();
    EXPECT_EQ(CounterName(counter.id), counter.name);
    EXPECT_EQ(CounterGroupOf(counter.id), counter.group);
}

INSTANTIATE_TEST_SUITE_P(Table, FixedCounterNames, ::testing::ValuesIn(kFixedCounters));

// The set is keyed by group and name together, so one name may occur in two branches but not twice
// in one. emplace reports false in `second` when the pair is already there.
TEST(CounterNames, NamesAreUniqueWithinTheirBranchSoEveryOneBecomesALeaf) {
    std::set<std::pair<CounterGroup, std::u16string_view>> seen;
    for (DWORD id = 0; id < kCounterIdCount; ++id) {
        ASSERT_FALSE(CounterName(id).empty()) << id;
        EXPECT_TRUE(seen.emplace(CounterGroupOf(id), CounterName(id)).second) << id;
    }
}

// Comparing each identifier with its predecessor is enough to prove the order: 43 lies in
// OpcAeCalls and 53 in OpcDaCalls, and no later identifier may fall back. The loop stops before
// _ClearCounters (233), because the last two identifiers belong to Top.
TEST(CounterNames, EachBranchHoldsOneRunOfIdentifiers) {
    // Branch of every identifier from 0 to 232 never goes back to an earlier one.
    for (DWORD id = 1; id < kCounter_ClearCounters; ++id)
        EXPECT_GE(static_cast<DWORD>(CounterGroupOf(id)), static_cast<DWORD>(CounterGroupOf(id - 1))) << id;
}

// kCounterIdCount is the first invalid identifier and 0xFFFFFFFF the largest a DWORD can hold;
// both must give an empty name.
TEST(CounterNames, NoIdentifierPastTheLast) {
    EXPECT_TRUE(CounterName(kCounterIdCount).empty());
    EXPECT_TRUE(CounterName(0xFFFFFFFF).empty());
    EXPECT_EQ(CounterGroupName(CounterGroup::Top), u"__Counters");
    EXPECT_EQ(CounterGroupName(CounterGroup::CppObjectCounters), u"CPP_object_counters");
}

}  // namespace
