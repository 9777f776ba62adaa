/*
 * Implements arrays whose elements the array itself owns, be they plain bits, strings, variants or
 * interface references. A descriptor and its data are separate heap blocks, and the feature bits
 * in the descriptor decide how elements are copied and released and whether the storage may be
 * freed here. Element access turns an index list into a byte offset and then works on the slot by
 * element kind. Creation bounds the total size once, which keeps the later offset and byte
 * computations from wrapping. Destroying and resizing check the lock count first, so an address
 * obtained under a lock stays valid until the matching unlock.
 */
#include "platform/automation/safearray.h"

#include <cstdlib>
#include <cstring>

#include "platform/com/unknown.h"

namespace {

// The descriptor is preceded by 16 bytes, as on the platform, whose last four hold the
// element VARTYPE (FADF_HAVEVARTYPE).
constexpr std::size_t kPrefixBytes = 16;
// The type sits right before the descriptor: with a 4-byte DWORD, at bytes 12 to 15 of the 16-byte
// prefix.
constexpr std::size_t kVartypeOffset = kPrefixBytes - sizeof(DWORD);
constexpr ULONG kMaxLocks = 0xFFFF;

// SAFEARRAY already contains one bound, so three dimensions add two more. Zero would make the
// unsigned subtraction wrap; SafeArrayCreate and SafeArrayCopy both refuse it before allocating.
std::size_t DescriptorBytes(UINT dimensions) noexcept {
    return sizeof(SAFEARRAY) + (dimensions - 1) * sizeof(SAFEARRAYBOUND);
}

// Gives back the address calloc returned. Valid only for a descriptor that really has the prefix,
// such as one made by AllocateDescriptor.
char* PrefixOf(SAFEARRAY* array) noexcept { return reinterpret_cast<char*>(array) - kPrefixBytes; }

// The kind bit picks the branch in each copy and release routine. A type without one is treated as
// raw bytes, so a new type that owns memory needs a bit here and a branch in each of those
// routines.
USHORT FeaturesFor(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_BSTR: return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_VARIANT: return FADF_VARIANT | FADF_HAVEVARTYPE;
    case VT_UNKNOWN: return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH: return FADF_DISPATCH | FADF_HAVEVARTYPE;
    default: return FADF_HAVEVARTYPE;
    }
}

