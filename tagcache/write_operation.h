// COPCWriteOperation: writes one value per request to its (tag, property) pair, with an
// optional quality and timestamp per request (the value-quality-timestamp write), and reports
// the steps to write tracking through the owner's IEventGeneration.
//
// Users: the scanner's pool serves client writes (AttachOwner, SetTrackingMode,
// SetAutoUpdateCache, Prepare, RunWithWord, AttachOwner(null)). Each tag registers with the
// operation (AddToWriteOperation) and later writes (WriteToDevice), both with this
// operation's IWriteOperation, through which the driver's tag reaches the driver's derived
// operation (QueryInterface, extended by QueryInterfaceFallback).
//
// Derived driver operations override Prepare (plan the blocks after the base preparation)
// and Execute: the base Execute first (every tag stores its value into the blocks), then the
// exchanges; a block that failed is reported with MarkRequestFailed for each request of the
// pairs it carried (found through TagTable()), so the client does not see success for a value
// the PLC never took. Instances of every derived class count under "COPCWriteOperation".
#pragma once

#include <string_view>

#include "platform/com/comobject.h"
#include "tagcache/opc_tag.h"
#include "tagcache/operation_core.h"
#include "tagcache/tag_interfaces.h"

class COPCWriteOperation : public ComObject<COPCWriteOperation, IWriteOperation>, public OperationCore {
public:
    static constexpr const char* kClassName = "COPCWriteOperation";

    COPCWriteOperation() = default;

    // Further interfaces of derived classes; E_NOINTERFACE here.
    virtual HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // --- operation table (see OperationCore for the shared slots)

    // The tag's AddToWriteOperation with this operation's IWriteOperation, properties as given.
    HRESULT AddToDeviceOperation(COPCTag* tag, DWORD count, const DWORD* properties) override;
    HRESULT SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) override;
    HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) override;

    // Writes the value of every prepared request (arrays of `count` entries, which must be the
    // prepared count: E_FAIL and nothing written otherwise; missing arrays with a non-zero
    // count are E_INVALIDARG). Pairs in table order, requests of a pair in index order, each
    // with its own value converted to the canonical type and handed to WriteItem; the qualities
    // and timestamps given to Run apply. errors[i] receives each request's result; S_FALSE when
    // any pair failed.
    virtual HRESULT Execute(DWORD count, const VARIANT* values, HRESULT* errors);
    // One item: node version, write access, the value in the device type, then the fixed
    // value, the device write (quality good) or a cache-only update (any other quality), and
    // the cache update with the written value when the cache update flag is on.
    virtual HRESULT WriteItem(COPCTag* tag, DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value);

    // --- IWriteOperation
    HRESULT Run(DWORD count, const VARIANT* values, const DWORD* qualityGiven, const WORD* qualities,
                const DWORD* timestampGiven, const ULONGLONG* timestamps, HRESULT* errors) override;
    HRESULT RunWithWord(DWORD word, DWORD count, const VARIANT* values, const DWORD* qualityGiven,
                        const WORD* qualities, const DWORD* timestampGiven, const ULONGLONG* timestamps,
                        HRESULT* errors) override;
    HRESULT GetRequestFlags(DWORD* flags) override;
    // 0 none, 1 a tracking event, 2 a simple event, 3 both per tracked step. Any other number
    // is kept and raises nothing: a setting out of range must not make every write fail.
    HRESULT SetTrackingMode(DWORD mode) override;
    // Non-zero: a successful write also puts the written value into the tag's cache. The
    // driver's tags switch it off while they write, so their cache learns from the next scan.
    HRESULT SetAutoUpdateCache(DWORD flag) override;

protected:
    ~COPCWriteOperation() override = default;

    // For a derived Execute, after the base Execute filled `errors` (the caller's array of
    // RequestCount() entries): reports request `index` as failed with `failure` (below zero).
    // A request that failed already keeps its first error (it was never written, so a later
    // step cannot concern it) and gives S_FALSE. E_INVALIDARG for an index out of range, a
    // failure that is not one, or no array. Raises no tracking event; use TrackWrite for that.
    HRESULT MarkRequestFailed(DWORD index, HRESULT failure, HRESULT* errors) const noexcept;
    // Raises the events of the current tracking mode for one step of a write of `tag`, through
    // the owner: source the tag's item identifier, severity 100 / 200 / 500 for a result of
    // zero / above / below zero. Nothing when the mode is 0, no owner is attached or the item
    // identifier cannot be had; never changes a write's result.
    void TrackWrite(COPCTag* tag, std::u16string_view text, HRESULT result);

    DWORD TrackingMode() const noexcept { return trackingMode_; }
    bool AutoUpdateCache() const noexcept { return autoUpdateCache_ != 0; }

private:
    // The optional per-request arrays of the running Run; null outside a run and when not
    // given (a missing array reads as "not given" for every request).
    struct RunArrays {
        const DWORD* qualityGiven = nullptr;
        const WORD* qualities = nullptr;
        const DWORD* timestampGiven = nullptr;
        const ULONGLONG* timestamps = nullptr;
    };

    RunArrays runArrays_;
    DWORD trackingMode_ = 0;
    DWORD autoUpdateCache_ = 1;
};
