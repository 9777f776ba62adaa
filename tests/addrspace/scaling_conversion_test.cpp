/*
 * Checks the scaling of device counts to engineering units and back, for single values and
 * one-dimensional arrays, and the rules for loading a scaling from a configuration row. Row and
 * its variants build the input, Make turns it into a conversion object, and Forward and Reverse
 * run one value through it and insist on a double. Parameterised tables hold the arithmetic cases;
 * the tests after them cover arrays, refused settings, defaults, reloading into an existing object
 * and the COM interfaces. Forward results obey the clamp mode, reverse results do not.
 */
#include "addrspace/scaling_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/com/taskalloc.h"
#include "tests/addrspace/value_test_support.h"

namespace {

using value_test::ElementsOf;
using value_test::LowerBoundOf;
using value_test::MakeMatrix;
using value_test::MakeTextVector;
using value_test::MakeVector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A function that returns a value cannot use ASSERT_EQ, so a refused row gives a failed check and
// an empty pointer; the parameterised tests check the pointer before they use it.
ComPtr<ScalingConversion> Make(const ScalingConversionRow& row) {
    ComPtr<ScalingConversion> conversion;
    EXPECT_EQ(CreateScalingConversion(row, conversion), S_OK);
    return conversion;
}

// Raw 0..4000 to engineering 0..100, the plant's usual 4000-count analog input.
ScalingConversionRow Row(LONG type, LONG clampMode, double engineeringLow = 0, double engineeringHigh = 100) {
    ScalingConversionRow row;
    row.conversionType = type;
    row.clampMode = clampMode;
    row.engineeringLow = engineeringLow;
    row.engineeringHigh = engineeringHigh;
    row.rawLow = 0;
    row.rawHigh = 4000;
    return row;
}

double Forward(ScalingConversion& conversion, const Variant& raw) {
    Variant result;
    EXPECT_EQ(conversion.ConvertForward(&raw, &result), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    return result.dblVal;
}

double Reverse(ScalingConversion& conversion, const Variant& engineering) {
    Variant result;
    EXPECT_EQ(conversion.ConvertReverse(&engineering, &result), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    return result.dblVal;
}

struct ForwardCase {
    const char* name;
    ScalingConversionRow row;
    double raw;
    double expected;  // NaN: the result must be NaN
};

// GoogleTest finds PrintTo by argument lookup and uses it to show the case in a failure; otherwise
// it would dump the bytes of the struct.
void PrintTo(const ForwardCase& c, std::ostream* out) { *out << c.name; }

class ScalingForward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(ScalingForward, ScalesAndClamps) {
    const ForwardCase& c = GetParam();
    ComPtr<ScalingConversion> conversion = Make(c.row);
    ASSERT_TRUE(conversion);
    const double result = Forward(*conversion, Variant(c.raw));
    // NaN compares unequal to everything, itself included, so EXPECT_NEAR could not accept it.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(result)) << result;
    else
        EXPECT_NEAR(result, c.expected, 1e-9);
}

// These limits act on the scaled value, not on the counts: with 10..60, a raw 3000 scales to 75
// and is held at 60.
ScalingConversionRow ClampLimitsRow(double low, double high) {
    ScalingConversionRow row = Row(kScalingLinear, kClampToClampLimits);
    row.clampLow = low;
    row.clampHigh = high;
    return row;
}

ScalingConversionRow TypeNoneRow() {
    // Type 0: the row's ranges are not applied, so the defaults 0..1 stay in force.
    ScalingConversionRow row = Row(kScalingNone, kClampToEngineeringRange);
    // Unlike the default range 0..1, so a range applied by mistake would show: 0.25 would be
    // clamped to 10.
    row.engineeringLow = 10;
    row.engineeringHigh = 20;
    return row;
}

// Linear multiplies the share of the raw span by the engineering span and adds the engineering
// low: 4400 / 4000 * 100 = 110 before clamping. Square root takes the root of that share first:
// 1000 / 4000 = 0.25, root 0.5, result 50. With 100..0 the engineering span is -100, so raw 1000
// gives 100 - 25 = 75. Clamping there has to order the two ends, because the low end is the larger
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalingForward,
    ::testing::Values(
        ForwardCase{"LinearMiddle", Row(kScalingLinear, kClampToEngineeringRange), 2000, 50},
        ForwardCase{"LinearLowEnd", Row(kScalingLinear, kClampToEngineeringRange), 0, 0},
        ForwardCase{"LinearClampedHigh", Row(kScalingLinear, kClampToEngineeringRange), 4400, 100},
        ForwardCase{"LinearClampedLow", Row(kScalingLinear, kClampToEngineeringRange), -400, 0},
        ForwardCase{"LinearUnclamped", Row(kScalingLinear, kClampNone), 4400, 110},
        ForwardCase{"UnknownClampModeIsNone", Row(kScalingLinear, 7), -400, -10},
        ForwardCase{"ClampLimitsHigh", ClampLimitsRow(10, 60), 3000, 60},
        ForwardCase{"ClampLimitsLow", ClampLimitsRow(10, 60), 0, 10},
        ForwardCase{"ClampLimitsInside", ClampLimitsRow(10, 60), 1000, 25},
        ForwardCase{"SquareRoot", Row(kScalingSquareRoot, kClampToEngineeringRange), 1000, 50},
        ForwardCase{"SquareRootTop", Row(kScalingSquareRoot, kClampToEngineeringRange), 4000, 100},
        // Below the raw low there is no root: NaN, and NaN passes every clamp.
        ForwardCase{"SquareRootBelowRawLow", Row(kScalingSquareRoot, kClampToEngineeringRange), -1, kNaN},
        ForwardCase{"TypeNoneClampsToDefaultRange", TypeNoneRow(), 0.25, 0.25},
        ForwardCase{"TypeNoneClampsAboveDefaultRange", TypeNoneRow(), 2000, 1},
        ForwardCase{"UnknownTypeIsNone", Row(9, kClampNone), 1234.5, 1234.5},
        // A reversed engineering range scales in the reversed sense and clamps to its ends.
        ForwardCase{"ReversedRangeScales", Row(kScalingLinear, kClampToEngineeringRange, 100, 0), 1000, 75},
        ForwardCase{"ReversedRangeClampsHigh", Row(kScalingLinear, kClampToEngineeringRange, 100, 0), -400, 100},
        ForwardCase{"ReversedRangeClampsLow", Row(kScalingLinear, kClampToEngineeringRange, 100, 0), 4400, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReverseCase {
    const char* name;
    ScalingConversionRow row;
    double engineering;
    double expectedRaw;
};

void PrintTo(const ReverseCase& c, std::ostream* out) { *out << c.name; }

class ScalingReverse : public ::testing::TestWithParam<ReverseCase> {};

TEST_P(ScalingReverse, ScalesBackWithoutClamping) {
    const ReverseCase& c = GetParam();
    ComPtr<ScalingConversion> conversion = Make(c.row);
    ASSERT_TRUE(conversion);
    EXPECT_NEAR(Reverse(*conversion, Variant(c.engineering)), c.expectedRaw, 1e-9);
}

// The square root case squares the share: 110 of 100 is 1.1, squared 1.21, times 4000 is 4840. For
// the range 100..0, 50 is (50 - 100) / -100 = 0.5, squared 0.25, hence raw 1000. The linear rows
// clamp to the engineering range, yet 110 and -5 come back as 4400 and -200, so the mode has no
// effect in this direction.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalingReverse,
    ::testing::Values(ReverseCase{"Linear", Row(kScalingLinear, kClampToEngineeringRange), 25, 1000},
                      ReverseCase{"LinearOutsideIsNotClamped", Row(kScalingLinear, kClampToEngineeringRange), 110, 4400},
                      ReverseCase{"SquareRoot", Row(kScalingSquareRoot, kClampToEngineeringRange), 50, 1000},
                      ReverseCase{"ReversedRange", Row(kScalingLinear, kClampToEngineeringRange, 100, 0), 75, 1000},
                      ReverseCase{"TypeNonePassesThrough", Row(kScalingNone, kClampToEngineeringRange), 123, 123},
                      ReverseCase{"LinearBelowLowIsNotClamped", Row(kScalingLinear, kClampToEngineeringRange), -5, -200},
                      ReverseCase{"SquareRootAtLow", Row(kScalingSquareRoot, kClampToEngineeringRange), 0, 0},
                      ReverseCase{"SquareRootAboveHighIsNotClamped", Row(kScalingSquareRoot, kClampToEngineeringRange), 110, 4840},
                      ReverseCase{"SquareRootReversedRange", Row(kScalingSquareRoot, kClampToEngineeringRange, 100, 0), 50, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// A square root has no negative side: squaring the ratio of a value beyond the engineering low
// would write its mirror image inside the range, so such a value is refused whole.
struct RefusedReverseCase {
    const char* name;
    ScalingConversionRow row;
    double engineering;
};

void PrintTo(const RefusedReverseCase& c, std::ostream* out) { *out << c.name; }

class ScalingReverseRefused : public ::testing::TestWithParam<RefusedReverseCase> {};

// 7.0 is a mark in the destination: a refused conversion must neither write a result nor clear it.
TEST_P(ScalingReverseRefused, IsOutOfRangeAndLeavesTheDestination) {
    const RefusedReverseCase& c = GetParam();
    ComPtr<ScalingConversion> conversion = Make(c.row);
    ASSERT_TRUE(conversion);
    Variant engineering(c.engineering);
    Variant result(7.0);
    EXPECT_EQ(conversion->ConvertReverse(&engineering, &result), DISP_E_OVERFLOW);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 7.0);

    // One such element refuses the whole array, built aside, so nothing half-scaled is written.
    Variant array = MakeVector(VT_R8, 0, {c.engineering + (c.row.engineeringHigh - c.row.engineeringLow), c.engineering});
    // The first element lies one whole span further in, for example -5 + 100 = 95, and could be
    // scaled. The second alone causes the refusal, so a result filled element by element would
    // show up here.
    Variant arrayResult;
    EXPECT_EQ(conversion->ConvertReverse(&array, &arrayResult), DISP_E_OVERFLOW);
    EXPECT_EQ(arrayResult.vt, VT_EMPTY);
}

// Squaring would hide the sign: -5 gives the share -0.05, squared 0.0025, raw 10, which reads back
// as 5. In the range 100..0 the low end is 100, so 105 is on the wrong side: 5 / -100 is -0.05.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalingReverseRefused,
    ::testing::Values(RefusedReverseCase{"NegativeFlow", Row(kScalingSquareRoot, kClampToEngineeringRange), -5},
                      RefusedReverseCase{"JustBelowLow", Row(kScalingSquareRoot, kClampToEngineeringRange, 10, 100), 9.999},
                      RefusedReverseCase{"ReversedRangeAboveLow", Row(kScalingSquareRoot, kClampToEngineeringRange, 100, 0), 105}),
    [](const auto& info) { return std::string(info.param.name); });

// VARIANT_TRUE is stored as -1. Forward counts it as 1 while backward keeps -1, so the two
// directions are not inverses for booleans.
TEST(ScalingConversion, BooleanIsOneForwardAndMinusOneBackward) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingNone, kClampNone));
    EXPECT_DOUBLE_EQ(Forward(*conversion, Variant(true)), 1.0);
    EXPECT_DOUBLE_EQ(Reverse(*conversion, Variant(true)), -1.0);
}

// Text is parsed as a number before scaling, so "2000" works and "twelve" fails in both
// directions, leaving the destination its VT_I4.
TEST(ScalingConversion, TextThatIsNoNumberFails) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone));
    Variant text(u"twelve");
    Variant result(7);
    EXPECT_EQ(conversion->ConvertForward(&text, &result), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(conversion->ConvertReverse(&text, &result), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(result.vt, VT_I4);
    Variant numberText(u"2000");
    EXPECT_DOUBLE_EQ(Forward(*conversion, numberText), 50.0);
}

TEST(ScalingConversion, MissingArgumentsAreInvalid) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone));
    Variant value(1);
    EXPECT_EQ(conversion->ConvertForward(nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(conversion->ConvertReverse(&value, nullptr), E_INVALIDARG);
}

// The first step loses information: 4400 is clamped to 100, so it returns as 4000. The lower bound
// of 1 has to survive both directions, since array elements are addressed by it.
TEST(ScalingConversion, ArraysKeepTheirLowerBound) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampToEngineeringRange));
    Variant raw = MakeVector<SHORT>(VT_I2, 1, {0, 2000, 4400});
    Variant scaled;
    ASSERT_EQ(conversion->ConvertForward(&raw, &scaled), S_OK);
    ASSERT_EQ(scaled.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(LowerBoundOf(scaled), 1);
    EXPECT_EQ(ElementsOf<double>(scaled), std::vector<double>({0.0, 50.0, 100.0}));

    Variant back;
    ASSERT_EQ(conversion->ConvertReverse(&scaled, &back), S_OK);
    EXPECT_EQ(LowerBoundOf(back), 1);
    EXPECT_EQ(ElementsOf<double>(back), std::vector<double>({0.0, 2000.0, 4000.0}));
}

