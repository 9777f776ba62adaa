/*
 * Keeps the last state of one subscribed tag for a client and decides which updates are worth
 * sending. Initialize reads what it needs from the tag first; after that OnUpdate copies and
 * converts each new value, compares it with the stored state and, on a change, stores it, marks it
 * unsent and queues an active item with the subscription. TakeUnsentState later hands that state
 * out once and clears the mark, while GetState reads it without touching the mark. Timestamp,
 * quality, error, value and the marks share one lock, picked from a fixed table by the item's
 * address.
 */
#include "opcda/opc_item.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "addrspace/node_interfaces.h"
#include "addrspace/requested_type.h"
#include "addrspace/value_conversion.h"
#include "opcda/subscription_group.h"
#include "platform/automation/bstr.h"
#include "platform/automation/safearray.h"
#include "runtime/out_of_memory.h"

namespace {

// Both sides must already have the same vt and hold no array; ValuesEqual checks this first, so
// reading the same union member on each side is valid.
bool ScalarsEqual(const VARIANT& left, const VARIANT& right) {
    switch (left.vt) {
        case VT_EMPTY:
        case VT_NULL: return true;
        case VT_I1: return left.cVal == right.cVal;
        case VT_UI1: return left.bVal == right.bVal;
        case VT_I2: return left.iVal == right.iVal;
        case VT_UI2: return left.uiVal == right.uiVal;
        case VT_BOOL: return left.boolVal == right.boolVal;
        case VT_I4: return left.lVal == right.lVal;
        case VT_UI4: return left.ulVal == right.ulVal;
        case VT_INT: return left.intVal == right.intVal;
        case VT_UINT: return left.uintVal == right.uintVal;
        case VT_ERROR: return left.scode == right.scode;
        case VT_I8: return left.llVal == right.llVal;
        case VT_UI8: return left.ullVal == right.ullVal;
        // Bit equality: a NaN that stays NaN is no change, and -0.0 / 0.0 is one.
        case VT_R4: return std::memcmp(&left.fltVal, &right.fltVal, sizeof(float)) == 0;
        case VT_R8: return std::memcmp(&left.dblVal, &right.dblVal, sizeof(double)) == 0;
        case VT_DATE: return std::memcmp(&left.date, &right.date, sizeof(double)) == 0;
        case VT_CY: return left.cyVal.int64 == right.cyVal.int64;
        case VT_BSTR: return BstrView(left.bstrVal) == BstrView(right.bstrVal);
        case VT_DECIMAL: return std::memcmp(&left.decVal, &right.decVal, sizeof(DECIMAL)) == 0;
        // Interface values are compared by pointer, so an object whose contents changed behind the
        // same pointer still counts as equal.
        case VT_UNKNOWN:
        case VT_DISPATCH: return left.punkVal == right.punkVal;
        // A type not listed counts as different, so OnUpdate sends such a value each time rather
        // than losing a change.
        default: return false;
    }
}

// Decides equality for values outside the deadband rule. Whatever cannot be read or compared, such
// as a failed element read or an array of several dimensions, comes out as different, which costs
// an extra send but never hides a change.
bool ValuesEqual(const VARIANT& left, const VARIANT& right) {
    if (left.vt != right.vt) return false;
    if ((left.vt & VT_ARRAY) == 0) return ScalarsEqual(left, right);
    SAFEARRAY* a = left.parray;
    SAFEARRAY* b = right.parray;
    // Two null arrays are equal, and a null one differs from a real one. The pointers must be
    // sorted out here because the calls below need real arrays.
    if (a == nullptr || b == nullptr) return a == b;
    if (SafeArrayGetDim(a) != 1 || SafeArrayGetDim(b) != 1) return false;
    LONG lowA = 0, highA = -1, lowB = 0, highB = -1;
    if (FAILED(SafeArrayGetLBound(a, 1, &lowA)) || FAILED(SafeArrayGetUBound(a, 1, &highA)) ||
        FAILED(SafeArrayGetLBound(b, 1, &lowB)) || FAILED(SafeArrayGetUBound(b, 1, &highB)))
        return false;
    // The bounds themselves must match, not just the length: 0..2 and 1..3 both hold three
    // elements and still differ.
    if (lowA != lowB || highA != highB) return false;
    for (LONG index = lowA; index <= highA; ++index) {
        Variant elementA, elementB;
        if (FAILED(ReadArrayElement(a, index, elementA)) || FAILED(ReadArrayElement(b, index, elementB))) return false;
        // Going through ValuesEqual again also compares the elements' own types, and covers an
        // element that is itself an array.
        if (!ValuesEqual(elementA, elementB)) return false;
    }
    return true;
}

// An empty value counts as 0.0; a value that is no number counts as NaN, so any comparison
// with it reports a change.
double AsDouble(const VARIANT& value) {
    if (value.vt == VT_EMPTY) return 0.0;
    Variant converted;
    // The NaN spreads through the subtraction in OnUpdate, where the negated comparison turns it
    // into a change. Returning 0.0 here would let text and a small number pass as equal.
    if (FAILED(ChangeValueType(&converted, &value, 0, VT_R8)) || converted.vt != VT_R8) return std::nan("");
    return converted.dblVal;
}

// The state locks the items share (see the header). Enough of them that two items updated at
// once rarely meet on one; each on a cache line of its own.
constexpr std::size_t kStateLockCount = 128;
struct alignas(64) PaddedSection {
    CriticalSection section;
};
PaddedSection stateLocks[kStateLockCount];

}  // namespace