// FeaturesFor sets just one of the two bits, so both must be tested. Either kind can be handled
// through IUnknown, since IDispatch derives from it.
bool ElementsAreInterfaces(const SAFEARRAY* array) noexcept {
    return (array->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0;
}

// Number of elements, or false when the product exceeds what the data limit allows.
bool CountElements(const SAFEARRAY* array, ULONGLONG& count) noexcept {
    count = 1;
    // The limit is in elements, not bytes: 4-byte elements give 0x7FFFFFFF / 4 = 536870911. An
    // element size of 0 gives a limit of 0, which refuses any non-empty shape.
    const ULONGLONG limit = array->cbElements == 0 ? 0 : kSafeArrayMaxDataBytes / array->cbElements;
    for (UINT i = 0; i < array->cDims; ++i) {
        const ULONGLONG elements = array->rgsabound[i].cElements;
        // An empty dimension empties the whole array. Returning here also keeps the division below
        // from dividing by zero.
        if (elements == 0) {
            count = 0;
            return true;
        }
        // Dividing the limit tests the product before it is formed, so the multiplication cannot
        // wrap.
        if (count > limit / elements) return false;
        count *= elements;
    }
    // The loop has already tested each product; this catches a descriptor with no dimensions,
    // whose count stays 1, when the limit is 0.
    return count <= limit;
}

// For callers that only walk the elements: a shape over the limit counts as 0, so nothing is
// touched.
ULONGLONG ElementCount(const SAFEARRAY* array) noexcept {
    ULONGLONG count = 0;
    return CountElements(array, count) ? count : 0;
}

// Releases a run of elements and leaves each released slot null or empty. A second pass over the
// same slots then releases nothing, which SafeArrayRedim relies on when its reallocation fails.
// Plain values need no release and keep their bits.
void ReleaseElements(SAFEARRAY* array, ULONGLONG first, ULONGLONG count) noexcept {
    if (array->pvData == nullptr || count == 0) return;
    char* data = static_cast<char*>(array->pvData) + first * array->cbElements;
    if (array->fFeatures & FADF_BSTR) {
        BSTR* strings = reinterpret_cast<BSTR*>(data);
        for (ULONGLONG i = 0; i < count; ++i) {
            SysFreeString(strings[i]);
            strings[i] = nullptr;
        }
    } else if (array->fFeatures & FADF_VARIANT) {
        VARIANT* values = reinterpret_cast<VARIANT*>(data);
        for (ULONGLONG i = 0; i < count; ++i) {
            // A nested locked array cannot be freed; forgetting it beats freeing it under its user.
            if (FAILED(VariantClear(&values[i]))) VariantInit(&values[i]);
        }
    } else if (ElementsAreInterfaces(array)) {
        IUnknown** objects = reinterpret_cast<IUnknown**>(data);
        for (ULONGLONG i = 0; i < count; ++i) {
            if (objects[i] != nullptr) objects[i]->Release();
            objects[i] = nullptr;
        }
    }
}

// Copies `count` elements into zeroed storage; on failure the elements copied so far remain
// for the caller to release.
HRESULT CopyElements(const SAFEARRAY* source, void* destination, ULONGLONG count) noexcept {
    const std::size_t bytes = static_cast<std::size_t>(count * source->cbElements);
    if (source->fFeatures & FADF_BSTR) {
        const BSTR* from = static_cast<const BSTR*>(source->pvData);
        BSTR* to = static_cast<BSTR*>(destination);
        for (ULONGLONG i = 0; i < count; ++i) {
            // The slot is already null, so a null string stays null instead of turning into an
            // allocated empty one.
            if (from[i] == nullptr) continue;
            // Copying by byte length keeps embedded nulls and odd byte counts, which a copy up to
            // the terminator would lose.
            to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]), SysStringByteLen(from[i]));
            if (to[i] == nullptr) return E_OUTOFMEMORY;
        }
    } else if (source->fFeatures & FADF_VARIANT) {
        const VARIANT* from = static_cast<const VARIANT*>(source->pvData);
        VARIANT* to = static_cast<VARIANT*>(destination);
        for (ULONGLONG i = 0; i < count; ++i) {
            const HRESULT hr = VariantCopy(&to[i], &from[i]);
            if (FAILED(hr)) return hr;
        }
    } else {
        if (bytes > 0) std::memcpy(destination, source->pvData, bytes);
        // The memcpy duplicated the pointers without counting them. Each non-null one needs its
        // own reference, because both arrays will release it.
        if (ElementsAreInterfaces(source)) {
            IUnknown* const* objects = static_cast<IUnknown* const*>(destination);
            for (ULONGLONG i = 0; i < count; ++i)
                if (objects[i] != nullptr) objects[i]->AddRef();
        }
    }
    return S_OK;
}

// Offset of an element from its index list (leftmost dimension first).
HRESULT ElementOffset(const SAFEARRAY* array, const LONG* indices, ULONGLONG& offset) noexcept {
    if (indices == nullptr) return E_INVALIDARG;
    ULONGLONG cell = 0;
    ULONGLONG stride = 1;
    for (UINT dimension = 0; dimension < array->cDims; ++dimension) {
        // rgsabound is reversed: the leftmost dimension is the last entry.
        const SAFEARRAYBOUND& bound = array->rgsabound[array->cDims - 1 - dimension];
        // Widened before subtracting: an index near the top of LONG with a very negative lower
        // bound would overflow 32 bits.
        const LONGLONG position = static_cast<LONGLONG>(indices[dimension]) - bound.lLbound;
        if (position < 0 || position >= static_cast<LONGLONG>(bound.cElements)) return DISP_E_BADINDEX;
        cell += static_cast<ULONGLONG>(position) * stride;
        stride *= bound.cElements;  // bounded by the element limit checked at creation
    }
    offset = cell * array->cbElements;
    return S_OK;
}

// The last index is lower + count - 1, computed in 64 bits. A lower bound of 0x7FFFFFFF fits with
// one element but not with two. An empty dimension ends one below its lower bound.
bool BoundsFitLong(const SAFEARRAYBOUND& bound) noexcept {
    const LONGLONG upper = static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1;
    return upper <= 0x7FFFFFFFLL;
}

// calloc leaves the descriptor unlocked, without data and with zero bounds. The caller must fill
// in the bounds before anything counts the elements.
SAFEARRAY* AllocateDescriptor(UINT dimensions, VARTYPE vt, ULONG elementSize) noexcept {
    const std::size_t bytes = kPrefixBytes + DescriptorBytes(dimensions);
    char* block = static_cast<char*>(std::calloc(1, bytes));
    if (block == nullptr) return nullptr;
    const DWORD storedType = vt;
    std::memcpy(block + kVartypeOffset, &storedType, sizeof(DWORD));
    SAFEARRAY* array = reinterpret_cast<SAFEARRAY*>(block + kPrefixBytes);
    array->cDims = static_cast<USHORT>(dimensions);
    array->fFeatures = FeaturesFor(vt);
    array->cbElements = elementSize;
    return array;
}

