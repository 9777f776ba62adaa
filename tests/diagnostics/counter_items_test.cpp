/*
 * Exercises the counter branch that BuildCounterBranch hangs into an address space server: item
 * ids, rights, types, live values, clearing, and the cases where nothing is built. The fixture
 * holds one server and one counter block, and a test calls Build before it resolves items under
 * "__Counters". From there a test looks at leaves and branches directly, or makes a tag through
 * the real factory and reads or writes it. Changes made to the block must show through the tag,
 * and a write through the tag must show in the block.
 */
#include <string>

#include <gtest/gtest.h>

#include "addrspace/address_space_server.h"
#include "addrspace/cached_value.h"
#include "addrspace/quality.h"
#include "diagnostics/counter_items.h"
#include "platform/win32/time.h"
#include "tagcache/tag_factory.h"

namespace {

// File times count 100 ns units, so an hour is 3600 * 10,000,000 = 36,000,000,000. That exceeds 32
// bits, which is why the product is formed in LONGLONG.
constexpr LONGLONG kOneHour = 3600LL * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);

// Counters of the Top group sit directly under the root branch, so their ids have no group part:
// id 233 gives "__Counters._ClearCounters", while id 44 gives
// "__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup".
std::u16string ItemIdOf(DWORD id) {
    std::u16string itemId = u"__Counters.";
    if (CounterGroupOf(id) != CounterGroup::Top) {
        itemId += CounterGroupName(CounterGroupOf(id));
        itemId += u".";
    }
    itemId += CounterName(id);
    return itemId;
}

class CounterItems : public ::testing::Test {
protected:
    // An ASSERT macro returns from its function with an expression, which a constructor does not
    // allow, so this has to be an EXPECT. A failure here is recorded but does not keep the test
    // body from running.
    CounterItems() { EXPECT_EQ(MakeComObject(server_), S_OK); }

    HRESULT Build(DWORD showCounters = 0) {
        return BuildCounterBranch(*server_.Get(), block_, CounterPublication{1, showCounters});
    }

    // Returns an empty pointer when the id does not resolve or the leaf is of another class,
    // because dynamic_cast yields null in both cases.
    ComPtr<CounterLeaf> Leaf(std::u16string_view itemId) {
        ComPtr<COPCMemoryLeaf> leaf;
        EXPECT_EQ(server_->ResolveLeaf(itemId, leaf), S_OK) << std::string(itemId.begin(), itemId.end());
        return ComPtr<CounterLeaf>(dynamic_cast<CounterLeaf*>(leaf.Get()));
    }

    // The tag the tag cache would make for the item, through the real tag factory.
    ComPtr<COPCTag> Tag(std::u16string_view itemId) {
        ComPtr<CTagFactory> factory;
        EXPECT_EQ(MakeComObject(factory), S_OK);
        server_->SetTagFactory(ComPtr<ITagFactory>(factory.Get()));
        ComPtr<IUnknown> made;
        EXPECT_EQ(server_->CreateTag(itemId, u"", made), S_OK);
        // The cast goes to the concrete class, since the tests call COPCTag methods that IUnknown
        // lacks. It gives null for a failed creation, so callers assert the result before use.
        return ComPtr<COPCTag>(dynamic_cast<COPCTag*>(made.Get()));
    }

    ComPtr<COPCMemoryBranch> CountersBranch() {
        ComPtr<COPCMemoryNode> node;
        EXPECT_EQ(server_->ResolveItemID(u"__Counters", node), S_OK);
        return ComPtr<COPCMemoryBranch>(node ? node->AsBranch() : nullptr);
    }

    ComPtr<COPCAddressSpaceServer> server_;
    CounterBlock block_;
};

// Expected values are spelled out by hand. ItemIdOf builds its ids from the same name functions as
// the code under test, so a renamed or renumbered counter would slip past it but not past these
// rows.
struct PublishedItem {
    const char16_t* itemId;
    DWORD id;
    DWORD rights;
};