TEST(ScalingConversion, ArrayInPlaceIsReplacedOnlyWhenEveryElementScaled) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone));
    Variant value = MakeTextVector(0, {u"4000", u"oops"});
    // Source and destination are one variant. "4000" scales, then "oops" fails, and the text array
    // must still be there, so the result may replace it only after the last element.
    EXPECT_EQ(conversion->ConvertForward(&value, &value), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(value.vt, VT_ARRAY | VT_BSTR);

    Variant numbers = MakeVector<LONG>(VT_I4, -3, {4000, 0});
    ASSERT_EQ(conversion->ConvertForward(&numbers, &numbers), S_OK);
    EXPECT_EQ(LowerBoundOf(numbers), -3);
    EXPECT_EQ(ElementsOf<double>(numbers), std::vector<double>({100.0, 0.0}));
}

TEST(ScalingConversion, ArrayOfBooleansScalesEachAsOne) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingNone, kClampNone));
    Variant bits = MakeVector<VARIANT_BOOL>(VT_BOOL, 0, {VARIANT_TRUE, VARIANT_FALSE});
    Variant scaled;
    ASSERT_EQ(conversion->ConvertForward(&bits, &scaled), S_OK);
    EXPECT_EQ(ElementsOf<double>(scaled), std::vector<double>({1.0, 0.0}));
}