// Frees the descriptor alone. The data block must be gone already or not yet allocated, or it
// leaks.
void FreeDescriptor(SAFEARRAY* array) noexcept { std::free(PrefixOf(array)); }

// SafeArrayCreate sets none of these bits, so what it makes is owned. With any of them set, the
// elements can still be released but neither the data block nor the descriptor goes to free().
bool OwnsData(const SAFEARRAY* array) noexcept {
    return (array->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) == 0;
}

}  // namespace

// The 0 for an unlisted type doubles as the test for support, so adding a case here makes
// SafeArrayCreate accept that type. If the type owns memory, FeaturesFor has to know it too.
ULONG SafeArrayElementSize(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}

// The bounds come leftmost first and are stored reversed. Each failure after the descriptor is
// allocated must free it before returning null.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dimensions, const SAFEARRAYBOUND* bounds) noexcept {
    const ULONG elementSize = SafeArrayElementSize(vt);
    if (elementSize == 0 || dimensions == 0 || dimensions > kSafeArrayMaxDimensions || bounds == nullptr) return nullptr;
    for (UINT i = 0; i < dimensions; ++i)
        if (!BoundsFitLong(bounds[i])) return nullptr;
    SAFEARRAY* array = AllocateDescriptor(dimensions, vt, elementSize);
    if (array == nullptr) return nullptr;
    // The first bound given goes to the last entry. CountElements reads the descriptor, so the
    // bounds have to be in place before the call below.
    for (UINT i = 0; i < dimensions; ++i) array->rgsabound[dimensions - 1 - i] = bounds[i];
    ULONGLONG count = 0;
    if (!CountElements(array, count)) {
        FreeDescriptor(array);
        return nullptr;
    }
    // Zeroed storage is a valid state for every element type: null BSTRs and interfaces,
    // VT_EMPTY variants.
    array->pvData = std::calloc(count == 0 ? 1 : static_cast<std::size_t>(count), elementSize);
    // An empty array asks for one element, so null here can only mean that memory ran out; calloc
    // of zero bytes may return null by itself.
    if (array->pvData == nullptr) {
        FreeDescriptor(array);
        return nullptr;
    }
    return array;
}

// The bound can be a local because SafeArrayCreate copies it into the descriptor.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) noexcept {
    const SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

// The lock test comes before anything is released, so a refused call changes nothing. Calling it
// again after success does no harm: with null data there is nothing to walk, and free accepts
// null.
HRESULT SafeArrayDestroyData(SAFEARRAY* array) noexcept {
    if (array == nullptr) return E_INVALIDARG;
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ReleaseElements(array, 0, ElementCount(array));
    // When the storage belongs to someone else, the elements are still released and emptied but
    // the block and its pointer stay.
    if (OwnsData(array)) {
        std::free(array->pvData);
        array->pvData = nullptr;
    }
    return S_OK;
}

// Null counts as success, which lets SafeArrayHolder call this without a test. A locked array
// returns its error with descriptor and data intact, so the caller still owns it.
HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept {
    if (array == nullptr) return S_OK;
    const HRESULT hr = SafeArrayDestroyData(array);
    if (FAILED(hr)) return hr;
    // A descriptor on the stack or inside a structure is its owner's to free.
    if (OwnsData(array)) FreeDescriptor(array);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) noexcept { return array == nullptr ? 0 : array->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* lowerBound) noexcept {
    if (array == nullptr || lowerBound == nullptr) return E_INVALIDARG;
    // Dimensions count from 1 at the left, so in a three-dimensional array dimension 1 is
    // rgsabound[2] and dimension 3 is rgsabound[0].
    if (dimension == 0 || dimension > array->cDims) return DISP_E_BADINDEX;
    *lowerBound = array->rgsabound[array->cDims - dimension].lLbound;
    return S_OK;
}

