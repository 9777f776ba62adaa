// Node fields: the generic rights rule, labels, flags, versions, the weakly held owner, and a
// leaf's data interface with its properties.
#include <gtest/gtest.h>

#include "addrspace/scaling_conversion.h"
#include "platform/automation/safearray.h"
#include "tests/addrspace/tree_fixture.h"

namespace {

TEST(NodeTest, GenericRightsOfVisibleAndHiddenNodes) {
    EXPECT_EQ(GenericNodeRights(false), 0x80000002u);
    EXPECT_EQ(GenericNodeRights(true), 0xC0000001u);
    auto server = MakeServer();
    auto visible = AddBranch(*server, *server->Root(), u"V");
    auto hidden = AddBranch(*server, *server->Root(), u"H", kNodeHidden);
    EXPECT_EQ(visible->AccessRights(), 0x80000002u);
    // The hidden flag alone selects the other rights word; both branches are otherwise made the
    // same way under the root.
    EXPECT_EQ(hidden->AccessRights(), 0xC0000001u);
    // A leaf reports its own rights word instead.
    auto leaf = AddLeaf(*server, *server->Root(), u"L", kNodeHidden, VT_R8, kNodeReadable);
    // The leaf is hidden too, yet the result is the rights word passed to AddLeaf and not
    // 0xC0000001, so the generic rule does not apply to leaves.
    EXPECT_EQ(leaf->AccessRights(), kNodeReadable);
}

// Name and label are separate texts. CreateLeaf's argument becomes the label, and setting the name
// to Level leaves the label at DataItems until SetLabel replaces it.
TEST(NodeTest, TextsAndFlagsThroughTheNodeInterface) {
    auto server = MakeServer();
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(server->CreateLeaf(u"DataItems", leaf), S_OK);
    IAddressSpaceNode* node = leaf.Get();
    ASSERT_EQ(node->SetName(u"Level"), S_OK);
    LPOLESTR text = nullptr;
    ASSERT_EQ(node->GetName(&text), S_OK);
    EXPECT_EQ(TakeText(text), u"Level");
    ASSERT_EQ(node->GetLabel(&text), S_OK);
    EXPECT_EQ(TakeText(text), u"DataItems");
    ASSERT_EQ(node->SetLabel(u"Template1DataItems"), S_OK);
    EXPECT_EQ(leaf->Label(), u"Template1DataItems");
    // Starting at 7 shows that GetFlags really stores the 0 of a new leaf.
    DWORD flags = 7;
    ASSERT_EQ(node->GetFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0u);
    leaf->SetFlags(0x55);
    ASSERT_EQ(node->GetFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0x55u);
    // The leaf was created but not added to a branch, so it has no parent. The bogus non-null
    // pointer proves that GetParent clears its output as well as returning S_FALSE; a caller may
    // test either one.
    IAddressSpaceNode* parent = reinterpret_cast<IAddressSpaceNode*>(1);
    EXPECT_EQ(node->GetParent(&parent), S_FALSE);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(node->SetName(nullptr), E_POINTER);
    EXPECT_EQ(node->GetName(nullptr), E_POINTER);
}

TEST(NodeTest, LabelsOfManyNodesShareOneText) {
    auto server = MakeServer();
    ComPtr<COPCMemoryLeaf> a;
    ComPtr<COPCMemoryLeaf> b;
    ASSERT_EQ(server->CreateLeaf(u"DataItems", a), S_OK);
    ASSERT_EQ(server->CreateLeaf(u"DataItems", b), S_OK);
    // Relabelling b must give it a different text and not edit the common one in place, or a would
    // read Other as well.
    ASSERT_EQ(b->SetNodeLabel(u"Other"), S_OK);
    EXPECT_EQ(a->Label(), u"DataItems");
    EXPECT_EQ(b->Label(), u"Other");
}

// A version counts up from 0 with each MarkChanged, so two marks give 2. Removal from the branch
// replaces the count with kNodeVersionGone, and that value is final: a later mark must not count
// on from it, or a holder of the removed leaf would take it for a live one.
TEST(NodeTest, VersionsCountChangesAndNeverLeaveGone) {
    auto server = MakeServer();
    auto leaf = AddLeaf(*server, *server->Root(), u"L");
    LONG version = -5;
    ASSERT_EQ(leaf->GetVersion(&version), S_OK);
    EXPECT_EQ(version, 0);
    leaf->MarkChanged();
    leaf->MarkChanged();
    EXPECT_EQ(leaf->Version(), 2);
    // The local pointer keeps the leaf object alive after the branch has let go of it, so its
    // version can still be asked for.
    ASSERT_EQ(server->Root()->RemoveLeaf(u"L"), S_OK);
    leaf->MarkChanged();
    EXPECT_EQ(leaf->Version(), kNodeVersionGone);
}

// The two outer pointers outlive the server, which is destroyed at the end of the inner block. The
// nodes must then report that they have no owner and not hand out a dangling pointer.
TEST(NodeTest, OwnerIsHeldWeaklyAndVanishesWithTheServer) {
    ComPtr<COPCMemoryLeaf> survivor;
    ComPtr<COPCMemoryBranch> root;
    {
        auto server = MakeServer();
        root = server->Root();
        survivor = AddLeaf(*server, *root, u"L");
        IUnknown* owner = nullptr;
        ASSERT_EQ(survivor->GetOwner(&owner), S_OK);
        EXPECT_EQ(owner, server->Identity());
        // GetOwner returned a counted reference. It has to be given back before the count is
        // checked, and before the block ends, or the server would stay alive and the checks below
        // would fail.
        owner->Release();
        // Nodes do not keep their server: it ends with its last outside reference.
        EXPECT_EQ(server->ReferenceCount(), 1u);
    }
    IUnknown* owner = reinterpret_cast<IUnknown*>(1);
    // Having no owner is reported as S_FALSE with a null pointer, not as an error code.
    EXPECT_EQ(survivor->GetOwner(&owner), S_FALSE);
    EXPECT_EQ(owner, nullptr);
    // A tag that holds the path sees the tree gone.
    EXPECT_EQ(root->Version(), kNodeVersionGone);
}

// SetOwner treats two kinds of owner differently. A foreign object is kept alive by a counted
// reference, which is dropped when the owner is replaced, while a server's identity adds nothing
// to the server's count. A counted reference there would form a cycle, since the server holds its
// tree and the tree would hold the server.
TEST(NodeTest, AnOwnerThatIsNoServerIsHeldWithAReference) {
    auto server = MakeServer();  // any COM object will do as a foreign owner
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(MakeComObject(leaf), S_OK);
    ComPtr<COPCMemoryBranch> foreign;
    ASSERT_EQ(MakeComObject(foreign), S_OK);
    // The count is compared with a reading taken beforehand, so the test does not depend on how
    // many references a new object starts with.
    const ULONG before = foreign->ReferenceCount();
    ASSERT_EQ(leaf->SetOwner(foreign.Get()), S_OK);
    EXPECT_EQ(foreign->ReferenceCount(), before + 1);
    ASSERT_EQ(leaf->SetOwner(nullptr), S_OK);
    EXPECT_EQ(foreign->ReferenceCount(), before);
    // The server's own identity gives the shared weak cell.
    ASSERT_EQ(leaf->SetOwner(server->Identity()), S_OK);
    // The count is still the one held by the local variable, though the leaf now names the server
    // as its owner.
    EXPECT_EQ(server->ReferenceCount(), 1u);
    EXPECT_EQ(leaf->Owner().Get(), server->Identity());
}

// Gives each test a readable and writeable leaf with one custom property, number 5001, and reaches
// it through ILeafData, the interface under test.
class LeafDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = MakeServer();
        leaf_ = AddLeaf(*server_, *server_->Root(), u"Level", 0, VT_R4, kNodeReadable | kNodeWriteable);
        // The canonical type and the device type differ on purpose, so an answer that mixed up the
        // two selectors would show.
        leaf_->SetDataTypes(VT_R4, VT_I2);
        ComPtr<COPCProperty> property;
        Variant text(u"cubic metres");
        ASSERT_EQ(MakeComObject(property, 5001u, std::u16string(u"Unit"), std::u16string(u"Engineering unit"), text), S_OK);
        ASSERT_EQ(leaf_->AddProperty(property.Get()), S_OK);
        ASSERT_EQ(leaf_.As(data_), S_OK);
    }

    ComPtr<COPCAddressSpaceServer> server_;
    ComPtr<COPCMemoryLeaf> leaf_;
    ComPtr<ILeafData> data_;
};

