// The block plan of an operation and the result set of its execution: per device, an ordered
// list of Blocks (the plan) or of BlockResults (what the execution left behind), in a table of
// 100 fixed entries.
//
// The table never grows: an operation that names more than 100 devices plans the first 100 and
// silently leaves the rest out, so their tags read as failed instead of the operation failing
// for everyone. An entry is empty when it has no device; entries are taken in order and never
// given back until the table is reset, so the used entries are always the first ones.
//
// Not locked: a plan is used by the thread that runs its operation, and each device task of an
// execution touches only its own device's list; the execution serialises the insertions into
// the shared result set itself.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "driver/block_result.h"
#include "driver/plc_device.h"
#include "platform/com/comptr.h"

inline constexpr std::size_t kMaxPlanDevices = 100;

template <class Item>
struct DeviceBlockListOf {
    ComPtr<IPlcDevice> device;  // null: the entry is empty
    BlockMode mode = BlockMode::Read;
    std::vector<Item> items;  // in plan order: the order of the exchanges
};

using DeviceBlockList = DeviceBlockListOf<Block>;
using DeviceResultList = DeviceBlockListOf<BlockResult>;

template <class Item>
class DeviceBlockTableOf {
public:
    using List = DeviceBlockListOf<Item>;

    explicit DeviceBlockTableOf(BlockMode mode = BlockMode::Read) noexcept : mode_(mode) {}

    BlockMode Mode() const noexcept { return mode_; }

    // Empties every entry (dropping the device references) and takes the new mode.
    void Reset(BlockMode mode) noexcept {
        mode_ = mode;
        for (List& entry : Used()) {
            entry.device = nullptr;
            entry.items = std::vector<Item>();  // gives the memory back, without allocating
        }
        used_ = 0;
    }

    // The device's list, or null when the device has no entry (or is null).
    List* Find(const IPlcDevice* device) noexcept {
        if (device == nullptr) return nullptr;
        for (List& entry : Used()) {
            if (entry.device.Get() == device) return &entry;
        }
        return nullptr;
    }
    const List* Find(const IPlcDevice* device) const noexcept {
        return const_cast<DeviceBlockTableOf*>(this)->Find(device);
    }

    // The device's list, taking the first empty entry (with the table's mode) for a device that
    // has none yet. Null for a null device and when all entries are in use.
    List* FindOrInsert(IPlcDevice* device) noexcept {
        if (device == nullptr) return nullptr;
        if (List* existing = Find(device)) return existing;
        if (used_ == entries_.size()) return nullptr;
        List& entry = entries_[used_++];
        entry.device = device;
        entry.mode = mode_;
        entry.items.clear();
        return &entry;
    }

    // Puts a device's whole list in: it replaces the entry of the same device, else takes the
    // first empty entry. False (the list is dropped) for a list without device or a full table.
    bool Put(List&& list) noexcept {
        if (!list.device) return false;
        List* entry = FindOrInsert(list.device.Get());
        if (entry == nullptr) return false;
        entry->mode = list.mode;
        entry->items = std::move(list.items);
        return true;
    }

    std::size_t UsedCount() const noexcept { return used_; }
    bool Empty() const noexcept { return used_ == 0; }

    // The used entries, in the order they were taken.
    std::span<List> Used() noexcept { return {entries_.data(), used_}; }
    std::span<const List> Used() const noexcept { return {entries_.data(), used_}; }

private:
    BlockMode mode_;
    std::size_t used_ = 0;
    std::array<List, kMaxPlanDevices> entries_{};
};

// A plan: mode 0 read or 1 write, per device the blocks to exchange.
using DeviceBlockTable = DeviceBlockTableOf<Block>;
// A result set: per device the results of the blocks whose execution did not fail.
using DeviceResultTable = DeviceBlockTableOf<BlockResult>;

extern template class DeviceBlockTableOf<Block>;
extern template class DeviceBlockTableOf<BlockResult>;
