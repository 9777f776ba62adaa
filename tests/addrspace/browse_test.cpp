// Browsing: positions (up, down, to), the item-identifier enumeration with its four filters,
// hidden nodes, template instances, and the name filter's wildcards.
#include <atomic>

#include <gtest/gtest.h>

#include "addrspace/enum_item_id.h"
#include "addrspace/name_filter.h"
#include "tests/addrspace/tree_fixture.h"

namespace {

using Names = std::vector<std::u16string>;

// The tree has a root with PLC1, PLC2 and the leaf Top; PLC1 holds Tank1 and Status, Tank1 holds
// Level, Valve and two hidden nodes, and PLC2 holds Count. The expected lists below depend on this
// layout, on the order of the Add calls and on each leaf's type and rights, so a node added here
// changes several tests at once.
class BrowseTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = MakeServer();
        auto root = server_->Root();
        auto plc1 = AddBranch(*server_, *root, u"PLC1");
        auto tank = AddBranch(*server_, *plc1, u"Tank1");
        AddLeaf(*server_, *tank, u"Level", 0, VT_R4, kNodeReadable);
        AddLeaf(*server_, *tank, u"Valve", 0, VT_BOOL, kNodeReadable | kNodeWriteable);
        // Secret has the same type and rights as Level, so the hidden flag alone keeps it out of
        // the VT_R4 and readable results.
        AddLeaf(*server_, *tank, u"Secret", kNodeHidden, VT_R4, kNodeReadable);
        AddBranch(*server_, *tank, u"Hidden", kNodeHidden);
        AddLeaf(*server_, *plc1, u"Status", 0, VT_I4, kNodeReadable);
        auto plc2 = AddBranch(*server_, *root, u"PLC2");
        // Count can be written but not read. That separates it from Status, which has the same
        // type: VT_I4 with kNodeReadable must give Status alone.
        AddLeaf(*server_, *plc2, u"Count", 0, VT_I4, kNodeWriteable);
        AddLeaf(*server_, *root, u"Top", 0, VT_BSTR, kNodeReadable);
        ASSERT_EQ(server_->CreateBrowsePosition(position_), S_OK);
    }

    // Browses through the COM interface and collects the names. The defaults VT_EMPTY and 0 leave
    // type and rights unrestricted. The check is an EXPECT because ASSERT needs a function
    // returning void, so a failed browse returns an empty list and the test goes on.
    Names Browse(DWORD type, std::u16string_view filter = u"", VARTYPE dataType = VT_EMPTY, DWORD rights = 0) {
        IEnumString* raw = nullptr;
        const HRESULT hr = position_->BrowseItemIDs(type, filter, dataType, rights, &raw);
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return {};
        // BrowseItemIDs hands over a reference the caller owns. AdoptRef takes it without adding
        // another, so the enumerator is released when this function returns.
        ComPtr<IEnumString> enumerator = AdoptRef(raw);
        return Drain(enumerator.Get());
    }

    // Declared first, so the case rule is set before the server exists and is lifted after the
    // position and the server are gone.
    NamesCaseSensitiveScope rule_{false};
    ComPtr<COPCAddressSpaceServer> server_;
    ComPtr<COPCBranchPos> position_;
};

TEST_F(BrowseTest, BranchesAndLeavesAtThePositionWithoutHiddenOnes) {
    EXPECT_EQ(Browse(OPC_BRANCH), (Names{u"PLC1", u"PLC2"}));
    EXPECT_EQ(Browse(OPC_LEAF), (Names{u"Top"}));
    // The lower-case identifier works because rule_ turns case sensitivity off. The move puts the
    // position at the node that holds both hidden children, and neither shows up in the two lists
    // below.
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_TO, u"plc1.tank1"), S_OK);
    EXPECT_EQ(Browse(OPC_BRANCH), Names{});
    EXPECT_EQ(Browse(OPC_LEAF), (Names{u"Level", u"Valve"}));
}

