// The rules that turn a data-item row into an item: access rights from area, bit field,
// access mode and fixed value; canonical and device types from the type code, the array
// switch and a conversion; the register count from area, type and string length.
#include <gtest/gtest.h>

#include "config/build_data_item.h"

namespace {

struct RightsCase {
    LONG area;
    bool bitField;
    WORD accessMode;
    bool fixedValue;
    DWORD expected;
};

class DataItemRightsTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(DataItemRightsTest, FollowAreaBitFieldAccessModeAndFixedValue) {
    const RightsCase& c = GetParam();
    EXPECT_EQ(DataItemAccessRights(c.area, c.bitField, c.accessMode, c.fixedValue), c.expected)
        << "area " << c.area << " bit field " << c.bitField << " mode " << c.accessMode << " fixed " << c.fixedValue;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataItemRightsTest,
    ::testing::Values(
        // Bit areas are writeable, even with the bit-field flag; word areas unless a bit field.
        RightsCase{0, false, 0, false, 3}, RightsCase{4, true, 0, false, 3}, RightsCase{8, false, 0, false, 3},
        RightsCase{1, false, 0, false, 3}, RightsCase{9, true, 0, false, 1}, RightsCase{10, false, 0, false, 3},
        RightsCase{12, true, 0, false, 1},
        // Unknown areas give nothing.
        RightsCase{13, false, 0, false, 0}, RightsCase{-1, false, 0, false, 0},
        // Access mode 1 is read-only; other modes change nothing.
        RightsCase{0, false, 1, false, 1}, RightsCase{3, false, 1, false, 1}, RightsCase{3, false, 2, false, 3},
        RightsCase{13, false, 1, false, 1},
        // A fixed value is readable and writeable whatever the rest says.
        RightsCase{5, true, 1, true, 3}, RightsCase{13, false, 0, true, 3}));

struct LayoutCase {
    const char* label;
    LONG area;
    LONG typeCode;
    WORD stringLength;
    bool isArray;
    WORD elements;
    bool conversion;
    VARTYPE canonical;
    VARTYPE device;
    bool typeValid;
    LONG registers;
};
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

class DataItemLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DataItemLayoutTest, TypesAndRegisters) {
    const LayoutCase& c = GetParam();
    DataItemColumns columns;
    columns.areaCode = c.area;
    columns.dataTypeCode = c.typeCode;
    columns.stringLength = c.stringLength;
    columns.isArray = c.isArray;
    columns.arrayElements = c.elements;
    const DataItemLayout layout = WorkOutDataItemLayout(columns, c.conversion);
    EXPECT_EQ(layout.canonicalType, c.canonical) << c.label;
    EXPECT_EQ(layout.deviceType, c.device) << c.label;
    EXPECT_EQ(layout.typeValid, c.typeValid) << c.label;
    EXPECT_EQ(layout.registerCount, c.registers) << c.label;
}

constexpr VARTYPE Array(VARTYPE element) { return static_cast<VARTYPE>(VT_ARRAY | element); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DataItemLayoutTest,
    ::testing::Values(
        LayoutCase{"bit in a bit area", 0, 1, 0, false, 0, false, VT_BOOL, VT_BOOL, true, 1},
        LayoutCase{"word type in a bit area", 2, 3, 0, false, 0, false, VT_I2, VT_I2, false, 0},
        LayoutCase{"bool in a word area", 1, 1, 0, false, 0, false, VT_BOOL, VT_BOOL, true, 1},
        LayoutCase{"I2", 3, 3, 0, false, 0, false, VT_I2, VT_I2, true, 1},
        LayoutCase{"I4", 5, 4, 0, false, 0, false, VT_I4, VT_I4, true, 2},
        LayoutCase{"UI2", 7, 7, 0, false, 0, false, VT_UI2, VT_UI2, true, 1},
        LayoutCase{"UI4", 9, 8, 0, false, 0, false, VT_UI4, VT_UI4, true, 2},
        LayoutCase{"R4", 10, 10, 0, false, 0, false, VT_R4, VT_R4, true, 2},
        LayoutCase{"string of 5", 11, 16, 5, false, 0, false, VT_BSTR, VT_BSTR, true, 3},
        LayoutCase{"string of 6", 12, 16, 6, false, 0, false, VT_BSTR, VT_BSTR, true, 3},
        LayoutCase{"string of 1", 1, 16, 1, false, 0, false, VT_BSTR, VT_BSTR, true, 1},
        LayoutCase{"string of 0", 1, 16, 0, false, 0, false, VT_BSTR, VT_BSTR, true, 1},
        LayoutCase{"string in a bit area", 0, 16, 4, false, 0, false, VT_BSTR, VT_BSTR, false, 0},
        LayoutCase{"array of I4", 3, 4, 0, true, 10, false, Array(VT_I4), Array(VT_I4), true, 20},
        LayoutCase{"array of bits", 0, 1, 0, true, 16, false, Array(VT_BOOL), Array(VT_BOOL), true, 16},
        LayoutCase{"unknown type code", 5, 2, 0, false, 0, false, VT_R8, VT_R8, false, 0},
        LayoutCase{"unknown type code, array", 5, 5, 0, true, 3, false, VT_R8, VT_R8, false, 0},
        LayoutCase{"unknown area", 13, 3, 0, false, 0, false, VT_I2, VT_I2, false, 0},
        LayoutCase{"negative area", -2, 1, 0, false, 0, false, VT_BOOL, VT_BOOL, false, 0},
        // A conversion gives VT_R8 to clients; the type code stays the device's.
        LayoutCase{"scaled UI2", 5, 7, 0, false, 0, true, VT_R8, VT_UI2, true, 1},
        LayoutCase{"scaled array of I2", 5, 3, 0, true, 4, true, Array(VT_R8), Array(VT_I2), true, 4},
        LayoutCase{"scaled unknown type", 5, 99, 0, false, 0, true, VT_R8, VT_R8, false, 0}));

}  // namespace
