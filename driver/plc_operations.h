// The PLC driver's read and write operations: the tag cache's operations with the driver's
// steps around them.
//
// Prepare: the tags register their register ranges per device and area (AddRangeN) during the
// base preparation; the ranges are then grouped into blocks by each device's limits and gap, in
// the area order 1, 3, 5, 7, 9, 0, 2, 4, 6, 8, 10, 11, 12, each block with its request frame
// built once. Execute: a read runs the exchanges (ExecuteAll: every device but the one the
// calling thread serves goes to that device's own order) and then the base distribution, in which every tag takes its values
// out of the results; a write runs the base collection first, in which every tag stores its
// values into the request blocks, then the exchanges, and then reports each request whose
// blocks did not reach the PLC as failed.
//
// The operation reaches the transports and the pool through its owner (the scanner):
// QueryInterface for ITransportProvider and IPlcScannerServices. Without them no exchange runs
// and every device item of the operation fails.
//
// Everything here runs under the operation lock; the registries, the plan and the result set
// are used only by the thread that runs the operation, and by the device tasks of ExecuteAll
// while that thread waits for them.
#pragma once

#include <array>
#include <compare>
#include <map>
#include <vector>

#include "driver/block_result.h"
#include "driver/device_block_table.h"
#include "driver/plc_operation_interfaces.h"
#include "platform/com/comptr.h"
#include "tagcache/read_operation.h"
#include "tagcache/write_operation.h"

// The registered addresses of one memory area: per device an ordered set of addresses.
// Addresses are gathered as they come and put in order once, when the plan is built.
class AreaRegistry {
public:
    struct DeviceAddresses {
        ComPtr<IPlcDevice> device;
        std::vector<DWORD> addresses;  // ascending without duplicates after Normalize
    };

    // Adds start .. start + count - 1 for the device. E_POINTER for no device; E_INVALIDARG
    // for a range that runs past the 32-bit address space; E_OUTOFMEMORY.
    HRESULT Add(IPlcDevice* device, DWORD start, WORD count);
    // Sorts every device's addresses and drops the duplicates.
    void Normalize();
    // Forgets every device and gives the memory back.
    void Clear() noexcept;
    // In the order the devices first registered.
    const std::vector<DeviceAddresses>& Devices() const noexcept { return devices_; }

private:
    std::vector<DeviceAddresses> devices_;
    std::size_t lastUsed_ = 0;  // tags of one device come in runs: look there first
};

// What both operations share: the thirteen registries, the plan built from them, and the result
// set of the last execution.
class PlcBlockPlanner {
public:
    explicit PlcBlockPlanner(BlockMode mode) noexcept : mode_(mode), plan_(mode), results_(mode) {}

    HRESULT AddRange(LONG areaCode, IPlcDevice* device, DWORD start, WORD count);
    void ClearRegistries() noexcept;
    // Discards the old plan and builds the new one from the registries (read limits and gap for
    // a read plan, write limits and no gap for a write plan). A device's failing limit query
    // stops the build: the plan is discarded and the failure returned. A block whose request
    // cannot be built ends the planning of that device's area there. Devices beyond the
    // table's 100 are left out. The registries are emptied afterwards: the plan holds it all.
    HRESULT BuildPlan();
    // Discards the previous result set and runs `blocks` (the plan itself unless given) through
    // the owner's transports, general pool and device orders. E_NOINTERFACE when the owner
    // offers neither (no results then); otherwise ExecuteAll's answer.
    HRESULT Execute(IUnknown* owner, DeviceBlockTable* blocks = nullptr);

    DeviceBlockTable& Plan() noexcept { return plan_; }
    const DeviceBlockTable& Plan() const noexcept { return plan_; }
    const DeviceResultTable& Results() const noexcept { return results_; }
    // Forgets the last execution's results, as an execution that sends nothing must: its
    // requests then read as undelivered rather than as what the previous execution got.
    void ForgetResults() noexcept { results_.Reset(mode_); }

private:
    HRESULT PlanArea(LONG areaCode);

    BlockMode mode_;
    std::array<AreaRegistry, 13> registries_;
    DeviceBlockTable plan_;
    DeviceResultTable results_;
};

class PlcReadOperation : public COPCReadOperation, public IPlcReadOperation {
public:
    PlcReadOperation() = default;

    // One object behind both interface families.
    HRESULT QueryInterface(REFIID iid, void** object) override { return COPCReadOperation::QueryInterface(iid, object); }
    ULONG AddRef() override { return COPCReadOperation::AddRef(); }
    ULONG Release() override { return COPCReadOperation::Release(); }
    HRESULT QueryInterfaceFallback(REFIID iid, void** object) override;

