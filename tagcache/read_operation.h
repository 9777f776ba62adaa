// COPCReadOperation: reads a set of (tag, property) pairs once, puts each result into the
// tag's cache (which notifies the tag's subscribers) and hands it, converted into each
// request's own type, to every request that asked for the pair.
//
// Users: the scanner's pool serves client reads (AttachOwner, Prepare, RunWithWord,
// AttachOwner(null)); every scanning channel owns one that it prepares with its tag set
// (SetTagsAndPrepare) and runs at its rate (RunScan). The operation itself never talks to a
// device: each tag registers with it (AddToReadOperation) and is later asked to read
// (ReadFromDevice), both with this operation's IReadOperation, through which the driver's tag
// reaches the driver's derived operation (QueryInterface, extended by QueryInterfaceFallback).
//
// Derived driver operations override Prepare (plan the request blocks after the base
// preparation) and Execute (run the exchanges, then the base distribution), and reach the
// owner, the request count and the tag table through OperationCore's protected accessors.
// Instances of every derived class count under "COPCReadOperation".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/com/comobject.h"
#include "tagcache/opc_tag.h"
#include "tagcache/operation_core.h"
#include "tagcache/tag_interfaces.h"

class COPCReadOperation : public ComObject<COPCReadOperation, IReadOperation>, public OperationCore {
public:
    static constexpr const char* kClassName = "COPCReadOperation";

    COPCReadOperation() = default;

    // Further interfaces of derived classes; E_NOINTERFACE here.
    virtual HRESULT QueryInterfaceFallback(REFIID iid, void** object);

    // --- operation table (see OperationCore for the shared slots)

    // Properties 2, 3 and 4 become 0 (the tag serves all three from its value), then the
    // tag's AddToReadOperation with this operation's IReadOperation.
    HRESULT AddToDeviceOperation(COPCTag* tag, DWORD count, const DWORD* properties) override;
    HRESULT SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) override;
    HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) override;

    // Reads every pair of the tag table once and distributes the results (arrays of `count`
    // entries, which must be the prepared count: E_FAIL and nothing written otherwise; missing
    // arrays with a non-zero count are E_INVALIDARG). Per pair the value record is read as
    // ReadItem reads it, but before the item properties 3 and 4 make their answer of it, so
    // that the cache never takes a quality or a date for the value; with its result hr:
    //  - hr succeeded or OPC_E_BADRIGHTS: the tag's UpdateCache records the record;
    //  - hr failed in the device step (the tag's ReadFromDevice): the cache records the
    //    failure with the bad quality the device step reported (when it has a sub-status),
    //    else 0x18 communication failure, with an empty value, so subscribers see it;
    //  - hr failed after the device step (the value has no canonical form): the cache records
    //    the failure with quality 0 (bad) and an empty value, so subscribers see it;
    //  - a failure before the device step leaves the cache and the subscribers alone.
    // Each request of the pair gets the property's answer converted into its requested type,
    // or on failure the current time, quality 0, no value and the error. S_FALSE when any
    // request failed. `values` must hold valid VARIANTs; a failed request's value is left as
    // it was.
    virtual HRESULT Execute(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities,
                            VARIANT* values, HRESULT* errors);
    // One item: node version check, read access, one TagDeviceReads, the tag's ReadFromDevice,
    // then conversion to the canonical type and the final value rules of a property read.
    // `value` must hold a valid VARIANT; it receives the result (empty on failure).
    virtual HRESULT ReadItem(COPCTag* tag, DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value);
    // Hands a channel's scan (`work`, which runs this operation's scan) to wherever the
    // operation's exchanges are put in order, and returns at once, so that the pool worker
    // that runs the channel's task never waits for a device. S_OK: `work` runs there later,
    // or is destroyed unrun should that place end first. E_NOTIMPL: no such place (here: the
    // base operation talks to no device); the caller runs the scan itself. Any other failure
    // destroys `work` unrun.
    virtual HRESULT DispatchScan(std::function<void()> work);

    // --- IReadOperation
    HRESULT Run(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities, VARIANT* values,
                HRESULT* errors) override;
    HRESULT RunWithWord(DWORD word, DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities,
                        VARIANT* values, HRESULT* errors) override;
    HRESULT GetRequestFlags(DWORD* flags) override;
    HRESULT RunScan() override;
    HRESULT SetOperationName(std::u16string_view name) override;
    HRESULT GetOperationName(std::u16string* name) override;

protected:
    ~COPCReadOperation() override = default;

private:
    // What the last ReadRecord learnt of its device step, for Execute: whether the tag's
    // ReadFromDevice ran, whether it failed, and the quality it reported then.
    struct DeviceStepOutcome {
        bool ran = false;
        bool failed = false;
        WORD quality = 0;
    };

    // ReadItem up to the value record: node version, read access, the device step and the
    // canonical form, without the answer of the item properties 3 and 4. Under the operation
    // lock; records the device step in lastDeviceStep_.
    HRESULT ReadRecord(COPCTag* tag, DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value);

    DeviceStepOutcome lastDeviceStep_;
    std::u16string name_;
};