// A matrix is refused by its type before anything is written, so the destination stays empty.
TEST(ScalingConversion, TwoDimensionalArrayIsRefused) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone));
    Variant matrix = MakeMatrix();
    Variant result;
    EXPECT_EQ(conversion->ConvertForward(&matrix, &result), DISP_E_BADVARTYPE);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST(ScalingConversion, ResultTypeIsAlwaysDouble) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone));
    VARTYPE type = VT_EMPTY;
    ASSERT_EQ(conversion->GetResultType(&type), S_OK);
    EXPECT_EQ(type, VT_R8);
}

TEST(ScalingConversion, SettersKeepTheInvariants) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampToEngineeringRange));
    double low = 0;
    double high = 0;
    // Equal ends would leave a span of zero to divide by, the raw one forward and the engineering
    // one backward; NaN and infinity are refused as well. Clamp limits are stricter: low must lie
    // below high, whereas a range may run either way.
    EXPECT_EQ(conversion->SetEngineeringRange(5, 5), E_INVALIDARG);
    EXPECT_EQ(conversion->SetEngineeringRange(kNaN, 5), E_INVALIDARG);
    EXPECT_EQ(conversion->SetRawRange(1, 1), E_INVALIDARG);
    EXPECT_EQ(conversion->SetRawRange(0, std::numeric_limits<double>::infinity()), E_INVALIDARG);
    EXPECT_EQ(conversion->SetClampLimits(2, 2), E_INVALIDARG);
    EXPECT_EQ(conversion->SetClampLimits(3, 2), E_INVALIDARG);
    // A refused setter must leave the earlier pair whole, so the ranges from the row and the
    // default clamp limits 0..1 are still there.
    ASSERT_EQ(conversion->GetEngineeringRange(&low, &high), S_OK);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 100);
    ASSERT_EQ(conversion->GetRawRange(&low, &high), S_OK);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 4000);
    ASSERT_EQ(conversion->GetClampLimits(&low, &high), S_OK);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 1);
    // Either end may be the larger.
    EXPECT_EQ(conversion->SetRawRange(4000, 0), S_OK);
    EXPECT_EQ(conversion->SetEngineeringRange(100, -100), S_OK);
}