class CounterItemIds : public CounterItems, public ::testing::WithParamInterface<PublishedItem> {};

TEST_P(CounterItemIds, ResolvesToItsCounterWithItsRights) {
    ASSERT_EQ(Build(), S_OK);
    const ComPtr<CounterLeaf> leaf = Leaf(GetParam().itemId);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->Id(), GetParam().id);
    DWORD rights = 0;
    EXPECT_EQ(leaf->GetAccessRights(kValuePropertyId, &rights), S_OK);
    EXPECT_EQ(rights, GetParam().rights);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CounterItemIds,
    ::testing::Values(PublishedItem{u"__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup", 44, kNodeReadable},
                      PublishedItem{u"__Counters._ClearCounters", 233, kNodeWriteable},
                      PublishedItem{u"__Counters._CountersClearedDateTime", 234, kNodeReadable},
                      // Names compare without case by default.
                      PublishedItem{u"__counters.opc_da_calls.opcserver_iopcserver_addgroup", 44, kNodeReadable},
                      PublishedItem{u"__Counters.OPC_AE_calls.OPCEventServer_IOPCShutdown_", 28, kNodeReadable},
                      PublishedItem{u"__Counters.Performance_counters.Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount",
                                    157, kNodeReadable},
                      PublishedItem{u"__Counters.Internal_counters.ItemAdd(Total)", 158, kNodeReadable},
                      PublishedItem{u"__Counters.CPP_object_counters.COPCGroup(Total)", 213, kNodeReadable}));

// Works in two halves. Resolving each id to a leaf that reports that same id proves that none is
// missing or shared; the leaf count afterwards proves that there are no extra or duplicate ones.
TEST_F(CounterItems, EveryCounterIsPublishedOnceWithItsType) {
    ASSERT_EQ(Build(), S_OK);
    for (DWORD id = 0; id < kCounterIdCount; ++id) {
        const ComPtr<CounterLeaf> leaf = Leaf(ItemIdOf(id));
        ASSERT_TRUE(leaf) << id;
        EXPECT_EQ(leaf->Id(), id);
        // The clear item has no value to read, hence VT_EMPTY. The cleared time is a date held as
        // a double, and the remaining items are 32-bit counts.
        const VARTYPE expected = id == kCounter_ClearCounters            ? VT_EMPTY
                                 : id == kCounter_CountersClearedDateTime ? VT_R8
                                                                          : VT_I4;
        EXPECT_EQ(leaf->CanonicalType(), expected) << id;
    }
    // Nothing else: every branch holds exactly the counters of its group.
    DWORD leaves = 0;
    for (DWORD group = 0; group < kCounterGroupCount; ++group) {
        ComPtr<COPCMemoryBranch> branch = CountersBranch();
        // Group 0 is taken as the Top group, whose leaves belong to "__Counters" itself; the other
        // groups are looked up as sub-branches by name.
        if (group != 0) {
            ComPtr<COPCMemoryNode> node;
            ASSERT_EQ(server_->ResolveItemID(std::u16string(u"__Counters.") +
                                                 std::u16string(CounterGroupName(static_cast<CounterGroup>(group))),
                                             node),
                      S_OK);
            branch = node->AsBranch();
        }
        ComPtr<COPCMemoryLeaf> child;
        // The current child is both the starting point and the output of NextLeaf. The loop ends
        // when a call leaves it empty, so an empty branch adds nothing.
        for (branch->FirstLeaf(child); child; branch->NextLeaf(child.Get(), child)) ++leaves;
    }
    EXPECT_EQ(leaves, kCounterIdCount);
}

// The two expected words differ only in the lowest bit, the readable one: 0 gives 0x80000003,
// while 1 and 7 both give 0x80000002. The 7 shows that any nonzero setting counts, not just 1.
struct ShowCountersCase {
    DWORD showCounters;
    DWORD rights;
};

class ShowCountersRule : public CounterItems, public ::testing::WithParamInterface<ShowCountersCase> {};

