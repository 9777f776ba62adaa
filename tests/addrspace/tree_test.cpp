// The tree's structure: child maps under the name rule, hidden children, linking rules,
// renaming, removal and the end of a tree.
#include <gtest/gtest.h>

#include "addrspace/address_space_lock.h"
#include "addrspace/name_compare.h"
#include "tests/addrspace/tree_fixture.h"

namespace {

std::vector<std::u16string> BranchNames(const COPCMemoryBranch& branch) {
    std::vector<std::u16string> names;
    ComPtr<COPCMemoryBranch> child;
    // The child is both the starting point and the output, so NextBranch has to finish with the
    // old one before it replaces the pointer. The loop ends on S_FALSE and on an error alike, and
    // an error would show as a list that is too short.
    for (HRESULT hr = branch.FirstBranch(child); hr == S_OK; hr = branch.NextBranch(child.Get(), child))
        names.push_back(child->Name());
    return names;
}

// Like BranchNames, this lists what iteration offers, so hidden leaves do not appear in it.
std::vector<std::u16string> LeafNames(const COPCMemoryBranch& branch) {
    std::vector<std::u16string> names;
    ComPtr<COPCMemoryLeaf> child;
    for (HRESULT hr = branch.FirstLeaf(child); hr == S_OK; hr = branch.NextLeaf(child.Get(), child))
        names.push_back(child->Name());
    return names;
}

// The parameter is the name rule itself: true for case-sensitive names, false for case-blind ones.
class CaseRuleTest : public ::testing::TestWithParam<bool> {};

TEST_P(CaseRuleTest, NamesDifferingOnlyInCaseAreOneKeyUnlessCaseSensitive) {
    const bool caseSensitive = GetParam();
    // Set before the server is made, so the tree is built and searched under one rule.
    NamesCaseSensitiveScope rule(caseSensitive);
    auto server = MakeServer();
    auto root = server->Root();
    AddLeaf(*server, *root, u"Level");
    ComPtr<COPCMemoryLeaf> second;
    ASSERT_EQ(server->CreateLeaf(u"DataItems", second), S_OK);
    ASSERT_EQ(second->SetNodeName(u"LEVEL"), S_OK);
    // Under the blind rule "LEVEL" is the key that "Level" already holds, so the add is refused
    // and one leaf remains.
    EXPECT_EQ(root->AddLeaf(second.Get()), caseSensitive ? S_OK : OPC_E_DUPLICATENAME);
    EXPECT_EQ(LeafNames(*root).size(), caseSensitive ? 2u : 1u);

    ComPtr<COPCLeafPos> found;
    // "level" is spelled like neither leaf, so the sensitive rule finds nothing. The blind rule
    // finds the leaf, which keeps the spelling it was given.
    ASSERT_EQ(root->FindLeaf(u"level", found), caseSensitive ? E_FAIL : S_OK);
    if (!caseSensitive) {
        EXPECT_EQ(found->Leaf()->Name(), u"Level");
    }
}

INSTANTIATE_TEST_SUITE_P(NamesCaseSensitive, CaseRuleTest, ::testing::Bool());

// The third argument is the rule, false for case-blind. The pairs cover Latin, Cyrillic and Greek
// letters, which an ASCII-only fold would leave unequal. The direction of the fold matters as
// well: '_' is 0x5F, after 'A' (0x41) but before 'a' (0x61), so folding to upper case would
// reverse the order of "_x" and "A".
TEST(NameCompareTest, CaseBlindOrderFoldsLettersBeyondAscii) {
    EXPECT_EQ(CompareNames(u"\u00C4rger", u"\u00E4RGER", false), 0);
    EXPECT_EQ(CompareNames(u"\u0416", u"\u0436", false), 0);
    EXPECT_EQ(CompareNames(u"\u0391", u"\u03B1", false), 0);
    EXPECT_NE(CompareNames(u"\u00C4", u"\u00E4", true), 0);
    // Folding to lower case puts '_' before letters, as the platform's case-blind order does.
    EXPECT_LT(CompareNames(u"_x", u"A", false), 0);
    // When one name is the beginning of the other, the shorter comes first.
    EXPECT_LT(CompareNames(u"ab", u"abc", false), 0);
}

// The mixed case is deliberate. By plain code units "Y" (0x59) would come before "x" (0x78), while
// the case-blind order expected here puts "x" first.
TEST(TreeTest, ChildrenComeInNameOrderWhateverTheOrderTheyWereAdded) {
    NamesCaseSensitiveScope rule(false);
    auto server = MakeServer();
    auto root = server->Root();
    for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) AddBranch(*server, *root, name);
    for (const char16_t* name : {u"z", u"Y", u"x"}) AddLeaf(*server, *root, name);
    EXPECT_EQ(BranchNames(*root), (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}));
    EXPECT_EQ(LeafNames(*root), (std::vector<std::u16string>{u"x", u"Y", u"z"}));
}

