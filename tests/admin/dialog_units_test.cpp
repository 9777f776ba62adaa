/*
 * Checks the integer arithmetic that turns dialog units into pixels. One suite passes rectangles
 * and a font's base units to MapDialogRect, which scales x and width by base width / 4, and y and
 * height by base height / 8. The other passes bare numbers to MulDiv, for its rounding and for the
 * -1 that stands for no result. Both run from tables of cases whose text names the test.
 */
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "admin/dialog_units.h"

namespace {

struct Mapping {
    // Becomes part of the test's name, so it must be unique within the suite and hold just
    // letters, digits or underscores.
    const char* what;
    DialogUnitRect units;
    DialogBaseUnits base;
    QRect pixels;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Mapping;
// without it a failure would print the struct's bytes.
void PrintTo(const Mapping& mapping, std::ostream* out) { *out << mapping.what; }

class DialogUnitMapping : public ::testing::TestWithParam<Mapping> {};

TEST_P(DialogUnitMapping, ScalesEachNumberAndRoundsHalfAwayFromZero) {
    // With base units 6 x 13, x = 7 gives 7 * 6 / 4 = 10.5, so 11, and x = -7 gives -10.5, so -11.
    EXPECT_EQ(MapDialogRect(GetParam().units, GetParam().base), GetParam().pixels);
}

// The controls of the chooser with the base units of three fonts: 6 x 13 (8-point MS Sans
// Serif on the target), 7 x 16 and 5 x 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogUnitMapping,
    ::testing::Values(
        Mapping{"Label", {7, 7, 74, 8}, {6, 13}, QRect(11, 11, 111, 13)},               // 10.5, 11.375
        Mapping{"FileNameBox", {7, 18, 148, 97}, {6, 13}, QRect(11, 29, 222, 158)},     // 29.25, 157.625
        Mapping{"BrowseButton", {7, 43, 40, 13}, {6, 13}, QRect(11, 70, 60, 21)},       // 69.875, 21.125
        Mapping{"OkButton", {73, 43, 40, 13}, {6, 13}, QRect(110, 70, 60, 21)},         // 109.5
        Mapping{"CancelButton", {115, 43, 40, 13}, {6, 13}, QRect(173, 70, 60, 21)},    // 172.5
        Mapping{"ClientArea", {0, 0, 162, 63}, {6, 13}, QRect(0, 0, 243, 102)},         // 102.375
        Mapping{"WithALargerFont", {7, 43, 40, 13}, {7, 16}, QRect(12, 86, 70, 26)},    // 12.25
        Mapping{"WithASmallerFont", {73, 18, 148, 97}, {5, 11}, QRect(91, 25, 185, 133)},  // 91.25, 24.75, 133.375
        Mapping{"NegativeNumbers", {-7, -3, 0, 0}, {6, 13}, QRect(-11, -5, 0, 0)}),     // -10.5, -4.875
    [](const auto& info) { return std::string(info.param.what); });

struct MulDivCase {
    const char* what;
    int number;
    int numerator;
    int denominator;
    // -1 for a zero denominator or a result beyond int, though a real quotient can be -1 too.
    int result;
};

void PrintTo(const MulDivCase& c, std::ostream* out) { *out << c.what; }

class PlatformMulDiv : public ::testing::TestWithParam<MulDivCase> {};

TEST_P(PlatformMulDiv, RoundsAndReportsWhatDoesNotFit) {
    const MulDivCase& c = GetParam();
    // 5 * 1 / 2 = 2.5 gives 3, while 7 * 3 / 4 = 5.25 gives 5.
    EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformMulDiv,
                         ::testing::Values(MulDivCase{"HalfRoundsUp", 5, 1, 2, 3},
                                           MulDivCase{"NegativeHalfRoundsDown", -5, 1, 2, -3},
                                           MulDivCase{"NegativeNumerator", 5, -1, 2, -3},
                                           MulDivCase{"NegativeDenominator", 5, 1, -2, -3},
                                           MulDivCase{"BelowHalfRoundsDown", 7, 3, 4, 5},
                                           MulDivCase{"ZeroDenominator", 1, 1, 0, -1},
                                           // The product needs 64 bits; the result fits again.
                                           MulDivCase{"ProductNeeds64Bits", 2000000000, 3, 4, 1500000000},
                                           MulDivCase{"ResultTooLarge", std::numeric_limits<int>::max(), 2, 1, -1}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
