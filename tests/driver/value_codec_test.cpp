/*
 * Checks how PLC registers become VARIANT values and how values become registers again, with no
 * device or simulator involved. Small builders make an ItemEncoding, which the tables pair with
 * raw words and the expected outcome. On the decoding side the result is flattened to text, so
 * that type, lower bound and elements are compared in one step; on the encoding side the word
 * vectors are compared directly. Further tests cover refusals, the round trip, bit reversal, which
 * has to run before decoding, and the item check that yields types and register counts.
 */
#include "driver/plc_value_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/automation/safearray.h"

namespace {

using plc::ItemEncoding;

// Area 1 is a word area, so items built here go through the WORD overloads of the codec; the bit
// area tests fill in their own ItemEncoding instead.
ItemEncoding WordItem(LONG type) {
    ItemEncoding item;
    item.areaCode = 1;
    item.dataTypeCode = type;
    return item;
}

// Swapped means the high word comes first: 0x12345678 is then {0x1234, 0x5678} instead of {0x5678,
// 0x1234}. The item is taken by value, so the builders nest without changing their argument.
ItemEncoding Swapped(ItemEncoding item) {
    item.wordSwap = true;
    return item;
}

// Offset counts from the lowest bit. Offset 4 and width 4 on 0x0AB0 select 0xB, so the decoded
// value is 11.
ItemEncoding BitField(ItemEncoding item, BYTE offset, BYTE width) {
    item.bitField = true;
    item.bitOffset = offset;
    item.bitWidth = width;
    return item;
}

// Length counts characters, not registers. Two characters share a register, low byte first, so
// length 5 takes three registers.
ItemEncoding String(WORD length) {
    ItemEncoding item = WordItem(16);
    item.stringLength = length;
    return item;
}

// Length counts elements: two elements of type 4 need four registers. The lower bound reappears as
// the lLbound of the decoded SAFEARRAY.
ItemEncoding ArrayOf(ItemEncoding item, WORD length, LONG lowerBound = 0) {
    item.isArray = true;
    item.arrayLength = length;
    item.arrayLowerBound = lowerBound;
    return item;
}

// A decoded value as comparable text: type, then the value(s).
std::string Describe(const VARIANT& value) {
    // Takes a bare address so that the same code reads a scalar inside the VARIANT and an element
    // inside the array data.
    auto scalar = [](VARTYPE type, const void* data) -> std::string {
        switch (type) {
        case VT_BOOL: return *static_cast<const VARIANT_BOOL*>(data) ? "true" : "false";
        case VT_I2: return std::to_string(*static_cast<const SHORT*>(data));
        case VT_UI2: return std::to_string(*static_cast<const USHORT*>(data));
        case VT_I4: return std::to_string(*static_cast<const LONG*>(data));
        case VT_UI4: return std::to_string(*static_cast<const ULONG*>(data));
        // std::to_string prints six decimals, hence expectations such as "4:1.000000".
        case VT_R4: return std::to_string(*static_cast<const float*>(data));
        case VT_R8: return std::to_string(*static_cast<const double*>(data));
        case VT_BSTR: {
            std::string text;
            // Keeps just the low byte of the UTF-16 unit, so a character such as 0xE9 shows up in
            // the text as the byte \xE9.
            for (char16_t c : BstrView(*static_cast<const BSTR*>(data))) text += static_cast<char>(c);
            return "'" + text + "'";
        }
        // An unforeseen type gives text that matches no expectation, so the case fails instead of
        // reading the data as the wrong type.
        default: return "?";
        }
    };
    // The members of the VARIANT's union share one address, so the address of llVal serves for a
    // scalar of whatever type vt names.
    if ((value.vt & VT_ARRAY) == 0) return std::to_string(value.vt) + ":" + scalar(value.vt, &value.llVal);
    const VARTYPE element = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
    SAFEARRAY* array = value.parray;
    std::string text = std::to_string(element) + "[" + std::to_string(array->rgsabound[0].lLbound) + "]:";
    const auto* bytes = static_cast<const BYTE*>(array->pvData);
    // Steps by cbElements, as the element size differs by type, and reads a single dimension.
    for (ULONG k = 0; k < array->rgsabound[0].cElements; ++k)
        text += (k ? "," : "") + scalar(element, bytes + k * array->cbElements);
    return text;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// Expected is in the form Describe gives: "2[1]:1,-32768,7" is a VT_I2 array with lower bound 1.
struct DecodeCase {
    const char* name;
    ItemEncoding item;
    std::vector<WORD> words;
    std::string expected;
};

class DecodeWords : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeWords, GivesTheValueOfTheRegisters) {
    const DecodeCase& c = GetParam();
    Variant value;
    ASSERT_EQ(plc::DecodeValue(c.item, std::span<const WORD>(c.words), &value), S_OK);
    EXPECT_EQ(Describe(value), c.expected);
}

// Some results have another type than the item. A scalar of type 8 decodes to VT_R8, while its
// array stays VT_UI4, and a bit field of type 7 or 8 gives VT_I4. The field is cut from the low
// word: swapped {0x1234, 0xAB00} has 0xAB00 there, and offset 8 with width 8 gives 0xAB, or 171. A
// string ends at its first zero byte, so the 0x4545 after "ABC" is not seen.
INSTANTIATE_TEST_SUITE_P(
    Types, DecodeWords,
    testing::Values(
        DecodeCase{"BoolWordNonZero", WordItem(1), {0x0100}, "11:true"},
        DecodeCase{"BoolWordZero", WordItem(1), {0x0000}, "11:false"},
        DecodeCase{"BoolFieldBit3Set", BitField(WordItem(1), 3, 1), {0x0008}, "11:true"},
        DecodeCase{"BoolFieldBit3Clear", BitField(WordItem(1), 3, 1), {0xFFF7}, "11:false"},
        DecodeCase{"BoolFieldOffsetPastTheWord", BitField(WordItem(1), 200, 1), {0xFFFF}, "11:false"},
        DecodeCase{"I2Negative", WordItem(3), {0xFFFE}, "2:-2"},
        DecodeCase{"I2Array", ArrayOf(WordItem(3), 3, 1), {1, 0x8000, 7}, "2[1]:1,-32768,7"},
        DecodeCase{"UI2", WordItem(7), {0xFFFE}, "18:65534"},
        DecodeCase{"UI2Field", BitField(WordItem(7), 4, 4), {0x0AB0}, "3:11"},
        DecodeCase{"UI2FieldWideWidth", BitField(WordItem(7), 0, 40), {0x8001}, "3:32769"},
        DecodeCase{"UI2Array", ArrayOf(WordItem(7), 2), {0xFFFF, 2}, "18[0]:65535,2"},
        DecodeCase{"I4LowWordFirst", WordItem(4), {0x5678, 0x1234}, "3:305419896"},
        DecodeCase{"I4Swapped", Swapped(WordItem(4)), {0x1234, 0x5678}, "3:305419896"},
        DecodeCase{"I4Negative", WordItem(4), {0xFFFF, 0xFFFF}, "3:-1"},
        DecodeCase{"I4ArraySwapped", ArrayOf(Swapped(WordItem(4)), 2), {0, 1, 1, 0}, "3[0]:1,65536"},
        DecodeCase{"UI4ScalarIsR8", WordItem(8), {0x0000, 0x8000}, "5:2147483648.000000"},
        DecodeCase{"UI4FieldFromLowWord", BitField(Swapped(WordItem(8)), 8, 8), {0x1234, 0xAB00}, "3:171"},
        DecodeCase{"UI4Array", ArrayOf(WordItem(8), 2), {0, 0x8000, 5, 0}, "19[0]:2147483648,5"},
        DecodeCase{"R4", WordItem(10), {0x0000, 0x3F80}, "4:1.000000"},
        DecodeCase{"R4Swapped", Swapped(WordItem(10)), {0x3F80, 0x0000}, "4:1.000000"},
        DecodeCase{"R4Array", ArrayOf(WordItem(10), 2), {0, 0xC000, 0, 0x3F00}, "4[0]:-2.000000,0.500000"},
        DecodeCase{"StringLowByteFirst", String(5), {0x4241, 0x0043, 0x4545}, "8:'ABC'"},
        DecodeCase{"StringCutAtLength", String(3), {0x4241, 0x4443}, "8:'ABC'"},
        DecodeCase{"StringFull", String(4), {0x4241, 0x4443}, "8:'ABCD'"},
        DecodeCase{"StringEmpty", String(0), {0x4241}, "8:''"},
        DecodeCase{"StringHighBytesKept", String(2), {0xE9FF}, "8:'\xFF\xE9'"},
        DecodeCase{"BoolArrayFirstElementOnly", ArrayOf(WordItem(1), 3), {0, 1, 1}, "11:false"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Bit areas arrive as DWORDs, one per bit, and decode to VT_I4 rather than VT_BOOL. Types other
// than 1 are expected to fail here, shown with type 3, and so is an empty span.
TEST(DecodeValue, BitAreaGivesI4OneOrZero) {
    ItemEncoding item;
    item.areaCode = 4;
    item.dataTypeCode = 1;
    const std::vector<DWORD> set{1};
    const std::vector<DWORD> clear{0};
    Variant value;
    ASSERT_EQ(plc::DecodeValue(item, std::span<const DWORD>(set), &value), S_OK);
    EXPECT_EQ(Describe(value), "3:1");
    value.Clear();
    ASSERT_EQ(plc::DecodeValue(item, std::span<const DWORD>(clear), &value), S_OK);
    EXPECT_EQ(Describe(value), "3:0");
    item.dataTypeCode = 3;
    EXPECT_EQ(plc::DecodeValue(item, std::span<const DWORD>(set), &value), E_FAIL);
    item.dataTypeCode = 1;
    EXPECT_EQ(plc::DecodeValue(item, std::span<const DWORD>(), &value), E_FAIL);
}

// Two kinds of refusal are kept apart: too few words or an unknown type is E_FAIL, an area outside
// 0 to 12 is E_INVALIDARG. Type 4, two elements of type 3 and a string of three characters would
// each need two registers, but get one.
TEST(DecodeValue, RefusesTooFewWordsAndBadAreas) {
    const std::vector<WORD> one{1};
    Variant value;
    EXPECT_EQ(plc::DecodeValue(WordItem(4), std::span<const WORD>(one), &value), E_FAIL);
    EXPECT_EQ(plc::DecodeValue(ArrayOf(WordItem(3), 2), std::span<const WORD>(one), &value), E_FAIL);
    EXPECT_EQ(plc::DecodeValue(String(3), std::span<const WORD>(one), &value), E_FAIL);
    EXPECT_EQ(plc::DecodeValue(WordItem(5), std::span<const WORD>(one), &value), E_FAIL);
    ItemEncoding badArea = WordItem(3);
    badArea.areaCode = 13;
    EXPECT_EQ(plc::DecodeValue(badArea, std::span<const WORD>(one), &value), E_INVALIDARG);
    badArea.areaCode = -1;
    EXPECT_EQ(plc::DecodeValue(badArea, std::span<const WORD>(one), &value), E_INVALIDARG);
    // The refused calls must leave the caller's variant as it was.
    EXPECT_EQ(value.vt, VT_EMPTY);
}

// Builds the array from raw bit patterns, so 0x40000000 with VT_R4 is the float 2.0 and not a
// converted integer.
Variant ArrayValue(VARTYPE element, std::vector<ULONG> raw) {
    Variant value;
    SAFEARRAY* array = SafeArrayCreateVector(element, 0, static_cast<ULONG>(raw.size()));
    auto* bytes = static_cast<BYTE*>(array->pvData);
    // Copies the first cbElements bytes of the ULONG, which on a little-endian machine are its low
    // ones: 0xFFFF for VT_UI2 fills both bytes of the element.
    for (std::size_t k = 0; k < raw.size(); ++k) std::memcpy(bytes + k * array->cbElements, &raw[k], array->cbElements);
    value.vt = static_cast<VARTYPE>(VT_ARRAY | element);
    value.parray = array;
    return value;
}

struct EncodeCase {
    const char* name;
    ItemEncoding item;
    Variant value;
    std::vector<WORD> expected;
};

class EncodeWords : public testing::TestWithParam<EncodeCase> {};

// The whole vector is compared, so one register too many fails as surely as a wrong value.
TEST_P(EncodeWords, GivesTheRegistersToWrite) {
    const EncodeCase& c = GetParam();
    std::vector<WORD> words;
    ASSERT_EQ(plc::EncodeValue(c.item, c.value, words), S_OK);
    EXPECT_EQ(words, c.expected);
}

// The bits of 1.5f are 0x3FC00000, so the swapped item writes 0x3FC0 first.
float OnePointFive() { return 1.5f; }

// True sets all 16 bits, even for an item with a one-bit field. Strings fill every register of
// their length: "AB" in length 5 is 0x4241 followed by two zero words. A character that does not
// fit a byte becomes 0xFF, so the euro sign and "a" give 0x61FF, with the first character in the
// low byte.
INSTANTIATE_TEST_SUITE_P(
    Types, EncodeWords,
    testing::Values(
        EncodeCase{"BoolTrueIsAllOnes", WordItem(1), Variant(true), {0xFFFF}},
        EncodeCase{"BoolFalse", WordItem(1), Variant(false), {0x0000}},
        EncodeCase{"BoolFieldWritesTheWholeWord", BitField(WordItem(1), 3, 1), Variant(true), {0xFFFF}},
        EncodeCase{"I2", WordItem(3), Variant(static_cast<short>(-2)), {0xFFFE}},
        EncodeCase{"I2FromOtherType", WordItem(3), Variant(1234.0), {1234}},
        EncodeCase{"UI2Array", ArrayOf(WordItem(7), 2), ArrayValue(VT_UI2, {0xFFFF, 7}), {0xFFFF, 7}},
        EncodeCase{"I4LowWordFirst", WordItem(4), Variant(0x12345678), {0x5678, 0x1234}},
        EncodeCase{"I4Swapped", Swapped(WordItem(4)), Variant(0x12345678), {0x1234, 0x5678}},
        EncodeCase{"UI4", WordItem(8), Variant(0x80000000u), {0x0000, 0x8000}},
        EncodeCase{"UI4ArraySwapped", ArrayOf(Swapped(WordItem(8)), 2), ArrayValue(VT_UI4, {1, 0x10000}), {0, 1, 1, 0}},
        EncodeCase{"R4", WordItem(10), Variant(1.0f), {0x0000, 0x3F80}},
        EncodeCase{"R4Swapped", Swapped(WordItem(10)), Variant(OnePointFive()), {0x3FC0, 0x0000}},
        EncodeCase{"R4ArrayUsesFloatBits", ArrayOf(WordItem(10), 1), ArrayValue(VT_R4, {0x40000000}), {0x0000, 0x4000}},
        EncodeCase{"StringPaddedWithZeros", String(5), Variant(std::u16string_view(u"AB")), {0x4241, 0, 0}},
        EncodeCase{"StringCutAtLength", String(2), Variant(std::u16string_view(u"ABCD")), {0x4241}},
        EncodeCase{"StringWideCharacterIsFF", String(2), Variant(std::u16string_view(u"\u20ACa")), {0x61FF}},
        EncodeCase{"StringLengthZeroWritesOneWord", String(0), Variant(std::u16string_view(u"A")), {0}}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(EncodeValue, BitAreaGivesOneValue) {
    ItemEncoding item;
    item.areaCode = 8;
    item.dataTypeCode = 1;
    std::vector<DWORD> bits;
    ASSERT_EQ(plc::EncodeValue(item, Variant(true), bits), S_OK);
    EXPECT_EQ(bits, std::vector<DWORD>{1});
    ASSERT_EQ(plc::EncodeValue(item, Variant(false), bits), S_OK);
    EXPECT_EQ(bits, std::vector<DWORD>{0});
    // The low 16 bits of 0x10000 are all zero, so a cut value would have given 0 here.
    ASSERT_EQ(plc::EncodeValue(item, Variant(0x10000), bits), S_OK);  // converted, not cut to 16 bits
    EXPECT_EQ(bits, std::vector<DWORD>{1});
}

TEST(EncodeValue, RefusesShortArraysUnknownTypesAndBadAreas) {
    // Starts non-empty so that the check below proves a refused call clears the output.
    std::vector<WORD> words{9};
    EXPECT_EQ(plc::EncodeValue(ArrayOf(WordItem(4), 3), ArrayValue(VT_I4, {1, 2}), words), E_INVALIDARG);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(plc::EncodeValue(WordItem(5), Variant(1), words), E_FAIL);
    // An array item of no elements reads nothing, so it writes nothing either, and says so.
    for (const LONG type : {3, 4, 7, 8, 10}) {
        EXPECT_EQ(plc::EncodeValue(ArrayOf(WordItem(type), 0), ArrayValue(VT_I4, {}), words), E_FAIL) << type;
        EXPECT_TRUE(words.empty());
    }
    ItemEncoding badArea = WordItem(3);
    badArea.areaCode = 13;
    // The value already has the item's type, so the area alone is the reason for the refusal.
    EXPECT_EQ(plc::EncodeValue(badArea, Variant(static_cast<short>(1)), words), E_INVALIDARG);
}

// Type 1 cannot take part: 0x4241 decodes to true, which encodes as 0xFFFF.
TEST(EncodeValue, RoundTripsEveryWordType) {
    for (const ItemEncoding& item : {WordItem(3), WordItem(7), WordItem(4), Swapped(WordItem(4)), WordItem(10),
                                     Swapped(WordItem(10)), String(6)}) {
        // Read as a string of six, these registers are "ABCDE" and a zero byte, which the padding
        // restores on encoding.
        const std::vector<WORD> registers{0x4241, 0x4443, 0x0045};
        Variant decoded;
        ASSERT_EQ(plc::DecodeValue(item, std::span<const WORD>(registers), &decoded), S_OK);
        std::vector<WORD> encoded;
        ASSERT_EQ(plc::EncodeValue(item, decoded, encoded), S_OK);
        // Compares as many registers as were encoded, since type 3 uses one of the three and type
        // 4 two.
        EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), registers.begin())) << item.dataTypeCode;
    }
}

// Bit 0 trades places with bit 15, and so on inward: 0x1234 is 0001 0010 0011 0100, which reads
// backwards as 0010 1100 0100 1000, or 0x2C48. The words are changed in place and keep their
// order.
TEST(BitReversal, TurnsEveryWordEndForEndBeforeDecoding) {
    std::vector<WORD> words{0x0001, 0x00FF, 0x1234, 0x8000, 0xFFFF, 0x0000};
    plc::ReverseWordBits(words);
    EXPECT_EQ(words, (std::vector<WORD>{0x8000, 0xFF00, 0x2C48, 0x0001, 0xFFFF, 0x0000}));

    // A device with bit reversal and word swap: the raw registers of 1.0f.
    std::vector<WORD> raw{0x01FC, 0x0000};
    // 0x01FC turns into 0x3F80, the high word of 1.0f. Nothing passed to DecodeValue tells it of
    // the reversal, so the caller has to do it first.
    plc::ReverseWordBits(raw);
    Variant value;
    ASSERT_EQ(plc::DecodeValue(Swapped(WordItem(10)), std::span<const WORD>(raw), &value), S_OK);
    EXPECT_EQ(Describe(value), "4:1.000000");
}

struct ValidateCase {
    const char* name;
    LONG area;
    LONG type;
    WORD stringLength;
    bool isArray;
    WORD arrayLength;
    HRESULT result;
    VARTYPE deviceType;
    DWORD registers;
};

class ValidateItem : public testing::TestWithParam<ValidateCase> {};

// The result is checked with EXPECT, not ASSERT, because the types and the register count are also
// fixed for refused items: the count is 0 then.
TEST_P(ValidateItem, SetsTypesAndRegisters) {
    const ValidateCase& c = GetParam();
    plc::ItemTypes types;
    EXPECT_EQ(plc::ValidateItem(c.area, c.type, c.stringLength, c.isArray, c.arrayLength, types), c.result);
    EXPECT_EQ(types.deviceType, c.deviceType);
    EXPECT_EQ(types.canonicalType, c.deviceType);
    EXPECT_EQ(types.registerCount, c.registers);
}

// The cast is needed because the OR yields a wider type than VARTYPE.
constexpr VARTYPE Array(VARTYPE type) { return static_cast<VARTYPE>(VT_ARRAY | type); }

// The limit is 256 registers: 128 elements of type 4 just fit, 129 would take 258, and a string of
// 513 characters 257. In a bit area an element counts as one, so 16 booleans give 16. A refused
// item still reports its type if area and type are known, as VT_I2 in bit area 2; otherwise VT_R8
// is expected.
INSTANTIATE_TEST_SUITE_P(
    Items, ValidateItem,
    testing::Values(ValidateCase{"BoolInBitArea", 0, 1, 0, false, 0, S_OK, VT_BOOL, 1},
                    ValidateCase{"BoolArrayInBitArea", 8, 1, 0, true, 16, S_OK, Array(VT_BOOL), 16},
                    ValidateCase{"BoolInWordArea", 12, 1, 0, false, 0, S_OK, VT_BOOL, 1},
                    ValidateCase{"I2", 1, 3, 0, false, 0, S_OK, VT_I2, 1},
                    ValidateCase{"I4", 3, 4, 0, false, 0, S_OK, VT_I4, 2},
                    ValidateCase{"UI2", 5, 7, 0, false, 0, S_OK, VT_UI2, 1},
                    ValidateCase{"UI4", 7, 8, 0, false, 0, S_OK, VT_UI4, 2},
                    ValidateCase{"R4Array", 9, 10, 0, true, 10, S_OK, Array(VT_R4), 20},
                    ValidateCase{"StringOdd", 11, 16, 5, false, 0, S_OK, VT_BSTR, 3},
                    ValidateCase{"StringEven", 11, 16, 6, false, 0, S_OK, VT_BSTR, 3},
                    ValidateCase{"StringEmptyTakesOne", 11, 16, 0, false, 0, S_OK, VT_BSTR, 1},
                    ValidateCase{"LargestItem", 1, 4, 0, true, 128, S_OK, Array(VT_I4), 256},
                    ValidateCase{"TooLargeArray", 1, 4, 0, true, 129, E_FAIL, Array(VT_I4), 0},
                    ValidateCase{"TooLongString", 1, 16, 513, false, 0, E_FAIL, VT_BSTR, 0},
                    ValidateCase{"EmptyArray", 1, 3, 0, true, 0, E_FAIL, Array(VT_I2), 0},
                    ValidateCase{"WordTypeInBitArea", 2, 3, 0, false, 0, E_FAIL, VT_I2, 0},
                    ValidateCase{"UnknownType", 1, 5, 0, false, 0, E_FAIL, VT_R8, 0},
                    ValidateCase{"AreaAbove12", 13, 3, 0, false, 0, E_FAIL, VT_R8, 0},
                    ValidateCase{"NegativeArea", -1, 3, 0, false, 0, E_FAIL, VT_R8, 0}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

}  // namespace