TEST_F(BrowseTest, FlatListsEveryVisibleLeafBelowAsFullIdentifiers) {
    // The order is a node's own leaves first, then its branches in turn. Top was added last but
    // comes first, and Status precedes the leaves of Tank1 although Tank1 was added before it.
    EXPECT_EQ(Browse(OPC_FLAT), (Names{u"Top", u"PLC1.Status", u"PLC1.Tank1.Level", u"PLC1.Tank1.Valve", u"PLC2.Count"}));
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_DOWN, u"PLC1"), S_OK);
    // Moving down narrows the list but not the names: they still start at the root, so a client
    // can use them as item identifiers from any position.
    EXPECT_EQ(Browse(OPC_FLAT), (Names{u"PLC1.Status", u"PLC1.Tank1.Level", u"PLC1.Tank1.Valve"}));
}

TEST_F(BrowseTest, InvalidFilterTypesFailAndLeaveTheEnumerationAsItWas) {
    // The valid types OPC_BRANCH, OPC_LEAF and OPC_FLAT are 1 to 3, so 0 and 4 are the nearest
    // values on either side. The out pointer must stay null on failure.
    for (DWORD type : {0u, 4u}) {
        IEnumString* raw = nullptr;
        EXPECT_EQ(position_->BrowseItemIDs(type, u"", VT_EMPTY, 0, &raw), E_INVALIDARG);
        EXPECT_EQ(raw, nullptr);
    }
    ComPtr<COPCEnumItemID> enumerator;
    ASSERT_EQ(COPCEnumItemID::Create(position_->Path(), OPC_LEAF, u"", VT_EMPTY, 0, enumerator), S_OK);
    // The setter is tried on a live enumerator. A refused type records a diagnostic with the
    // offending number, and the checks at the end show that the type is still OPC_LEAF and that
    // Top is still delivered.
    EXPECT_EQ(enumerator->SetBrowseFilterType(4), E_INVALIDARG);
    EXPECT_EQ(enumerator->LastDiagnostic(), "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (4)");
    EXPECT_EQ(enumerator->SetBrowseFilterType(0), E_INVALIDARG);
    EXPECT_EQ(enumerator->LastDiagnostic(), "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (0)");
    EXPECT_EQ(enumerator->BrowseFilterType(), OPC_LEAF);
    EXPECT_EQ(Drain(enumerator.Get()), (Names{u"Top"}));
}

TEST_F(BrowseTest, AFlatEnumerationStaysFlatWhateverTypeIsAskedLater) {
    ComPtr<COPCEnumItemID> enumerator;
    ASSERT_EQ(COPCEnumItemID::Create(position_->Path(), OPC_FLAT, u"", VT_EMPTY, 0, enumerator), S_OK);
    // Flatness is kept apart from the filter type: an enumerator created with OPC_FLAT reports
    // OPC_LEAF, since leaves are what it lists.
    EXPECT_EQ(enumerator->BrowseFilterType(), OPC_LEAF);
    // The call succeeds but changes nothing. All 5 visible leaves still come out, where a switch
    // to branches would have given PLC1 and PLC2.
    ASSERT_EQ(enumerator->SetBrowseFilterType(OPC_BRANCH), S_OK);
    EXPECT_EQ(enumerator->BrowseFilterType(), OPC_LEAF);
    EXPECT_EQ(Drain(enumerator.Get()).size(), 5u);
}

TEST_F(BrowseTest, ChangingAFilterRestartsFromTheFirstChild) {
    ComPtr<COPCEnumItemID> enumerator;
    ASSERT_EQ(COPCEnumItemID::Create(position_->Path(), OPC_FLAT, u"", VT_EMPTY, 0, enumerator), S_OK);
    LPOLESTR first = nullptr;
    // COM lets the fetched count be null when exactly one element is requested, as here.
    ASSERT_EQ(enumerator->Next(1, &first, nullptr), S_OK);
    EXPECT_EQ(TakeText(first), u"Top");
    // With the filter set to VT_I4, Status and Count remain. Top is VT_BSTR, Level VT_R4 and Valve
    // VT_BOOL, so these three drop out.
    ASSERT_EQ(enumerator->SetDataTypeFilter(VT_I4), S_OK);
    EXPECT_EQ(Drain(enumerator.Get()), (Names{u"PLC1.Status", u"PLC2.Count"}));
}

