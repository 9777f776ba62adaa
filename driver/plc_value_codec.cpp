/*
 * Turns a PLC item's registers into automation values and back, and checks beforehand which items
 * can be served. PlcTag passes what a read delivered to DecodeValue and sends what EncodeValue
 * produced; the DWORD overloads serve bit areas, the WORD overloads word areas. The public
 * functions check area, type and size first, and the helpers index the registers relying on that.
 * Both directions share the size rules (ElementCount, RegistersPerElement) and the word order
 * (Join32, Split32), so a change to one direction needs its counterpart in the other. Nothing is
 * kept between calls.
 */
#include "driver/plc_value_codec.h"

#include <cstring>
#include <string>

#include "config/build_data_item.h"
#include "driver/micrex_frame.h"
#include "driver/plc_area.h"
#include "platform/automation/bstr.h"
#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"

namespace plc {
namespace {

// Strings pack two characters into a register, rounded up: length 5 gives (5 + 1) / 2 = 3
// registers. An unknown type also gets 1 here; it is refused by ValidateItem and by the default
// cases of DecodeWords and EncodeWords.
DWORD RegistersPerElement(LONG dataTypeCode, WORD stringLength) noexcept {
    switch (dataTypeCode) {
    case 4:
    case 8:
    case 10: return 2;
    // A string of length 0 still occupies one register.
    case 16: return stringLength == 0 ? 1 : (static_cast<DWORD>(stringLength) + 1) / 2;
    default: return 1;
    }
}

// Item elements to decode or encode: arrays of types 1 and 16 are handled by their first only.
DWORD ElementCount(const ItemEncoding& item) noexcept {
    if (!item.isArray || item.dataTypeCode == 1 || item.dataTypeCode == 16) return 1;
    return item.arrayLength;
}

// (value >> offset) & (2^width - 1), without shifting by the width of the type: offsets and
// widths come from a file and may be anything up to 255.
DWORD BitFieldOf(DWORD value, BYTE offset, BYTE width) noexcept {
    // Value 0x01A4 with offset 4 and width 4 shifts to 0x1A and masks with 0xF, giving 10. A width
    // of 0 makes the mask 0, so the field reads as 0.
    const DWORD shifted = offset >= 32 ? 0 : value >> offset;
    const DWORD mask = width >= 32 ? 0xFFFFFFFFu : (static_cast<DWORD>(1) << width) - 1;
    return shifted & mask;
}

// Registers 0x1234, 0x5678 give 0x56781234 without the swap (low word first) and 0x12345678 with
// it. Reads index + 1 unchecked; the size check in DecodeValue guarantees that it exists.
DWORD Join32(std::span<const WORD> words, std::size_t index, bool wordSwap) noexcept {
    const WORD first = words[index];
    const WORD second = words[index + 1];
    return wordSwap ? (static_cast<DWORD>(first) << 16) | second : (static_cast<DWORD>(second) << 16) | first;
}

// The inverse of Join32: 0x12345678 is appended as 0x5678, 0x1234, or as 0x1234, 0x5678 with the
// swap. The append can throw, so callers need a catch around it.
void Split32(DWORD value, bool wordSwap, std::vector<WORD>& words) {
    const auto low = static_cast<WORD>(value & 0xFFFF);
    const auto high = static_cast<WORD>(value >> 16);
    words.push_back(wordSwap ? high : low);
    words.push_back(wordSwap ? low : high);
}

// A one-dimensional array of `count` elements of `elementType`, each filled by `fill(data, k)`.
template <class Element, class Fill>
HRESULT MakeArray(VARTYPE elementType, LONG lowerBound, DWORD count, Fill fill, VARIANT* value) noexcept {
    // The fill function gets just the element's index and returns the element.
    SAFEARRAY* array = SafeArrayCreateVector(elementType, lowerBound, count);
    if (array == nullptr) return E_OUTOFMEMORY;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return E_FAIL;
    }
    auto* elements = static_cast<Element*>(data);
    for (DWORD k = 0; k < count; ++k) elements[k] = fill(k);
    SafeArrayUnaccessData(array);
    // The value is set after the array is complete, so a failure above leaves it untouched. From
    // here on the VARIANT owns the array.
    value->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    value->parray = array;
    return S_OK;
}

// The low byte of a register is the earlier character, and a zero byte ends the text before its
// full length. With length 4, registers 0x4241, 0x0043 give "ABC". A byte becomes the UTF-16 unit
// of the same number, without a code page. The buffer suffices because DecodeValue has refused
// strings that need more than kMaxItemRegisters registers.
HRESULT DecodeString(const ItemEncoding& item, std::span<const WORD> words, VARIANT* value) noexcept {
    const std::size_t byteLimit = std::min<std::size_t>(item.stringLength, words.size() * 2);
    char16_t text[2 * kMaxItemRegisters] = {};
    std::size_t length = 0;
    for (; length < byteLimit; ++length) {
        const WORD word = words[length / 2];
        const auto byte = static_cast<BYTE>(length % 2 == 0 ? word & 0xFF : word >> 8);
        if (byte == 0) break;
        text[length] = byte;
    }
    BSTR bstr = SysAllocStringLen(text, static_cast<UINT>(length));
    if (bstr == nullptr) return E_OUTOFMEMORY;
    value->vt = VT_BSTR;
    value->bstrVal = bstr;
    return S_OK;
}

// Expects at least as many words as the item needs, which DecodeValue has checked. In types 3, 7,
// 4, 8 and 10 the array case is tested first, so a bit field set on such an array has no effect.
HRESULT DecodeWords(const ItemEncoding& item, std::span<const WORD> words, VARIANT* value) noexcept {
    const bool array = item.isArray;
    const DWORD count = ElementCount(item);
    const LONG lower = item.arrayLowerBound;
    switch (item.dataTypeCode) {
    case 1: {
        // Without a bit field a word with any bit set is true, such as 0x0100. With offset 3 and
        // width 1, 0x0008 is true and 0x0004 is false.
        const DWORD bits = item.bitField ? BitFieldOf(words[0], item.bitOffset, item.bitWidth) : words[0];
        value->vt = VT_BOOL;
        value->boolVal = bits != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    case 3:
        if (array) return MakeArray<SHORT>(VT_I2, lower, count, [&](DWORD k) { return static_cast<SHORT>(words[k]); }, value);
        value->vt = VT_I2;
        value->iVal = static_cast<SHORT>(words[0]);
        return S_OK;
    case 7:
        if (array) return MakeArray<USHORT>(VT_UI2, lower, count, [&](DWORD k) { return words[k]; }, value);
        if (item.bitField) {
            // A bit field comes back as VT_I4, not as the VT_UI2 of the whole register.
            value->vt = VT_I4;
            value->lVal = static_cast<LONG>(BitFieldOf(words[0], item.bitOffset, item.bitWidth));
            return S_OK;
        }
        value->vt = VT_UI2;
        value->uiVal = words[0];
        return S_OK;
    case 4:
        if (array)
            return MakeArray<LONG>(VT_I4, lower, count,
                                   [&](DWORD k) { return static_cast<LONG>(Join32(words, 2 * k, item.wordSwap)); }, value);
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(Join32(words, 0, item.wordSwap));
        return S_OK;
    case 8: {
        if (array)
            return MakeArray<ULONG>(VT_UI4, lower, count, [&](DWORD k) { return Join32(words, 2 * k, item.wordSwap); }, value);
        const DWORD joined = Join32(words, 0, item.wordSwap);
        if (item.bitField) {
            // The field lies in the value's low word, wherever the word order put it.
            value->vt = VT_I4;
            // With the word swap, registers 0x0001, 0x00F0 join to 0x000100F0; offset 4 and width
            // 4 then take 15 from the low word 0x00F0. An offset of 16 or more gives 0.
            value->lVal = static_cast<LONG>(BitFieldOf(joined & 0xFFFF, item.bitOffset, item.bitWidth));
            return S_OK;
        }
        // A scalar of this type is a double while its array has VT_UI4 elements. A double holds
        // every 32-bit unsigned number exactly, so 0xFFFFFFFF becomes 4294967295.
        value->vt = VT_R8;
        value->dblVal = static_cast<double>(joined);
        return S_OK;
    }
    case 10: {
        auto asFloat = [&](DWORD k) {
            const DWORD pattern = Join32(words, 2 * k, item.wordSwap);
            float number = 0;
            // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0, not
            // 1065353216.
            std::memcpy(&number, &pattern, sizeof number);
            return number;
        };
        if (array) return MakeArray<float>(VT_R4, lower, count, asFloat, value);
        value->vt = VT_R4;
        value->fltVal = asFloat(0);
        return S_OK;
    }
    case 16: return DecodeString(item, words, value);
    default: return E_FAIL;
    }
}

// The first element of an array value as a VARIANT of its own, for the items that write one.
HRESULT FirstElement(const VARIANT& value, Variant& element) noexcept {
    SAFEARRAY* array = value.parray;
    // An empty array has no first element, so it is refused before its data is touched.
    if (array == nullptr || array->cDims != 1 || array->rgsabound[0].cElements == 0) return E_INVALIDARG;
    VARTYPE elementType = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &elementType))) return E_INVALIDARG;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return E_FAIL;
    HRESULT hr = S_OK;
    switch (elementType) {
    case VT_BOOL: element = Variant(*static_cast<VARIANT_BOOL*>(data) != VARIANT_FALSE); break;
    case VT_I2: element = Variant(*static_cast<SHORT*>(data)); break;
    case VT_UI2: element = Variant(*static_cast<USHORT*>(data)); break;
    case VT_BSTR: element = Variant(BstrView(*static_cast<BSTR*>(data))); break;
    case VT_VARIANT: hr = element.CopyFrom(*static_cast<VARIANT*>(data)); break;
    default: hr = DISP_E_TYPEMISMATCH; break;
    }
    // The type mismatch and a failed copy also pass through here, so the array does not stay
    // locked.
    SafeArrayUnaccessData(array);
    return hr;
}

