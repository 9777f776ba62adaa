// Item identifiers: composition from the tree and resolution back into it, with the node
// path and the error codes.
#include <gtest/gtest.h>

#include "addrspace/item_id.h"
#include "tests/addrspace/tree_fixture.h"

namespace {

// The tree that identifiers are composed from and resolved in. The nodes kept as members are those
// whose address or identifier a test compares.
class ItemIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = MakeServer();
        root_ = server_->Root();
        plc_ = AddBranch(*server_, *root_, u"PLC1");
        tank_ = AddBranch(*server_, *plc_, u"Tank1");
        level_ = AddLeaf(*server_, *tank_, u"Level");
        AddLeaf(*server_, *tank_, u"Secret", kNodeHidden);
        AddLeaf(*server_, *tank_, u"a.b");  // a leaf whose name holds the separator
        // Together with the leaf "a.b" this makes "PLC1.Tank1.a.b" ambiguous: it could name that
        // leaf, or a child "b" of this branch.
        AddBranch(*server_, *tank_, u"a");
        AddLeaf(*server_, *root_, u"Top");
        AddBranch(*server_, *root_, u"Hidden", kNodeHidden);
    }

    // Declared before the server, so the case rule holds from the first node added until the tree
    // is gone.
    NamesCaseSensitiveScope rule_{false};
    ComPtr<COPCAddressSpaceServer> server_;
    ComPtr<COPCMemoryBranch> root_;
    ComPtr<COPCMemoryBranch> plc_;
    ComPtr<COPCMemoryBranch> tank_;
    ComPtr<COPCMemoryLeaf> level_;
};

TEST_F(ItemIdTest, IdentifierJoinsTheNamesBelowTheRoot) {
    EXPECT_EQ(level_->ItemID(), u"PLC1.Tank1.Level");
    LPOLESTR text = nullptr;
    // A null stop node means the identifier runs all the way up to the root.
    ASSERT_EQ(level_->GetItemID(nullptr, &text), S_OK);
    EXPECT_EQ(TakeText(text), u"PLC1.Tank1.Level");
    // Up to a stop node, which contributes nothing.
    ASSERT_EQ(level_->GetItemID(plc_.Get(), &text), S_OK);
    EXPECT_EQ(TakeText(text), u"Tank1.Level");
    // A child name appended to a branch's identifier.
    ASSERT_EQ(tank_->GetItemID(nullptr, u"Temp", &text), S_OK);
    EXPECT_EQ(TakeText(text), u"PLC1.Tank1.Temp");
    // The root adds neither a name nor a separator, so the result is "Temp" and not ".Temp". The
    // child need not exist: here the name is simply appended.
    ASSERT_EQ(root_->GetItemID(nullptr, u"Temp", &text), S_OK);
    EXPECT_EQ(TakeText(text), u"Temp");
    EXPECT_EQ(root_->ItemID(), u"");
}

TEST_F(ItemIdTest, ALeafUnderTheRootHasItsBareName) {
    ComPtr<COPCMemoryNode> node;
    ASSERT_EQ(server_->ResolveItemID(u"Top", node), S_OK);
    EXPECT_EQ(node->ItemID(), u"Top");
}

struct ResolveCase {
    const char16_t* itemId;
    HRESULT expected;
    const char16_t* resolvedId;  // the identifier of the node found
    // Counts the nodes from the root to the one found, both included. "PLC1.Tank1.Level" gives 4,
    // and "PLC1.Tank1.a.b" also gives 4, because "a.b" is one node in spite of its dot.
    std::size_t pathLength;
};

class ResolveTest : public ItemIdTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, ResolvesOrFailsWithTheRightCode) {
    const ResolveCase& c = GetParam();
    ComPtr<COPCMemoryNode> node;
    NodePath path;
    path.emplace_back(root_);  // the path is cleared first
    // The path starts with a stale entry and must hold just the new way on success, or nothing on
    // failure.
    EXPECT_EQ(server_->ResolveItemID(c.itemId, node, &path), c.expected) << Narrow(c.itemId);
    if (SUCCEEDED(c.expected)) {
        ASSERT_TRUE(node);
        EXPECT_EQ(node->ItemID(), c.resolvedId);
        ASSERT_EQ(path.size(), c.pathLength);
        EXPECT_EQ(path.front().Get(), static_cast<COPCMemoryNode*>(root_.Get()));
        EXPECT_EQ(path.back().Get(), node.Get());
        // Composing the path gives the identifier back, so resolution and composition must agree
        // on names and separators.
        EXPECT_EQ(ComposeItemID(path), c.resolvedId);
    } else {
        EXPECT_FALSE(node);
        EXPECT_TRUE(path.empty());
    }
}