COPCItem::COPCItem(ComPtr<COPCSubscriptionGroup> subscription, ComPtr<COPCTag> tag, const ItemSetup& setup)
    : forceUpdate_(setup.forceUpdate),
      alwaysTimestamp_(setup.alwaysTimestamp),
      clientHandle_(setup.clientHandle),
      subscription_(std::move(subscription)),
      tag_(std::move(tag)),
      requestedType_(VT_EMPTY),
      active_(setup.active) {
    // The client's identifier is stored only if it differs from the tag's text, which saves a
    // string per item in the usual case. A null tag is tested first, so its text is not asked for
    // and ItemId() still has something to return.
    if (!tag_ || tag_->ItemIdText() != setup.itemId) {
        extra_ = std::make_unique<Extra>();
        extra_->hasOwnItemId = true;
        extra_->ownItemId = setup.itemId;
    }
}

CriticalSection& COPCItem::StateLock() const noexcept {
    // Fibonacci hashing of the address: neighbouring items land on different sections.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
    // Shifting a 64-bit product right by 57 leaves 7 bits, so the index runs from 0 to 127 and
    // fits the 128 sections exactly. A different kStateLockCount needs a different shift: 256
    // sections would need 56.
    return stateLocks[(address * 0x9E3779B97F4A7C15ull) >> 57].section;
}

// Type and access rights are required and their failure ends the setup. Conversion flags and EU
// data are optional: without them the flags stay 0 and the item is treated as not analog, so
// OnUpdate compares its values exactly.
HRESULT COPCItem::Initialize() {
    if (!tag_) return E_FAIL;
    HRESULT hr = tag_->GetCanonicalType(0, &canonicalType_);
    if (FAILED(hr)) return hr;
    hr = tag_->GetAccessRights(0, &accessRights_);
    if (FAILED(hr)) return hr;
    DWORD flags = 0;
    if (SUCCEEDED(tag_->GetReadConversionFlags(&flags))) readFlags_ = flags;
    // The EU facts are read once here: the change decision runs under the tag's subscriber
    // lock and must not ask the tag again.
    Variant euType;
    if (SUCCEEDED(tag_->GetNodePropertyValue(kPropertyEuType, &euType)) &&
        SUCCEEDED(euType.ChangeType(VT_I4)) && euType.lVal == OPC_ANALOG) {
        Variant euInfo;
        // Insisting on an array of VT_R8 is what allows dblVal to be read from both elements below
        // without a conversion.
        if (SUCCEEDED(tag_->GetNodePropertyValue(kPropertyEuInfo, &euInfo)) && euInfo.vt == (VT_ARRAY | VT_R8) &&
            euInfo.parray != nullptr) {
            LONG low = 0, high = -1;
            SafeArrayGetLBound(euInfo.parray, 1, &low);
            SafeArrayGetUBound(euInfo.parray, 1, &high);
            Variant lowValue, highValue;
            // At least two elements are needed: bounds 0..1 give 1 and pass, a single element
            // gives 0 and is skipped. If both bound calls fail, the starting values 0 and -1 give
            // -1 and are skipped too.
            if (high - low >= 1 && SUCCEEDED(ReadArrayElement(euInfo.parray, low, lowValue)) &&
                SUCCEEDED(ReadArrayElement(euInfo.parray, low + 1, highValue))) {
                try {
                    // The constructor may already have made the block for the client's own
                    // identifier, which a fresh one would throw away.
                    if (!extra_) extra_ = std::make_unique<Extra>();
                } catch (const std::bad_alloc&) {
                    return CountOutOfMemory(E_OUTOFMEMORY);
                }
                extra_->analog = true;
                extra_->euLow = lowValue.dblVal;
                extra_->euHigh = highValue.dblVal;
            }
        }
    }
    return S_OK;
}