// A lower bound of 5 with 10 elements gives 14. An empty dimension gives one less than its lower
// bound, so a loop from lower to upper bound runs zero times.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* upperBound) noexcept {
    if (array == nullptr || upperBound == nullptr) return E_INVALIDARG;
    if (dimension == 0 || dimension > array->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& bound = array->rgsabound[array->cDims - dimension];
    *upperBound = static_cast<LONG>(static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) noexcept {
    if (array == nullptr || vt == nullptr) return E_INVALIDARG;
    // The prefix may be read only when this bit is set, since a descriptor from elsewhere may have
    // none. Without it the kind bits still name the four owning types; a plain type cannot be told
    // and fails, leaving *vt alone.
    if (array->fFeatures & FADF_HAVEVARTYPE) {
        DWORD storedType = 0;
        std::memcpy(&storedType, PrefixOf(array) + kVartypeOffset, sizeof(DWORD));
        *vt = static_cast<VARTYPE>(storedType);
    } else if (array->fFeatures & FADF_BSTR) {
        *vt = VT_BSTR;
    } else if (array->fFeatures & FADF_VARIANT) {
        *vt = VT_VARIANT;
    } else if (array->fFeatures & FADF_DISPATCH) {
        *vt = VT_DISPATCH;
    } else if (array->fFeatures & FADF_UNKNOWN) {
        *vt = VT_UNKNOWN;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) noexcept {
    if (array == nullptr) return E_INVALIDARG;
    // The count stops at 65535; a further lock fails and changes nothing, so it must not be
    // matched by an unlock.
    if (array->cLocks >= kMaxLocks) return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept {
    if (array == nullptr) return E_INVALIDARG;
    // An unmatched unlock is refused; decrementing the unsigned count from 0 would wrap and leave
    // the array locked for good.
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

// Each success needs one SafeArrayUnaccessData. The lock is taken before the pointer is handed
// out, and a failed lock leaves *data untouched. After SafeArrayDestroyData the call still
// succeeds, with a null pointer and the lock held.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    const HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) return hr;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept { return SafeArrayUnlock(array); }

// Takes no lock itself, so the address holds only until the array is resized or destroyed. Get and
// PutElement both find their slot, and have their indices checked, through here.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) noexcept {
    if (array == nullptr || element == nullptr || array->pvData == nullptr) return E_INVALIDARG;
    ULONGLONG offset = 0;
    const HRESULT hr = ElementOffset(array, indices, offset);
    if (FAILED(hr)) return hr;
    *element = static_cast<char*>(array->pvData) + offset;
    return S_OK;
}

// The caller's storage is written only once the copy exists, so a failed string or variant copy
// leaves it as it was.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* element) noexcept {
    if (element == nullptr) return E_INVALIDARG;
    void* slot = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &slot);
    if (FAILED(hr)) return hr;
    if (array->fFeatures & FADF_BSTR) {
        const BSTR source = *static_cast<BSTR*>(slot);
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(element) = copy;
    } else if (array->fFeatures & FADF_VARIANT) {
        // The caller's storage is an out parameter: it is overwritten, not cleared.
        VARIANT copy;
        // VariantCopy clears its target first, and the caller's storage may be uninitialized.
        // Copying into an initialized local and then moving the bits avoids clearing garbage.
        VariantInit(&copy);
        hr = VariantCopy(&copy, static_cast<VARIANT*>(slot));
        if (FAILED(hr)) return hr;
        std::memcpy(element, &copy, sizeof(VARIANT));
    } else {
        std::memcpy(element, slot, array->cbElements);
        // The bits just copied are a borrowed pointer; AddRef turns it into the reference the
        // caller will own.
        if (ElementsAreInterfaces(array)) {
            IUnknown* object = *static_cast<IUnknown**>(element);
            if (object != nullptr) object->AddRef();
        }
    }
    return S_OK;
}

// The new value is copied or counted before the old one is let go. A failed string copy therefore
// keeps the old string, and storing the value already in the slot works. Null is a real value for
// strings and interfaces, but is refused where `element` must point at data.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, void* element) noexcept {
    void* slot = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &slot);
    if (FAILED(hr)) return hr;
    if (array->fFeatures & FADF_BSTR) {
        const BSTR source = static_cast<BSTR>(element);
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        BSTR* target = static_cast<BSTR*>(slot);
        // Only now may the old string go: `element` can be the very string held in this slot.
        SysFreeString(*target);
        *target = copy;
    } else if (array->fFeatures & FADF_VARIANT) {
        if (element == nullptr) return E_INVALIDARG;
        hr = VariantCopy(static_cast<VARIANT*>(slot), static_cast<const VARIANT*>(element));
        if (FAILED(hr)) return hr;
    } else if (ElementsAreInterfaces(array)) {
        IUnknown* object = static_cast<IUnknown*>(element);
        // Counted before the release below, because for the same object that release might
        // otherwise drop the last reference.
        if (object != nullptr) object->AddRef();
        IUnknown** target = static_cast<IUnknown**>(slot);
        if (*target != nullptr) (*target)->Release();
        *target = object;
    } else {
        if (element == nullptr) return E_INVALIDARG;
        std::memcpy(slot, element, array->cbElements);
    }
    return S_OK;
}