// Two failures are told apart. An identifier with an empty part, from a dot at the start, at the
// end or doubled, is malformed and gives OPC_E_INVALIDITEMID. A well-formed one that leads nowhere
// gives OPC_E_UNKNOWNITEMID.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, ResolveTest,
    ::testing::Values(ResolveCase{u"PLC1.Tank1.Level", S_OK, u"PLC1.Tank1.Level", 4},
                      ResolveCase{u"plc1.TANK1.level", S_OK, u"PLC1.Tank1.Level", 4},  // case ignored
                      ResolveCase{u"PLC1.Tank1.Secret", S_OK, u"PLC1.Tank1.Secret", 4},  // hidden resolves
                      ResolveCase{u"Hidden", S_OK, u"Hidden", 2},
                      ResolveCase{u"PLC1.Tank1", S_OK, u"PLC1.Tank1", 3},                // a branch
                      ResolveCase{u"", S_OK, u"", 1},                                     // the root
                      ResolveCase{u"Top", S_OK, u"Top", 2},
                      ResolveCase{u"PLC1.Tank1.a.b", S_OK, u"PLC1.Tank1.a.b", 4},        // leaf before branch
                      ResolveCase{u"PLC1.Tank1.a", S_OK, u"PLC1.Tank1.a", 4},
                      ResolveCase{u"PLC1.Tank2.Level", OPC_E_UNKNOWNITEMID, u"", 0},
                      ResolveCase{u"PLC1.Tank1.Level.X", OPC_E_UNKNOWNITEMID, u"", 0},  // through a leaf
                      ResolveCase{u"Nothing", OPC_E_UNKNOWNITEMID, u"", 0},
                      ResolveCase{u".PLC1", OPC_E_INVALIDITEMID, u"", 0},
                      ResolveCase{u"PLC1..Tank1", OPC_E_INVALIDITEMID, u"", 0},
                      ResolveCase{u"PLC1.Tank1.", OPC_E_INVALIDITEMID, u"", 0}));

// With case sensitivity on, "Level" and "LEVEL" can be siblings. "level" equals neither and is not
// matched to the nearest one. The rule is set before the server and its names are created.
TEST(ItemIdCaseTest, CaseSensitiveNamesResolveOnlyExactly) {
    NamesCaseSensitiveScope rule(true);
    auto server = MakeServer();
    AddLeaf(*server, *server->Root(), u"Level");
    AddLeaf(*server, *server->Root(), u"LEVEL");
    ComPtr<COPCMemoryNode> node;
    EXPECT_EQ(server->ResolveItemID(u"level", node), OPC_E_UNKNOWNITEMID);
    ASSERT_EQ(server->ResolveItemID(u"LEVEL", node), S_OK);
    EXPECT_EQ(node->Name(), u"LEVEL");
}

TEST_F(ItemIdTest, ResolveLeafInsistsOnALeaf) {
    ComPtr<COPCMemoryLeaf> leaf;
    // The branch exists, so the code is E_FAIL. An identifier that resolves to nothing keeps the
    // code of the resolution.
    EXPECT_EQ(server_->ResolveLeaf(u"PLC1.Tank1", leaf), E_FAIL);
    EXPECT_EQ(server_->ResolveLeaf(u"PLC1.Nothing", leaf), OPC_E_UNKNOWNITEMID);
    ASSERT_EQ(server_->ResolveLeaf(u"PLC1.Tank1.Level", leaf), S_OK);
    EXPECT_EQ(leaf.Get(), level_.Get());
}

