// The data-item definition as the leaf keeps it packed: every column and layout value comes back
// as it went in, the rare ones (identifiers, texts, a wide rights word) whether or not the row
// before had them, and the definition answers through the leaf's definition slot.
#include <gtest/gtest.h>

#include <vector>

#include "config/data_item_leaf.h"

namespace {

// Sets thirteen columns and leaves the other eleven at their defaults for Rare() to fill. Many
// values press on the width or sign of a field, so a column packed too narrowly comes back
// changed: 70000 does not fit in 16 bits, 300 does not fit in 8, and -3 needs its sign.
DataItemColumns Common() {
    DataItemColumns columns;
    columns.identifier = 70000;
    columns.parentId = -3;
    columns.areaCode = 99;  // outside 0 to 12: kept as written
    columns.address = 0x7FFFFFFF;
    columns.dataTypeCode = 16;
    columns.arrayElements = 0xFFFF;
    columns.stringLength = 300;
    columns.accessMode = 0xFFFF;
    columns.bitOffset = 0xFF;
    columns.bitWidth = 7;
    columns.simulation = true;
    columns.bitField = true;
    columns.alarmOn = true;
    return columns;
}

// Starts from Common(), so a rare row differs from a common one only in the columns set here. The
// identifiers 5, 6, 7 and 8 are distinct, so two of them swapped in storage would show.
DataItemColumns Rare() {
    DataItemColumns columns = Common();
    columns.nodeFlags = 0x40000000;
    columns.simulationSignalId = 5;
    columns.arrayColumn8 = -1;
    columns.conversionId = 6;
    columns.digitalAlarmId = 7;
    columns.limitAlarmId = 8;
    columns.isArray = true;
    columns.fixedValueOn = true;
    columns.conversionOn = true;
    columns.fixedValue = u"12.5";
    columns.itemText = u"Tank level";
    return columns;
}

// Compares the 24 columns that Common() and Rare() set between them, one by one, so a failure
// names the column. A column added to DataItemColumns has to be added here too, or its loss goes
// unnoticed.
void ExpectColumns(const DataItemColumns& got, const DataItemColumns& want) {
    EXPECT_EQ(got.identifier, want.identifier);
    EXPECT_EQ(got.parentId, want.parentId);
    EXPECT_EQ(got.nodeFlags, want.nodeFlags);
    EXPECT_EQ(got.simulation, want.simulation);
    EXPECT_EQ(got.simulationSignalId, want.simulationSignalId);
    EXPECT_EQ(got.isArray, want.isArray);
    EXPECT_EQ(got.arrayColumn8, want.arrayColumn8);
    EXPECT_EQ(got.arrayElements, want.arrayElements);
    EXPECT_EQ(got.fixedValueOn, want.fixedValueOn);
    EXPECT_EQ(got.fixedValue, want.fixedValue);
    EXPECT_EQ(got.conversionOn, want.conversionOn);
    EXPECT_EQ(got.conversionId, want.conversionId);
    EXPECT_EQ(got.areaCode, want.areaCode);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.bitField, want.bitField);
    EXPECT_EQ(got.bitOffset, want.bitOffset);
    EXPECT_EQ(got.bitWidth, want.bitWidth);
    EXPECT_EQ(got.dataTypeCode, want.dataTypeCode);
    EXPECT_EQ(got.stringLength, want.stringLength);
    EXPECT_EQ(got.alarmOn, want.alarmOn);
    EXPECT_EQ(got.itemText, want.itemText);
    EXPECT_EQ(got.digitalAlarmId, want.digitalAlarmId);
    EXPECT_EQ(got.limitAlarmId, want.limitAlarmId);
    EXPECT_EQ(got.accessMode, want.accessMode);
}

// Two rows stored one after the other in the same leaf, and the access rights of the layout set
// between them.
struct PackingCase {
    const char* name;
    DataItemColumns first;
    DataItemColumns second;
    DWORD rights;
};

