// SAFEARRAY, the bounded multi-dimensional array of OLE Automation.
//
// As on the target platform: rgsabound holds the bounds in reverse order (rgsabound[0] is the
// rightmost dimension), elements are stored with the leftmost index varying fastest, and an
// index list passed to Get/PutElement names the leftmost dimension first. Dimensions are
// numbered from 1 (leftmost) in GetLBound / GetUBound. SafeArrayRedim changes the rightmost
// dimension, the one whose change keeps the existing elements in place.
//
// Ownership: the array owns its elements (BSTRs, VARIANTs, interface references) and frees
// them when destroyed. Get/PutElement copy; AccessData hands out the raw storage while the
// array is locked, and a locked array can be neither destroyed nor resized.
#pragma once

#include "platform/automation/variant.h"

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];  // really cDims entries
};

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_RECORD = 0x0020;
inline constexpr USHORT FADF_HAVEIID = 0x0040;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

inline constexpr UINT kSafeArrayMaxDimensions = 64;
// Largest data block an array may have. Bounds that multiply past it are refused, so no
// size computation can wrap and no client can make us ask the heap for absurd amounts.
inline constexpr ULONGLONG kSafeArrayMaxDataBytes = 0x7FFFFFFF;

// Null for an unsupported element type, 0 or more than 64 dimensions, bounds whose upper
// index would not fit a LONG, an oversize total, or when memory is short.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dimensions, const SAFEARRAYBOUND* bounds) noexcept;
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) noexcept;
HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept;
// Frees the elements and the data block; the descriptor stays, with no data.
HRESULT SafeArrayDestroyData(SAFEARRAY* array) noexcept;
UINT SafeArrayGetDim(SAFEARRAY* array) noexcept;
UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept;
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* lowerBound) noexcept;
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* upperBound) noexcept;
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) noexcept;
HRESULT SafeArrayLock(SAFEARRAY* array) noexcept;
HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept;
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept;
HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept;
// The address of one element (no copy); the array should be locked while it is used.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) noexcept;
// Copies one element out: `element` points at storage of the element type (a BSTR*, a
// VARIANT*, an IUnknown**...), which receives a new string / copy / reference the caller owns.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* element) noexcept;
// Copies one element in. As on the platform, `element` IS the BSTR or the interface pointer
// for those types (no extra indirection); for the others it points at the value.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, void* element) noexcept;
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) noexcept;
// New bounds for the rightmost dimension; elements that fall off are freed, new ones are zero.
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* newBound) noexcept;

// The element size for a type SafeArrayCreate accepts, or 0.
ULONG SafeArrayElementSize(VARTYPE vt) noexcept;

// Destroys the array it holds (if any); for arrays built locally before they are handed out.
// Movable (and so swappable), not copyable: an array has one owner.
class SafeArrayHolder {
public:
    SafeArrayHolder() noexcept = default;
    explicit SafeArrayHolder(SAFEARRAY* array) noexcept : array_(array) {}
    SafeArrayHolder(SafeArrayHolder&& other) noexcept : array_(other.Detach()) {}
    SafeArrayHolder& operator=(SafeArrayHolder&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }
    SafeArrayHolder(const SafeArrayHolder&) = delete;
    SafeArrayHolder& operator=(const SafeArrayHolder&) = delete;
    ~SafeArrayHolder() { SafeArrayDestroy(array_); }

    SAFEARRAY* Get() const noexcept { return array_; }
    [[nodiscard]] SAFEARRAY* Detach() noexcept {
        SAFEARRAY* array = array_;
        array_ = nullptr;
        return array;
    }
    // Destroys the held array (a locked one is left to its locker) and takes `array`.
    void Reset(SAFEARRAY* array = nullptr) noexcept {
        if (array_ != array) SafeArrayDestroy(array_);
        array_ = array;
    }
    explicit operator bool() const noexcept { return array_ != nullptr; }

private:
    SAFEARRAY* array_ = nullptr;
};
