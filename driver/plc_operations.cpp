#include "driver/plc_operations.h"

#include <algorithm>
#include <functional>
#include <new>
#include <span>

#include "driver/address_grouping.h"
#include "driver/block_execution.h"
#include "driver/micrex_frame.h"
#include "driver/plc_area.h"
#include "driver/plc_value_codec.h"
#include "driver/transport_provider.h"

// AreaRegistry ---------------------------------------------------------------------------------

HRESULT AreaRegistry::Add(IPlcDevice* device, DWORD start, WORD count) {
    if (device == nullptr) return E_POINTER;
    if (count == 0) return S_OK;
    if (start > 0xFFFFFFFFu - (count - 1u)) return E_INVALIDARG;
    try {
        if (lastUsed_ >= devices_.size() || devices_[lastUsed_].device.Get() != device) {
            auto found = std::find_if(devices_.begin(), devices_.end(),
                                      [device](const DeviceAddresses& entry) { return entry.device.Get() == device; });
            if (found == devices_.end()) {
                devices_.push_back({ComPtr<IPlcDevice>(device), {}});
                found = devices_.end() - 1;
            }
            lastUsed_ = static_cast<std::size_t>(found - devices_.begin());
        }
        std::vector<DWORD>& addresses = devices_[lastUsed_].addresses;
        for (DWORD offset = 0; offset < count; ++offset) addresses.push_back(start + offset);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void AreaRegistry::Normalize() {
    for (DeviceAddresses& entry : devices_) {
        std::sort(entry.addresses.begin(), entry.addresses.end());
        entry.addresses.erase(std::unique(entry.addresses.begin(), entry.addresses.end()), entry.addresses.end());
    }
}

void AreaRegistry::Clear() noexcept {
    devices_ = std::vector<DeviceAddresses>();
    lastUsed_ = 0;
}

// PlcBlockPlanner ------------------------------------------------------------------------------

HRESULT PlcBlockPlanner::AddRange(LONG areaCode, IPlcDevice* device, DWORD start, WORD count) {
    if (!plc::IsValidArea(areaCode)) return E_INVALIDARG;
    return registries_[static_cast<std::size_t>(areaCode)].Add(device, start, count);
}

void PlcBlockPlanner::ClearRegistries() noexcept {
    for (AreaRegistry& registry : registries_) registry.Clear();
}

HRESULT PlcBlockPlanner::BuildPlan() {
    plan_.Reset(mode_);
    HRESULT result = S_OK;
    for (const LONG areaCode : plc::kPlanningOrder) {
        result = PlanArea(areaCode);
        if (FAILED(result)) {
            plan_.Reset(mode_);
            break;
        }
    }
    // The plan holds every block now; the addresses would only hold memory until the next Prepare.
    ClearRegistries();
    return FAILED(result) ? result : S_OK;
}

HRESULT PlcBlockPlanner::PlanArea(LONG areaCode) {
    AreaRegistry& registry = registries_[static_cast<std::size_t>(areaCode)];
    registry.Normalize();
    for (const AreaRegistry::DeviceAddresses& entry : registry.Devices()) {
        if (entry.addresses.empty()) continue;
        IPlcDevice& device = *entry.device;
        DWORD max = 0;
        WORD gap = 0;
        HRESULT hr = mode_ == BlockMode::Read ? device.GetReadLimits(areaCode, &max, &gap)
                                              : device.GetWriteLimits(areaCode, &max, &gap);
        if (FAILED(hr)) return hr;
        BYTE cpuNumber = 0;
        if (FAILED(hr = device.GetCpuNumber(&cpuNumber))) return hr;

        // Taken when its first block is made, so that a device none of whose blocks could be
        // built gets no task (and no transport) at all.
        DeviceBlockList* list = nullptr;
        bool tableFull = false;
        const plc::BlockSink sink = [&](const plc::AddressBlock& addressBlock) -> HRESULT {
            Block block;
            block.mode = mode_;
            block.areaCode = static_cast<BYTE>(areaCode);
            block.start = addressBlock.start;
            block.count = addressBlock.count;
            const micrex::BlockSpec spec{block.areaCode, block.start, block.count, cpuNumber};
            try {
                const HRESULT built = mode_ == BlockMode::Read
                                          ? micrex::BuildReadRequest(spec, block.requestTemplate)
                                          : micrex::BuildWriteRequest(spec, block.requestTemplate, block.dataOffset);
                // A block that cannot be asked for ends this area of this device; the blocks
                // before it stand, and the tags after it read as failed.
                if (FAILED(built)) return built;
                // A read sends the request as planned; a write copies its filled template just
                // before sending.
                if (mode_ == BlockMode::Read) block.workingRequest = block.requestTemplate;
                if (list == nullptr) {
                    list = plan_.FindOrInsert(entry.device.Get());
                    if (list == nullptr) {
                        tableFull = true;
                        return E_ABORT;
                    }
                }
                list->items.push_back(std::move(block));
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        };
        hr = plc::GroupAddresses(entry.addresses, max, gap, sink);
        if (hr == E_OUTOFMEMORY) return hr;
        if (tableFull) continue;  // more than 100 devices: this one is left out, silently
    }
    return S_OK;
}

HRESULT PlcBlockPlanner::Execute(IUnknown* owner, DeviceBlockTable* blocks) {
    results_.Reset(mode_);
    DeviceBlockTable& toRun = blocks != nullptr ? *blocks : plan_;
    if (toRun.Empty()) return S_OK;
    ComPtr<ITransportProvider> provider;
    ComPtr<IPlcScannerServices> services;
    ComponentTaskPool* pool = nullptr;
    if (owner == nullptr || FAILED(owner->QueryInterface(ITransportProvider::kIid, provider.ReleaseAndGetVoidAddress())) ||
        FAILED(owner->QueryInterface(IPlcScannerServices::kIid, services.ReleaseAndGetVoidAddress())) ||
        FAILED(services->GetGeneralTaskPool(&pool)) || pool == nullptr) {
        return E_NOINTERFACE;
    }
    // Each device's blocks in that device's own order, so a slow PLC holds no general worker.
    const DeviceOrder deviceOrder = [&services](IPlcDevice* device, std::function<void()> work) {
        return services->RunInDeviceOrder(device, std::move(work));
    };
    return ExecuteAll(toRun, *provider, *pool, results_, &deviceOrder);
}

// PlcReadOperation -----------------------------------------------------------------------------

HRESULT PlcReadOperation::QueryInterfaceFallback(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IPlcReadOperation::kIid) {
        *object = static_cast<IPlcReadOperation*>(this);
        AddRef();
        return S_OK;
    }
    return COPCReadOperation::QueryInterfaceFallback(iid, object);
}

HRESULT PlcReadOperation::Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) {
    CriticalSectionLock lock(OperationLock());
    planner_.ClearRegistries();
    const HRESULT prepared = COPCReadOperation::Prepare(source, count, handles, extra);
    if (FAILED(prepared)) {
        planner_.ClearRegistries();
        return prepared;
    }
    const HRESULT planned = planner_.BuildPlan();
    return FAILED(planned) ? planned : prepared;
}

HRESULT PlcReadOperation::Execute(DWORD count, DWORD* requestWords, ULONGLONG* timestamps, WORD* qualities,
                                  VARIANT* values, HRESULT* errors) {
    CriticalSectionLock lock(OperationLock());
    // A call the base would refuse runs no exchange either.
    if (count != RequestCount()) return E_FAIL;
    // Whatever the execution gave, the distribution runs: blocks without results make their
    // items fail, which the base records and hands to the requests.
    planner_.Execute(Owner());
    bitReversal_.clear();
    for (const DeviceResultList& list : planner_.Results().Used()) {
        DWORD reversed = 0;
        if (FAILED(list.device->GetBitReversal(&reversed))) reversed = 0;
        try {
            bitReversal_.emplace_back(list.device.Get(), reversed != 0);
        } catch (const std::bad_alloc&) {
            break;  // the devices left out are asked per item
        }
    }
    return COPCReadOperation::Execute(count, requestWords, timestamps, qualities, values, errors);
}

HRESULT PlcReadOperation::DispatchScan(std::function<void()> work) {
    ComPtr<IPlcDevice> device;
    ComPtr<IPlcScannerServices> services;
    {
        CriticalSectionLock lock(OperationLock());
        const auto used = planner_.Plan().Used();
        if (used.size() != 1 || !used.front().device) return E_NOTIMPL;
        device = used.front().device;
        IEventGeneration* owner = Owner();
        if (owner == nullptr ||
            FAILED(owner->QueryInterface(IPlcScannerServices::kIid, services.ReleaseAndGetVoidAddress())) || !services)
            return E_NOTIMPL;
    }
    // Not under the operation lock: the device's thread takes it to run the scan.
    return services->RunInDeviceOrder(device.Get(), std::move(work));
}

#define QUORVEL35_ADD_RANGE(Class, Area)                                              \
    HRESULT Class::AddRange##Area(IPlcDevice* device, DWORD start, WORD count) {      \
        CriticalSectionLock lock(OperationLock());                                    \
        return planner_.AddRange(Area, device, start, count);                         \
    }