// The value as a scalar of `type`: a copy converted when its type differs.
HRESULT AsScalar(const VARIANT& value, VARTYPE type, Variant& scalar) noexcept {
    // An array given for a scalar item is accepted too: its first element is taken and the others
    // are ignored.
    if ((value.vt & VT_ARRAY) != 0) {
        HRESULT hr = FirstElement(value, scalar);
        if (FAILED(hr)) return hr;
    } else {
        HRESULT hr = scalar.CopyFrom(value);
        if (FAILED(hr)) return hr;
    }
    if (scalar.vt == type) return S_OK;
    return scalar.ChangeType(type);
}

// The array's elements, when it is a one-dimensional array of `elementType` with at least
// `count` of them.
template <class Element, class Emit>
HRESULT ForEachArrayElement(const VARIANT& value, VARTYPE elementType, DWORD count, Emit emit) noexcept {
    // The element type must match exactly; unlike AsScalar, nothing is converted. Surplus elements
    // are ignored: an item of 4 elements takes the first 4 of an array of 6, while an array of 3
    // is refused.
    if (value.vt != static_cast<VARTYPE>(VT_ARRAY | elementType)) return DISP_E_TYPEMISMATCH;
    SAFEARRAY* array = value.parray;
    if (array == nullptr || array->cDims != 1 || array->rgsabound[0].cElements < count) return E_INVALIDARG;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return E_FAIL;
    const auto* elements = static_cast<const Element*>(data);
    try {
        for (DWORD k = 0; k < count; ++k) emit(elements[k]);
    } catch (...) {
        // The emit functions append to a vector and may throw. The exception must stop here, both
        // to unlock the array and because this function is noexcept.
        SafeArrayUnaccessData(array);
        return E_OUTOFMEMORY;
    }
    SafeArrayUnaccessData(array);
    return S_OK;
}