// Hiding affects what iteration and Find return, not which names are taken, so a caller can be
// refused a name that it cannot see.
TEST(TreeTest, HiddenChildrenAreSkippedByIterationAndFindButStayInTheMap) {
    auto server = MakeServer();
    auto root = server->Root();
    AddLeaf(*server, *root, u"A");
    AddLeaf(*server, *root, u"B", kNodeHidden);
    AddLeaf(*server, *root, u"C");
    AddBranch(*server, *root, u"Secret", kNodeHidden);
    EXPECT_EQ(LeafNames(*root), (std::vector<std::u16string>{u"A", u"C"}));
    EXPECT_TRUE(BranchNames(*root).empty());
    ComPtr<COPCLeafPos> leaf;
    EXPECT_EQ(root->FindLeaf(u"B", leaf), E_FAIL);
    ComPtr<COPCBranchPos> branch;
    EXPECT_EQ(root->FindBranch(u"Secret", branch), E_FAIL);
    // Still a key: a second child of that name is refused.
    ComPtr<COPCMemoryLeaf> again;
    ASSERT_EQ(server->CreateLeaf(u"DataItems", again), S_OK);
    ASSERT_EQ(again->SetNodeName(u"B"), S_OK);
    EXPECT_EQ(root->AddLeaf(again.Get()), OPC_E_DUPLICATENAME);
}

// Branches and leaves are kept in separate maps, so a name has to be unique only among children of
// its own kind.
TEST(TreeTest, ABranchAndALeafMayShareAName) {
    auto server = MakeServer();
    auto root = server->Root();
    AddBranch(*server, *root, u"Same");
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(server->CreateLeaf(u"DataItems", leaf), S_OK);
    ASSERT_EQ(leaf->SetNodeName(u"Same"), S_OK);
    EXPECT_EQ(root->AddLeaf(leaf.Get()), S_OK);
}

TEST(TreeTest, LinkingRefusesNodesThatAreLinkedAlreadyAndLoops) {
    auto server = MakeServer();
    auto root = server->Root();
    auto a = AddBranch(*server, *root, u"A");
    auto b = AddBranch(*server, *a, u"B");
    // Builds the chain root, A, B, L. The root itself has no parent, so the "already linked" rule
    // would not stop it from being put under B; that takes a check against the ancestors of B.
    auto leaf = AddLeaf(*server, *b, u"L");
    EXPECT_EQ(root->AddBranch(b.Get()), E_INVALIDARG);     // has a parent
    EXPECT_EQ(root->AddLeaf(leaf.Get()), E_INVALIDARG);    // has a parent
    EXPECT_EQ(b->AddBranch(root.Get()), E_INVALIDARG);     // an ancestor: a loop
    EXPECT_EQ(b->AddBranch(b.Get()), E_INVALIDARG);        // itself
    EXPECT_EQ(root->AddBranch(nullptr), E_POINTER);
    // The refused calls left B where it was. Its item ID joins the names with a dot, and the root
    // adds nothing to it.
    EXPECT_EQ(b->ItemID(), u"A.B");
}

TEST(TreeTest, AddingSetsParentAndOwner) {
    auto server = MakeServer();
    auto root = server->Root();
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(MakeComObject(leaf), S_OK);  // made outside the server: no owner yet
    ASSERT_EQ(leaf->SetNodeName(u"X"), S_OK);
    EXPECT_FALSE(leaf->Owner());
    ASSERT_EQ(root->AddLeaf(leaf.Get()), S_OK);
    // Linking sets both the parent and the owner, so a node made by hand ends up like one made by
    // the server.
    EXPECT_EQ(leaf->Parent().Get(), root.Get());
    // The owner is compared with Identity() because COM compares objects by their identity
    // pointer, and another interface of the same object may have a different address.
    EXPECT_EQ(leaf->Owner().Get(), server->Identity());
}

// SetParent does not move a node. It succeeds only for the branch that already holds it, and null
// is refused too, so it cannot be used to detach a node.
TEST(TreeTest, SetParentOnlyConfirmsTheBranchThatHoldsTheNode) {
    auto server = MakeServer();
    auto root = server->Root();
    auto a = AddBranch(*server, *root, u"A");
    auto b = AddBranch(*server, *root, u"B");
    auto leaf = AddLeaf(*server, *a, u"L");
    EXPECT_EQ(leaf->SetParent(a.Get()), S_OK);
    // A parent that does not hold the node could end under it and leave it dangling.
    EXPECT_EQ(leaf->SetParent(b.Get()), E_INVALIDARG);
    EXPECT_EQ(leaf->SetParent(nullptr), E_INVALIDARG);
    EXPECT_EQ(leaf->Parent().Get(), a.Get());
}