#define QUORVEL35_ADD_RANGES(Class)                                                                          \
    QUORVEL35_ADD_RANGE(Class, 0)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 1)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 2)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 3)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 4)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 5)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 6)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 7)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 8)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 9)                                                                            \
    QUORVEL35_ADD_RANGE(Class, 10)                                                                           \
    QUORVEL35_ADD_RANGE(Class, 11)                                                                           \
    QUORVEL35_ADD_RANGE(Class, 12)

QUORVEL35_ADD_RANGES(PlcReadOperation)
QUORVEL35_ADD_RANGES(PlcWriteOperation)

#undef QUORVEL35_ADD_RANGES
#undef QUORVEL35_ADD_RANGE

template <class Value, class CopyOut>
HRESULT PlcReadOperation::CopyOutOfResults(IPlcDevice* device, LONG areaCode, DWORD start, WORD count,
                                           ULONGLONG* timestamp, WORD* quality, Value* values, CopyOut copyOut) {
    if (timestamp == nullptr || quality == nullptr || (count > 0 && values == nullptr)) return E_POINTER;
    CriticalSectionLock lock(OperationLock());
    *timestamp = 0;
    *quality = kQualityGood;
    const DeviceResultList* list = device != nullptr ? planner_.Results().Find(device) : nullptr;

    // A failed read tells the tag why: a PLC that refused is a device failure; no result, no
    // answer, a closed connection or a transport that never opened mean the PLC was not reached.
    auto fail = [timestamp, quality](const BlockResult* result) {
        *quality = result != nullptr && result->endCode != 0 ? kQualityDeviceFailure : kQualityCommFailure;
        if (result != nullptr) *timestamp = result->receptionTime;
        return E_FAIL;
    };

    DWORD address = start;
    std::size_t done = 0;
    while (done < count) {
        const BlockResult* result = nullptr;
        if (list != nullptr) {
            for (const BlockResult& candidate : list->items) {
                if (candidate.areaCode == areaCode && address >= candidate.start &&
                    address - candidate.start < candidate.count) {
                    result = &candidate;
                    break;
                }
            }
        }
        if (result == nullptr) return fail(nullptr);
        const std::size_t inBlock = result->start + static_cast<std::size_t>(result->count) - address;
        const std::size_t wanted = std::min<std::size_t>(count - done, inBlock);
        if (result->state == BlockState::Done) {
            std::size_t copied = 0;
            if (!result->answered || FAILED(copyOut(*result, address, wanted, std::span<Value>(values + done, wanted),
                                                    copied)) ||
                copied != wanted) {
                return fail(result);
            }
        }
        // On hold or a transport error: the block's quality and time, no values.
        *timestamp = std::max(*timestamp, result->receptionTime);
        *quality = std::min(*quality, QualityOf(*result));
        done += wanted;
        address += static_cast<DWORD>(wanted);
    }
    return S_OK;
}

