#include "tagcache/read_operation.h"

#include <atomic>
#include <utility>

#include "addrspace/cached_value.h"
#include "addrspace/quality.h"
#include "addrspace/value_conversion.h"
#include "runtime/out_of_memory.h"
#include "platform/win32/time.h"

namespace {

// The whole sub-status field of an OPC quality word (bits 2 to 5).
constexpr WORD kSubStatusField = 0x3C;

// The quality a failed device read leaves in the cache: what the device step reported when it
// says why (bad with a sub-status, such as the driver's 0x18 or 0x0C), else communication
// failure, since a device that gave no usable answer is what the client must be told about.
WORD FailureQualityOf(WORD reported) noexcept {
    if (IsBadQuality(reported) && (reported & kSubStatusField) != 0) return reported;
    return kQualityCommunicationFailure;
}

}  // namespace

HRESULT COPCReadOperation::QueryInterfaceFallback(REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT COPCReadOperation::AddToDeviceOperation(COPCTag* tag, DWORD count, const DWORD* properties) {
    if (tag == nullptr || (count > 0 && properties == nullptr)) return E_INVALIDARG;
    CriticalSectionLock lock(OperationLock());
    // The tag serves the item properties 2, 3 and 4 from its value, so it registers for that.
    std::vector<DWORD> mapped;
    try {
        mapped.reserve(count);
        for (DWORD i = 0; i < count; ++i) mapped.push_back(RecordPropertyOf(properties[i]));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return tag->AddToReadOperation(static_cast<IReadOperation*>(this), count, mapped.data());
}

HRESULT COPCReadOperation::SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) {
    return OperationCore::SetTagsAndPrepare(count, tags, properties);
}

HRESULT COPCReadOperation::Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) {
    return OperationCore::Prepare(source, count, handles, extra);
}

HRESULT COPCReadOperation::Execute(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities,
                                   VARIANT* values, HRESULT* errors) {
    CriticalSectionLock lock(OperationLock());
    const ULONGLONG updateTime = GetSystemFileTime();
    if (count != RequestCount()) return E_FAIL;
    if (count > 0 && (requestWords == nullptr || timestamps == nullptr || qualities == nullptr ||
                      values == nullptr || errors == nullptr))
        return E_INVALIDARG;

    for (DWORD i = 0; i < count; ++i) {
        requestWords[i] = RequestWord(i);
        errors[i] = RequestError(i);
    }

    HRESULT result = S_OK;
    // Tags must not re-prepare this operation from inside their reads: the table is walked
    // in place.
    for (const TagTableEntry& entry : TagTable()) {
        COPCTag* tag = entry.tag.Get();
        for (const auto& [property, requests] : entry.properties) {
            ULONGLONG timestamp = kNoFileTime;
            WORD quality = kQualityBad;
            Variant value;
            // The value record first: that is what the cache keeps, whichever facet of it the
            // requests of this pair asked for.
            HRESULT hr = ReadRecord(tag, property, &timestamp, &quality, &value);
            const DeviceStepOutcome deviceStep = std::exchange(lastDeviceStep_, DeviceStepOutcome{});

            if (SUCCEEDED(hr) || hr == OPC_E_BADRIGHTS) {
                tag->UpdateCache(property, updateTime, timestamp, quality, &value, hr);
            } else if (deviceStep.ran) {
                // A PLC that stops answering, or a value that no longer has a canonical form (a
                // scaled value beyond its type, an item whose conversion is missing), must not
                // look healthy: without this record the cache would keep serving the last value
                // with good quality to every client and subscriber. A closed tag is left alone:
                // its subscribers were told why already.
                BOOL closed = FALSE;
                if (FAILED(tag->IsClosed(&closed)) || !closed) {
                    const WORD failureQuality = deviceStep.failed ? FailureQualityOf(deviceStep.quality) : kQualityBad;
                    const Variant empty;
                    tag->UpdateCache(property, updateTime, GetSystemFileTime(), failureQuality, &empty, hr);
                }
            }
            // Failures before the device step (the node is gone, no rights could be had) leave
            // the tag's record as it was.

            // The item properties 3 and 4 answer with a facet of the record, made only now that
            // the record itself is stored.
            if (SUCCEEDED(hr)) hr = AnswerItemProperty(property, timestamp, quality, value);

            for (const DWORD index : requests) {
                if (index >= count) continue;  // cannot happen: sets hold prepared indices only
                HRESULT requestHr = hr;
                Variant copy;
                if (SUCCEEDED(requestHr)) requestHr = copy.CopyFrom(value);
                if (SUCCEEDED(requestHr)) {
                    VARTYPE requested = VT_EMPTY;
                    if (IRequestItem* item = RequestItem(index)) requestHr = item->GetRequestedType(&requested);
                    if (SUCCEEDED(requestHr)) requestHr = tag->ConvertToRequested(&copy, requested);
                }
                ULONGLONG requestTimestamp = timestamp;
                WORD requestQuality = quality;
                if (FAILED(requestHr)) {
                    requestTimestamp = GetSystemFileTime();
                    requestQuality = kQualityBad;
                    copy.Clear();
                }
                timestamps[index] = requestTimestamp;
                qualities[index] = requestQuality;
                if (SUCCEEDED(requestHr)) {
                    const HRESULT copyHr = VariantCopy(&values[index], &copy);
                    if (FAILED(copyHr)) requestHr = copyHr;
                }
                if (SUCCEEDED(RequestError(index))) errors[index] = requestHr;
                if (FAILED(requestHr)) result = S_FALSE;
            }
        }
    }
    return result;
}