// The parent files the leaf by its name, so a rename has to take it out under "A" and put it back
// under "D"; otherwise a search by the new name would miss it. The later rename to "c" clashes
// with "C" under the blind rule and gives E_INVALIDARG, not the OPC_E_DUPLICATENAME that AddLeaf
// returns.
TEST(TreeTest, RenamingALinkedNodeMovesItInItsParentsMap) {
    NamesCaseSensitiveScope rule(false);
    auto server = MakeServer();
    auto root = server->Root();
    AddLeaf(*server, *root, u"B");
    auto moving = AddLeaf(*server, *root, u"A");
    AddLeaf(*server, *root, u"C");
    ASSERT_EQ(moving->SetName(u"D"), S_OK);
    EXPECT_EQ(LeafNames(*root), (std::vector<std::u16string>{u"B", u"C", u"D"}));
    ComPtr<COPCLeafPos> found;
    EXPECT_EQ(root->FindLeaf(u"d", found), S_OK);
    EXPECT_EQ(root->FindLeaf(u"A", found), E_FAIL);
    // A sibling's name is refused, and the node keeps its own.
    EXPECT_EQ(moving->SetName(u"c"), E_INVALIDARG);
    EXPECT_EQ(moving->Name(), u"D");
}

TEST(TreeTest, RemovedNodesLeaveTheTreeAndReportGone) {
    NamesCaseSensitiveScope rule(false);
    auto server = MakeServer();
    auto root = server->Root();
    auto folder = AddBranch(*server, *root, u"F");
    auto leaf = AddLeaf(*server, *folder, u"L");
    EXPECT_EQ(root->RemoveBranch(u"X"), E_FAIL);
    // The blind rule lets "f" remove "F". The test's own reference keeps the branch alive, so its
    // state after removal can still be checked.
    ASSERT_EQ(root->RemoveBranch(u"f"), S_OK);
    EXPECT_FALSE(folder->Parent());
    EXPECT_EQ(folder->Version(), kNodeVersionGone);
    EXPECT_FALSE(folder->Owner());
    // The removed branch keeps its own children.
    EXPECT_EQ(leaf->Parent().Get(), folder.Get());
    // Removal works in the same way inside a branch that has itself left the tree.
    ASSERT_EQ(folder->RemoveLeaf(u"L"), S_OK);
    EXPECT_EQ(leaf->Version(), kNodeVersionGone);
}

// A name clash does not stop the move: what fits goes over, what clashes stays behind, and S_FALSE
// says that something stayed.
TEST(TreeTest, MoveChildrenKeepsWhatTheTargetAlreadyHas) {
    auto server = MakeServer();
    auto root = server->Root();
    auto from = AddBranch(*server, *root, u"Old");
    auto to = AddBranch(*server, *root, u"New");
    auto moved = AddLeaf(*server, *from, u"A");
    AddLeaf(*server, *from, u"B");
    AddLeaf(*server, *to, u"B");
    EXPECT_EQ(from->MoveChildrenTo(to.Get()), S_FALSE);
    // The item ID follows the new parent with no further call on the leaf.
    EXPECT_EQ(moved->ItemID(), u"New.A");
    EXPECT_EQ(LeafNames(*from), (std::vector<std::u16string>{u"B"}));
    EXPECT_EQ(LeafNames(*to), (std::vector<std::u16string>{u"A", u"B"}));
    // Moving a branch into its own child would make a loop.
    auto inner = AddBranch(*server, *from, u"Inner");
    // The target is itself one of the children to move. It is left in place, which again gives
    // S_FALSE.
    EXPECT_EQ(from->MoveChildrenTo(inner.Get()), S_FALSE);
    EXPECT_EQ(inner->Parent().Get(), from.Get());
}

// The position of an iteration is the name of the last child and not a slot in the map, so that
// child may be gone by the next step.
TEST(TreeTest, IterationByNameSurvivesAChildRemovedBetweenSteps) {
    auto server = MakeServer();
    auto root = server->Root();
    for (const char16_t* name : {u"a", u"b", u"c"}) AddBranch(*server, *root, name);
    ComPtr<COPCMemoryBranch> child;
    ASSERT_EQ(root->FirstBranch(child), S_OK);
    ASSERT_EQ(root->NextBranch(child.Get(), child), S_OK);
    ASSERT_EQ(child->Name(), u"b");
    // The test's reference keeps "b" alive after its removal. NextBranch can still use its name
    // and goes on to the first name after it, "c".
    ASSERT_EQ(root->RemoveBranch(u"b"), S_OK);
    ASSERT_EQ(root->NextBranch(child.Get(), child), S_OK);
    EXPECT_EQ(child->Name(), u"c");
    EXPECT_EQ(root->NextBranch(child.Get(), child), S_FALSE);
    // Reaching the end also clears the output, so no stale child is left in the pointer.
    EXPECT_FALSE(child);
}