HRESULT PlcReadOperation::ReadBits(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, ULONGLONG* timestamp,
                                   WORD* quality, DWORD* bits) {
    if (!plc::IsBitArea(areaCode)) return E_INVALIDARG;
    return CopyOutOfResults(device, areaCode, start, count, timestamp, quality, bits,
                            [](const BlockResult& result, DWORD address, std::size_t wanted, std::span<DWORD> out,
                               std::size_t& copied) {
                                return micrex::CopyBitsOut(result.data, result.start, result.count, address, wanted,
                                                           out, copied);
                            });
}

HRESULT PlcReadOperation::ReadWords(IPlcDevice* device, LONG areaCode, DWORD start, WORD count,
                                    ULONGLONG* timestamp, WORD* quality, WORD* words) {
    if (!plc::IsWordArea(areaCode)) return E_INVALIDARG;
    DWORD bitReversal = 0;
    const auto known = std::find_if(bitReversal_.begin(), bitReversal_.end(),
                                    [device](const auto& entry) { return entry.first == device; });
    if (known != bitReversal_.end()) {
        bitReversal = known->second ? 1 : 0;
    } else if (device != nullptr && FAILED(device->GetBitReversal(&bitReversal))) {
        bitReversal = 0;
    }
    return CopyOutOfResults(device, areaCode, start, count, timestamp, quality, words,
                            [bitReversal](const BlockResult& result, DWORD address, std::size_t wanted,
                                          std::span<WORD> out, std::size_t& copied) {
                                return micrex::CopyWordsOut(result.data, result.start, result.count, address, wanted,
                                                            bitReversal != 0, out, copied);
                            });
}

