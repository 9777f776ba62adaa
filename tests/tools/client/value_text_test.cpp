/*
 * Checks both directions between Variants and text: FormatValueJson writes values, and
 * ParseValueText turns what a user types into a requested VARTYPE. Many parse tests format the
 * parsed value again and compare the JSON, so they depend on the formatter, which has its own
 * table. The last test puts value, quality, timestamp and error together into whole result lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/automation/safearray.h"
#include "tools/client/value_format.h"
#include "tools/client/value_parse.h"

namespace client {
namespace {

TEST(FormatTimestamp, IsoUtcWithMilliseconds) {
    // 2026-12-16 09:58:01.123 UTC
    const ULONGLONG unixMs = 1797415081123ULL;
    // A FILETIME counts 100 ns units from 1601, so the Unix milliseconds are scaled to those units
    // and moved by the distance between the two epochs.
    const ULONGLONG fileTime = kFileTimeOfUnixEpoch + unixMs * kFileTimeUnitsPerMillisecond;
    EXPECT_EQ(FormatTimestamp(fileTime), "2026-12-16T09:58:01.123Z");
    // Zero means that there is no timestamp; it must not be printed as a date in 1601.
    EXPECT_EQ(FormatTimestamp(0), "");
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(JsonString("m\xC2\xB3/h"), "\"m\xC2\xB3/h\"");
    // Bytes that are no UTF-8 (an item name typed on a Latin-1 terminal) become U+FFFD.
    EXPECT_EQ(JsonString("Pump\xFFStation"), "\"Pump\xEF\xBF\xBDStation\"");
}

struct FormattedValue {
    Variant value;
    const char* json;
};

class ValueJson : public ::testing::TestWithParam<FormattedValue> {};

TEST_P(ValueJson, Formats) { EXPECT_EQ(FormatValueJson(GetParam().value), GetParam().json); }

// The Variant's type decides the form. A float is written with the digits a float needs, 0.1 and
// not 0.10000000149. JSON has no NaN or infinity, so both become null. An error code is an
// unsigned number, 0xC0040004 = 3221487620. Currency counts ten-thousandths, so -12345 is -1.2345.
// The date's half day is noon, written without a Z because a VT_DATE carries no time zone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueJson,
    ::testing::Values(FormattedValue{Variant(), "null"}, FormattedValue{Variant(short(-7)), "-7"},
                      FormattedValue{Variant(static_cast<unsigned short>(65535)), "65535"},
                      FormattedValue{Variant(4000000000u), "4000000000"}, FormattedValue{Variant(0.1f), "0.1"},
                      FormattedValue{Variant(12.5), "12.5"}, FormattedValue{Variant(true), "true"},
                      FormattedValue{Variant(std::numeric_limits<double>::quiet_NaN()), "null"},
                      FormattedValue{Variant(std::numeric_limits<double>::infinity()), "null"},
                      FormattedValue{Variant(u"Tank \"A\""), "\"Tank \\\"A\\\"\""},
                      FormattedValue{Variant::FromError(OPC_E_BADTYPE), "3221487620"},
                      FormattedValue{Variant::FromCurrencyUnits(-12345), "-1.2345"},
                      FormattedValue{Variant::FromDate(46007.5), "\"2025-12-16T12:00:00.000\""}));

TEST(ValueJson, ArraysAsJsonArrays) {
    Variant numbers;
    ASSERT_EQ(ParseValueText("[1, -2, 3]", VT_ARRAY | VT_I2, numbers), S_OK);
    EXPECT_EQ(FormatValueJson(numbers), "[1,-2,3]");
    Variant texts;
    // Quotes are needed only where an element contains a comma or a quote: c goes without, and a
    // quote inside quotes is doubled.
    ASSERT_EQ(ParseValueText("[\"a,b\", c, \"say \"\"hi\"\"\"]", VT_ARRAY | VT_BSTR, texts), S_OK);
    EXPECT_EQ(FormatValueJson(texts), "[\"a,b\",\"c\",\"say \\\"hi\\\"\"]");
    Variant empty;
    // Empty brackets are an array without elements, not a missing value.
    ASSERT_EQ(ParseValueText("[]", VT_ARRAY | VT_R8, empty), S_OK);
    EXPECT_EQ(FormatValueJson(empty), "[]");
}

struct ParsedValue {
    const char* text;
    VARTYPE type;
    HRESULT result;
    const char* json;  // of the value, when the result is a success
};

class ValueText : public ::testing::TestWithParam<ParsedValue> {};

TEST_P(ValueText, ConvertsToTheRequestedType) {
    Variant value;
    const HRESULT hr = ParseValueText(GetParam().text, GetParam().type, value);
    EXPECT_EQ(hr, GetParam().result);
    // After a failure the value is left unchecked; the empty json in those rows is never compared.
    if (SUCCEEDED(hr)) {
        EXPECT_EQ(value.vt, GetParam().type);
        EXPECT_EQ(FormatValueJson(value), GetParam().json);
    }
}

// The failures fall into three groups. A number that does not fit is an overflow: 0x10000 is
// 65536, one more than VT_UI2 holds. Text that is no number is a type mismatch, even for a single
// array element. An unsupported type or an unclosed bracket or quote is an invalid argument.
// Blanks around a number are skipped but belong to a string, and an array may be typed without
// brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueText,
    ::testing::Values(ParsedValue{"42", VT_I2, S_OK, "42"}, ParsedValue{" -7 ", VT_I4, S_OK, "-7"},
                      ParsedValue{"0x1F", VT_UI2, S_OK, "31"}, ParsedValue{"12.5", VT_R4, S_OK, "12.5"},
                      ParsedValue{"1e3", VT_R8, S_OK, "1000"}, ParsedValue{"on", VT_BOOL, S_OK, "true"},
                      ParsedValue{"False", VT_BOOL, S_OK, "false"}, ParsedValue{"1", VT_BOOL, S_OK, "true"},
                      ParsedValue{" keep blanks ", VT_BSTR, S_OK, "\" keep blanks \""},
                      ParsedValue{"2026-12-16T10:00:00Z", VT_DATE, S_OK, "\"2026-12-16T10:00:00.000\""},
                      ParsedValue{"70000", VT_I2, DISP_E_OVERFLOW, ""}, ParsedValue{"-1", VT_UI2, DISP_E_OVERFLOW, ""},
                      ParsedValue{"0x10000", VT_UI2, DISP_E_OVERFLOW, ""},
                      ParsedValue{"twelve", VT_R8, DISP_E_TYPEMISMATCH, ""},
                      ParsedValue{"0xZZ", VT_I4, DISP_E_TYPEMISMATCH, ""}, ParsedValue{"1", VT_UNKNOWN, E_INVALIDARG, ""},
                      ParsedValue{"[1, 2", VT_ARRAY | VT_I2, E_INVALIDARG, ""},
                      ParsedValue{"[\"open", VT_ARRAY | VT_BSTR, E_INVALIDARG, ""},
                      ParsedValue{"[1, x]", VT_ARRAY | VT_I2, DISP_E_TYPEMISMATCH, ""},
                      ParsedValue{"1,2,3", VT_ARRAY | VT_UI1, S_OK, "[1,2,3]"}));

TEST(ResultLines, TextAndJsonCarryTheSameFields) {
    ItemResult result;
    result.item = "PumpStation.Heartbeat";
    result.value = Variant(static_cast<unsigned short>(42));
    result.quality = 0xC0;
    result.timestamp = kFileTimeOfUnixEpoch + 1797415081123ULL * kFileTimeUnitsPerMillisecond;
    EXPECT_EQ(FormatResultText(result), "PumpStation.Heartbeat\t42\tVT_UI2\t0xC0 good\t2026-12-16T09:58:01.123Z\tS_OK");
    EXPECT_EQ(FormatResultJson(result),
              "{\"item\":\"PumpStation.Heartbeat\",\"value\":42,\"type\":\"VT_UI2\",\"quality\":192,"
              "\"timestamp\":\"2026-12-16T09:58:01.123Z\",\"error\":0}");

    // The text form rounds away binary noise for people, while JSON keeps the digits needed to
    // read back the same double. The first 16 characters are the name, the value and their two
    // tabs.
    ItemResult measured;
    measured.item = "Pressure";
    measured.value = Variant(5.8725000000000005);
    EXPECT_EQ(FormatResultText(measured).substr(0, 16), "Pressure\t5.8725\t");
    EXPECT_NE(FormatResultJson(measured).find("\"value\":5.8725000000000005,"), std::string::npos);

    // Nothing but name and error is set, as for an item the server does not know. Quality and
    // timestamp must then appear as unknown, not as quality 0, which would mean bad.
    ItemResult failed;
    failed.item = "No.Such";
    failed.error = OPC_E_UNKNOWNITEMID;
    EXPECT_EQ(FormatResultJson(failed),
              "{\"item\":\"No.Such\",\"value\":null,\"type\":\"VT_EMPTY\",\"quality\":null,\"timestamp\":null,"
              "\"error\":3221487623}");
    EXPECT_EQ(FormatResultText(failed),
              "No.Such\tnull\tVT_EMPTY\t-\t-\tOPC_E_UNKNOWNITEMID (0xC0040007): the item identifier is not in the "
              "server's address space");
}

}  // namespace
}  // namespace client