// If each branch released its child from inside its own destructor, 100000 levels would nest as
// many calls and overflow the stack. The teardown therefore has to work without recursion in
// depth.
TEST(TreeTest, ADeepChainEndsWithoutExhaustingTheStack) {
    // The counters cover the whole process, so the test compares with the number from before it
    // started.
    const LONG before = ObjectCounter::ForClass("COPCMemoryBranch").Live();
    {
        // The inner block makes the whole tree end before the final count. The current branch is
        // released first, then the server with the root.
        auto server = MakeServer();
        ComPtr<COPCMemoryBranch> current = server->Root();
        for (int depth = 0; depth < 100000; ++depth) {
            ComPtr<COPCMemoryBranch> next;
            // The branches get no name. That causes no clash because each one is the only child of
            // its parent.
            ASSERT_EQ(MakeComObject(next), S_OK);
            ASSERT_EQ(current->AddBranch(next.Get()), S_OK);
            current = next;
        }
    }
    // Back at the starting number, so no level of the chain was leaked.
    EXPECT_EQ(ObjectCounter::ForClass("COPCMemoryBranch").Live(), before);
}

TEST(TreeTest, CountersFollowEveryNodeKind) {
    struct Counts {
        LONG node, branch, classBranch, leaf, property;
    };
    const auto now = [] {
        return Counts{ObjectCounter::ForClass("COPCMemoryNode").Live(), ObjectCounter::ForClass("COPCMemoryBranch").Live(),
                      ObjectCounter::ForClass("COPCClassBranch").Live(), ObjectCounter::ForClass("COPCMemoryLeaf").Live(),
                      ObjectCounter::ForClass("COPCProperty").Live()};
    };
    // Baselines are needed because the counters are shared by the whole process; the checks below
    // use differences only.
    const Counts before = now();
    const ULONG leafTotal = ObjectCounter::ForClass("COPCMemoryLeaf").Total();
    {
        auto server = MakeServer();  // the root: one node, one branch
        auto device = AddClassBranch(*server, *server->Root(), u"PLC1");
        auto leaf = AddLeaf(*server, *device, u"Level");
        ComPtr<COPCProperty> property;
        Variant value(1.5);
        ASSERT_EQ(MakeComObject(property, 5001u, u"Hint", u"A hint", value), S_OK);
        ASSERT_EQ(leaf->AddProperty(property.Get()), S_OK);
        const Counts during = now();
        // Root, device and leaf make three nodes. A derived object also counts for its base
        // classes, while the property is not a node and has a counter of its own.
        EXPECT_EQ(during.node - before.node, 3);
        EXPECT_EQ(during.branch - before.branch, 2);  // the class branch is a branch too
        EXPECT_EQ(during.classBranch - before.classBranch, 1);
        EXPECT_EQ(during.leaf - before.leaf, 1);
        EXPECT_EQ(during.property - before.property, 1);
    }
    const Counts after = now();
    EXPECT_EQ(after.node, before.node);
    EXPECT_EQ(after.branch, before.branch);
    EXPECT_EQ(after.classBranch, before.classBranch);
    EXPECT_EQ(after.leaf, before.leaf);
    EXPECT_EQ(after.property, before.property);
    // Total grows with each object made and does not fall when one ends, so the single leaf
    // remains visible here after Live has gone back.
    EXPECT_EQ(ObjectCounter::ForClass("COPCMemoryLeaf").Total(), leafTotal + 1);
}

// Live follows the scopes held now, and Total the scopes ever entered.
TEST(TreeTest, LockGuardsCountHeldScopesAndEveryScopeTaken) {
    ObjectCounter& readers = CReadLock::Counter();
    ObjectCounter& writers = CWriteLock::Counter();
    const LONG liveReaders = readers.Live();
    const ULONG totalReaders = readers.Total();
    const ULONG totalWriters = writers.Total();
    {
        CReadLock outer;
        CReadLock inner;  // the section is recursive
        EXPECT_EQ(readers.Live(), liveReaders + 2);
        {
            // Takes the write lock while the same thread holds two read locks. This works because
            // the thread can enter the section again; a lock that made writers wait for all
            // readers would hang here.
            CWriteLock writer;
            EXPECT_EQ(writers.Total(), totalWriters + 1);
        }
        // The writer's end gives up only its own entry, and the two read scopes still hold the
        // section.
        EXPECT_TRUE(AddressSpaceLock().IsHeldByCurrentThread());
    }
    EXPECT_EQ(readers.Live(), liveReaders);
    // Both read scopes stay in Total after they end, although Live is back at its start.
    EXPECT_EQ(readers.Total(), totalReaders + 2);
    EXPECT_FALSE(AddressSpaceLock().IsHeldByCurrentThread());
}

}  // namespace
