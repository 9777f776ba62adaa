// The items of a group by server handle, in handle order.
//
// Two parallel arrays sorted by handle (the handles, and one reference per item): twelve bytes
// an item where a tree node cost sixty-four, and a lookup is a binary search over the handle
// array alone. Handles are issued in ascending order, so adding appends; the rare handle that
// orders before the last one (after the counter wrapped) marks the table unsorted until the
// batch that added it settles it. A removal leaves a hole (the handle stays, the reference
// goes), so that a batch of removals is not a shift of the table each; the holes are swept out
// once they are the larger part, which keeps a removal amortised constant time.
//
// Not locked: the group guards it with its item lock. Find and ForEach see a settled table:
// the adder calls Settle before it lets go of the lock.
#pragma once

#include <cstddef>
#include <vector>

#include "opc/opcda.h"
#include "opcda/opc_item.h"

class ItemTable {
public:
    // Room for `more` items beyond the ones held (a batch about to be added).
    void Reserve(std::size_t more);
    // Adds `item` under `handle`, which no live entry has. Throws std::bad_alloc (nothing added).
    void Add(OPCHANDLE handle, ComPtr<COPCItem> item);
    // Sorts what Add appended out of order. Throws nothing; without the memory to sort it
    // falls back to an in-place sort.
    void Settle() noexcept;
    // The item of `handle`; null when there is none.
    COPCItem* Find(OPCHANDLE handle) const noexcept;
    // Takes the item of `handle` out; null when there is none.
    ComPtr<COPCItem> Remove(OPCHANDLE handle) noexcept;
    // Takes every item out, in handle order.
    std::vector<ComPtr<COPCItem>> TakeAll() noexcept;
    std::size_t Size() const noexcept { return handles_.size() - holes_; }

    // Calls `visit(handle, item)` for every item in handle order.
    template <class Visit>
    void ForEach(Visit&& visit) const {
        for (std::size_t k = 0; k < handles_.size(); ++k)
            if (items_[k]) visit(handles_[k], items_[k]);
    }
    // Every item in handle order, with a reference each. Throws std::bad_alloc.
    std::vector<ComPtr<COPCItem>> Items() const;

private:
    std::size_t IndexOf(OPCHANDLE handle) const noexcept;  // size when absent
    void SweepHoles() noexcept;

    std::vector<OPCHANDLE> handles_;
    std::vector<ComPtr<COPCItem>> items_;  // null: a hole left by a removal
    std::size_t holes_ = 0;
    bool sorted_ = true;
};
