/*
 * Checks which variant types a client may ask for, given a node's canonical type and a strictness
 * level. Validity comes first and does not depend on the level; a valid type is then judged by the
 * level. The table runs each pair of types through three functions that must give the same verdict
 * in different forms. The last two tests cover an empty type on either side, where the level no
 * longer matters.
 */
#include "addrspace/requested_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestedType, ValidCodes) {
    for (VARTYPE type : {VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_DISPATCH,
                         VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_INT,
                         VT_UINT}) {
        EXPECT_TRUE(IsValidRequestedType(type)) << type;
        // Setting VT_ARRAY on a valid element type gives a valid type again, so the check has to
        // look at the element type with that bit removed.
        EXPECT_TRUE(IsValidRequestedType(static_cast<VARTYPE>(VT_ARRAY | type))) << type;
        EXPECT_EQ(ValidateRequestedType(type), S_OK) << type;
    }
}

// An array of an invalid element type is invalid too, as VT_ARRAY | VT_I8 shows, and VT_VECTOR is
// refused even around a valid element type.
TEST(RequestedType, InvalidCodes) {
    for (VARTYPE type : {VARTYPE{15}, VARTYPE{VT_I8}, VARTYPE{VT_UI8}, VARTYPE{24}, VARTYPE{0x0FFF},
                         VARTYPE{VT_VECTOR | VT_I4}, VARTYPE{VT_VECTOR | VT_ARRAY | VT_I2}, VARTYPE{VT_ARRAY | VT_I8}}) {
        EXPECT_FALSE(IsValidRequestedType(type)) << type;
        EXPECT_EQ(ValidateRequestedType(type), OPC_E_BADTYPE) << type;
        // Level 0 allows every pair in the table below, so a refusal here comes from the validity
        // check and not from the level.
        EXPECT_EQ(AdmitRequestedType(VT_I4, type, 0), OPC_E_BADTYPE) << type;
    }
}

// One pair of types with the expected verdict at every level. For example, VT_I4 to VT_R4 is
// allowed at level 2 but refused at level 3, while VT_I4 to VT_R8 passes both.
struct StrictnessCase {
    VARTYPE canonical;
    VARTYPE requested;
    // allowed[s] for strictness 0 to 6
    bool allowed[7];
};

// GoogleTest finds this by argument lookup and uses it to name the pair in a failure, in place of
// a dump of the struct's bytes.
void PrintTo(const StrictnessCase& c, std::ostream* out) {
    *out << "canonical " << c.canonical << " requested " << c.requested;
}

class Strictness : public ::testing::TestWithParam<StrictnessCase> {};

// The three functions differ in how they say no: false, S_FALSE, or OPC_E_BADTYPE. S_FALSE is a
// success code, so a caller of CheckRequestedType must compare with S_OK and not use SUCCEEDED.
TEST_P(Strictness, AllowsPerLevel) {
    const StrictnessCase& c = GetParam();
    for (DWORD level = 0; level < 7; ++level) {
        EXPECT_EQ(IsRequestedTypeAllowed(c.canonical, c.requested, level), c.allowed[level]) << "level " << level;
        EXPECT_EQ(CheckRequestedType(c.canonical, c.requested, level), c.allowed[level] ? S_OK : S_FALSE)
            << "level " << level;
        EXPECT_EQ(AdmitRequestedType(c.canonical, c.requested, level), c.allowed[level] ? S_OK : OPC_E_BADTYPE)
            << "level " << level;
    }
    // A level beyond the table refuses everything, even a request for the canonical type itself.
    EXPECT_FALSE(IsRequestedTypeAllowed(c.canonical, c.requested, 99));
}

//                                                   level:  0     1      2      3      4      5     6
INSTANTIATE_TEST_SUITE_P(
    Table, Strictness,
    ::testing::Values(
        // The canonical type itself: everywhere but at the levels that refuse everything.
        StrictnessCase{VT_I4, VT_I4, {true, true, true, true, true, true, false}},
        StrictnessCase{VT_ARRAY | VT_I2, VT_ARRAY | VT_I2, {true, true, true, true, true, true, false}},
        // Narrowing the type loses values: only the permissive levels and "any number" (1).
        StrictnessCase{VT_I4, VT_I2, {true, true, false, false, false, true, false}},
        // I4 to R4 loses precision: level 2 allows exactly that one step.
        StrictnessCase{VT_I4, VT_R4, {true, true, true, false, false, true, false}},
        StrictnessCase{VT_UI4, VT_R4, {true, true, true, false, false, true, false}},
        StrictnessCase{VT_CY, VT_R4, {true, true, true, false, false, true, false}},
        StrictnessCase{VT_I2, VT_R4, {true, true, true, true, false, true, false}},
        // Widening.
        StrictnessCase{VT_I4, VT_R8, {true, true, true, true, false, true, false}},
        StrictnessCase{VT_UI1, VT_UI4, {true, true, true, true, false, true, false}},
        StrictnessCase{VT_I1, VT_UI2, {true, true, false, false, false, true, false}},
        StrictnessCase{VT_R4, VT_R8, {true, true, true, true, false, true, false}},
        StrictnessCase{VT_R8, VT_R4, {true, true, false, false, false, true, false}},
        StrictnessCase{VT_BOOL, VT_R8, {true, true, true, true, false, true, false}},
        // A boolean is no number for level 1, and nothing narrows into a boolean.
        StrictnessCase{VT_BOOL, VT_CY, {true, false, false, false, false, true, false}},
        StrictnessCase{VT_I2, VT_BOOL, {true, false, false, false, false, true, false}},
        // Text from any scalar, never text to a number.
        StrictnessCase{VT_R8, VT_BSTR, {true, true, true, true, false, true, false}},
        StrictnessCase{VT_DATE, VT_BSTR, {true, true, true, true, false, true, false}},
        StrictnessCase{VT_BSTR, VT_I4, {true, false, false, false, false, true, false}},
        StrictnessCase{VT_DATE, VT_R8, {true, false, false, false, false, true, false}},
        // Arrays: only the array type itself.
        StrictnessCase{VT_ARRAY | VT_I2, VT_BSTR, {true, false, false, false, false, true, false}},
        StrictnessCase{VT_ARRAY | VT_I2, VT_ARRAY | VT_I4, {true, false, false, false, false, true, false}},
        StrictnessCase{VT_I2, VT_ARRAY | VT_I2, {true, false, false, false, false, true, false}}));

TEST(RequestedType, NodeWithoutCanonicalTypeTakesAnything) {
    EXPECT_EQ(CheckRequestedType(VT_EMPTY, VT_BSTR, 4), S_OK);
    // Level 6 refuses even identical types in the table, so the empty canonical type must be dealt
    // with before the level is looked at.
    EXPECT_EQ(CheckRequestedType(VT_EMPTY, VT_I2, 6), S_OK);
}

TEST(RequestedType, AnItemWithoutRequestedTypeIsAlwaysAdmitted) {
    // The range includes 6, which refuses every pair in the table, and 7, which lies beyond it. An
    // empty request asks for no particular type, so there is nothing to refuse.
    for (DWORD level = 0; level <= 7; ++level) EXPECT_EQ(AdmitRequestedType(VT_R8, VT_EMPTY, level), S_OK) << level;
}

}  // namespace