TEST_P(ShowCountersRule, CountersBranchAddsReadableWhileShowCountersIs0AndStaysBrowsable) {
    ASSERT_EQ(Build(GetParam().showCounters), S_OK);
    const ComPtr<COPCMemoryBranch> counters = CountersBranch();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->AccessRights(), GetParam().rights);
    EXPECT_FALSE(counters->IsHidden());
    ComPtr<COPCBranchPos> position;
    EXPECT_EQ(server_->Root()->FindBranch(u"__Counters", position), S_OK);

    // Only "__Counters" has the rule; its sub-branches report the generic word.
    ComPtr<COPCMemoryNode> calls;
    ASSERT_EQ(server_->ResolveItemID(u"__Counters.OPC_DA_calls", calls), S_OK);
    EXPECT_EQ(calls->AccessRights(), GenericNodeRights(false));
}

INSTANTIATE_TEST_SUITE_P(Table, ShowCountersRule,
                         ::testing::Values(ShowCountersCase{0, 0x80000003}, ShowCountersCase{1, 0x80000002},
                                           ShowCountersCase{7, 0x80000002}));

TEST_F(CounterItems, TagReadsTheCounterFromTheBlockAtThatMoment) {
    ASSERT_EQ(Build(), S_OK);
    const ComPtr<COPCTag> tag = Tag(u"__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup");
    ASSERT_TRUE(tag);
    // Counting starts after the tag exists, so a tag that had copied the value at creation would
    // read 0 instead of 3.
    for (int call = 0; call < 3; ++call) block_.Increment(kCounter_OPCServer_IOPCServer_AddGroup);

    ScopedTimeSeam seam;
    // With the clock an hour ahead, a timestamp kept from the build or from the increments would
    // fall below `before`.
    TimeSeam::MoveClock(kOneHour);
    const ULONGLONG before = GetSystemFileTime();
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    ASSERT_EQ(tag->ReadFromDevice(nullptr, kValuePropertyId, &timestamp, &quality, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 3);
    EXPECT_EQ(quality, kQualityGood);
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, GetSystemFileTime());
}