TEST_F(LeafDataTest, TypesOnlyForTheValueProperty) {
    VARTYPE type = 99;
    ASSERT_EQ(data_->GetDataType(0, kCanonicalTypeSelector, &type), S_OK);
    EXPECT_EQ(type, VT_R4);
    ASSERT_EQ(data_->GetDataType(0, kDeviceTypeSelector, &type), S_OK);
    EXPECT_EQ(type, VT_I2);
    // A custom property succeeds with VT_EMPTY, although its value is text: the call reports types
    // for property 0 and does not look into the others. A selector other than the two known ones
    // is an error.
    ASSERT_EQ(data_->GetDataType(5001, kCanonicalTypeSelector, &type), S_OK);
    EXPECT_EQ(type, VT_EMPTY);
    EXPECT_EQ(data_->GetDataType(0, 2, &type), E_INVALIDARG);
}

// The leaf's own rights apply to property 0. The timestamp and the custom property stay readable
// and no more, even though this leaf is writeable, and an unknown number gives an error in place
// of rights.
TEST_F(LeafDataTest, RightsPerProperty) {
    DWORD rights = 0;
    ASSERT_EQ(data_->GetAccessRights(0, &rights), S_OK);
    EXPECT_EQ(rights, kNodeReadable | kNodeWriteable);
    ASSERT_EQ(data_->GetAccessRights(kPropertyTimestamp, &rights), S_OK);
    EXPECT_EQ(rights, kNodeReadable);
    ASSERT_EQ(data_->GetAccessRights(5001, &rights), S_OK);
    EXPECT_EQ(rights, kNodeReadable);
    EXPECT_EQ(data_->GetAccessRights(6000, &rights), OPC_E_INVALID_PID);
}

