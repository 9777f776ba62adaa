#include "tagcache/write_operation.h"

#include <atomic>
#include <string>

#include "addrspace/cached_value.h"
#include "addrspace/node_interfaces.h"
#include "addrspace/quality.h"
#include "addrspace/result_texts.h"
#include "platform/win32/time.h"

namespace {

// Tracking modes: which events each tracked step raises.
constexpr DWORD kTrackingTrackingEvent = 1;
constexpr DWORD kTrackingSimpleEvent = 2;
constexpr DWORD kTrackingBoth = 3;

DWORD SeverityOf(HRESULT result) noexcept {
    if (result == S_OK) return kSeveritySucceeded;
    return result > 0 ? kSeverityWarning : kSeverityFailed;
}

}  // namespace

HRESULT COPCWriteOperation::QueryInterfaceFallback(REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT COPCWriteOperation::AddToDeviceOperation(COPCTag* tag, DWORD count, const DWORD* properties) {
    if (tag == nullptr || (count > 0 && properties == nullptr)) return E_INVALIDARG;
    CriticalSectionLock lock(OperationLock());
    return tag->AddToWriteOperation(static_cast<IWriteOperation*>(this), count, properties);
}

HRESULT COPCWriteOperation::SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) {
    return OperationCore::SetTagsAndPrepare(count, tags, properties);
}

HRESULT COPCWriteOperation::Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) {
    return OperationCore::Prepare(source, count, handles, extra);
}

HRESULT COPCWriteOperation::Execute(DWORD count, const VARIANT* values, HRESULT* errors) {
    CriticalSectionLock lock(OperationLock());
    if (count != RequestCount()) return E_FAIL;
    if (count > 0 && (values == nullptr || errors == nullptr)) return E_INVALIDARG;
    const ULONGLONG startTime = GetSystemFileTime();
    for (DWORD i = 0; i < count; ++i) errors[i] = RequestError(i);

    // A flag array without its values array gives nothing to use: treated as not given.
    const bool qualitiesGiven = runArrays_.qualityGiven != nullptr && runArrays_.qualities != nullptr;
    const bool timestampsGiven = runArrays_.timestampGiven != nullptr && runArrays_.timestamps != nullptr;

    bool anyPairFailed = false;
    for (const TagTableEntry& entry : TagTable()) {
        COPCTag* tag = entry.tag.Get();
        for (const auto& [property, requests] : entry.properties) {
            VARTYPE canonicalType = VT_EMPTY;
            const HRESULT typeHr = tag->GetCanonicalType(property, &canonicalType);
            bool pairFailed = FAILED(typeHr);

            for (const DWORD index : requests) {
                if (index >= count) continue;  // cannot happen: sets hold prepared indices only
                const bool hasQuality = qualitiesGiven && runArrays_.qualityGiven[index] != 0;
                const bool hasTimestamp = timestampsGiven && runArrays_.timestampGiven[index] != 0;
                const WORD quality = hasQuality ? runArrays_.qualities[index] : kQualityGood;
                const ULONGLONG timestamp = hasTimestamp ? runArrays_.timestamps[index] : startTime;

                HRESULT hr = typeHr;
                if (FAILED(RequestError(index))) {
                    hr = RequestError(index);
                    TrackWrite(tag, kTextWriteErrorGiven, hr);
                }
                // An empty value only means something when it carries a quality or a time.
                if (values[index].vt == VT_EMPTY && !hasQuality && !hasTimestamp) {
                    hr = OPC_E_BADTYPE;
                    TrackWrite(tag, kTextWriteEmptyValue, hr);
                }
                if (SUCCEEDED(hr)) {
                    Variant copy;
                    hr = copy.CopyFrom(values[index]);
                    if (SUCCEEDED(hr) && copy.vt != VT_EMPTY && canonicalType != VT_EMPTY) {
                        hr = tag->ConvertFromRequested(&copy, canonicalType);
                        if (FAILED(hr)) TrackWrite(tag, kTextWriteCanonicalConversionFailed, hr);
                    }
                    if (SUCCEEDED(hr)) hr = WriteItem(tag, property, timestamp, quality, &copy);
                }
                errors[index] = hr;
                if (FAILED(hr)) pairFailed = true;
            }
            if (pairFailed) anyPairFailed = true;
        }
    }
    return anyPairFailed ? S_FALSE : S_OK;
}