TEST_F(CounterItems, TagReadsTheClearedTimeAsALocalDate) {
    ASSERT_EQ(Build(), S_OK);
    const ComPtr<COPCTag> tag = Tag(u"__Counters._CountersClearedDateTime");
    ASSERT_TRUE(tag);
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    ASSERT_EQ(tag->ReadFromDevice(nullptr, kValuePropertyId, &timestamp, &quality, &value), S_OK);
    DATE cleared = 0;
    ASSERT_EQ(block_.GetClearedTime(&cleared), S_OK);
    // DATE is a double, and the tag delivers it as VT_R8 rather than VT_DATE, so dblVal is the
    // member to compare.
    EXPECT_EQ(value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(value.dblVal, cleared);
    EXPECT_EQ(quality, kQualityGood);
}

TEST_F(CounterItems, WritingAnyValueToClearCountersClearsAllAndMovesTheClearedTime) {
    ASSERT_EQ(Build(), S_OK);
    block_.Add(kCounter_OPCServer_IOPCServer_AddGroup, 3);
    // A second counter from another group shows that the write clears more than a single counter
    // or group.
    block_.Add(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent, 8);
    const ComPtr<COPCTag> clear = Tag(u"__Counters._ClearCounters");
    ASSERT_TRUE(clear);
    DWORD rights = 0;
    EXPECT_EQ(clear->GetAccessRights(kValuePropertyId, &rights), S_OK);
    EXPECT_EQ(rights, kNodeWriteable);  // write-only: a read operation refuses it

    ScopedTimeSeam seam;
    TimeSeam::MoveClock(kOneHour);
    const ULONGLONG writeTime = GetSystemFileTime();
    // Text that cannot be converted to a number shows that the written value is not interpreted;
    // the write itself is the command.
    const Variant anyValue(u"not a number");
    EXPECT_EQ(clear->WriteToDevice(nullptr, kValuePropertyId, 0, kQualityGood, &anyValue), S_OK);

    // Starting from -1 keeps a Get that leaves its output untouched from passing as a cleared
    // counter.
    LONG count = -1;
    EXPECT_EQ(block_.Get(kCounter_OPCServer_IOPCServer_AddGroup, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(block_.Get(kCounter_OPCEventSubscription_IOPCEventSink_OnEvent, &count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_GE(block_.ClearedFileTime(), writeTime);
    EXPECT_LE(block_.ClearedFileTime(), GetSystemFileTime());
}

TEST_F(CounterItems, SourcesRefuseWhatTheRightsForbidAndServeOnlyTheValue) {
    ASSERT_EQ(Build(), S_OK);
    block_.Add(kCounter_OPCServer_IOPCServer_AddGroup, 3);
    ComPtr<IDataSource> readOnly;
    ASSERT_EQ(Leaf(u"__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup")->DataSource().As(readOnly), S_OK);
    ComPtr<IDataSource> writeOnly;
    ASSERT_EQ(Leaf(u"__Counters._ClearCounters")->DataSource().As(writeOnly), S_OK);

    const Variant zero(0);
    // Writing 0 makes a wrongly accepted write visible, as the count would drop from 3.
    EXPECT_EQ(readOnly->WriteSource(kValuePropertyId, 0, kQualityGood, &zero), OPC_E_BADRIGHTS);
    LONG count = 0;
    EXPECT_EQ(block_.Get(kCounter_OPCServer_IOPCServer_AddGroup, &count), S_OK);
    EXPECT_EQ(count, 3);

    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    EXPECT_EQ(writeOnly->ReadSource(kValuePropertyId, &timestamp, &quality, &value), OPC_E_BADRIGHTS);
    // Each source is now used in the direction its rights permit but for another property, so the
    // answer is "not served" rather than a rights error. The count checked below must still be 3:
    // writing such a property to the clear item must not clear.
    EXPECT_EQ(readOnly->ReadSource(kPropertyEuType, &timestamp, &quality, &value), kDataSourceNotServed);
    EXPECT_EQ(writeOnly->WriteSource(kPropertyEuType, 0, kQualityGood, &zero), kDataSourceNotServed);
    EXPECT_EQ(block_.Get(kCounter_OPCServer_IOPCServer_AddGroup, &count), S_OK);
    EXPECT_EQ(count, 3);
}

TEST_F(CounterItems, WithCreateCounters0NothingIsBuilt) {
    const ServerSettings defaults;  // CreateCounters 0
    // S_FALSE is a success code, so a caller testing only FAILED() goes on normally with no branch
    // built.
    EXPECT_EQ(BuildCounterBranch(*server_.Get(), block_, defaults), S_FALSE);
    ComPtr<COPCMemoryNode> node;
    EXPECT_EQ(server_->ResolveItemID(u"__Counters._ClearCounters", node), OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(server_->ResolveItemID(u"__Counters", node), OPC_E_UNKNOWNITEMID);
}

TEST_F(CounterItems, ABranchOfTheSameNameStopsTheBuild) {
    ComPtr<COPCMemoryBranch> taken;
    ASSERT_EQ(server_->CreateBranch(u"Folders", taken), S_OK);
    // The upper-case spelling makes the clash depend on names being compared without case.
    ASSERT_EQ(taken->SetNodeName(u"__COUNTERS"), S_OK);
    ASSERT_EQ(server_->Root()->AddBranch(taken.Get()), S_OK);

    EXPECT_EQ(Build(), OPC_E_DUPLICATENAME);
    // The lookup must still find the earlier branch, and that branch must stay empty: the refused
    // build neither replaces it nor leaves counters in it.
    EXPECT_EQ(CountersBranch().Get(), taken.Get());
    ComPtr<COPCMemoryLeaf> none;
    EXPECT_EQ(taken->FirstLeaf(none), S_FALSE);
}

}  // namespace
