/*
 * Implements the lifetime of a VARIANT: clearing, deep copying, reading through references, and
 * the out-of-line members of the owning wrapper. The vt tag decides what each operation frees or
 * duplicates, so it must agree with the union member in use. Copies are built in a local first and
 * moved into the destination only once complete, which keeps the old destination value intact when
 * a copy fails. Moves transfer the raw 16 bytes and then empty the donor, so that one owner
 * remains.
 */
#include "platform/automation/variant.h"

#include <cstring>
#include <utility>

#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"
#include "platform/automation/dispatch.h"

namespace {

bool IsScalarBaseType(VARTYPE base) noexcept {
    // The two ranges leave out 15, which lies between VT_DECIMAL (14) and VT_I1 (16). VT_VARIANT
    // (12) falls inside the first range, so callers have to deal with it beforehand.
    return (base >= VT_I2 && base <= VT_DECIMAL) || (base >= VT_I1 && base <= VT_UINT);
}

bool IsInterfaceType(VARTYPE vt) noexcept { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// A bit copy of `source` whose owned parts (string, array, interface) are duplicated.
HRESULT DeepCopy(const VARIANT& source, VARIANT& copy) noexcept {
    // Copying all 16 bytes also carries a DECIMAL, whose data starts before the 8-byte union.
    // Until the owned parts are replaced below, the copy aliases the source's pointers.
    std::memcpy(&copy, &source, sizeof(VARIANT));
    if (source.vt & VT_BYREF) return S_OK;
    if (source.vt & VT_ARRAY) {
        const HRESULT hr = SafeArrayCopy(source.parray, &copy.parray);
        // Drops the bit-copied tag and pointer, so that a caller clearing the failed copy cannot
        // free the source's array.
        if (FAILED(hr)) VariantInit(&copy);
        return hr;
    }
    if (source.vt == VT_BSTR && source.bstrVal != nullptr) {
        // Works on the byte length, so embedded nulls and an odd trailing byte survive.
        copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(source.bstrVal), SysStringByteLen(source.bstrVal));
        if (copy.bstrVal == nullptr) {
            VariantInit(&copy);
            return E_OUTOFMEMORY;
        }
    } else if (IsInterfaceType(source.vt) && source.punkVal != nullptr) {
        source.punkVal->AddRef();
    }
    return S_OK;
}

// Puts `value` into `destination` after clearing it; `value` is consumed either way.
HRESULT ReplaceWith(VARIANT* destination, VARIANT& value) noexcept {
    // Clearing can be refused, for instance for a locked array; the destination then keeps its
    // value and the pending one is released here instead.
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }
    std::memcpy(destination, &value, sizeof(VARIANT));
    return S_OK;
}

}  // namespace

bool IsValidVariantType(VARTYPE vt) noexcept {
    if (vt & (VT_VECTOR | VT_RESERVED)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE modifiers = vt & ~VT_TYPEMASK;
    if (base == VT_EMPTY || base == VT_NULL) return modifiers == 0;
    // A plain VT_VARIANT would be a VARIANT nested in itself, so it is valid only as an array
    // element type or behind a reference. This must precede the scalar test, which would accept it
    // bare.
    if (base == VT_VARIANT) return modifiers != 0;
    return IsScalarBaseType(base);
}

void VariantInit(VARIANTARG* value) noexcept {
    if (value != nullptr) std::memset(value, 0, sizeof(VARIANT));
}

HRESULT VariantClear(VARIANTARG* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    if (!IsValidVariantType(value->vt)) return DISP_E_BADVARTYPE;
    if (!(value->vt & VT_BYREF)) {
        if (value->vt & VT_ARRAY) {
            const HRESULT hr = SafeArrayDestroy(value->parray);
            // Returns before the reset below, so the value still has its tag and pointer and can
            // be cleared again later.
            if (FAILED(hr)) return hr;
        } else if (value->vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if (IsInterfaceType(value->vt) && value->punkVal != nullptr) {
            value->punkVal->Release();
        }
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source) noexcept {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (destination == source) return S_OK;
    if (!IsValidVariantType(source->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy;
    const HRESULT hr = DeepCopy(*source, copy);
    if (FAILED(hr)) return hr;
    return ReplaceWith(destination, copy);
}

HRESULT BorrowReferencedValue(const VARIANT* source, VARIANT* view) noexcept {
    if (source == nullptr || view == nullptr) return E_INVALIDARG;
    if (!IsValidVariantType(source->vt)) return DISP_E_BADVARTYPE;
    if (!(source->vt & VT_BYREF)) {
        std::memcpy(view, source, sizeof(VARIANT));
        return S_OK;
    }
    if (source->byref == nullptr) return E_INVALIDARG;
    const VARTYPE target = source->vt & ~VT_BYREF;
    VariantInit(view);
    if (target == VT_VARIANT) {
        const VARIANT* inner = source->pvarVal;
        // Refusing a second VARIANT reference bounds the recursion below: the inner reference can
        // then only name a concrete type or an array, so the nested call goes no deeper.
        if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
        if (inner->vt & VT_BYREF) return BorrowReferencedValue(inner, view);
        if (!IsValidVariantType(inner->vt)) return DISP_E_BADVARTYPE;
        std::memcpy(view, inner, sizeof(VARIANT));
        return S_OK;
    }
    if (target & VT_ARRAY) {
        view->parray = *source->pparray;
    } else if (target == VT_DECIMAL) {
        view->decVal = *source->pdecVal;
    } else {
        // Copies only the bytes the referenced type has, for example 2 for VT_I2, since reading 8
        // could run past the caller's variable. The rest of the union stays zero from VariantInit.
        std::memcpy(&view->llVal, source->byref, SafeArrayElementSize(target));
    }
    // Set last because assigning decVal overwrites the vt bytes with the DECIMAL's reserved word.
    view->vt = target;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* destination, const VARIANTARG* source) noexcept {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (!(source->vt & VT_BYREF)) return VariantCopy(destination, source);
    VARIANT view;
    HRESULT hr = BorrowReferencedValue(source, &view);
    if (FAILED(hr)) return hr;
    VARIANT copy;
    // The view only borrows, so it is duplicated into a value that the destination can own.
    hr = DeepCopy(view, copy);
    if (FAILED(hr)) return hr;
    // Built before the destination is cleared: the destination may be the source itself.
    return ReplaceWith(destination, copy);
}

Variant::Variant(Variant&& other) noexcept {
    std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&other), sizeof(VARIANT));
    // Leaves the donor VT_EMPTY, so its destructor does not free what now belongs to this object.
    VariantInit(&other);
}

Variant& Variant::operator=(const Variant& other) noexcept {
    if (this != &other) CopyFromOrError(other);
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        VariantClear(this);
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&other), sizeof(VARIANT));
        VariantInit(&other);
    }
    return *this;
}