HRESULT COPCReadOperation::ReadItem(COPCTag* tag, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                    VARIANT* value) {
    if (tag == nullptr || timestamp == nullptr || quality == nullptr || value == nullptr) return E_INVALIDARG;
    CriticalSectionLock lock(OperationLock());
    Variant answer;
    HRESULT hr = ReadRecord(tag, property, timestamp, quality, &answer);
    if (SUCCEEDED(hr)) hr = AnswerItemProperty(property, *timestamp, *quality, answer);
    const HRESULT clearHr = VariantClear(value);
    if (FAILED(clearHr)) return clearHr;
    answer.Detach(value);
    return hr;
}

HRESULT COPCReadOperation::ReadRecord(COPCTag* tag, DWORD property, ULONGLONG* timestamp, WORD* quality,
                                      VARIANT* value) {
    lastDeviceStep_ = DeviceStepOutcome{};

    HRESULT hr = tag->CheckNodeVersion();
    if (FAILED(hr)) return hr;
    DWORD rights = 0;
    hr = tag->GetAccessRights(property, &rights);
    if (FAILED(hr)) return hr;

    auto readFromDevice = [this, tag](DWORD recordProperty, ULONGLONG* stepTimestamp, WORD* stepQuality,
                                      VARIANT* stepValue) -> HRESULT {
        TagCounters().deviceReads.fetch_add(1, std::memory_order_relaxed);
        const HRESULT stepHr = tag->ReadFromDevice(static_cast<IReadOperation*>(this), recordProperty, stepTimestamp,
                                                   stepQuality, stepValue);
        lastDeviceStep_ = DeviceStepOutcome{true, FAILED(stepHr), *stepQuality};
        return stepHr;
    };
    return ReadValueRecord(*tag, property, rights, readFromDevice, timestamp, quality, value);
}

HRESULT COPCReadOperation::Run(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities,
                               VARIANT* values, HRESULT* errors) {
    return RunWithWord(0, count, requestWords, timestamps, qualities, values, errors);
}

HRESULT COPCReadOperation::RunWithWord(DWORD word, DWORD count, DWORD* requestWords, ULONGLONG* timestamps,
                                       WORD* qualities, VARIANT* values, HRESULT* errors) {
    CriticalSectionLock lock(OperationLock());
    SetExecutionWord(word);
    return Execute(count, requestWords, timestamps, qualities, values, errors);
}

HRESULT COPCReadOperation::GetRequestFlags(DWORD* flags) {
    if (flags == nullptr) return E_POINTER;
    CriticalSectionLock lock(OperationLock());
    *flags = RequestFlags();
    return S_OK;
}

HRESULT COPCReadOperation::DispatchScan(std::function<void()>) { return E_NOTIMPL; }

HRESULT COPCReadOperation::RunScan() { return Run(0, nullptr, nullptr, nullptr, nullptr, nullptr); }

HRESULT COPCReadOperation::SetOperationName(std::u16string_view name) {
    CriticalSectionLock lock(OperationLock());
    try {
        name_.assign(name);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCReadOperation::GetOperationName(std::u16string* name) {
    if (name == nullptr) return E_POINTER;
    CriticalSectionLock lock(OperationLock());
    try {
        *name = name_;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}