// One row of the flat browse table. VT_EMPTY in dataType and 0 in rights switch that filter off,
// so a row can test one filter alone or several together.
struct FilterCase {
    const char16_t* nameFilter;
    VARTYPE dataType;
    // A leaf must hold all the bits asked for. Readable and writeable together give Valve alone,
    // because Level lacks the write bit and Count the read bit.
    DWORD rights;
    Names expected;
};

// BrowseTest is already a Test, so the parameter comes from WithParamInterface. TestWithParam
// would bring in a second Test base.
class FlatFilterTest : public BrowseTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FlatFilterTest, FiltersCombine) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(Browse(OPC_FLAT, c.nameFilter, c.dataType, c.rights), c.expected) << Narrow(c.nameFilter);
}

// In a flat browse the pattern is matched against the full identifier. For "*.?a*" a dot, one
// character and an "a" must follow each other: ".Tank1" and ".Valve" fit, ".Status" and ".Count"
// do not. For "*[!1].*" some dot must follow a character other than 1, which is true of "PLC2."
// but not of "PLC1." or "Tank1.".
INSTANTIATE_TEST_SUITE_P(
    Filters, FlatFilterTest,
    ::testing::Values(FilterCase{u"PLC1.*", VT_EMPTY, 0, {u"PLC1.Status", u"PLC1.Tank1.Level", u"PLC1.Tank1.Valve"}},
                      FilterCase{u"*.?a*", VT_EMPTY, 0, {u"PLC1.Tank1.Level", u"PLC1.Tank1.Valve"}},
                      FilterCase{u"*.V*", VT_EMPTY, 0, {u"PLC1.Tank1.Valve"}},
                      FilterCase{u"plc#.*", VT_EMPTY, 0, {u"PLC1.Status", u"PLC1.Tank1.Level", u"PLC1.Tank1.Valve", u"PLC2.Count"}},
                      FilterCase{u"", VT_R4, 0, {u"PLC1.Tank1.Level"}},
                      FilterCase{u"", VT_EMPTY, kNodeWriteable, {u"PLC1.Tank1.Valve", u"PLC2.Count"}},
                      FilterCase{u"", VT_EMPTY, kNodeReadable | kNodeWriteable, {u"PLC1.Tank1.Valve"}},
                      FilterCase{u"*[!1].*", VT_EMPTY, 0, {u"PLC2.Count"}},
                      FilterCase{u"", VT_I4, kNodeReadable, {u"PLC1.Status"}}));

TEST_F(BrowseTest, PositionsMoveUpDownAndTo) {
    // The error codes differ on purpose of the check: having no parent is E_FAIL, while a name or
    // direction that cannot be used is E_INVALIDARG.
    EXPECT_EQ(position_->ChangePosition(OPC_BROWSE_UP, u""), E_FAIL);  // at the top
    EXPECT_EQ(position_->ChangePosition(OPC_BROWSE_DOWN, u"Nothing"), E_INVALIDARG);
    EXPECT_EQ(position_->ChangePosition(OPC_BROWSE_DOWN, u"Top"), E_INVALIDARG);  // a leaf
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_DOWN, u"plc1"), S_OK);
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_DOWN, u"Tank1"), S_OK);
    // The position was entered as "plc1", but the identifier is built from the names stored in the
    // nodes, so the tree's own spelling comes back.
    EXPECT_EQ(position_->ItemID(), u"PLC1.Tank1");
    EXPECT_EQ(position_->ChangePosition(OPC_BROWSE_DOWN, u"Hidden"), E_INVALIDARG);  // never browsed
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_UP, u""), S_OK);
    EXPECT_EQ(position_->ItemID(), u"PLC1");
    EXPECT_EQ(position_->ChangePosition(OPC_BROWSE_TO, u"PLC1.Tank1.Level"), E_INVALIDARG);  // a leaf
    EXPECT_EQ(position_->ChangePosition(OPC_BROWSE_TO, u"PLC9"), E_INVALIDARG);
    EXPECT_EQ(position_->ItemID(), u"PLC1");  // failures leave the position
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_TO, u"PLC2"), S_OK);
    EXPECT_EQ(position_->ItemID(), u"PLC2");
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_TO, u""), S_OK);
    EXPECT_EQ(position_->ItemID(), u"");
    // 7 is none of the three directions used above, and an unknown direction is refused like a bad
    // name.
    EXPECT_EQ(position_->ChangePosition(7, u""), E_INVALIDARG);
}