TEST(ScalingConversion, NewObjectHasTheDefaults) {
    ComPtr<ScalingConversion> conversion;
    ASSERT_EQ(MakeComObject(conversion), S_OK);
    // -1 is none of the expected answers, so a getter that wrote nothing would be noticed.
    LONG value = -1;
    ASSERT_EQ(conversion->GetConversionType(&value), S_OK);
    EXPECT_EQ(value, kScalingNone);
    ASSERT_EQ(conversion->GetClampMode(&value), S_OK);
    EXPECT_EQ(value, kClampToEngineeringRange);
    double low = -1;
    double high = -1;
    conversion->GetRawRange(&low, &high);
    EXPECT_EQ(low, 0.0);
    EXPECT_EQ(high, 10000.0);
    conversion->GetEngineeringRange(&low, &high);
    EXPECT_EQ(high, 1.0);
}

TEST(ScalingConversionRow, RangesAreAppliedOnlyForTypesOneAndTwo) {
    ComPtr<ScalingConversion> conversion = Make(TypeNoneRow());
    double low = -1;
    double high = -1;
    conversion->GetEngineeringRange(&low, &high);
    EXPECT_EQ(low, 0.0);
    EXPECT_EQ(high, 1.0);

    // A reload with type 1 applies them; a later reload with type 0 keeps them.
    ASSERT_EQ(ApplyScalingConversionRow(*conversion, Row(kScalingLinear, kClampNone, 10, 20)), S_OK);
    // The range is 10..20 by now. A row of type 0 skips the range step instead of putting 0..1
    // back, so the outcome of a reload depends on what the object held before.
    ASSERT_EQ(ApplyScalingConversionRow(*conversion, TypeNoneRow()), S_OK);
    conversion->GetEngineeringRange(&low, &high);
    EXPECT_EQ(low, 10.0);
    EXPECT_EQ(high, 20.0);
}