TEST_F(LeafDataTest, ValuesTheLeafAnswersItself) {
    Variant value;
    ASSERT_EQ(data_->GetPropertyValue(kPropertyCanonicalType, &value), S_OK);
    // The answer is a type code, not a sample of that type: a VT_I2 whose number is VT_R4. The
    // device type set by the fixture plays no part here.
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, VT_R4);
    ASSERT_EQ(data_->GetPropertyValue(kPropertyAccessRights, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    // The rights word comes back as a signed VT_I4; readable and writeable together make 3.
    EXPECT_EQ(value.lVal, 3);
    ASSERT_EQ(data_->GetPropertyValue(kPropertyEuType, &value), S_OK);
    EXPECT_EQ(value.lVal, 0);
    ASSERT_EQ(data_->GetPropertyValue(5001, &value), S_OK);
    EXPECT_EQ(value.Text(), u"cubic metres");
    // The tag's own properties and unknown ones.
    for (DWORD property : {0u, 2u, 3u, 4u, 6u, 7000u}) EXPECT_EQ(data_->GetPropertyValue(property, &value), OPC_E_INVALID_PID);
    // The variant held the text of property 5001 before the loop, so a refused lookup also clears
    // the output.
    EXPECT_EQ(value.vt, VT_EMPTY);
}

// Two rules guard the list: a number already present is a duplicate name, and a standard number is
// an invalid argument even though the leaf holds no such property object.
TEST_F(LeafDataTest, PropertiesAreUniquePerIdentifierAndNeverStandardOnes) {
    ComPtr<COPCProperty> duplicate;
    Variant value(1);
    ASSERT_EQ(MakeComObject(duplicate, 5001u, std::u16string(u"Again"), std::u16string(), value), S_OK);
    EXPECT_EQ(leaf_->AddProperty(duplicate.Get()), OPC_E_DUPLICATENAME);
    // The same object can be renumbered and tried again because the first AddProperty refused it.
    duplicate->SetPropertyId(kPropertyEuInfo);
    EXPECT_EQ(leaf_->AddProperty(duplicate.Get()), E_INVALIDARG);
    // The standard numbers 1 to 8 are listed first without being added, followed by the leaf's own
    // 5001.
    EXPECT_EQ(leaf_->PropertyIds(), (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 7, 8, 5001}));
    ASSERT_EQ(leaf_->RemoveProperty(5001), S_OK);
    // Removing it a second time fails, so a caller can tell a removal from a number that was not
    // there.
    EXPECT_EQ(leaf_->RemoveProperty(5001), E_FAIL);
}