// A client passes whatever string a browse gave it. That may be a child's short name from a branch
// or leaf browse, or a full identifier from a flat one, and both must lead to the full identifier.
TEST_F(BrowseTest, GetItemIdOfANameShownAtThePosition) {
    ASSERT_EQ(position_->ChangePosition(OPC_BROWSE_TO, u"PLC1"), S_OK);
    std::u16string id;
    ASSERT_EQ(position_->GetItemIDOf(u"Status", id), S_OK);
    EXPECT_EQ(id, u"PLC1.Status");
    ASSERT_EQ(position_->GetItemIDOf(u"Tank1", id), S_OK);
    EXPECT_EQ(id, u"PLC1.Tank1");
    ASSERT_EQ(position_->GetItemIDOf(u"", id), S_OK);
    EXPECT_EQ(id, u"PLC1");
    // PLC2 is not below the current position PLC1, so this name cannot be found among its children
    // and has to be resolved from the root. The result again has the stored spelling.
    ASSERT_EQ(position_->GetItemIDOf(u"plc2.count", id), S_OK);  // a full identifier from a flat browse
    EXPECT_EQ(id, u"PLC2.Count");
    EXPECT_EQ(position_->GetItemIDOf(u"Nothing", id), E_INVALIDARG);
}

// A device bound to a node class shows the class's children as if they were its own. The class
// branch pump is never linked under the root, so its nodes are reached through the device.
TEST(BrowseTemplateTest, AnInstanceShowsItsClassAndMovesUpTheWayItCame) {
    auto server = MakeServer();
    auto root = server->Root();
    ComPtr<COPCClassBranch> pump;
    ASSERT_EQ(server->CreateClassBranch(u"Template1FoldersRoot", pump), S_OK);
    // The class is registered under a name and a number. BindNodeClass further down looks it up by
    // the same pair, so registration has to come first.
    ASSERT_EQ(server->RegisterNodeClass(u"Template1FoldersRoot", 1, pump.Get()), S_OK);
    auto motor = AddBranch(*server, *pump, u"Motor");
    AddLeaf(*server, *motor, u"Speed");
    AddLeaf(*server, *pump, u"Run");
    AddLeaf(*server, *pump, u"Mode");
    auto device = AddClassBranch(*server, *root, u"PLC1");
    AddLeaf(*server, *device, u"Mode", kNodeHidden);  // its own hidden child hides the class's
    AddLeaf(*server, *device, u"Alarm");
    ASSERT_EQ(server->BindNodeClass(device.Get(), u"Template1FoldersRoot", 1, 0), S_OK);

    ComPtr<COPCBranchPos> position;
    ASSERT_EQ(server->CreateBrowsePosition(position), S_OK);
    IEnumString* raw = nullptr;
    ASSERT_EQ(position->BrowseItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, &raw), S_OK);
    // The device's own leaf Alarm comes first, then the class leaf Run, then the leaf below the
    // class branch Motor. Mode is absent twice over: the device's own is hidden, and it also masks
    // the visible one of the class.
    EXPECT_EQ(Drain(AdoptRef(raw).Get()), (Names{u"PLC1.Alarm", u"PLC1.Run", u"PLC1.Motor.Speed"}));

    std::vector<std::u16string> leaves;
    ComPtr<COPCMemoryLeaf> leaf;
    // The same pointer is both the previous leaf and the output, so NextLeaf has to find the
    // successor before it overwrites its output. The walk passes from the device's children into
    // those of the class and ends at the first result other than S_OK.
    for (HRESULT hr = device->FirstLeaf(leaf); hr == S_OK; hr = device->NextLeaf(leaf.Get(), leaf)) leaves.push_back(leaf->Name());
    EXPECT_EQ(leaves, (Names{u"Alarm", u"Run"}));

    ASSERT_EQ(position->ChangePosition(OPC_BROWSE_TO, u"PLC1.Motor"), S_OK);
    // Motor's parent in the tree is pump, which is not on the way from the root. Moving up must
    // therefore follow the path by which the position was reached, not the node's parent link.
    ASSERT_EQ(position->ChangePosition(OPC_BROWSE_UP, u""), S_OK);
    EXPECT_EQ(position->ItemID(), u"PLC1");  // not the template root
}

