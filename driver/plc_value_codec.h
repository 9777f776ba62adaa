// Data items' registers and their VARIANT values: the check made when an item is created
// (device type, register count) and the two conversions the PLC tag runs on every read and
// write. Pure functions: registers and VARIANTs in, VARIANTs and registers out.
//
// Words are given and taken in register order (lowest address first), already bit-reversed on
// reads when the device asks for it. 32-bit values are low word first unless the item's
// word-swap flag is set.
#pragma once

#include <span>
#include <vector>

#include "platform/automation/variant.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace plc {

// An item's buffer holds at most this many registers; a larger item is refused when created,
// so no read or write of it can run past a block or a request.
inline constexpr DWORD kMaxItemRegisters = 256;

struct ItemTypes {
    VARTYPE deviceType = VT_R8;     // what the driver delivers and accepts
    VARTYPE canonicalType = VT_R8;  // what clients see unless a scaling conversion replaces it
    DWORD registerCount = 0;        // words, or bits in a bit area
};

// Area code, data type code (1, 3, 4, 7, 8, 10, 16), string length, array flag and length.
// E_FAIL for an area outside 0..12, a type not in the table, a type other than 1 in a bit area,
// an array of length 0, or an item of more than kMaxItemRegisters registers. As the build keeps
// the item all the same: an unknown type leaves VT_R8 and no registers; a type the area does not
// allow, or a size refused, leaves the types set and no registers.
HRESULT ValidateItem(LONG areaCode, LONG dataTypeCode, WORD stringLength, bool isArray, WORD arrayLength,
                     ItemTypes& types) noexcept;

// What a tag copies from its item to encode and decode it.
struct ItemEncoding {
    LONG areaCode = 0;
    LONG dataTypeCode = 0;
    WORD stringLength = 0;
    bool isArray = false;
    WORD arrayLength = 0;
    LONG arrayLowerBound = 0;
    bool bitField = false;
    BYTE bitOffset = 0;
    BYTE bitWidth = 0;
    bool wordSwap = false;
};

// Words of a device whose bit-reversal flag is set arrive with bit 0 exchanged with bit 15,
// bit 1 with bit 14, and so on; this turns them back in place before decoding, and turns encoded
// words the PLC's way before they are written (the reversal is its own inverse), so that a value
// written reads back as written. Only words of word areas are reversed: bits of bit areas are
// taken and set as the PLC addresses them, both ways.
void ReverseWordBits(std::span<WORD> words) noexcept;

// Decoding a bit-area item from its bits (each 0 or 1): VT_I4 0 or 1. E_FAIL when the item is
// not of type 1 or there is no bit; E_INVALIDARG for an area outside 0..12.
HRESULT DecodeValue(const ItemEncoding& item, std::span<const DWORD> bits, VARIANT* value) noexcept;
// Decoding a word-area item from its words. E_FAIL when fewer words are given than the item
// occupies or for an unknown type; E_INVALIDARG for an area outside 0..12; E_OUTOFMEMORY.
HRESULT DecodeValue(const ItemEncoding& item, std::span<const WORD> words, VARIANT* value) noexcept;

// Encoding a value (in the item's device type; other types are converted first) for a bit
// area: one value, 0 or 1.
HRESULT EncodeValue(const ItemEncoding& item, const VARIANT& value, std::vector<DWORD>& bits) noexcept;
// For a word area: exactly the registers to write, in register order. Items of type 1 and 16
// marked as arrays write their first element only, so the words of the other elements are
// left alone rather than overwritten with zeros. An array value with fewer elements than the
// item has gives E_INVALIDARG (the missing registers would otherwise be read past the array).
// E_FAIL for an unknown type; E_INVALIDARG for an area outside 0..12.
HRESULT EncodeValue(const ItemEncoding& item, const VARIANT& value, std::vector<WORD>& words) noexcept;

}  // namespace plc
