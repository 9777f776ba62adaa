// Which data types a client may ask for. A requested type must first be a VARTYPE that makes
// sense as a request at all; then the conversion strictness (a server setting, copied into
// every tag) decides whether it may be asked of a node with a given canonical type.
#pragma once

#include "platform/automation/oletypes.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

// The default strictness: every requested type is allowed.
inline constexpr DWORD kDefaultConversionStrictness = 5;

// False for VT_VECTOR and for base types outside VT_EMPTY..VT_DECIMAL, VT_I1..VT_UI4, VT_INT
// and VT_UINT (VT_I8 among them); VT_ARRAY with a valid base type is valid.
bool IsValidRequestedType(VARTYPE requested) noexcept;
// S_OK for a valid requested type, OPC_E_BADTYPE otherwise.
HRESULT ValidateRequestedType(VARTYPE requested) noexcept;

// Whether a client may ask for `requested` from a node whose canonical type is `canonical`:
//   0, 5  everything;
//   1     widening, or any number to any number (I1, UI1, I2, UI2, I4, UI4, R4, R8, CY);
//   2     widening, or VT_I4 / VT_CY / VT_UI4 to VT_R4;
//   3     widening only: the same type, text from any scalar, and the lossless number steps;
//   4     only the canonical type itself;
//   any other level: nothing, not even the canonical type.
bool IsRequestedTypeAllowed(VARTYPE canonical, VARTYPE requested, DWORD strictness) noexcept;

// The tag's answer for its value: S_OK when allowed, S_FALSE when not, and S_OK at once for a
// node whose canonical type is VT_EMPTY (its values have no fixed type to protect).
HRESULT CheckRequestedType(VARTYPE canonical, VARTYPE requested, DWORD strictness) noexcept;

// What an OPC item does with a requested type: OPC_E_BADTYPE for an invalid type or one the
// strictness refuses, S_OK when the item may store it. VT_EMPTY asks for no conversion at all
// and is always admitted: refusing it would refuse the plain item of every client at the
// strict levels (4 would take only clients that name the exact type, 6 would take none).
HRESULT AdmitRequestedType(VARTYPE canonical, VARTYPE requested, DWORD strictness) noexcept;