Variant::Variant(std::u16string_view text) noexcept : Variant() {
    Bstr copy(text);
    if (copy.Get() == nullptr) {
        SetScalar(VT_ERROR).scode = E_OUTOFMEMORY;
        return;
    }
    vt = VT_BSTR;
    // Detach gives up the local wrapper's ownership; otherwise the string would be freed on return
    // while this value still pointed at it.
    bstrVal = copy.Detach();
}

Variant::Variant(IUnknown* object) noexcept : Variant() {
    vt = VT_UNKNOWN;
    punkVal = object;
    // This reference is balanced by the Release in VariantClear, which the destructor calls.
    if (object != nullptr) object->AddRef();
}

Variant::Variant(IDispatch* object) noexcept : Variant() {
    vt = VT_DISPATCH;
    pdispVal = object;
    if (object != nullptr) object->AddRef();
}

Variant Variant::FromDate(DATE value) noexcept {
    Variant result;
    result.SetScalar(VT_DATE).date = value;
    return result;
}

Variant Variant::FromError(SCODE value) noexcept {
    Variant result;
    result.SetScalar(VT_ERROR).scode = value;
    return result;
}

Variant Variant::FromCurrencyUnits(LONGLONG scaledBy10000) noexcept {
    Variant result;
    // The argument is already scaled and is stored as is: 12345 stands for 1.2345.
    result.SetScalar(VT_CY).cyVal.int64 = scaledBy10000;
    return result;
}

Variant Variant::Null() noexcept {
    Variant result;
    result.vt = VT_NULL;
    return result;
}

Variant Variant::FromBstr(BSTR owned) noexcept {
    Variant result;
    result.vt = VT_BSTR;
    result.bstrVal = owned;
    return result;
}

HRESULT Variant::ChangeType(VARTYPE type, USHORT flags) noexcept { return VariantChangeType(this, this, flags, type); }

void Variant::Attach(VARIANT& source) noexcept {
    VariantClear(this);
    std::memcpy(static_cast<VARIANT*>(this), &source, sizeof(VARIANT));
    VariantInit(&source);
}

HRESULT Variant::Detach(VARIANT* destination) noexcept {
    if (destination == nullptr) return E_POINTER;
    std::memcpy(destination, static_cast<VARIANT*>(this), sizeof(VARIANT));
    VariantInit(this);
    return S_OK;
}

void Variant::CopyFromOrError(const VARIANT& source) noexcept {
    const HRESULT hr = VariantCopy(this, &source);
    if (FAILED(hr)) {
        // After a failed allocation VariantCopy has left the old value in place, so it is released
        // before vt is overwritten and its pointer becomes unreachable.
        VariantClear(this);
        vt = VT_ERROR;
        scode = hr;
    }
}