HRESULT EncodeString(const ItemEncoding& item, const VARIANT& value, std::vector<WORD>& words) {
    Variant text;
    HRESULT hr = AsScalar(value, VT_BSTR, text);
    if (FAILED(hr)) return hr;
    const std::u16string_view view = text.Text();
    const DWORD registers = RegistersPerElement(16, item.stringLength);
    // Starting from zeroed registers clears what an earlier, longer text left in the PLC: "ABC"
    // for length 6 is written as 0x4241, 0x0043, 0x0000. Text beyond the length is cut, and a text
    // that fills an even length has no terminating zero.
    words.assign(registers, 0);
    for (std::size_t k = 0; k < item.stringLength && k < view.size(); ++k) {
        // A character that does not fit one byte is written as 0xFF, so it does not read back as
        // it was.
        const BYTE byte = view[k] < 0x100 ? static_cast<BYTE>(view[k]) : 0xFF;
        words[k / 2] = static_cast<WORD>(words[k / 2] | (k % 2 == 0 ? byte : byte << 8));
    }
    return S_OK;
}

// Appends to words, which EncodeValue has emptied. Running out of memory may throw from here;
// EncodeValue catches it.
HRESULT EncodeWords(const ItemEncoding& item, const VARIANT& value, std::vector<WORD>& words) {
    const DWORD count = ElementCount(item);
    switch (item.dataTypeCode) {
    case 1:
    case 3:
    case 7: {
        const VARTYPE type = item.dataTypeCode == 1 ? VT_BOOL : item.dataTypeCode == 3 ? VT_I2 : VT_UI2;
        // Type 3 arrays are read as USHORT as well: the size is the same and the bits pass
        // unchanged, so -2 goes out as 0xFFFE.
        if (item.isArray && item.dataTypeCode != 1)
            return ForEachArrayElement<USHORT>(value, type, count, [&](USHORT element) { words.push_back(element); });
        Variant scalar;
        HRESULT hr = AsScalar(value, type, scalar);
        if (FAILED(hr)) return hr;
        // VT_BOOL true is -1, so it writes 0xFFFF.
        words.push_back(static_cast<WORD>(scalar.uiVal));
        return S_OK;
    }
    case 4:
    case 8:
    case 10: {
        const VARTYPE type = item.dataTypeCode == 4 ? VT_I4 : item.dataTypeCode == 8 ? VT_UI4 : VT_R4;
        auto emit = [&](auto element) {
            DWORD pattern = 0;
            static_assert(sizeof element == sizeof pattern);
            std::memcpy(&pattern, &element, sizeof pattern);  // a float goes as its IEEE bits
            Split32(pattern, item.wordSwap, words);
        };
        if (item.isArray) {
            if (type == VT_R4) return ForEachArrayElement<float>(value, type, count, emit);
            // Serves VT_I4 arrays too, since ULONG has the same size and only the bit pattern is
            // sent.
            return ForEachArrayElement<ULONG>(value, type, count, emit);
        }
        Variant scalar;
        HRESULT hr = AsScalar(value, type, scalar);
        if (FAILED(hr)) return hr;
        if (type == VT_R4)
            emit(scalar.fltVal);
        else
            emit(scalar.ulVal);
        return S_OK;
    }
    case 16: return EncodeString(item, value, words);
    default: return E_FAIL;
    }
}

}  // namespace

