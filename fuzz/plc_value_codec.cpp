// Fuzzes the conversions between PLC registers and VARIANTs that every read and write of a
// PLC item runs: arbitrary words (any float pattern, NaNs and infinities included) and
// arbitrary item settings must decode without a crash, and whatever decodes must encode back
// to the very words it came from, except where the item's own rules drop information (a bit
// field, a boolean word, the bytes of a string after its end). A value made from the input
// (scalars of every number type, text, arrays of any length) must encode to exactly the
// item's registers or fail with a conversion error, and once encoded it is a fixed point:
// decoding and encoding again gives the same words.
//
// Input: ten bytes of item settings, one byte choosing the value to encode, then the words
// (little-endian pairs).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/plc_value_codec.h"
#include "platform/automation/safearray.h"

namespace {

constexpr LONG kTypeCodes[] = {1, 3, 4, 7, 8, 10, 16, 0, 2, 5};

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool ExpectedEncodeFailure(HRESULT hr) {
    return hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == E_INVALIDARG || hr == E_OUTOFMEMORY;
}

DWORD RegistersOf(const plc::ItemEncoding& item) {
    const DWORD perElement = item.dataTypeCode == 4 || item.dataTypeCode == 8 || item.dataTypeCode == 10 ? 2
                             : item.dataTypeCode == 16 ? (item.stringLength == 0 ? 1 : (item.stringLength + 1u) / 2)
                                                        : 1;
    const bool firstOnly = !item.isArray || item.dataTypeCode == 1 || item.dataTypeCode == 16;
    return perElement * (firstOnly ? 1 : item.arrayLength);
}

// What encoding a decoded value gives back, where the item's rules keep every bit.
bool EncodesExactly(const plc::ItemEncoding& item) {
    if (item.bitField && (item.dataTypeCode == 7 || item.dataTypeCode == 8) && !item.isArray) return false;
    return item.dataTypeCode != 1;
}

// The words a string item writes for what it read: the bytes up to the first zero within its
// length, zeros after.
std::vector<WORD> StringWordsAfterReading(const plc::ItemEncoding& item, const std::vector<WORD>& words) {
    std::vector<WORD> expected(RegistersOf(item), 0);
    for (std::size_t k = 0; k < item.stringLength; ++k) {
        const WORD word = words[k / 2];
        const auto byte = static_cast<BYTE>(k % 2 == 0 ? word & 0xFF : word >> 8);
        if (byte == 0) break;
        expected[k / 2] = static_cast<WORD>(expected[k / 2] | (k % 2 == 0 ? byte : byte << 8));
    }
    return expected;
}

// A value of the type chosen by `selector`, its contents from the words.
Variant MakeValue(BYTE selector, const std::vector<WORD>& words, std::size_t arrayElements) {
    auto word = [&](std::size_t k) -> WORD { return k < words.size() ? words[k] : 0; };
    auto dword = [&](std::size_t k) -> DWORD { return word(2 * k) | (static_cast<DWORD>(word(2 * k + 1)) << 16); };
    auto qword = [&](std::size_t k) -> ULONGLONG { return dword(2 * k) | (static_cast<ULONGLONG>(dword(2 * k + 1)) << 32); };
    const bool array = (selector & 0x80) != 0;
    const VARTYPE types[] = {VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_BOOL, VT_BSTR,
                             VT_I8, VT_CY,  VT_DATE, VT_I1, VT_UI1, VT_UI8, VT_ERROR, VT_VARIANT};
    const VARTYPE type = types[selector & 0x0F];
    if (!array) {
        double real = 0;
        const ULONGLONG bits = qword(0);
        std::memcpy(&real, &bits, sizeof real);
        float single = 0;
        const DWORD bits32 = dword(0);
        std::memcpy(&single, &bits32, sizeof single);
        switch (type) {
        case VT_I2: return Variant(static_cast<short>(word(0)));
        case VT_UI2: return Variant(word(0));
        case VT_I4: return Variant(static_cast<int>(dword(0)));
        case VT_UI4: return Variant(static_cast<unsigned int>(dword(0)));
        case VT_R4: return Variant(single);
        case VT_R8: return Variant(real);
        case VT_BOOL: return Variant(word(0) != 0);
        case VT_I8: return Variant(static_cast<long long>(bits));
        case VT_CY: return Variant::FromCurrencyUnits(static_cast<LONGLONG>(bits));
        case VT_DATE: return Variant::FromDate(real);
        case VT_I1: return Variant(static_cast<signed char>(word(0)));
        case VT_UI1: return Variant(static_cast<unsigned char>(word(0)));
        case VT_UI8: return Variant(static_cast<unsigned long long>(bits));
        case VT_ERROR: return Variant::FromError(static_cast<SCODE>(dword(0)));
        default: {
            std::u16string text;
            for (std::size_t k = 0; k < words.size() && k < 600; ++k) text.push_back(static_cast<char16_t>(words[k]));
            return Variant(text);
        }
        }
    }
    const VARTYPE element = type == VT_I8 || type == VT_CY || type == VT_DATE || type == VT_UI8 ? VT_R8 : type;
    SAFEARRAY* safeArray = SafeArrayCreateVector(element, static_cast<LONG>(word(0)) - 32768,
                                                 static_cast<ULONG>(arrayElements));
    if (safeArray == nullptr) return Variant();
    for (std::size_t k = 0; k < arrayElements; ++k) {
        const LONG index = static_cast<LONG>(word(0)) - 32768 + static_cast<LONG>(k);
        Variant one = MakeValue(static_cast<BYTE>(element == VT_VARIANT ? (word(k) & 0x0F) : selector & 0x0F),
                                std::vector<WORD>(words.begin() + static_cast<std::ptrdiff_t>(std::min(k, words.size())),
                                                  words.end()),
                                0);
        HRESULT hr = S_OK;
        if (element == VT_VARIANT) {
            hr = SafeArrayPutElement(safeArray, &index, &one);
        } else {
            if (one.vt != element && FAILED(one.ChangeType(element))) continue;
            hr = SafeArrayPutElement(safeArray, &index, element == VT_BSTR ? static_cast<void*>(one.bstrVal)
                                                                           : static_cast<void*>(&one.llVal));
        }
        if (FAILED(hr)) break;
    }
    Variant value;
    value.vt = static_cast<VARTYPE>(VT_ARRAY | element);
    value.parray = safeArray;
    return value;
}

void CheckFixedPoint(const plc::ItemEncoding& item, const std::vector<WORD>& encoded) {
    Variant decoded;
    const HRESULT hr = plc::DecodeValue(item, std::span<const WORD>(encoded), &decoded);
    Require(hr == S_OK, "the words an item wrote do not decode");
    std::vector<WORD> again;
    Require(plc::EncodeValue(item, decoded, again) == S_OK, "a decoded value does not encode");
    if (item.dataTypeCode == 1 || (item.bitField && !item.isArray && (item.dataTypeCode == 7 || item.dataTypeCode == 8)))
        return;  // a boolean word and a bit field read only part of what they write
    // A text with a zero character in it is written as it is, and read up to the zero.
    if (item.dataTypeCode == 16) {
        Require(again == StringWordsAfterReading(item, encoded), "a string does not write back as read");
        return;
    }
    Require(again == encoded, "encoding is not a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 11;
    if (size < kHeader) return 0;
    plc::ItemEncoding item;
    item.areaCode = static_cast<LONG>(data[0] % 15);  // 13 and 14: outside the areas
    item.dataTypeCode = kTypeCodes[data[1] % std::size(kTypeCodes)];
    item.stringLength = static_cast<WORD>(data[2] | ((data[3] & 0x03) << 8));
    item.isArray = (data[3] & 0x80) != 0;
    item.arrayLength = data[4];
    item.arrayLowerBound = static_cast<LONG>(static_cast<int8_t>(data[5])) * 1000;
    item.bitField = (data[6] & 1) != 0;
    item.bitOffset = data[7];
    item.bitWidth = data[8];
    item.wordSwap = (data[6] & 2) != 0;
    const BYTE valueSelector = data[9];
    const std::size_t arrayElements = data[10];
    std::vector<WORD> words;
    for (std::size_t k = kHeader; k + 1 < size && words.size() < 2 * plc::kMaxItemRegisters; k += 2)
        words.push_back(static_cast<WORD>(data[k] | (data[k + 1] << 8)));

    // The bit reversal undoes itself.
    std::vector<WORD> reversed = words;
    plc::ReverseWordBits(reversed);
    plc::ReverseWordBits(reversed);
    Require(reversed == words, "bit reversal is not its own inverse");

    // Decoding, then encoding what was decoded.
    const bool validArea = item.areaCode <= 12;
    const bool bitArea = validArea && item.areaCode <= 8 && item.areaCode % 2 == 0;
    if (bitArea) {
        std::vector<DWORD> bits;
        for (WORD w : words) bits.push_back(w & 1);
        Variant bit;
        const HRESULT hr = plc::DecodeValue(item, std::span<const DWORD>(bits), &bit);
        if (hr == S_OK) {
            Require(bit.vt == VT_I4 && (bit.lVal == 0 || bit.lVal == 1), "a bit decodes to other than 0 or 1");
            std::vector<DWORD> back;
            Variant asBool(bit.lVal != 0);
            Require(plc::EncodeValue(item, asBool, back) == S_OK && back.size() == 1 && back[0] == bits[0],
                    "a bit does not write back as read");
        }
    }
    Variant decoded;
    const HRESULT decodeResult = plc::DecodeValue(item, std::span<const WORD>(words), &decoded);
    if (!validArea) Require(decodeResult == E_INVALIDARG, "an area outside 0..12 is not refused");
    const DWORD registers = RegistersOf(item);
    if (decodeResult == S_OK) {
        Require(!bitArea && registers <= plc::kMaxItemRegisters && words.size() >= registers,
                "decoded an item that its words cannot fill");
        std::vector<WORD> encoded;
        const HRESULT encodeResult = plc::EncodeValue(item, decoded, encoded);
        Require(encodeResult == S_OK, "a decoded value does not encode");
        Require(encoded.size() == registers, "encoding gives other than the item's registers");
        const std::vector<WORD> original(words.begin(), words.begin() + registers);
        if (item.dataTypeCode == 16)
            Require(encoded == StringWordsAfterReading(item, original), "a string does not write back as read");
        else if (EncodesExactly(item))
            Require(encoded == original, "a value does not write back the words it was read from");
        CheckFixedPoint(item, encoded);
    } else {
        Require(decodeResult == E_FAIL || decodeResult == E_INVALIDARG || decodeResult == E_OUTOFMEMORY,
                "decoding fails with an unexpected result");
        Require(decoded.vt == VT_EMPTY, "a failed decode leaves a value");
    }

    // Encoding a value made from the input.
    if (bitArea) return 0;
    const Variant value = MakeValue(valueSelector, words, arrayElements);
    std::vector<WORD> encoded;
    const HRESULT hr = plc::EncodeValue(item, value, encoded);
    if (FAILED(hr)) {
        Require(encoded.empty(), "a failed encode leaves words");
        Require(ExpectedEncodeFailure(hr) || hr == E_FAIL, "encoding fails with an unexpected result");
        return 0;
    }
    Require(validArea && registers <= plc::kMaxItemRegisters, "encoded an item that cannot exist");
    Require(encoded.size() == registers, "encoding gives other than the item's registers");
    CheckFixedPoint(item, encoded);
    return 0;
}