    // Registries cleared, the base preparation (the tags register), then the plan.
    HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) override;
    // The exchanges, then the base distribution.
    HRESULT Execute(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities, VARIANT* values,
                    HRESULT* errors) override;
    // A plan of exactly one device (every channel's, whose key names one device) goes to that
    // device's own order (the owner's RunInDeviceOrder); any other plan (none, or several
    // devices) answers E_NOTIMPL and is run by the caller.
    HRESULT DispatchScan(std::function<void()> work) override;

    // IPlcReadOperation.
    HRESULT AddRange0(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange1(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange2(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange3(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange4(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange5(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange6(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange7(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange8(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange9(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange10(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange11(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange12(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT ReadBits(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, ULONGLONG* timestamp,
                     WORD* quality, DWORD* bits) override;
    HRESULT ReadWords(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, ULONGLONG* timestamp,
                      WORD* quality, WORD* words) override;

    // For diagnostics and tests; read them only while no run is in progress.
    const DeviceBlockTable& Plan() const noexcept { return planner_.Plan(); }
    const DeviceResultTable& Results() const noexcept { return planner_.Results(); }

protected:
    ~PlcReadOperation() override = default;

private:
    template <class Value, class CopyOut>
    HRESULT CopyOutOfResults(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, ULONGLONG* timestamp,
                             WORD* quality, Value* values, CopyOut copyOut);

    PlcBlockPlanner planner_{BlockMode::Read};
    // Each device's bit-reversal flag, asked once per execution rather than once per item.
    std::vector<std::pair<const IPlcDevice*, bool>> bitReversal_;
};

class PlcWriteOperation : public COPCWriteOperation, public IPlcWriteOperation {
public:
    PlcWriteOperation() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return COPCWriteOperation::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return COPCWriteOperation::AddRef(); }
    ULONG Release() override { return COPCWriteOperation::Release(); }
    HRESULT QueryInterfaceFallback(REFIID iid, void** object) override;

    HRESULT Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) override;
    // The base collection (the tags store into the blocks), the exchanges, then every request
    // whose values did not reach the PLC is reported as failed (S_FALSE).
    HRESULT Execute(DWORD count, const VARIANT* values, HRESULT* errors) override;
    // The base step, noting which ranges the item stored into the blocks.
    HRESULT WriteItem(COPCTag* tag, DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) override;

    // IPlcWriteOperation (SetAutoUpdateCache is the base operation's).
    HRESULT AddRange0(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange1(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange2(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange3(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange4(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange5(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange6(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange7(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange8(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange9(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange10(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange11(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT AddRange12(IPlcDevice* device, DWORD start, WORD count) override;
    HRESULT WriteBits(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const DWORD* bits) override;
    HRESULT WriteWords(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const WORD* words) override;
    HRESULT SetAutoUpdateCache(DWORD flag) override { return COPCWriteOperation::SetAutoUpdateCache(flag); }

    const DeviceBlockTable& Plan() const noexcept { return planner_.Plan(); }
    const DeviceResultTable& Results() const noexcept { return planner_.Results(); }

protected:
    ~PlcWriteOperation() override = default;

private:
    // A range an item stored into the plan's blocks.
    struct StoredRange {
        IPlcDevice* device;  // the plan holds the reference
        LONG areaCode;
        DWORD start;
        DWORD count;
    };
    // One WriteItem call that succeeded, with what it stored.
    struct ItemWrite {
        std::vector<StoredRange> ranges;
    };
    struct PairKey {
        const COPCTag* tag;
        DWORD property;
        auto operator<=>(const PairKey&) const = default;
    };

    // The blocks to send: every planned block whose addresses all received a value of this
    // execution as it is, and of the others only the runs of addresses that did, each as a block
    // of its own. A block left out has nothing to send.
    HRESULT BuildBlocksToSend(DeviceBlockTable& toSend) const;

    template <class Value, class Store>
    HRESULT StoreIntoBlocks(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const Value* values,
                            Store store);
    // Whether every address of the range lies in a block whose exchange reached the PLC and was
    // answered without an end code.
    bool ReachedThePlc(const StoredRange& range) const;
    // Marks the requests whose stored ranges did not reach the PLC; true when any was marked.
    bool ReportUndeliveredRequests(DWORD count, HRESULT* errors);

    PlcBlockPlanner planner_{BlockMode::Write};
    // Per planned block, which of its addresses received a value in the running execution.
    std::map<const Block*, std::vector<bool>> storedAddresses_;
    // Filled during the base collection: the ranges stored by the item in progress, and per
    // (tag, property) the successful WriteItem calls in the order they ran, which is the order
    // of the pair's successful requests.
    std::vector<StoredRange> currentItemRanges_;
    std::map<PairKey, std::vector<ItemWrite>> itemWrites_;
};
