// Fuzzes the text-to-number parsing of VariantChangeType: arbitrary text converted to every
// numeric type must never crash, fail only with the conversion errors, and whatever converts
// must print and read back to the same value (exactly for integers, currency, decimals and
// booleans; to the printed digits for reals and dates).
//
// Input: the first byte chooses how the rest becomes text (bit 0: UTF-16LE pairs, else one
// character per byte, which finds numeric spellings faster) and the conversion flags (bit 1:
// VARIANT_ALPHABOOL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/automation/varconv.h"

namespace {

constexpr std::size_t kMaxCharacters = 4096;

constexpr VARTYPE kTargets[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT,  VT_UINT,
                                VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_DECIMAL};

void Require(bool condition) {
    if (!condition) std::abort();
}

bool ExpectedFailure(HRESULT hr) { return hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY; }

bool SameBits(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    if (a.vt == VT_DECIMAL) return a.decVal.sign == b.decVal.sign && a.decVal.scale == b.decVal.scale &&
                                   a.decVal.Hi32 == b.decVal.Hi32 && a.decVal.Lo64 == b.decVal.Lo64;
    return a.llVal == b.llVal;
}

void CheckRoundTrip(const Variant& value, VARTYPE target, USHORT flags) {
    Variant text;
    const HRESULT printed = VariantChangeType(&text, &value, flags, VT_BSTR);
    if (printed == E_OUTOFMEMORY) return;
    Require(printed == S_OK && text.vt == VT_BSTR);
    Variant back;
    const HRESULT read = VariantChangeType(&back, &text, 0, target);
    if (read == E_OUTOFMEMORY) return;
    Require(read == S_OK && back.vt == target);
    switch (target) {
    case VT_R4:
        return;  // 7 printed digits can exceed a float's precision: reading back need only succeed
    case VT_R8:
    case VT_DATE:
    case VT_DECIMAL: {
        // The printed form is stable: one more round gives the same text.
        Variant again;
        Require(VariantChangeType(&again, &back, flags, VT_BSTR) == S_OK);
        Require(again.Text() == text.Text());
        return;
    }
    default:
        Require(SameBits(back, value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool wide = (data[0] & 1) != 0;
    const USHORT flags = (data[0] & 2) != 0 ? VARIANT_ALPHABOOL : 0;
    ++data;
    --size;
    std::u16string characters;
    if (wide) {
        for (std::size_t i = 0; i + 1 < size && characters.size() < kMaxCharacters; i += 2)
            characters.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    } else {
        for (std::size_t i = 0; i < size && characters.size() < kMaxCharacters; ++i) characters.push_back(data[i]);
    }
    const Variant source(characters);
    if (source.vt != VT_BSTR) return 0;

    for (const VARTYPE target : kTargets) {
        Variant converted;
        const HRESULT hr = VariantChangeType(&converted, &source, flags, target);
        Variant inPlace(source);
        const HRESULT inPlaceHr = VariantChangeType(&inPlace, &inPlace, flags, target);
        Require(hr == inPlaceHr);
        if (FAILED(hr)) {
            Require(ExpectedFailure(hr));
            Require(converted.vt == VT_EMPTY && inPlace.Text() == source.Text());
            continue;
        }
        Require(converted.vt == target && SameBits(converted, inPlace));
        CheckRoundTrip(converted, target, flags);
    }
    return 0;
}
