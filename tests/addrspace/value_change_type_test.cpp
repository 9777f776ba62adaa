/*
 * Checks ChangeValueType, which converts one VARIANT to a target type under a set of flags. Scalar
 * conversions run from ScalarCase tables through one parameterized test, and single tests then
 * cover arrays, references and shapes that are refused. Source and destination may be the same
 * VARIANT, so several conversions are also done in place, and failing ones are checked to leave
 * the destination as it was. The value_test helpers build arrays with a chosen lower bound and
 * read them back as vectors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "addrspace/value_conversion.h"
#include "platform/automation/varconv.h"
#include "tests/addrspace/value_test_support.h"

namespace {

using value_test::ElementsOf;
using value_test::LowerBoundOf;
using value_test::MakeMatrix;
using value_test::MakeTextVector;
using value_test::MakeVector;
using value_test::TextsOf;

struct ScalarCase {
    const char* name;
    // A function and not a value, so the Variant is built inside the test that uses it.
    std::function<Variant()> source;
    DWORD flags;
    VARTYPE target;
    HRESULT expected;
    // A double can hold each number in these tables exactly, so one field serves all target types.
    // Rows that expect a failure put 0 here and the test does not look at it.
    double expectedNumber;  // the result converted to a double, when the conversion succeeds
};

void PrintTo(const ScalarCase& c, std::ostream* out) { *out << c.name; }

class ScalarConversion : public ::testing::TestWithParam<ScalarCase> {};

// The range check matters because the types share bit patterns: a 16-bit -1 has the bits of 65535,
// and an unsigned 32768 those of -32768. Without it such a value could come out as a plausible but
// wrong number, where the tables expect DISP_E_OVERFLOW.
TEST_P(ScalarConversion, ChecksSignRangesAndConvertsTheRest) {
    const ScalarCase& c = GetParam();
    Variant source = c.source();
    // Starts with text, so a failed conversion that cleared or half-wrote the destination would be
    // noticed.
    Variant destination(u"untouched on failure");
    ASSERT_EQ(ChangeValueType(&destination, &source, c.flags, c.target), c.expected);
    if (FAILED(c.expected)) {
        EXPECT_EQ(destination.Text(), u"untouched on failure");
        return;
    }
    ASSERT_EQ(destination.vt, c.target);
    Variant number;
    // Uses the platform's own conversion for the comparison, so the check does not depend on the
    // function under test.
    ASSERT_EQ(VariantChangeType(&number, &destination, 0, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(number.dblVal, c.expectedNumber);
}

// Every row of the range table, with a value on each side of its limit.
INSTANTIATE_TEST_SUITE_P(
    RangeCheck, ScalarConversion,
    ::testing::Values(
        ScalarCase{"I2MinusOneToUI2", [] { return Variant(short{-1}); }, 0, VT_UI2, DISP_E_OVERFLOW, 0},
        ScalarCase{"I2OneToUI2", [] { return Variant(short{1}); }, 0, VT_UI2, S_OK, 1},
        ScalarCase{"I2MinusOneToUI1", [] { return Variant(short{-1}); }, 0, VT_UI1, DISP_E_OVERFLOW, 0},
        ScalarCase{"I4MinusFiveToUI4", [] { return Variant(-5); }, 0, VT_UI4, DISP_E_OVERFLOW, 0},
        ScalarCase{"I4ZeroToUI4", [] { return Variant(0); }, 0, VT_UI4, S_OK, 0},
        ScalarCase{"I1MinusOneToUI1", [] { return Variant(static_cast<signed char>(-1)); }, 0, VT_UI1,
                   DISP_E_OVERFLOW, 0},
        ScalarCase{"I1MinusOneToUI4", [] { return Variant(static_cast<signed char>(-1)); }, 0, VT_UI4,
                   DISP_E_OVERFLOW, 0},
        ScalarCase{"UI1_128ToI1", [] { return Variant(static_cast<unsigned char>(128)); }, 0, VT_I1,
                   DISP_E_OVERFLOW, 0},
        ScalarCase{"UI1_127ToI1", [] { return Variant(static_cast<unsigned char>(127)); }, 0, VT_I1, S_OK, 127},
        ScalarCase{"UI2_32768ToI2", [] { return Variant(static_cast<unsigned short>(32768)); }, 0, VT_I2,
                   DISP_E_OVERFLOW, 0},
        ScalarCase{"UI2_32767ToI2", [] { return Variant(static_cast<unsigned short>(32767)); }, 0, VT_I2, S_OK,
                   32767},
        ScalarCase{"UI2_128ToI1", [] { return Variant(static_cast<unsigned short>(128)); }, 0, VT_I1,
                   DISP_E_OVERFLOW, 0},
        ScalarCase{"UI4_32768ToI2", [] { return Variant(32768u); }, 0, VT_I2, DISP_E_OVERFLOW, 0},
        ScalarCase{"UI4_0x80000000ToI4", [] { return Variant(0x80000000u); }, 0, VT_I4, DISP_E_OVERFLOW, 0},
        ScalarCase{"UI4_0x7FFFFFFFToI4", [] { return Variant(0x7FFFFFFFu); }, 0, VT_I4, S_OK, 2147483647.0},
        ScalarCase{"UI4_128ToI1", [] { return Variant(128u); }, 0, VT_I1, DISP_E_OVERFLOW, 0},
        ScalarCase{"UI4_127ToI1", [] { return Variant(127u); }, 0, VT_I1, S_OK, 127}),
    [](const auto& info) { return std::string(info.param.name); });

// VARIANT_TRUE is stored as -1, and that is what a plain conversion gives. With kBoolAsOne true
// becomes 1, which has to happen before the range check for an unsigned target to accept it. The
// last row shows that -3 passes through unchanged, since its source is not a boolean.
INSTANTIATE_TEST_SUITE_P(
    Booleans, ScalarConversion,
    ::testing::Values(ScalarCase{"TrueToI4IsMinusOne", [] { return Variant(true); }, 0, VT_I4, S_OK, -1},
                      ScalarCase{"TrueToI4AsOne", [] { return Variant(true); }, kBoolAsOne, VT_I4, S_OK, 1},
                      ScalarCase{"FalseToI4AsOne", [] { return Variant(false); }, kBoolAsOne, VT_I4, S_OK, 0},
                      ScalarCase{"TrueToR8AsOne", [] { return Variant(true); }, kBoolAsOne, VT_R8, S_OK, 1},
                      // As 1 the boolean fits an unsigned type; as -1 it would not.
                      ScalarCase{"TrueToUI1AsOne", [] { return Variant(true); }, kBoolAsOne, VT_UI1, S_OK, 1},
                      ScalarCase{"FlagOnlyMattersForBooleans", [] { return Variant(short{-3}); }, kBoolAsOne, VT_I4,
                                 S_OK, -3}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers conversions outside the sign table: text is parsed as a number or refused as a type
// mismatch, and 40000 overflows because a 16-bit signed integer ends at 32767.
INSTANTIATE_TEST_SUITE_P(
    PlatformRules, ScalarConversion,
    ::testing::Values(ScalarCase{"TextToI4", [] { return Variant(u"42"); }, 0, VT_I4, S_OK, 42},
                      ScalarCase{"TextThatIsNoNumber", [] { return Variant(u"pump"); }, 0, VT_I4, DISP_E_TYPEMISMATCH, 0},
                      ScalarCase{"R8BeyondI2", [] { return Variant(40000.0); }, 0, VT_I2, DISP_E_OVERFLOW, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeValueType, MissingArgumentsAreInvalid) {
    Variant value(1);
    EXPECT_EQ(ChangeValueType(nullptr, &value, 0, VT_I4), E_INVALIDARG);
    EXPECT_EQ(ChangeValueType(&value, nullptr, 0, VT_I4), E_INVALIDARG);
}

TEST(ChangeValueType, ConvertsInPlace) {
    Variant value(u"17");
    // Source and destination are one object, so the text has to be read before the result takes
    // its place.
    ASSERT_EQ(ChangeValueType(&value, &value, 0, VT_I2), S_OK);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 17);
}

TEST(ChangeValueType, ReadsThroughAReference) {
    SHORT stored = -1;
    Variant reference;
    // The Variant holds only a pointer to the local variable, which therefore has to outlive it.
    reference.vt = VT_BYREF | VT_I2;
    reference.piVal = &stored;
    Variant destination;
    // The range check sees the referenced value, not the pointer.
    EXPECT_EQ(ChangeValueType(&destination, &reference, 0, VT_UI2), DISP_E_OVERFLOW);
    // Changing the variable is enough, because the reference is followed anew at each call.
    stored = 5;
    ASSERT_EQ(ChangeValueType(&destination, &reference, 0, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(destination.dblVal, 5.0);
}

TEST(ChangeValueType, ScalarToArrayMakesOneElementFromZero) {
    // 2.6 becomes 3, so the fraction is rounded to the nearest whole number and not cut off.
    Variant source(2.6);
    Variant destination;
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_I2), S_OK);
    ASSERT_EQ(destination.vt, VT_ARRAY | VT_I2);
    EXPECT_EQ(LowerBoundOf(destination), 0);
    EXPECT_EQ(ElementsOf<SHORT>(destination), std::vector<SHORT>({3}));
}

TEST(ChangeValueType, ScalarToArrayInPlaceAndToText) {
    Variant value(12);
    // The element type after VT_ARRAY decides the conversion, so the number turns into text on its
    // way into the array.
    ASSERT_EQ(ChangeValueType(&value, &value, 0, VT_ARRAY | VT_BSTR), S_OK);
    EXPECT_EQ(TextsOf(value), std::vector<std::u16string>({u"12"}));
}

TEST(ChangeValueType, ScalarToArrayChecksTheElementRange) {
    Variant source(short{-1});
    Variant destination;
    // The range check for scalars also guards the single element, and on failure no array is left
    // in the destination.
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_UI2), DISP_E_OVERFLOW);
    EXPECT_EQ(destination.vt, VT_EMPTY);
}

TEST(ChangeValueType, ArrayToScalarTakesTheElementAtTheLowerBound) {
    // The bounds are 5 to 7, so the 7 sits at index 5. Reading at a fixed index 0 would be outside
    // the array.
    Variant source = MakeVector<SHORT>(VT_I2, 5, {7, 8, 9});
    Variant destination;
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_R8), S_OK);
    EXPECT_DOUBLE_EQ(destination.dblVal, 7.0);
    // And the range check applies to that element.
    Variant negative = MakeVector<SHORT>(VT_I2, 5, {-7, 8});
    EXPECT_EQ(ChangeValueType(&destination, &negative, 0, VT_UI4), DISP_E_OVERFLOW);
}

TEST(ChangeValueType, ArrayToScalarInPlaceReplacesTheArray) {
    // Only the element at index -2 is converted. The "x" after it would be a type mismatch, so
    // success shows that it was not looked at.
    Variant value = MakeTextVector(-2, {u"3.5", u"x"});
    ASSERT_EQ(ChangeValueType(&value, &value, 0, VT_R4), S_OK);
    EXPECT_EQ(value.vt, VT_R4);
    EXPECT_FLOAT_EQ(value.fltVal, 3.5f);
}

TEST(ChangeValueType, EmptyArrayHasNoElementToConvert) {
    Variant source = MakeVector<LONG>(VT_I4, 0, {});
    Variant destination;
    // A scalar needs a first element and there is none, hence the index error and not a zero or an
    // empty value.
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_I4), DISP_E_BADINDEX);
    // ...but converts to an empty array of another type.
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_R8), S_OK);
    EXPECT_TRUE(ElementsOf<double>(destination).empty());
}

// A VARIANT may carry an array type with no descriptor behind it. It has to be treated as having
// zero elements, before any bound is read through the null pointer.
TEST(ChangeValueType, NullArrayIsAnEmptyArray) {
    Variant source;
    source.vt = VT_ARRAY | VT_I4;
    source.parray = nullptr;
    Variant destination;
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_I4), DISP_E_BADINDEX);
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_I2), S_OK);
    EXPECT_TRUE(ElementsOf<SHORT>(destination).empty());
}

TEST(ChangeValueType, TwoDimensionsAreRefusedEitherWay) {
    Variant source = MakeMatrix();
    Variant destination(1);
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_R8), DISP_E_BADVARTYPE);
    // The in-place call is refused too, and the two checks after it show that neither VARIANT lost
    // its old content.
    EXPECT_EQ(ChangeValueType(&source, &source, 0, VT_ARRAY | VT_R8), DISP_E_BADVARTYPE);
    EXPECT_EQ(destination.vt, VT_I4);
    EXPECT_EQ(source.vt, VT_ARRAY | VT_I4);
}

TEST(ChangeValueType, ArrayToArrayKeepsLowerBoundAndCount) {
    // The elements sit at indexes 5 to 7, and the result must use the same indexes so that callers
    // who address elements by index still find them.
    Variant source = MakeVector<SHORT>(VT_I2, 5, {-1, 0, 300});
    Variant destination;
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_R8), S_OK);
    ASSERT_EQ(destination.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(LowerBoundOf(destination), 5);
    EXPECT_EQ(ElementsOf<double>(destination), std::vector<double>({-1.0, 0.0, 300.0}));
    // The source is a separate array and unchanged.
    EXPECT_EQ(ElementsOf<SHORT>(source), std::vector<SHORT>({-1, 0, 300}));
}

TEST(ChangeValueType, ArrayToArrayInPlace) {
    Variant value = MakeVector<LONG>(VT_I4, 5, {1, 22});
    // The element type of a SAFEARRAY is fixed when it is created, so text needs a new array that
    // takes over the bound 5 and the place of the old one.
    ASSERT_EQ(ChangeValueType(&value, &value, 0, VT_ARRAY | VT_BSTR), S_OK);
    EXPECT_EQ(LowerBoundOf(value), 5);
    EXPECT_EQ(TextsOf(value), std::vector<std::u16string>({u"1", u"22"}));
}

TEST(ChangeValueType, SameTypeInPlaceLeavesTheArrayAlone) {
    Variant value = MakeVector<LONG>(VT_I4, 1, {4});
    SAFEARRAY* before = value.parray;
    ASSERT_EQ(ChangeValueType(&value, &value, 0, VT_ARRAY | VT_I4), S_OK);
    // The same descriptor pointer shows that nothing was copied when the type already matched.
    EXPECT_EQ(value.parray, before);
}

TEST(ChangeValueType, ElementFailureStopsAndLeavesTheDestination) {
    // "1" converts before "two" fails, so the finished part of the result has to be dropped and
    // the original array kept whole.
    Variant value = MakeTextVector(0, {u"1", u"two", u"3"});
    ASSERT_EQ(ChangeValueType(&value, &value, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(TextsOf(value), std::vector<std::u16string>({u"1", u"two", u"3"}));

    // 1 fits an unsigned byte and -1 does not, so the failure comes on the second element, again
    // after one success.
    Variant overflowing = MakeVector<LONG>(VT_I4, 0, {1, -1});
    Variant destination(u"kept");
    EXPECT_EQ(ChangeValueType(&destination, &overflowing, 0, VT_ARRAY | VT_UI1), DISP_E_OVERFLOW);
    EXPECT_EQ(destination.Text(), u"kept");
}

// The flag applies to each element as it does to a scalar: true is -1 without it and 1 with it,
// and false is 0 both times.
TEST(ChangeValueType, BooleanElementsFollowTheFlag) {
    Variant source = MakeVector<VARIANT_BOOL>(VT_BOOL, 0, {VARIANT_TRUE, VARIANT_FALSE});
    Variant destination;
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_I4), S_OK);
    EXPECT_EQ(ElementsOf<LONG>(destination), std::vector<LONG>({-1, 0}));
    ASSERT_EQ(ChangeValueType(&destination, &source, kBoolAsOne, VT_ARRAY | VT_I4), S_OK);
    EXPECT_EQ(ElementsOf<LONG>(destination), std::vector<LONG>({1, 0}));
}

// With VARIANT elements each one carries its own type, so the shorts stay VT_I2 inside the new
// array and the lower bound 3 is kept.
TEST(ChangeValueType, ArrayOfVariantsTakesElementsAsTheyAre) {
    Variant source = MakeVector<SHORT>(VT_I2, 3, {5, 6});
    Variant destination;
    ASSERT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_VARIANT), S_OK);
    EXPECT_EQ(LowerBoundOf(destination), 3);
    std::vector<VARIANT> elements = ElementsOf<VARIANT>(destination);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].vt, VT_I2);
    EXPECT_EQ(elements[1].iVal, 6);
    // And back: VARIANT elements convert one by one.
    Variant back;
    ASSERT_EQ(ChangeValueType(&back, &destination, 0, VT_ARRAY | VT_R4), S_OK);
    EXPECT_EQ(ElementsOf<float>(back), std::vector<float>({5.0f, 6.0f}));
}

TEST(ChangeValueType, ElementThatIsAnArrayIsRefused) {
    Variant inner = MakeVector<LONG>(VT_I4, 0, {1});
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ASSERT_NE(outer, nullptr);
    LONG index = 0;
    // SafeArrayPutElement stores a copy, so the inner Variant still owns its array and frees it
    // separately.
    ASSERT_EQ(SafeArrayPutElement(outer, &index, &inner), S_OK);
    Variant source;
    source.vt = VT_ARRAY | VT_VARIANT;
    // From here the Variant owns the outer array and releases it at the end of the test.
    source.parray = outer;
    Variant destination;
    // An array inside an element is refused for both kinds of target, including the scalar one
    // that would use only this first element.
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_I4), DISP_E_BADVARTYPE);
}

// VT_EMPTY, VT_NULL and references cannot be the element type of a SAFEARRAY. They are refused for
// scalar and array sources alike.
TEST(ChangeValueType, ElementTypesNoArrayCanHoldAreRefused) {
    Variant source(3);
    Variant destination;
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_EMPTY), DISP_E_BADVARTYPE);
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
    Variant array = MakeVector<LONG>(VT_I4, 0, {1});
    EXPECT_EQ(ChangeValueType(&destination, &array, 0, VT_ARRAY | VT_NULL), DISP_E_BADVARTYPE);
}

TEST(ChangeValueType, ArrayWhoseTypeDisagreesWithItsDescriptorIsRefused) {
    // The VARIANT claims 8-byte elements over an array of 2-byte ones.
    Variant source = MakeVector<SHORT>(VT_I2, 0, {1, 2});
    // Trusting this type would read 8 bytes per element from 2-byte slots and run past the end of
    // the data, so the type has to be compared with the descriptor first.
    source.vt = VT_ARRAY | VT_R8;
    Variant destination;
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_ARRAY | VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(ChangeValueType(&destination, &source, 0, VT_I4), DISP_E_BADVARTYPE);
    // Puts the true type back, so that type and descriptor agree when the Variant frees the array.
    source.vt = VT_ARRAY | VT_I2;
}

TEST(ChangeValueType, ArrayThroughAReference) {
    Variant array = MakeVector<LONG>(VT_I4, 2, {10, 20});
    // Copies only the pointer. The array still belongs to the first Variant, and the reference
    // points at this local copy.
    SAFEARRAY* stored = array.parray;
    Variant reference;
    reference.vt = VT_BYREF | VT_ARRAY | VT_I4;
    reference.pparray = &stored;
    ASSERT_EQ(ChangeValueType(&reference, &reference, 0, VT_ARRAY | VT_R8), S_OK);
    // After the in-place conversion the VARIANT is no longer a reference but owns a new array. The
    // old one must not be freed along the way, or its owner would free it again.
    EXPECT_EQ(reference.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(ElementsOf<double>(reference), std::vector<double>({10.0, 20.0}));
    // The referenced array belongs to its owner and is still there.
    EXPECT_EQ(ElementsOf<LONG>(array), std::vector<LONG>({10, 20}));
}

}  // namespace