// Counts calls by method, using the enum value as the index. The array has 4 slots and there is no
// range check, so a further EnumItemIdMethod value needs a larger array.
class RecordingCallCounter final : public ComObject<RecordingCallCounter, IEnumItemIdCallCounter> {
public:
    void CountCall(EnumItemIdMethod method) noexcept override { ++calls[static_cast<int>(method)]; }
    std::atomic<int> calls[4] = {};
};

TEST(BrowseCounterTest, EveryEnumeratorMethodReportsItsCallAndClonesReportToTheSameCounter) {
    ComPtr<RecordingCallCounter> counter;
    ASSERT_EQ(MakeComObject(counter), S_OK);
    {
        // The inner block ends the life of the server and the enumerator before the reference
        // count is checked at the bottom.
        auto server = MakeServer();
        AddLeaf(*server, *server->Root(), u"A");
        ComPtr<COPCEnumItemID> enumerator;
        // The temporary ComPtr gives the enumerator a counted reference to the counter, beside the
        // one the test holds.
        ASSERT_EQ(COPCEnumItemID::Create({server->Root()}, OPC_LEAF, u"", VT_EMPTY, 0, enumerator,
                                         ComPtr<IEnumItemIdCallCounter>(counter.Get())),
                  S_OK);
        LPOLESTR item = nullptr;
        ULONG fetched = 0;
        EXPECT_EQ(enumerator->Next(1, &item, &fetched), S_OK);
        CoTaskMemFree(item);
        // The single name was already fetched, so nothing is left to skip and the result is
        // S_FALSE. The call is counted all the same.
        EXPECT_EQ(enumerator->Skip(1), S_FALSE);
        // Reset has to come before Clone here: a clone starts where its source stands, and one
        // taken at the end would deliver no names.
        EXPECT_EQ(enumerator->Reset(), S_OK);
        IEnumString* clone = nullptr;
        ASSERT_EQ(enumerator->Clone(&clone), S_OK);
        // The clone continues from the same place over the same names.
        EXPECT_EQ(Drain(clone), (Names{u"A"}));
        // The clone is held by a raw pointer, so it must be released by hand. A forgotten release
        // would also keep the counter's reference count above 1.
        clone->Release();
    }
    // This relies on Drain emptying the one-name clone with a single Next call. If Drain fetched
    // in another way, the expected 2 would change.
    EXPECT_EQ(counter->calls[0].load(), 2);  // one here, one on the clone
    EXPECT_EQ(counter->calls[1].load(), 1);
    EXPECT_EQ(counter->calls[2].load(), 1);
    EXPECT_EQ(counter->calls[3].load(), 1);
    // The enumerations are gone, and with them their hold on the counter.
    EXPECT_EQ(counter->ReferenceCount(), 1u);
}