HRESULT ValidateItem(LONG areaCode, LONG dataTypeCode, WORD stringLength, bool isArray, WORD arrayLength,
                     ItemTypes& types) noexcept {
    // The device type is filled in before the size checks, so an item refused for its size still
    // has its type, with a register count of 0.
    types = ItemTypes{};
    if (!IsValidArea(areaCode)) return E_FAIL;
    VARTYPE elementType = VT_EMPTY;
    if (!DeviceTypeOfTypeCode(dataTypeCode, elementType)) return E_FAIL;
    types.deviceType = isArray ? static_cast<VARTYPE>(VT_ARRAY | elementType) : elementType;
    types.canonicalType = types.deviceType;
    if (IsBitArea(areaCode) && dataTypeCode != 1) return E_FAIL;
    if (isArray && arrayLength == 0) return E_FAIL;
    // In a bit area a register is a single bit, so the type's size in words does not apply.
    const DWORD perElement = IsBitArea(areaCode) ? 1 : RegistersPerElement(dataTypeCode, stringLength);
    // Counts all elements, even for types 1 and 16, of which the codec handles just the first. The
    // largest product, 32768 registers times 65535 elements, fits a DWORD, so the limit check
    // below cannot be passed by wrapping round.
    const DWORD registers = isArray ? perElement * arrayLength : perElement;
    if (registers > kMaxItemRegisters) return E_FAIL;
    types.registerCount = registers;
    return S_OK;
}

