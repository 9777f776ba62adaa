// A value typed on the command line becomes a VARIANT of the type the item wants: the text is
// handed to VariantChangeType, the conversion every COM client uses, so "12.5" becomes the
// same VT_R4 that an Automation client would send. Arrays are written as "[1, 2, 3]" (or
// without the brackets, "1,2,3"); elements of a text array may be quoted ("[\"a,b\", c]").
#pragma once

#include <string_view>

#include "platform/automation/variant.h"

namespace client {

// Converts `text` (UTF-8) to `type`. Integers also take 0x hexadecimal ("0x1F"); booleans
// take true/false/on/off/yes/no/1/0; a DATE takes "2026-12-16T10:00:00" (a trailing "Z" is
// allowed). The result codes are VariantChangeType's: DISP_E_TYPEMISMATCH for text that is
// not a value of the type, DISP_E_OVERFLOW for one out of its range; E_INVALIDARG for an
// array text that is not well formed or a type that cannot be typed in.
HRESULT ParseValueText(std::string_view text, VARTYPE type, Variant& value);

}  // namespace client
