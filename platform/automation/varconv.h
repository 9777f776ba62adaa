// VariantChangeType: conversion of a VARIANT to another type, with the platform's rules.
//
//  - Real, DATE, CY and DECIMAL to an integer round half to even (2.5 -> 2, 3.5 -> 4,
//    -2.5 -> -2); a result outside the target's range is DISP_E_OVERFLOW, as are NaN and
//    infinities. R8 -> R4 beyond FLT_MAX overflows; a NaN stays a NaN.
//  - VT_BOOL true is VARIANT_TRUE (-1); any non-zero number converts to true; true converts
//    to -1, and to the all-ones value of an unsigned target (255 for VT_UI1), as on the platform.
//  - Text is the invariant locale's whatever the LCID. Numbers: blanks around, a sign,
//    digits with one '.', an exponent, or "&H" / "&O" hex / octal (taken as the bit pattern
//    of a signed target of that width: "&HFFFF" is -1 as VT_I2). Reals print with up to 15
//    (R8) / 7 (R4) significant digits, no trailing zeros, "1E+20" / "1.5E-05" outside the
//    plain range. BOOL prints "-1" / "0", or "True" / "False" with VARIANT_ALPHABOOL (or
//    VARIANT_LOCALBOOL); text to BOOL takes "True" / "False" in any case or a number. DATE
//    text: see datetime.h. Text that is not a number (or date) is DISP_E_TYPEMISMATCH.
//  - VT_EMPTY converts to 0, "", false, the zero DATE, a null interface. Everything but
//    VT_NULL converts to VT_EMPTY; VT_NULL converts only to VT_NULL.
//  - VT_ERROR converts to VT_ERROR and to VT_I4 / VT_UI4 (the SCODE's bits), and VT_I4 /
//    VT_UI4 convert to VT_ERROR; nothing else does, either way.
//  - VT_BYREF sources are read through. Arrays convert only to their own type (a copy), except
//    VT_ARRAY|VT_UI1 <-> VT_BSTR, which copies the bytes, as the platform does.
//  - Interfaces: VT_UNKNOWN <-> VT_DISPATCH through QueryInterface; no default-property calls,
//    so an object to a scalar is DISP_E_TYPEMISMATCH.
//  - A vt no VARIANT can hold is DISP_E_BADVARTYPE; a VT_BYREF target DISP_E_TYPEMISMATCH.
//
// `destination` may be `source` (in place). On failure `destination` is unchanged.
// Number-to-number conversions never allocate.
#pragma once

#include "platform/automation/variant.h"

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;

HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT flags, VARTYPE vt) noexcept;
HRESULT VariantChangeTypeEx(VARIANTARG* destination, const VARIANTARG* source, LCID lcid, USHORT flags,
                            VARTYPE vt) noexcept;