void ReverseWordBits(std::span<WORD> words) noexcept {
    for (WORD& word : words) word = micrex::ReverseBits(word);
}

HRESULT DecodeValue(const ItemEncoding& item, std::span<const DWORD> bits, VARIANT* value) noexcept {
    if (value == nullptr) return E_POINTER;
    if (!IsValidArea(item.areaCode)) return E_INVALIDARG;
    if (!IsBitArea(item.areaCode) || item.dataTypeCode != 1 || bits.empty()) return E_FAIL;
    // A bit area gives VT_I4 with 0 or 1, whereas type 1 in a word area gives VT_BOOL. Bits after
    // the first are ignored.
    value->vt = VT_I4;
    value->lVal = bits[0] != 0 ? 1 : 0;
    return S_OK;
}

HRESULT DecodeValue(const ItemEncoding& item, std::span<const WORD> words, VARIANT* value) noexcept {
    if (value == nullptr) return E_POINTER;
    if (!IsValidArea(item.areaCode)) return E_INVALIDARG;
    if (IsBitArea(item.areaCode)) return E_FAIL;
    const DWORD needed = ElementCount(item) * RegistersPerElement(item.dataTypeCode, item.stringLength);
    // Without this check an array of length 0 would need 0 registers and pass the size check.
    // Types 1 and 16 are exempt because they use one element whatever the length.
    if (item.isArray && item.arrayLength == 0 && item.dataTypeCode != 1 && item.dataTypeCode != 16) return E_FAIL;
    // The register accesses in DecodeWords and its helpers rest on this check: 10 elements of type
    // 10 need 20 words.
    if (words.size() < needed || needed > kMaxItemRegisters) return E_FAIL;
    // Decoding goes into a local value first, so a failed decode leaves the caller's value as it
    // was.
    Variant decoded;
    const HRESULT hr = DecodeWords(item, words, &decoded);
    if (FAILED(hr)) return hr;
    return decoded.Detach(value);
}

HRESULT EncodeValue(const ItemEncoding& item, const VARIANT& value, std::vector<DWORD>& bits) noexcept {
    bits.clear();
    if (!IsValidArea(item.areaCode)) return E_INVALIDARG;
    if (!IsBitArea(item.areaCode) || item.dataTypeCode != 1) return E_FAIL;
    Variant scalar;
    const HRESULT hr = AsScalar(value, VT_BOOL, scalar);
    if (FAILED(hr)) return hr;
    try {
        // VT_BOOL shares its storage with iVal, where true is -1; the comparison turns it into a
        // plain 1.
        bits.push_back(scalar.iVal != 0 ? 1 : 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT EncodeValue(const ItemEncoding& item, const VARIANT& value, std::vector<WORD>& words) noexcept {
    words.clear();
    if (!IsValidArea(item.areaCode)) return E_INVALIDARG;
    if (IsBitArea(item.areaCode)) return E_FAIL;
    // An array of no elements is no item (decoding refuses it too): writing it would succeed
    // with nothing sent.
    if (item.isArray && item.arrayLength == 0 && item.dataTypeCode != 1 && item.dataTypeCode != 16) return E_FAIL;
    if (ElementCount(item) * RegistersPerElement(item.dataTypeCode, item.stringLength) > kMaxItemRegisters) return E_FAIL;
    try {
        const HRESULT hr = EncodeWords(item, value, words);
        // An encoding that failed partway must not leave registers behind, since the caller takes
        // the number to write from the vector's size.
        if (FAILED(hr)) words.clear();
        return hr;
    } catch (...) {
        words.clear();
        return E_OUTOFMEMORY;
    }
}

}  // namespace plc