// The copy starts unlocked and owns its memory whatever the source's storage was. A null source
// succeeds with a null copy.
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) noexcept {
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (source == nullptr) return S_OK;
    // The source may have been built by someone else, so the limits SafeArrayCreate enforces are
    // checked again before they size an allocation.
    if (source->cDims == 0 || source->cDims > kSafeArrayMaxDimensions || source->cbElements == 0) return E_INVALIDARG;
    ULONGLONG count = 0;
    if (!CountElements(source, count)) return E_INVALIDARG;
    VARTYPE vt = VT_EMPTY;
    // A source whose type cannot be told stores VT_EMPTY in the copy. Taking over the source's
    // feature bits below leaves FADF_HAVEVARTYPE clear, so that placeholder is not read as the
    // type.
    if (FAILED(SafeArrayGetVartype(source, &vt))) vt = VT_EMPTY;
    SAFEARRAY* result = AllocateDescriptor(source->cDims, vt, source->cbElements);
    if (result == nullptr) return E_OUTOFMEMORY;
    // Keep what describes the elements; drop how the source's memory was obtained.
    result->fFeatures = source->fFeatures & ~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED | FADF_FIXEDSIZE);
    // Both descriptors keep the bounds reversed, so they are copied straight across.
    for (UINT i = 0; i < source->cDims; ++i) result->rgsabound[i] = source->rgsabound[i];
    // A source without storage gives a copy without storage.
    if (source->pvData != nullptr) {
        result->pvData = std::calloc(count == 0 ? 1 : static_cast<std::size_t>(count), source->cbElements);
        if (result->pvData == nullptr) {
            FreeDescriptor(result);
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = CopyElements(source, result->pvData, count);
        if (FAILED(hr)) {
            // Releases the elements already copied; the remaining slots are zero and are skipped.
            // FreeDescriptor alone would leak them and the data block.
            SafeArrayDestroy(result);
            return hr;
        }
    }
    *copy = result;
    return S_OK;
}

// The leftmost index varies fastest, so changing the rightmost bound only adds or removes elements
// at the end. Going from 3 x 4 to 3 x 2 takes the count from 12 to 6: elements 6 to 11 are
// released and the first six keep their offsets.
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* newBound) noexcept {
    if (array == nullptr || newBound == nullptr || array->cDims == 0) return E_INVALIDARG;
    // Reallocation may move the block, which would leave a lock holder with a dangling pointer.
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    if ((array->fFeatures & FADF_FIXEDSIZE) || !OwnsData(array)) return E_INVALIDARG;
    if (!BoundsFitLong(*newBound)) return E_INVALIDARG;
    // After SafeArrayDestroyData there is no storage: everything is new.
    const ULONGLONG oldCount = array->pvData == nullptr ? 0 : ElementCount(array);
    // The new bound goes in before the count because CountElements reads the descriptor; the old
    // one is kept to undo this if the new shape is too large.
    const SAFEARRAYBOUND oldBound = array->rgsabound[0];
    array->rgsabound[0] = *newBound;
    ULONGLONG newCount = 0;
    if (!CountElements(array, newCount)) {
        array->rgsabound[0] = oldBound;
        return E_OUTOFMEMORY;
    }
    // The same number of elements needs no memory work; a changed lower bound is already in the
    // descriptor.
    if (newCount == oldCount) return S_OK;
    if (newCount < oldCount) {
        // Must come before realloc, which may cut off the tail and with it the only pointers to
        // those strings, objects or variants.
        ReleaseElements(array, newCount, oldCount - newCount);
    }
    // At least one element is requested, because realloc to zero bytes may free the block and
    // return null, which would look like a failure.
    const std::size_t newBytes = static_cast<std::size_t>((newCount == 0 ? 1 : newCount) * array->cbElements);
    void* data = std::realloc(array->pvData, newBytes);
    if (data == nullptr) {
        // Shrinking already freed the tail elements (now zero); the old block stays valid.
        array->rgsabound[0] = newCount < oldCount ? *newBound : oldBound;
        return E_OUTOFMEMORY;
    }
    array->pvData = data;
    if (newCount > oldCount) {
        // realloc leaves the added bytes undefined, and a later release would take them for
        // pointers. Without previous storage oldCount is 0, so the whole block is cleared.
        std::memset(static_cast<char*>(data) + oldCount * array->cbElements, 0,
                    static_cast<std::size_t>((newCount - oldCount) * array->cbElements));
    }
    return S_OK;
}
