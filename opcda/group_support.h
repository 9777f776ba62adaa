// Small helpers shared by the group's source files: the task-allocated output arrays of the
// item methods and the arrays of a data callback.
#pragma once

#include <vector>

#include "opc/opcda.h"
#include "opcda/opc_item.h"
#include "platform/com/taskalloc.h"

namespace group_support {

// A task-allocated array that is freed unless it is handed to the client.
template <class T>
class OutArray {
public:
    explicit OutArray(std::size_t count) : data_(CoTaskMemAllocArray<T>(count)) {}
    ~OutArray() { CoTaskMemFree(data_); }
    OutArray(const OutArray&) = delete;
    OutArray& operator=(const OutArray&) = delete;
    bool Ok() const noexcept { return data_ != nullptr; }
    T& operator[](std::size_t index) noexcept { return data_[index]; }
    T* Get() noexcept { return data_; }
    T* Release() noexcept {
        T* data = data_;
        data_ = nullptr;
        return data;
    }

private:
    T* data_;
};

// The parallel arrays of OnDataChange / OnReadComplete, built from item states.
struct CallbackArrays {
    std::vector<OPCHANDLE> clientHandles;
    std::vector<Variant> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> timestamps;
    std::vector<HRESULT> errors;
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;

    explicit CallbackArrays(std::vector<ItemState>& states) {
        Reserve(states.size());
        for (ItemState& state : states) Add(state);
    }
    // Empty, with room for `capacity` states: the update cycle adds them one by one, so that
    // a notification of every item of a large group does not hold each state twice.
    // Throws std::bad_alloc.
    explicit CallbackArrays(std::size_t capacity) { Reserve(capacity); }

    // Takes one state (its value is moved). Within the reserved room it throws nothing.
    void Add(ItemState& state) {
        clientHandles.push_back(state.clientHandle);
        values.push_back(std::move(state.value));
        qualities.push_back(state.quality);
        timestamps.push_back(UInt64ToFileTime(state.timestamp));
        errors.push_back(state.error);
        if ((state.quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) masterQuality = S_FALSE;
        if (state.error != S_OK) masterError = S_FALSE;
    }
    DWORD Count() const noexcept { return static_cast<DWORD>(clientHandles.size()); }
    void Reserve(std::size_t capacity) {
        clientHandles.reserve(capacity);
        values.reserve(capacity);
        qualities.reserve(capacity);
        timestamps.reserve(capacity);
        errors.reserve(capacity);
    }
    // Variant adds no members to VARIANT, so the vector's storage is an array of VARIANTs.
    VARIANT* Values() noexcept { return values.empty() ? nullptr : static_cast<VARIANT*>(values.data()); }
};

}  // namespace group_support
