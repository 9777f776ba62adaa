// VARIANT, the self-describing value of OLE Automation, and its owning wrapper Variant.
//
// Layout as on the target platform: the VARTYPE and three reserved words, then an 8-byte
// union of values; a DECIMAL overlays all 16 bytes (its wReserved is the vt). A VARIANT owns
// what its vt says it owns: a BSTR, an interface reference or a SAFEARRAY. VT_BYREF values
// point at storage owned by someone else and are never freed through the VARIANT.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/automation/bstr.h"
#include "platform/automation/oletypes.h"

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                float fltVal;
                double dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                float* pfltVal;
                double* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                void* byref;
                char cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                char* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
            };
        };
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;

static_assert(sizeof(VARIANT) == 16);
static_assert(offsetof(VARIANT, llVal) == 8);

void VariantInit(VARIANTARG* value) noexcept;
// Frees what the value owns and leaves it VT_EMPTY. DISP_E_BADVARTYPE (value untouched) for a
// vt no VARIANT can hold; DISP_E_ARRAYISLOCKED when its array is locked.
HRESULT VariantClear(VARIANTARG* value) noexcept;
// Deep copy: a new BSTR, a copied array, an added interface reference. VT_BYREF values are
// copied as the pointer. `destination` is cleared first and must hold a valid VARIANT.
HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source) noexcept;
// As VariantCopy, but a VT_BYREF source is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* destination, const VARIANTARG* source) noexcept;

// True when `vt` is a type a VARIANT may carry (with its VT_ARRAY / VT_BYREF modifiers).
bool IsValidVariantType(VARTYPE vt) noexcept;

// Fills `view` with the value a VT_BYREF `source` points at (VT_BYREF|VT_VARIANT followed one
// level), or with `source` itself when it is not VT_BYREF. The view borrows: it owns nothing
// and must never be cleared. E_INVALIDARG for a null reference or a reference to a
// VT_BYREF|VT_VARIANT; DISP_E_BADVARTYPE for an invalid vt.
HRESULT BorrowReferencedValue(const VARIANT* source, VARIANT* view) noexcept;

// An owning VARIANT. Copies are deep (VariantCopy); a copy that cannot be made (out of memory)
// becomes VT_ERROR carrying the failure, as the platform's wrappers do.
class Variant : public VARIANT {
public:
    Variant() noexcept { VariantInit(this); }
    Variant(const Variant& other) noexcept : Variant() { CopyFromOrError(other); }
    explicit Variant(const VARIANT& other) noexcept : Variant() { CopyFromOrError(other); }
    Variant(Variant&& other) noexcept;
    ~Variant() { VariantClear(this); }

    Variant& operator=(const Variant& other) noexcept;
    Variant& operator=(Variant&& other) noexcept;

    Variant(bool value) noexcept : Variant() { SetScalar(VT_BOOL).boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; }
    Variant(char value) noexcept : Variant() { SetScalar(VT_I1).cVal = value; }
    Variant(signed char value) noexcept : Variant() { SetScalar(VT_I1).cVal = static_cast<char>(value); }
    Variant(unsigned char value) noexcept : Variant() { SetScalar(VT_UI1).bVal = value; }
    Variant(short value) noexcept : Variant() { SetScalar(VT_I2).iVal = value; }
    Variant(unsigned short value) noexcept : Variant() { SetScalar(VT_UI2).uiVal = value; }
    Variant(int value) noexcept : Variant() { SetScalar(VT_I4).lVal = value; }
    Variant(unsigned int value) noexcept : Variant() { SetScalar(VT_UI4).ulVal = value; }
    Variant(long long value) noexcept : Variant() { SetScalar(VT_I8).llVal = value; }
    Variant(long value) noexcept : Variant() { SetScalar(VT_I8).llVal = value; }
    Variant(unsigned long long value) noexcept : Variant() { SetScalar(VT_UI8).ullVal = value; }
    Variant(unsigned long value) noexcept : Variant() { SetScalar(VT_UI8).ullVal = value; }
    Variant(float value) noexcept : Variant() { SetScalar(VT_R4).fltVal = value; }
    Variant(double value) noexcept : Variant() { SetScalar(VT_R8).dblVal = value; }
    Variant(CY value) noexcept : Variant() { SetScalar(VT_CY).cyVal = value; }
    Variant(const DECIMAL& value) noexcept : Variant() {
        decVal = value;
        vt = VT_DECIMAL;
    }
    // A BSTR copy of the text; an allocation failure gives VT_ERROR E_OUTOFMEMORY.
    Variant(std::u16string_view text) noexcept;
    Variant(const char* text) = delete;  // would silently become a bool; text is UTF-16
    Variant(const char16_t* text) noexcept : Variant(std::u16string_view(text == nullptr ? u"" : text)) {}
    // Adds a reference to the interface (which may be null).
    Variant(IUnknown* object) noexcept;
    Variant(IDispatch* object) noexcept;

    static Variant FromDate(DATE value) noexcept;
    static Variant FromError(SCODE value) noexcept;
    static Variant FromCurrencyUnits(LONGLONG scaledBy10000) noexcept;
    static Variant Null() noexcept;
    // Takes ownership of the BSTR.
    static Variant FromBstr(BSTR owned) noexcept;

    HRESULT Clear() noexcept { return VariantClear(this); }
    HRESULT CopyFrom(const VARIANT& source) noexcept { return VariantCopy(this, &source); }
    // Converts in place (VariantChangeType); on failure the value is unchanged.
    HRESULT ChangeType(VARTYPE type, USHORT flags = 0) noexcept;
    // Takes over `source`'s value (no copy) and leaves `source` VT_EMPTY.
    void Attach(VARIANT& source) noexcept;
    // Moves the value into a caller's VARIANT, which is overwritten without being cleared
    // (an out parameter), and leaves this one VT_EMPTY.
    HRESULT Detach(VARIANT* destination) noexcept;

    VARTYPE Type() const noexcept { return vt; }
    // The BSTR text when the value is VT_BSTR, else empty.
    std::u16string_view Text() const noexcept { return vt == VT_BSTR ? BstrView(bstrVal) : std::u16string_view(); }

private:
    VARIANT& SetScalar(VARTYPE type) noexcept {
        vt = type;
        return *this;
    }
    void CopyFromOrError(const VARIANT& source) noexcept;
};

static_assert(sizeof(Variant) == sizeof(VARIANT));
