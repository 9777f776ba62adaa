// The data items of one table by row identifier, as the build keeps them.
//
// While a load runs, rows come in any order and every row is looked up, so the items sit in a
// hash map; between loads they are only looked up now and then (FindNode, the next load into
// the same root), so EndLoad packs them into two arrays sorted by identifier: twelve bytes an
// item for as long as the configuration is loaded, where a hash node and its bucket took about
// forty-six. BeginLoad unpacks them again.
//
// Not locked: the build guards it with its map lock.
#pragma once

#include <unordered_map>
#include <vector>

#include "config/data_item_leaf.h"
#include "platform/com/comptr.h"

class LeafIdMap {
public:
    // Throws std::bad_alloc (the map is unchanged then).
    void BeginLoad();
    // Without the memory to pack, the hash map stays (lookups work on either).
    void EndLoad() noexcept;

    // The item of `identifier`; null when there is none.
    ComPtr<DataItemLeaf>* Find(LONG identifier) noexcept;
    const ComPtr<DataItemLeaf>* Find(LONG identifier) const noexcept;
    // Between BeginLoad and EndLoad. Throws std::bad_alloc.
    void InsertOrAssign(LONG identifier, ComPtr<DataItemLeaf> leaf);
    std::size_t Size() const noexcept { return loading_ ? hashed_.size() : identifiers_.size(); }

private:
    bool loading_ = false;
    std::unordered_map<LONG, ComPtr<DataItemLeaf>> hashed_;
    std::vector<LONG> identifiers_;
    std::vector<ComPtr<DataItemLeaf>> leaves_;
};