TEST(BrowsePositionCounterTest, PositionsAreCounted) {
    // The live counts are kept per class name and may include objects made elsewhere, so the test
    // compares against these starting values instead of zero.
    const LONG branchPositions = ObjectCounter::ForClass("COPCBranchPos").Live();
    const LONG leafPositions = ObjectCounter::ForClass("COPCLeafPos").Live();
    auto server = MakeServer();
    auto folder = AddBranch(*server, *server->Root(), u"F");
    AddLeaf(*server, *server->Root(), u"L");
    ComPtr<COPCBranchPos> branch;
    ComPtr<COPCLeafPos> leaf;
    ASSERT_EQ(server->Root()->FindBranch(u"F", branch), S_OK);
    ASSERT_EQ(server->Root()->FindLeaf(u"L", leaf), S_OK);
    EXPECT_EQ(ObjectCounter::ForClass("COPCBranchPos").Live(), branchPositions + 1);
    EXPECT_EQ(ObjectCounter::ForClass("COPCLeafPos").Live(), leafPositions + 1);
    LPOLESTR text = nullptr;
    ASSERT_EQ(leaf->GetItemID(&text), S_OK);
    EXPECT_EQ(TakeText(text), u"L");
    // A position refers to the node itself, not to a copy of it.
    EXPECT_EQ(branch->Branch().Get(), folder.Get());
    // Each position has one reference, so Reset destroys it and the count drops at once, although
    // the server and its nodes are still alive.
    branch.Reset();
    leaf.Reset();
    EXPECT_EQ(ObjectCounter::ForClass("COPCBranchPos").Live(), branchPositions);
    EXPECT_EQ(ObjectCounter::ForClass("COPCLeafPos").Live(), leafPositions);
}

struct WildcardCase {
    const char16_t* name;
    const char16_t* filter;
    bool caseSensitive;
    bool matches;
};

class WildcardTest : public ::testing::TestWithParam<WildcardCase> {};

// Runs one name against one pattern, without a tree. The message prints both, since the index of a
// table row says little when it fails.
TEST_P(WildcardTest, MatchesAsTheOpcWildcardsDescribe) {
    const WildcardCase& c = GetParam();
    EXPECT_EQ(MatchNameFilter(c.name, c.filter, c.caseSensitive), c.matches)
        << Narrow(c.name) << " / " << Narrow(c.filter);
}

// "*ab?" on "abcabd" needs the star to back off: taking "ab" at the start and "c" for the question
// mark leaves "abd" over, so the star must grow to "abc" before "ab" and "d" fit. A pattern has to
// cover the whole name, which is why "a*b*c" fails on "aXbXd". Ranges follow the case rule too:
// "M" is in [a-z] when case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, WildcardTest,
    ::testing::Values(WildcardCase{u"anything", u"", false, true}, WildcardCase{u"", u"*", false, true},
                      WildcardCase{u"", u"?", false, false}, WildcardCase{u"Tank12", u"Tank##", false, true},
                      WildcardCase{u"TankA2", u"Tank##", false, false}, WildcardCase{u"Level", u"L?vel", false, true},
                      WildcardCase{u"Level", u"*el", false, true}, WildcardCase{u"Level", u"*x*", false, false},
                      WildcardCase{u"Level", u"level", false, true}, WildcardCase{u"Level", u"level", true, false},
                      WildcardCase{u"b", u"[abc]", false, true}, WildcardCase{u"d", u"[abc]", false, false},
                      WildcardCase{u"d", u"[!abc]", false, true}, WildcardCase{u"b", u"[!abc]", false, false},
                      WildcardCase{u"m", u"[a-z]", false, true}, WildcardCase{u"M", u"[a-z]", false, true},
                      WildcardCase{u"M", u"[a-z]", true, false}, WildcardCase{u"5", u"[!0-9]", false, false},
                      WildcardCase{u"a[b", u"a[b", false, true},  // an open bracket stands for itself
                      WildcardCase{u"abcabd", u"*ab?", false, true}, WildcardCase{u"aXbXc", u"a*b*c", false, true},
                      WildcardCase{u"aXbXd", u"a*b*c", false, false}, WildcardCase{u"ab", u"ab**", false, true}));

// The name has 5000 letters "a" and the pattern 2000 times "*a" followed by "b". No "b" exists, so
// the match must fail, and a matcher that tried every split among the stars would practically
// never finish. Speed is not measured; a slow matcher shows as a test that hangs.
TEST(WildcardTest, LongHostileInputStaysFast) {
    const std::u16string name(5000, u'a');
    std::u16string filter;
    for (int i = 0; i < 2000; ++i) filter += u"*a";
    filter += u"b";
    EXPECT_FALSE(MatchNameFilter(name, filter, false));
}

}  // namespace