class DefinitionPacking : public testing::TestWithParam<PackingCase> {};

TEST_P(DefinitionPacking, ColumnsAndLayoutComeBackAsTheyWentIn) {
    const PackingCase& c = GetParam();
    ComPtr<DataItemLeaf> leaf;
    ASSERT_EQ(MakeComObject(leaf), S_OK);
    leaf->SetColumns(c.first);
    DataItemLayout layout;
    layout.accessRights = c.rights;
    // The canonical type is 0x2008, the array flag over VT_BSTR, so it needs more than a byte and
    // differs from the device type below.
    layout.canonicalType = static_cast<VARTYPE>(VT_ARRAY | VT_BSTR);
    layout.deviceType = VT_BSTR;
    layout.typeValid = true;
    // 150 * 0xFFFF is 9830250, which needs 24 bits, so a 16-bit register count would lose its
    // upper part.
    layout.registerCount = 150 * 0xFFFF;
    leaf->SetLayout(layout);
    leaf->SetColumns(c.second);  // a repeated row: the layout stays until it is set again

    // Reads back through the definition slot and the interface, the way a holder of the plain leaf
    // does, not through the DataItemLeaf pointer.
    ComPtr<IUnknown> slot = leaf->Definition();
    ComPtr<IDataItemDefinition> definition;
    ASSERT_TRUE(slot);
    ASSERT_EQ(slot.As(definition), S_OK);
    DataItemColumns columns;
    ASSERT_EQ(definition->GetColumns(&columns), S_OK);
    ExpectColumns(columns, c.second);
    DataItemLayout back;
    ASSERT_EQ(definition->GetLayout(&back), S_OK);
    // The layout was set before the second row, so these checks also show that storing a row with
    // more or fewer rare values leaves the layout intact.
    EXPECT_EQ(back.accessRights, c.rights);
    EXPECT_EQ(back.canonicalType, layout.canonicalType);
    EXPECT_EQ(back.deviceType, layout.deviceType);
    EXPECT_TRUE(back.typeValid);
    EXPECT_EQ(back.registerCount, layout.registerCount);
}

// The cases cover a row repeated, rare values appearing, rare values going away again, and rights
// with the top bit set while the rare columns go away. Each name becomes part of the test's name,
// so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DefinitionPacking,
                         testing::Values(PackingCase{"common_row", Common(), Common(), 3},
                                         PackingCase{"rare_row", Common(), Rare(), 1},
                                         PackingCase{"rare_then_common", Rare(), Common(), 0},
                                         PackingCase{"wide_rights", Rare(), Common(), 0x80000003}),
                         [](const testing::TestParamInfo<PackingCase>& info) { return info.param.name; });

TEST(DataItemLeafDefinition, AnExplicitDefinitionTakesPrecedenceUntilItIsCleared) {
    ComPtr<DataItemLeaf> leaf;
    ComPtr<DataItemLeaf> other;
    ASSERT_EQ(MakeComObject(leaf), S_OK);
    ASSERT_EQ(MakeComObject(other), S_OK);
    ComPtr<IDataItemDefinition> own;
    ASSERT_EQ(leaf->Definition().As(own), S_OK);
    EXPECT_EQ(own.Get(), static_cast<IDataItemDefinition*>(leaf.Get()));
    // The other leaf has no explicit definition, so its slot answers with that leaf itself, which
    // is the pointer compared below.
    leaf->SetDefinition(other->Definition());
    ComPtr<IDataItemDefinition> set;
    ASSERT_EQ(leaf->Definition().As(set), S_OK);
    EXPECT_EQ(set.Get(), static_cast<IDataItemDefinition*>(other.Get()));
    leaf->SetDefinition(nullptr);
    ASSERT_EQ(leaf->Definition().As(own), S_OK);
    EXPECT_EQ(own.Get(), static_cast<IDataItemDefinition*>(leaf.Get()));
}

}  // namespace