TEST_F(LeafDataTest, AttachedObjectsComeBackWithAReference) {
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(data_->GetDefinition(&object), S_FALSE);
    EXPECT_EQ(object, nullptr);
    ComPtr<COPCMemoryBranch> definition;  // stands in for the build's row object
    ASSERT_EQ(MakeComObject(definition), S_OK);
    leaf_->SetDefinition(ComPtr<IUnknown>(definition->Identity()));
    // One object serves as both definition and conversion, since this test checks just pointers
    // and references, not what the object can do.
    leaf_->SetConversion(ComPtr<IUnknown>(definition->Identity()));
    ASSERT_EQ(data_->GetDefinition(&object), S_OK);
    EXPECT_EQ(object, definition->Identity());
    // Each successful getter adds a reference for the caller, who must release it.
    object->Release();
    ASSERT_EQ(data_->GetConversion(&object), S_OK);
    object->Release();
    EXPECT_EQ(data_->GetDataSource(&object), S_FALSE);
    DWORD excluded = 9;
    ASSERT_EQ(data_->GetWriteExclusion(&excluded), S_OK);
    EXPECT_EQ(excluded, 0u);
}

// The leaf asks its attached conversion for the engineering range, so attaching one changes two
// properties at once: the unit type goes from 0 to 1, and the unit info from empty to a
// two-element double array with the low end at index 0 and the high end at index 1. Here that is
// -10 and 90.
TEST_F(LeafDataTest, AScaledItemIsAnalogWithItsEngineeringRange) {
    ScalingConversionRow row;
    row.conversionType = 1;
    row.engineeringLow = -10.0;
    row.engineeringHigh = 90.0;
    ComPtr<ScalingConversion> conversion;
    ASSERT_EQ(CreateScalingConversion(row, conversion), S_OK);
    leaf_->SetConversion(ComPtr<IUnknown>(conversion->Identity()));
    Variant value;
    ASSERT_EQ(data_->GetPropertyValue(kPropertyEuType, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 1);
    ASSERT_EQ(data_->GetPropertyValue(kPropertyEuInfo, &value), S_OK);
    ASSERT_EQ(value.vt, VT_ARRAY | VT_R8);
    // The bounds start at -1, a value the array does not have, so the checks for 0 and 1 depend on
    // the calls having stored something.
    LONG lower = -1;
    LONG upper = -1;
    ASSERT_EQ(SafeArrayGetLBound(value.parray, 1, &lower), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(value.parray, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 1);
    double low = 0;
    double high = 0;
    LONG index = 0;
    ASSERT_EQ(SafeArrayGetElement(value.parray, &index, &low), S_OK);
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(value.parray, &index, &high), S_OK);
    EXPECT_EQ(low, -10.0);
    EXPECT_EQ(high, 90.0);
    VARTYPE type = VT_EMPTY;
    // The reported type has to agree with the value that GetPropertyValue just returned.
    ASSERT_EQ(data_->GetPropertyType(kPropertyEuInfo, &type), S_OK);
    EXPECT_EQ(type, VT_ARRAY | VT_R8);
    // Without it the item reports no engineering units.
    leaf_->SetConversion(nullptr);
    ASSERT_EQ(data_->GetPropertyValue(kPropertyEuType, &value), S_OK);
    EXPECT_EQ(value.lVal, 0);
    ASSERT_EQ(data_->GetPropertyValue(kPropertyEuInfo, &value), S_OK);
    // The info property still succeeds without a conversion; its value is empty, and the old array
    // is gone from the reused variant.
    EXPECT_EQ(value.vt, VT_EMPTY);
}

}  // namespace