HRESULT COPCItem::SetRequestedType(VARTYPE type) {
    if ((type & VT_VECTOR) != 0) return OPC_E_BADTYPE;
    if (!IsValidRequestedType(type)) return OPC_E_BADTYPE;
    // VT_EMPTY asks for no particular type, so the tag has nothing to check and OnUpdate leaves
    // values in the type they arrive in.
    if (type != VT_EMPTY) {
        const HRESULT hr = tag_->CheckRequestedType(0, type);
        if (FAILED(hr)) return hr;
        // A success code other than S_OK is the tag's refusal, so testing with FAILED alone would
        // store a type the tag declined.
        if (hr != S_OK) return OPC_E_BADTYPE;
    }
    requestedType_.store(type, std::memory_order_relaxed);
    return S_OK;
}

HRESULT COPCItem::GetEuInfo(VARIANT* info) const {
    if (info == nullptr) return E_POINTER;
    // The caller's variant is initialised, not cleared, so whatever it held before is not
    // released. From here on each return leaves it valid, either empty or holding the array.
    VariantInit(info);
    if (EuType() != OPC_ANALOG) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, 2);
    if (array == nullptr) return CountOutOfMemory(E_OUTOFMEMORY);
    double* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) {
        SafeArrayDestroy(array);
        return E_FAIL;
    }
    data[0] = extra_->euLow;
    data[1] = extra_->euHigh;
    SafeArrayUnaccessData(array);
    info->vt = VT_ARRAY | VT_R8;
    // The array now belongs to the caller's variant and is released when that is cleared.
    info->parray = array;
    return S_OK;
}

bool COPCItem::HasState() const {
    CriticalSectionLock guard(StateLock());
    return hasState_;
}

HRESULT COPCItem::GetState(ItemState& state) const {
    // The caller's value goes after the lock (see the header).
    Variant previous = std::move(state.value);
    state.value.Clear();
    CriticalSectionLock guard(StateLock());
    CopyStateLocked(state);
    return S_OK;
}

void COPCItem::CopyStateLocked(ItemState& state) const {
    state.clientHandle = ClientHandle();
    state.timestamp = timestamp_;
    state.quality = quality_;
    state.error = error_;
    const HRESULT hr = state.value.CopyFrom(value_);
    // If the copy fails, say for lack of memory, the client gets an empty value with the copy's
    // error in place of the stored one. The item's own state stays as it was.
    if (FAILED(hr)) {
        state.value.Clear();
        state.error = hr;
    }
}

bool COPCItem::TakeUnsentState(ItemState& state) {
    Variant previous = std::move(state.value);
    state.value.Clear();
    // The mark is cleared under the same lock as the state is read, so what is marked sent is
    // exactly what goes out: a change after this marks the item again for the next run.
    CriticalSectionLock guard(StateLock());
    // On false the caller's old value is already gone, but the other fields of state are untouched
    // and must not be sent.
    if (!unsent_ && !resend_) return false;
    unsent_ = false;
    // Both marks are cleared together, so a change and a resend asked for before the same run lead
    // to one send.
    resend_ = false;
    CopyStateLocked(state);
    return true;
}

// Only sets the mark. It does not queue the item, so the caller must see to it that a run reaches
// it.
void COPCItem::RequestResend() {
    CriticalSectionLock guard(StateLock());
    resend_ = true;
}

HRESULT COPCItem::GetTag(COPCTag** tag) {
    if (tag == nullptr) return E_POINTER;
    return tag_.CopyTo(tag);
}

HRESULT COPCItem::GetRequestedType(VARTYPE* type) {
    if (type == nullptr) return E_POINTER;
    *type = RequestedType();
    return S_OK;
}

HRESULT COPCItem::GetProperty(DWORD* property) {
    if (property == nullptr) return E_POINTER;
    *property = 0;
    return S_OK;
}