HRESULT COPCWriteOperation::WriteItem(COPCTag* tag, DWORD property, ULONGLONG timestamp, WORD quality,
                                      const VARIANT* value) {
    if (tag == nullptr || value == nullptr) return E_INVALIDARG;
    CriticalSectionLock lock(OperationLock());

    HRESULT hr = tag->CheckNodeVersion();
    if (FAILED(hr)) return hr;
    DWORD rights = 0;
    hr = tag->GetAccessRights(property, &rights);
    if (FAILED(hr)) return hr;
    BOOL fixedValue = FALSE;
    hr = tag->GetFixedValueFlag(&fixedValue);
    if (FAILED(hr)) return hr;

    if ((rights & kNodeWriteable) == 0) {
        TrackWrite(tag, kTextWriteNotWriteable, OPC_E_BADRIGHTS);
        return OPC_E_BADRIGHTS;
    }

    Variant deviceValue;
    if (value->vt != VT_EMPTY) {
        hr = tag->ConvertToDevice(property, value, &deviceValue);
        if (FAILED(hr)) {
            TrackWrite(tag, kTextWriteDeviceConversionFailed, hr);
            return hr;
        }
    }

    if (fixedValue && RecordPropertyOf(property) == kValuePropertyId) {
        hr = tag->SetFixedValue(&deviceValue);
    } else if (quality == kQualityGood) {
        TagCounters().deviceWrites.fetch_add(1, std::memory_order_relaxed);
        hr = tag->WriteToDevice(static_cast<IWriteOperation*>(this), property, timestamp, kQualityGood, &deviceValue);
    } else {
        // A value that is not good is not worth sending to the device: only the cache learns it.
        // The cache holds canonical values (what a read stores), so it gets the value as the
        // client's write arrived in the canonical type, not the device form: for a scaled item
        // the device form is the raw PLC number, which clients would take for engineering units.
        hr = tag->UpdateValue(property, GetSystemFileTime(), timestamp, quality, value, S_OK);
    }
    TrackWrite(tag, SUCCEEDED(hr) ? kTextWriteSucceeded : kTextWriteFailed, hr);

    // Read after the write: the driver's tag switches the flag off while it writes.
    if (AutoUpdateCache() && SUCCEEDED(hr)) {
        // The cache holds what a read would have put there: the written device value taken back
        // into the canonical form (engineering units, canonical type), so a scaled item never
        // shows its raw value and reads and writes leave the same form. Should the way back
        // fail, the value as the client wrote it (already in the canonical type) stands in.
        Variant cachedValue;
        if (deviceValue.vt == VT_EMPTY ||
            FAILED(tag->ConvertToCanonical(property, &deviceValue, &cachedValue))) {
            cachedValue.CopyFrom(*value);
        }
        tag->UpdateValue(property, GetSystemFileTime(), timestamp, quality, &cachedValue, hr);
    }
    return hr;
}

HRESULT COPCWriteOperation::Run(DWORD count, const VARIANT* values, const DWORD* qualityGiven, const WORD* qualities,
                                const DWORD* timestampGiven, const ULONGLONG* timestamps, HRESULT* errors) {
    return RunWithWord(0, count, values, qualityGiven, qualities, timestampGiven, timestamps, errors);
}

HRESULT COPCWriteOperation::RunWithWord(DWORD word, DWORD count, const VARIANT* values, const DWORD* qualityGiven,
                                        const WORD* qualities, const DWORD* timestampGiven,
                                        const ULONGLONG* timestamps, HRESULT* errors) {
    CriticalSectionLock lock(OperationLock());
    SetExecutionWord(word);
    // The caller's arrays are valid for this call only: never keep them past it.
    struct ArraysForTheRun {
        RunArrays& arrays;
        ~ArraysForTheRun() { arrays = RunArrays{}; }
    } scope{runArrays_};
    runArrays_ = RunArrays{qualityGiven, qualities, timestampGiven, timestamps};
    return Execute(count, values, errors);
}

HRESULT COPCWriteOperation::GetRequestFlags(DWORD* flags) {
    if (flags == nullptr) return E_POINTER;
    CriticalSectionLock lock(OperationLock());
    *flags = RequestFlags();
    return S_OK;
}

HRESULT COPCWriteOperation::SetTrackingMode(DWORD mode) {
    CriticalSectionLock lock(OperationLock());
    trackingMode_ = mode;
    return S_OK;
}

HRESULT COPCWriteOperation::SetAutoUpdateCache(DWORD flag) {
    CriticalSectionLock lock(OperationLock());
    autoUpdateCache_ = flag;
    return S_OK;
}

HRESULT COPCWriteOperation::MarkRequestFailed(DWORD index, HRESULT failure, HRESULT* errors) const noexcept {
    if (errors == nullptr || index >= RequestCount() || SUCCEEDED(failure)) return E_INVALIDARG;
    if (FAILED(errors[index])) return S_FALSE;
    errors[index] = failure;
    return S_OK;
}

void COPCWriteOperation::TrackWrite(COPCTag* tag, std::u16string_view text, HRESULT result) {
    const DWORD mode = trackingMode_;
    const bool tracking = mode == kTrackingTrackingEvent || mode == kTrackingBoth;
    const bool simple = mode == kTrackingSimpleEvent || mode == kTrackingBoth;
    IEventGeneration* owner = Owner();
    if ((!tracking && !simple) || owner == nullptr || tag == nullptr) return;
    std::u16string itemId;
    if (FAILED(tag->GetItemID(&itemId))) return;
    const DWORD severity = SeverityOf(result);
    const ULONGLONG now = GetSystemFileTime();
    if (tracking) owner->GenerateTrackingEvent(itemId, now, text, severity, kCategoryAdvancedControl, u"");
    if (simple) owner->GenerateSimpleEvent(itemId, now, text, severity, kCategorySystemMessage);
}
