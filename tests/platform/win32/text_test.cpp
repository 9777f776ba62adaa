/*
 * Checks the conversions between UTF-8 and UTF-16 with tables of valid and malformed input, then
 * sends each valid code point through both. Malformed input does not make a conversion fail: it
 * yields U+FFFD, and the tables fix how many replacements each broken sequence gives and which of
 * its neighbours survive.
 */
#include "platform/win32/text.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, Converts) { EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16); }

// A replacement covers the longest part that could still begin a valid character. E2 82 before "z"
// is such a beginning and gives one, whereas in E0 80 AF the 80 may not follow E0, so each of the
// three bytes gives its own. The embedded-zero case needs explicit lengths, or the literal would
// end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Test,
    testing::Values(Utf8Case{"Empty", "", u""}, Utf8Case{"Ascii", "Micrex-F", u"Micrex-F"},
                    Utf8Case{"EmbeddedZero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                    Utf8Case{"TwoAndThreeBytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
                    Utf8Case{"FourBytesBecomeASurrogatePair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    Utf8Case{"LoneContinuationByte", "a\x80z", u"a\uFFFDz"},
                    Utf8Case{"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"PastTheLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"ForbiddenLead", "\xFF\xFE", u"\uFFFD\uFFFD"},
                    // A truncated sequence is one replacement and the byte after it is kept.
                    Utf8Case{"TruncatedThenAscii", "\xE2\x82z", u"\uFFFDz"},
                    Utf8Case{"TruncatedAtTheEnd", "ok\xF0\x9F\x98", u"ok\uFFFD"},
                    Utf8Case{"TruncatedThenNewSequence", "\xE2\xC3\xA9", u"\uFFFD\u00E9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

class Utf16ToUtf8Test : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, Converts) { EXPECT_EQ(Utf16ToUtf8(GetParam().utf16), GetParam().utf8); }

// An unpaired surrogate has no UTF-8 form and becomes EF BF BD, which is U+FFFD. The expected text
// before "b" is split into two literals because a hex escape would otherwise take the "b" as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16ToUtf8Test,
    testing::Values(Utf16Case{"Empty", u"", ""}, Utf16Case{"Ascii", u"Quorvel", "Quorvel"},
                    Utf16Case{"Bmp", u"\u00E9\u20AC\uFFFF", "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
                    Utf16Case{"SurrogatePair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                    Utf16Case{"LoneHighSurrogateAtTheEnd", std::u16string{u'a', 0xD800}, "a\xEF\xBF\xBD"},
                    Utf16Case{"LoneHighSurrogateBeforeText", std::u16string{0xD83D, u'x'}, "\xEF\xBF\xBDx"},
                    Utf16Case{"LoneLowSurrogate", std::u16string{0xDC00, u'b'}, "\xEF\xBF\xBD"
                                                                                 "b"},
                    Utf16Case{"SwappedPair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextConversion, EveryCodePointRoundTrips) {
    for (char32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
        // Surrogates are not characters by themselves; each would come back as U+FFFD and fail the
        // comparison.
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) continue;
        std::u16string utf16;
        if (codePoint < 0x10000) {
            utf16.push_back(static_cast<char16_t>(codePoint));
        } else {
            // The pair is built by hand, independently of the code under test. For U+1F600 the
            // offset is 0xF600: its upper bits 0x3D give 0xD83D, its lower ten bits 0x200 give
            // 0xDE00.
            utf16.push_back(static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
            utf16.push_back(static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        }
        // ASSERT stops at the first mismatch, which keeps a general fault from printing over a
        // million failures.
        ASSERT_EQ(Utf8ToUtf16(Utf16ToUtf8(utf16)), utf16) << "code point " << static_cast<unsigned>(codePoint);
    }
}

}  // namespace