HRESULT COPCItem::GetRate(DWORD* milliseconds) {
    if (milliseconds == nullptr) return E_POINTER;
    // An item without a subscription and a group with rate 0 both end up as kNoRate.
    const DWORD rate = subscription_ ? subscription_->RevisedRate() : 0;
    *milliseconds = rate == 0 ? kNoRate : rate;
    return S_OK;
}

HRESULT COPCItem::IsForeground(BOOL* foreground) {
    if (foreground == nullptr) return E_POINTER;
    *foreground = TRUE;
    return S_OK;
}

HRESULT COPCItem::IsBackground(BOOL* background) {
    if (background == nullptr) return E_POINTER;
    *background = FALSE;
    return S_OK;
}

HRESULT COPCItem::OnUpdate(DWORD property, HRESULT error, ULONGLONG updateTime, ULONGLONG timestamp, WORD quality,
                           const VARIANT* value) {
    // Property 0 is what GetProperty subscribes with, so it counts as the value here; updates of
    // other properties are ignored.
    if (property != 0 && property != kPropertyValue) return S_OK;

    // The new value is copied and converted before the lock is taken, and it is declared outside
    // the locked block so that whatever it holds at the end is released after the lock.
    Variant newValue;
    if (value != nullptr && SUCCEEDED(error)) {
        const HRESULT copied = newValue.CopyFrom(*value);
        if (FAILED(copied)) {
            newValue.Clear();
            error = copied;
            quality = OPC_QUALITY_BAD;
        }
    }
    const VARTYPE requested = RequestedType();
    // An empty value is left alone even when a type was requested, and a value already in that
    // type skips the conversion.
    if (requested != VT_EMPTY && SUCCEEDED(error) && newValue.vt != VT_EMPTY && newValue.vt != requested) {
        Variant converted;
        const HRESULT hr = ChangeValueType(&converted, &newValue, readFlags_, requested);
        if (FAILED(hr)) {
            newValue.Clear();
            // A failed conversion becomes part of the item's state: the client sees the
            // conversion's error with bad quality and no value.
            error = hr;
            quality = OPC_QUALITY_BAD;
        } else {
            newValue = std::move(converted);
        }
    }

    bool queue = false;
    const bool analog = extra_ && extra_->analog;
    {
        CriticalSectionLock guard(StateLock());
        // The timestamp moves on even if the update is no change. The item is not marked unsent
        // for it, so the newer time shows in GetState or with the next send.
        if (alwaysTimestamp_) timestamp_ = timestamp;
        // The very first update is always delivered: the client must learn the initial state.
        bool change = !hasState_ || forceUpdate_ || error != error_ || quality != quality_;
        // Values are compared only for a good or uncertain update. While error and bad quality
        // stay the same, a different value alone is not sent.
        if (!change && SUCCEEDED(error) && (quality & OPC_QUALITY_MASK) != OPC_QUALITY_BAD) {
            if (analog) {
                const double threshold =
                    static_cast<double>(subscription_->Deadband()) * (extra_->euHigh - extra_->euLow) * 0.01;
                const double difference = std::fabs(AsDouble(value_) - AsDouble(newValue));
                // With a span of 0 to 200 and a deadband of 5 percent the threshold is 5 * 200 *
                // 0.01 = 10, so 50 to 60 is no change and 50 to 60.5 is one. The difference is
                // against the last stored value, so slow drift adds up until it is sent. Written
                // as a negation so that a NaN difference counts as a change.
                change = !(difference <= std::fabs(threshold));
            } else {
                change = !ValuesEqual(value_, newValue);
            }
        }
        if (change) {
            hasState_ = true;
            timestamp_ = timestamp;
            quality_ = quality;
            error_ = error;
            // The old value leaves in newValue, let go of after the lock.
            if (FAILED(error)) newValue.Clear();
            std::swap(static_cast<VARIANT&>(value_), static_cast<VARIANT&>(newValue));
            unsent_ = true;
            // An inactive item keeps the new state and its unsent mark but is not queued.
            queue = IsActive();
        }
    }
    // Called after the state lock is released, because MarkPending belongs to the subscription and
    // nothing else may be taken under that lock.
    if (queue) subscription_->MarkPending(this, updateTime);
    return S_OK;
}

HRESULT COPCItem::OnTagEvent(DWORD) { return S_OK; }

// An item is the object a client has by the hundred thousand: its size is a budget (one
// allocator chunk of 112 bytes), not an accident of the members' order.
static_assert(sizeof(COPCItem) <= 104, "COPCItem outgrew its allocator chunk");
