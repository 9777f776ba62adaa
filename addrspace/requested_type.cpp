/*
 * Answers from type codes alone, without state or conversion. The validity test looks only at the
 * requested type; the strictness test compares it with the canonical type, using the widening
 * table for levels 1 to 3. A refusal comes out as S_FALSE from CheckRequestedType but as
 * OPC_E_BADTYPE from AdmitRequestedType.
 */
#include "addrspace/requested_type.h"

#include <algorithm>
#include <initializer_list>

namespace {

bool OneOf(VARTYPE type, std::initializer_list<VARTYPE> types) noexcept {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool IsNumericType(VARTYPE type) noexcept {
    return OneOf(type, {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
}

// Requested types that hold every value of the canonical type without loss (besides the
// type itself and text).
bool IsWideningStep(VARTYPE canonical, VARTYPE requested) noexcept {
    // VT_I4 to VT_R4 is absent because a float holds only 24 significant bits: 16777217 would
    // become 16777216. Every VT_I2 fits, so that step is listed.
    switch (canonical) {
    case VT_BOOL: return OneOf(requested, {VT_I1, VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_R4, VT_R8});
    case VT_I1: return OneOf(requested, {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY});
    case VT_UI1: return OneOf(requested, {VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
    case VT_I2: return OneOf(requested, {VT_I4, VT_R4, VT_R8, VT_CY});
    case VT_UI2: return OneOf(requested, {VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
    case VT_I4:
    case VT_UI4: return OneOf(requested, {VT_R8, VT_CY});
    case VT_R4:
    case VT_CY: return requested == VT_R8;
    default: return false;
    }
}

bool IsWidening(VARTYPE canonical, VARTYPE requested) noexcept {
    if (requested == canonical) return true;
    // Must precede the text test, or an array could be requested as VT_BSTR. An array type thus
    // widens only to itself.
    if (canonical & VT_ARRAY) return false;
    if (requested == VT_BSTR) return true;
    return IsWideningStep(canonical, requested);
}

}  // namespace

bool IsValidRequestedType(VARTYPE requested) noexcept {
    // Tested before masking, because VT_TYPEMASK removes the vector flag along with VT_ARRAY.
    if (requested & VT_VECTOR) return false;
    const VARTYPE base = requested & VT_TYPEMASK;
    return base <= VT_DECIMAL || (base >= VT_I1 && base <= VT_UI4) || base == VT_INT || base == VT_UINT;
}

HRESULT ValidateRequestedType(VARTYPE requested) noexcept {
    return IsValidRequestedType(requested) ? S_OK : OPC_E_BADTYPE;
}

bool IsRequestedTypeAllowed(VARTYPE canonical, VARTYPE requested, DWORD strictness) noexcept {
    switch (strictness) {
    case 0:
    case 5: return true;
    // Numbers may narrow here, such as VT_R8 to VT_I2. VT_BOOL is not in the numeric list, so
    // VT_I4 to VT_BOOL is refused.
    case 1: return IsWidening(canonical, requested) || (IsNumericType(canonical) && IsNumericType(requested));
    case 2:
        return IsWidening(canonical, requested) ||
               (OneOf(canonical, {VT_I4, VT_CY, VT_UI4}) && requested == VT_R4);
    case 3: return IsWidening(canonical, requested);
    case 4: return requested == canonical;
    default: return false;
    }
}

HRESULT CheckRequestedType(VARTYPE canonical, VARTYPE requested, DWORD strictness) noexcept {
    if (canonical == VT_EMPTY) return S_OK;
    return IsRequestedTypeAllowed(canonical, requested, strictness) ? S_OK : S_FALSE;
}

HRESULT AdmitRequestedType(VARTYPE canonical, VARTYPE requested, DWORD strictness) noexcept {
    if (!IsValidRequestedType(requested)) return OPC_E_BADTYPE;
    if (requested == VT_EMPTY) return S_OK;
    // A canonical type of VT_EMPTY passes at every level, because CheckRequestedType returns
    // before it looks at the strictness.
    return CheckRequestedType(canonical, requested, strictness) == S_OK ? S_OK : OPC_E_BADTYPE;
}
