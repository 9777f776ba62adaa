// Converting field texts to integer, real and on/off values, and cutting texts to a capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/table_field.h"
#include "tests/config/table_loader_test_support.h"

namespace {

using table_loader_test::Narrow;

// Checks the three field converters and the text-cutting helper with tables of cases, each giving
// a text, whether it converts and the value the output must hold afterwards. The output starts at
// a value that a failed conversion must not leave behind, so the cases that do not convert also
// check that it is reset to zero or false. Narrow only makes the text printable when a case fails.
struct IntegerCase {
    std::u16string text;
    bool converts;
    std::int32_t value;
};

class IntegerField : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerField, Converts) {
    // No case expects 77, so a parser that returned without writing to value would fail.
    std::int32_t value = 77;
    EXPECT_EQ(ParseIntegerField(GetParam().text, value), GetParam().converts) << Narrow(GetParam().text);
    EXPECT_EQ(value, GetParam().value) << Narrow(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerField,
                         ::testing::Values(IntegerCase{u"", true, 0}, IntegerCase{u"0", true, 0},
                                           IntegerCase{u"42", true, 42}, IntegerCase{u"-42", true, -42},
                                           IntegerCase{u"+7", true, 7}, IntegerCase{u" 15010\t", true, 15010},
                                           IntegerCase{u"   ", true, 0}, IntegerCase{u"007", true, 7},
                                           IntegerCase{u"2147483647", true, 2147483647},
                                           IntegerCase{u"-2147483648", true, INT32_MIN},
                                           IntegerCase{u"2147483648", false, 0},
                                           IntegerCase{u"-2147483649", false, 0},
                                           IntegerCase{u"99999999999999999999999", false, 0},
                                           IntegerCase{u"12abc", false, 0}, IntegerCase{u"1.0", false, 0},
                                           IntegerCase{u"0x10", false, 0}, IntegerCase{u"-", false, 0},
                                           IntegerCase{u"1 2", false, 0}, IntegerCase{u"True", false, 0},
                                           IntegerCase{u"\uFF11", false, 0}));

struct RealCase {
    std::u16string text;
    bool converts;
    double value;
};

class RealField : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealField, Converts) {
    double value = 77.0;
    EXPECT_EQ(ParseRealField(GetParam().text, value), GetParam().converts) << Narrow(GetParam().text);
    // Allows a difference of 4 units in the last place, as values like 0.025 have no exact binary
    // form.
    EXPECT_DOUBLE_EQ(value, GetParam().value) << Narrow(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealField,
                         ::testing::Values(RealCase{u"", true, 0.0}, RealCase{u"1", true, 1.0},
                                           RealCase{u"-0.25", true, -0.25}, RealCase{u"+4000", true, 4000.0},
                                           RealCase{u"12.5", true, 12.5}, RealCase{u"12,5", true, 12.5},
                                           RealCase{u".5", true, 0.5}, RealCase{u"5.", true, 5.0},
                                           RealCase{u"1e3", true, 1000.0}, RealCase{u"2.5E-2", true, 0.025},
                                           RealCase{u" 3.75 ", true, 3.75}, RealCase{u"1e400", false, 0.0},
                                           RealCase{u"inf", false, 0.0}, RealCase{u"nan", false, 0.0},
                                           RealCase{u"0x1p3", false, 0.0}, RealCase{u"1.2.3", false, 0.0},
                                           RealCase{u"1,000.5", false, 0.0}, RealCase{u"1e", false, 0.0},
                                           RealCase{u".", false, 0.0}, RealCase{u"-", false, 0.0},
                                           RealCase{u"12abc", false, 0.0}));

struct OnOffCase {
    std::u16string text;
    bool converts;
    bool value;
};

class OnOffField : public ::testing::TestWithParam<OnOffCase> {};

TEST_P(OnOffField, Converts) {
    // Starts at true because a failed conversion must leave false; starting at false would hide a
    // parser that never writes.
    bool value = true;
    EXPECT_EQ(ParseOnOffField(GetParam().text, value), GetParam().converts) << Narrow(GetParam().text);
    EXPECT_EQ(value, GetParam().value) << Narrow(GetParam().text);
}

// Any number other than zero is on, and it is not cut to an integer first: 0.5 is on, 0.0 is off.
// True and False match in any case; other words fail.
INSTANTIATE_TEST_SUITE_P(Cases, OnOffField,
                         ::testing::Values(OnOffCase{u"", true, false}, OnOffCase{u"0", true, false},
                                           OnOffCase{u"1", true, true}, OnOffCase{u"-1", true, true},
                                           OnOffCase{u"2", true, true}, OnOffCase{u"0.0", true, false},
                                           OnOffCase{u"0.5", true, true}, OnOffCase{u"True", true, true},
                                           OnOffCase{u"FALSE", true, false}, OnOffCase{u"true ", true, true},
                                           OnOffCase{u"yes", false, false}, OnOffCase{u"on", false, false},
                                           OnOffCase{u"1x", false, false}));

TEST(TextFit, CutsAtTheCapacityButNeverInsideASurrogatePair) {
    EXPECT_EQ(FittingTextLength(u"abcdef", 10), 6u);
    EXPECT_EQ(FittingTextLength(u"abcdef", 4), 4u);
    // Lengths count UTF-16 units and U+1F600 takes two, so the text has 5. A capacity of 4 would
    // split the pair, and the length drops to 3.
    EXPECT_EQ(FittingTextLength(u"abc\U0001F600", 4), 3u);
    EXPECT_EQ(FittingTextLength(u"abc\U0001F600", 5), 5u);
    EXPECT_EQ(FittingTextLength(u"abc", 0), 0u);
}

}  // namespace