// PlcWriteOperation ----------------------------------------------------------------------------

HRESULT PlcWriteOperation::QueryInterfaceFallback(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IPlcWriteOperation::kIid) {
        *object = static_cast<IPlcWriteOperation*>(this);
        AddRef();
        return S_OK;
    }
    return COPCWriteOperation::QueryInterfaceFallback(iid, object);
}

HRESULT PlcWriteOperation::Prepare(IRequestSource* source, DWORD count, const DWORD* handles, const void* extra) {
    CriticalSectionLock lock(OperationLock());
    storedAddresses_.clear();  // keyed by the blocks of the plan about to be replaced
    planner_.ClearRegistries();
    const HRESULT prepared = COPCWriteOperation::Prepare(source, count, handles, extra);
    if (FAILED(prepared)) {
        planner_.ClearRegistries();
        return prepared;
    }
    const HRESULT planned = planner_.BuildPlan();
    return FAILED(planned) ? planned : prepared;
}

HRESULT PlcWriteOperation::Execute(DWORD count, const VARIANT* values, HRESULT* errors) {
    CriticalSectionLock lock(OperationLock());
    if (count != RequestCount()) return E_FAIL;
    currentItemRanges_.clear();
    itemWrites_.clear();
    storedAddresses_.clear();
    // Every execution starts from empty templates: values of an earlier run on the same
    // preparation must not go out again.
    for (DeviceBlockList& list : planner_.Plan().Used())
        for (Block& block : list.items)
            if (block.dataOffset <= block.requestTemplate.size())
                std::fill(block.requestTemplate.begin() + static_cast<std::ptrdiff_t>(block.dataOffset),
                          block.requestTemplate.end(), BYTE{0});

    HRESULT result = COPCWriteOperation::Execute(count, values, errors);
    if (FAILED(result)) return result;
    // A block carries the zeros of its template wherever no value was stored: an item of the
    // block whose write failed, or that only went to the cache (a quality that is not good),
    // would have its registers cleared. Only the addresses that received a value go out.
    DeviceBlockTable toSend(BlockMode::Write);
    if (SUCCEEDED(BuildBlocksToSend(toSend)))
        planner_.Execute(Owner(), &toSend);
    else
        planner_.ForgetResults();
    // An item whose values went into a block that never reached the PLC (no result, on hold,
    // transport error, no answer, a closed connection, an end code) has not been written, and
    // saying otherwise would let a client believe a set point that the machine never got. Write
    // tracking ran in the base collection with each item's own step and is left as it was: it
    // tells what the server did with the request, the result tells what became of it.
    if (ReportUndeliveredRequests(count, errors)) result = S_FALSE;
    itemWrites_.clear();
    return result;
}