// The limits 30 and 40 are in the row from the start but have no effect until the mode asks for
// them; the second load goes into the same object.
TEST(ScalingConversionRow, ClampLimitsAreAppliedOnlyForModeTwo) {
    ScalingConversionRow row = Row(kScalingLinear, kClampToEngineeringRange);
    row.clampLow = 30;
    row.clampHigh = 40;
    ComPtr<ScalingConversion> conversion = Make(row);
    double low = -1;
    double high = -1;
    conversion->GetClampLimits(&low, &high);
    EXPECT_EQ(low, 0.0);
    EXPECT_EQ(high, 1.0);
    row.clampMode = kClampToClampLimits;
    ASSERT_EQ(ApplyScalingConversionRow(*conversion, row), S_OK);
    conversion->GetClampLimits(&low, &high);
    EXPECT_EQ(low, 30.0);
    EXPECT_EQ(high, 40.0);
}

// A refused row must not hand out a half-configured object: the pointer stays empty, and the later
// calls reuse it.
TEST(ScalingConversionRow, RefusedRowsFailTheLoad) {
    ComPtr<ScalingConversion> conversion;
    // Clamp mode 2 with both limits 0.
    EXPECT_EQ(CreateScalingConversion(ClampLimitsRow(0, 0), conversion), E_INVALIDARG);
    EXPECT_FALSE(conversion);
    EXPECT_EQ(CreateScalingConversion(Row(kScalingLinear, kClampNone, 5, 5), conversion), E_INVALIDARG);
    ScalingConversionRow equalRaw = Row(kScalingSquareRoot, kClampNone);
    equalRaw.rawHigh = equalRaw.rawLow;
    EXPECT_EQ(CreateScalingConversion(equalRaw, conversion), E_INVALIDARG);
    // The same equal range is no fault for a type that does not use it.
    ScalingConversionRow unused = Row(kScalingNone, kClampNone, 5, 5);
    EXPECT_EQ(CreateScalingConversion(unused, conversion), S_OK);
}

// The text put there first shows that the variant's old content is replaced by the array, low end
// at index 0 and high end at index 1.
TEST(ScalingConversion, EngineeringUnitsInfoIsTheEngineeringRange) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone, -5, 250));
    ComPtr<IScalingRanges> ranges = conversion.As<IScalingRanges>();
    ASSERT_TRUE(ranges);
    Variant info(u"replaced");
    ASSERT_EQ(GetEngineeringUnitsInfo(*ranges, &info), S_OK);
    ASSERT_EQ(info.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(LowerBoundOf(info), 0);
    EXPECT_EQ(ElementsOf<double>(info), std::vector<double>({-5.0, 250.0}));
}

// Going from IClampLimits to IScalingConversion checks that the main interface can be reached from
// another one, as COM's QueryInterface rules require.
TEST(ScalingConversion, OffersItsThreeInterfacesAndAName) {
    ComPtr<ScalingConversion> conversion = Make(Row(kScalingLinear, kClampNone));
    ComPtr<IClampLimits> limits = conversion.As<IClampLimits>();
    ComPtr<IScalingConversion> main = limits.As<IScalingConversion>();
    EXPECT_TRUE(limits);
    EXPECT_TRUE(main);
    ASSERT_EQ(main->SetName(u"Tank level"), S_OK);
    // The name comes back in memory from the COM task allocator that the caller then owns, so it
    // must be released with CoTaskMemFree.
    LPOLESTR name = nullptr;
    ASSERT_EQ(main->GetName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Tank level");
    CoTaskMemFree(name);
}

}  // namespace