TEST(ItemIdTemplateTest, TemplateItemsResolveThroughTheirInstanceWithTheInstancePath) {
    auto server = MakeServer();
    auto root = server->Root();
    // The template: a root with a folder and an item, not linked into the tree.
    ComPtr<COPCClassBranch> templateRoot;
    ASSERT_EQ(server->CreateClassBranch(u"Template1FoldersRoot", templateRoot), S_OK);
    // The template root's own name must not appear in an item identifier. The last check of this
    // test confirms that "Pump" leads nowhere.
    ASSERT_EQ(templateRoot->SetNodeName(u"Pump"), S_OK);
    ASSERT_EQ(server->RegisterNodeClass(u"Template1FoldersRoot", 5, templateRoot.Get()), S_OK);
    auto motor = AddBranch(*server, *templateRoot, u"Motor");
    auto speed = AddLeaf(*server, *motor, u"Speed");
    // Two devices bound to it, one with an item of its own that shadows nothing.
    auto plc1 = AddClassBranch(*server, *root, u"PLC1");
    auto plc2 = AddClassBranch(*server, *root, u"PLC2");
    EXPECT_EQ(server->BindNodeClass(plc1.Get(), u"Template1FoldersRoot", 5, 0), S_OK);
    // An unknown class gives S_FALSE, which SUCCEEDED accepts, so a caller has to compare with
    // S_OK to know that the binding was made. The device can still be bound afterwards.
    EXPECT_EQ(server->BindNodeClass(plc2.Get(), u"Template2FoldersRoot", 5, 100), S_FALSE);  // no such class
    EXPECT_EQ(server->BindNodeClass(plc2.Get(), u"Template1FoldersRoot", 5, 100), S_OK);
    EXPECT_EQ(plc2->BaseAddress(), 100);

    for (const char16_t* device : {u"PLC1", u"PLC2"}) {
        const std::u16string id = std::u16string(device) + u".Motor.Speed";
        ComPtr<COPCMemoryNode> node;
        NodePath path;
        ASSERT_EQ(server->ResolveItemID(id, node, &path), S_OK);
        // Both devices reach the very same leaf object, so the leaf cannot tell which device it
        // was reached through. That is known from the path alone, which callers must keep with the
        // node.
        EXPECT_EQ(node.Get(), static_cast<COPCMemoryNode*>(speed.Get()));  // one shared template leaf
        // Root, device, Motor and Speed. The template root is left out, since the device takes its
        // place.
        ASSERT_EQ(path.size(), 4u);
        EXPECT_EQ(path[1]->Name(), device);  // the device heads the path
        EXPECT_EQ(ComposeItemID(path), id);
    }
    ComPtr<COPCMemoryNode> node;
    EXPECT_EQ(server->ResolveItemID(u"Pump.Motor.Speed", node), OPC_E_UNKNOWNITEMID);
}

// Children are looked up through bindings, so a circle of bindings would let a lookup or a browse
// run without end. BindNodeClass refuses the link that would close one.
TEST(ItemIdTemplateTest, BindingsThatWouldLoopAreRefused) {
    auto server = MakeServer();
    auto root = server->Root();
    auto device = AddClassBranch(*server, *root, u"D");
    ComPtr<COPCClassBranch> inner;
    ASSERT_EQ(server->CreateClassBranch(u"Folders", inner), S_OK);
    ASSERT_EQ(inner->SetNodeName(u"Inner"), S_OK);
    ASSERT_EQ(device->AddBranch(inner.Get()), S_OK);
    EXPECT_EQ(device->BindNodeClass(device.Get(), 0), E_INVALIDARG);  // itself
    // device already contains inner. Binding inner to it would make device's children, inner among
    // them, appear below inner again.
    EXPECT_EQ(inner->BindNodeClass(device.Get(), 0), E_INVALIDARG);   // its own ancestor
    ComPtr<COPCClassBranch> a;
    ComPtr<COPCClassBranch> b;
    ASSERT_EQ(server->CreateClassBranch(u"T", a), S_OK);
    ASSERT_EQ(server->CreateClassBranch(u"T", b), S_OK);
    ASSERT_EQ(a->BindNodeClass(b.Get(), 0), S_OK);
    // a already takes its children from b, so the reverse binding would close a circle of two. The
    // check has to follow existing bindings, as neither branch is the other's parent.
    EXPECT_EQ(b->BindNodeClass(a.Get(), 0), E_INVALIDARG);  // a chain back to itself
}

}  // namespace