HRESULT PlcWriteOperation::WriteItem(COPCTag* tag, DWORD property, ULONGLONG timestamp, WORD quality,
                                     const VARIANT* value) {
    CriticalSectionLock lock(OperationLock());
    currentItemRanges_.clear();
    const HRESULT hr = COPCWriteOperation::WriteItem(tag, property, timestamp, quality, value);
    if (SUCCEEDED(hr) && tag != nullptr) {
        try {
            itemWrites_[PairKey{tag, property}].push_back(ItemWrite{std::move(currentItemRanges_)});
        } catch (const std::bad_alloc&) {
            // Without the record the request keeps its step's result; nothing else is lost.
        }
    }
    currentItemRanges_.clear();
    return hr;
}

HRESULT PlcWriteOperation::BuildBlocksToSend(DeviceBlockTable& toSend) const {
    try {
        for (const DeviceBlockList& list : planner_.Plan().Used()) {
            for (const Block& block : list.items) {
                const auto stored = storedAddresses_.find(&block);
                if (stored == storedAddresses_.end()) continue;
                const std::vector<bool>& mask = stored->second;
                if (std::all_of(mask.begin(), mask.end(), [](bool filled) { return filled; })) {
                    DeviceBlockList* target = toSend.FindOrInsert(list.device.Get());
                    if (target == nullptr) return E_FAIL;
                    target->items.push_back(block);
                    continue;
                }
                BYTE cpuNumber = 0;
                if (FAILED(list.device->GetCpuNumber(&cpuNumber))) continue;
                const bool bits = plc::IsBitArea(block.areaCode);
                for (std::size_t first = 0; first < mask.size();) {
                    if (!mask[first]) {
                        ++first;
                        continue;
                    }
                    std::size_t last = first;
                    while (last + 1 < mask.size() && mask[last + 1]) ++last;
                    Block run;
                    run.mode = BlockMode::Write;
                    run.areaCode = block.areaCode;
                    run.start = block.start + static_cast<DWORD>(first);
                    run.count = static_cast<WORD>(last - first + 1);
                    if (SUCCEEDED(micrex::BuildWriteRequest({run.areaCode, run.start, run.count, cpuNumber},
                                                            run.requestTemplate, run.dataOffset))) {
                        // The run's values, taken back out of the planned block's template.
                        std::size_t storedCount = 0;
                        if (bits) {
                            std::vector<DWORD> values(run.count);
                            for (std::size_t k = 0; k < values.size(); ++k) {
                                const std::size_t position = (block.start % 16) + first + k;
                                const WORD setMask =
                                    micrex::ReadWord(block.requestTemplate, block.dataOffset + 4 * (position / 16));
                                values[k] = (setMask >> (position % 16)) & 1u;
                            }
                            micrex::StoreBits(run.requestTemplate, run.start, run.count, run.start, values, storedCount);
                        } else {
                            std::vector<WORD> values(run.count);
                            for (std::size_t k = 0; k < values.size(); ++k)
                                values[k] = micrex::ReadWord(block.requestTemplate, block.dataOffset + 2 * (first + k));
                            micrex::StoreWords(run.requestTemplate, run.start, run.count, run.start, values,
                                               storedCount);
                        }
                        if (storedCount == run.count) {
                            DeviceBlockList* target = toSend.FindOrInsert(list.device.Get());
                            if (target == nullptr) return E_FAIL;
                            target->items.push_back(std::move(run));
                        }
                    }
                    first = last + 1;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

bool PlcWriteOperation::ReachedThePlc(const StoredRange& range) const {
    const DeviceResultList* list = planner_.Results().Find(range.device);
    if (list == nullptr) return false;
    const std::size_t end = static_cast<std::size_t>(range.start) + range.count;
    std::size_t address = range.start;
    while (address < end) {
        const BlockResult* result = nullptr;
        for (const BlockResult& candidate : list->items) {
            if (candidate.areaCode == range.areaCode && address >= candidate.start &&
                address - candidate.start < candidate.count) {
                result = &candidate;
                break;
            }
        }
        if (result == nullptr) return false;
        if (result->state != BlockState::Done || !result->answered || result->endCode != 0) return false;
        address = static_cast<std::size_t>(result->start) + result->count;
    }
    return true;
}

bool PlcWriteOperation::ReportUndeliveredRequests(DWORD count, HRESULT* errors) {
    if (errors == nullptr || itemWrites_.empty()) return false;
    bool anyFailed = false;
    for (const TagTableEntry& entry : TagTable()) {
        for (const auto& [property, requests] : entry.properties) {
            const auto writes = itemWrites_.find(PairKey{entry.tag.Get(), property});
            if (writes == itemWrites_.end()) continue;
            // The pair's requests were written in index order and each successful one is one
            // successful WriteItem, so the n-th successful request is the n-th record.
            std::size_t next = 0;
            for (const DWORD index : requests) {
                if (index >= count || FAILED(errors[index])) continue;
                if (next >= writes->second.size()) break;
                const ItemWrite& write = writes->second[next++];
                const bool delivered = std::all_of(write.ranges.begin(), write.ranges.end(),
                                                   [this](const StoredRange& range) { return ReachedThePlc(range); });
                if (!delivered && MarkRequestFailed(index, E_FAIL, errors) == S_OK) anyFailed = true;
            }
        }
    }
    return anyFailed;
}

template <class Value, class Store>
HRESULT PlcWriteOperation::StoreIntoBlocks(IPlcDevice* device, LONG areaCode, DWORD start, WORD count,
                                           const Value* values, Store store) {
    if (count == 0) return S_OK;
    if (device == nullptr || values == nullptr) return E_POINTER;
    CriticalSectionLock lock(OperationLock());
    DeviceBlockList* list = planner_.Plan().Find(device);
    if (list == nullptr) return E_FAIL;
    DWORD address = start;
    std::size_t done = 0;
    while (done < count) {
        Block* block = nullptr;
        for (Block& candidate : list->items) {
            if (candidate.areaCode == areaCode && address >= candidate.start &&
                address - candidate.start < candidate.count) {
                block = &candidate;
                break;
            }
        }
        if (block == nullptr) return E_FAIL;
        const std::size_t inBlock = block->start + static_cast<std::size_t>(block->count) - address;
        const std::size_t wanted = std::min<std::size_t>(count - done, inBlock);
        std::size_t stored = 0;
        if (FAILED(store(*block, address, std::span<const Value>(values + done, wanted), stored)) || stored == 0)
            return E_FAIL;
        try {
            std::vector<bool>& mask = storedAddresses_[block];
            mask.resize(block->count, false);
            for (std::size_t k = 0; k < stored && address - block->start + k < mask.size(); ++k)
                mask[address - block->start + k] = true;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        done += stored;
        address += static_cast<DWORD>(stored);
    }
    try {
        currentItemRanges_.push_back(StoredRange{device, areaCode, start, count});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT PlcWriteOperation::WriteBits(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const DWORD* bits) {
    if (!plc::IsBitArea(areaCode)) return E_INVALIDARG;
    return StoreIntoBlocks(device, areaCode, start, count, bits,
                           [](Block& block, DWORD address, std::span<const DWORD> values, std::size_t& stored) {
                               return micrex::StoreBits(block.requestTemplate, block.start, block.count, address,
                                                        values, stored);
                           });
}

HRESULT PlcWriteOperation::WriteWords(IPlcDevice* device, LONG areaCode, DWORD start, WORD count, const WORD* words) {
    if (!plc::IsWordArea(areaCode)) return E_INVALIDARG;
    // A device that hands its words over bit-reversed, and whose words ReadWords therefore turns
    // back, must be given them bit-reversed too: a value written must read back as written.
    // The reversal is its own inverse, so the words go out exactly as ReadWords would have
    // found them in the answer. Bits of bit areas are neither reversed on reads nor here.
    DWORD bitReversal = 0;
    if (device != nullptr && FAILED(device->GetBitReversal(&bitReversal))) bitReversal = 0;
    std::vector<WORD> reversed;
    if (bitReversal != 0 && words != nullptr && count != 0) {
        try {
            reversed.assign(words, words + count);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        plc::ReverseWordBits(reversed);
        words = reversed.data();
    }
    return StoreIntoBlocks(device, areaCode, start, count, words,
                           [](Block& block, DWORD address, std::span<const WORD> values, std::size_t& stored) {
                               return micrex::StoreWords(block.requestTemplate, block.start, block.count, address,
                                                         values, stored);
                           });
}
