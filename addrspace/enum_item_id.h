// COPCEnumItemID: the IEnumString of IOPCBrowseServerAddressSpace::BrowseOPCItemIDs.
//
// It is made over a browse position with four filters:
//   browse filter type  1 branches, 2 leaves, 3 flat (every leaf below the position, as full
//                       item identifiers; depth first in name order, a branch's leaves before
//                       its child branches). An enumeration created flat stays flat: any
//                       valid type then yields the flat leaves. Other values: E_INVALIDARG,
//                       the enumeration unchanged, and the diagnostic text
//                       "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (%d)".
//   name filter         OPC wildcards (name_filter.h), on the names shown (full identifiers
//                       when flat); empty matches all.
//   data-type filter    leaves whose canonical type is this one; VT_EMPTY matches all.
//   rights filter       leaves that have all the rights bits asked (1 readable, 2 writeable);
//                       0 matches all.
// Hidden nodes are never enumerated. Changing a filter resets the enumeration: the next Next
// starts again from the first child. The names are taken from the tree, under the lock, when
// the first Next (or Skip) after a reset needs them; clones share them.
//
// Every IEnumString method first reports its call through the counter hook (the server's
// "OPCEnumItemID_IEnumString_..." counters), if one is set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addrspace/opc_memory_branch.h"
#include "platform/com/enumerator.h"
#include "platform/win32/sync.h"

class COPCEnumItemID final : public ComObject<COPCEnumItemID, IEnumString> {
public:
    enum class Method : DWORD { Next = 0, Skip = 1, Reset = 2, Clone = 3 };
    using CounterHook = void (*)(Method method);
    // Set once by the host at start (or null); read at every call.
    static void SetCounterHook(CounterHook hook) noexcept;

    // The enumeration over the branch at the end of `path` (root first).
    static HRESULT Create(std::vector<ComPtr<COPCMemoryBranch>> path, DWORD browseFilterType,
                          std::u16string_view nameFilter, VARTYPE dataTypeFilter, DWORD accessRightsFilter,
                          ComPtr<COPCEnumItemID>& enumerator);

    explicit COPCEnumItemID(std::vector<ComPtr<COPCMemoryBranch>> path);

    // IEnumString.
    HRESULT Next(ULONG count, LPOLESTR* items, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumString** clone) override;

    HRESULT SetBrowseFilterType(DWORD browseFilterType);
    HRESULT SetNameFilter(std::u16string_view nameFilter);
    HRESULT SetDataTypeFilter(VARTYPE dataTypeFilter);
    HRESULT SetAccessRightsFilter(DWORD accessRightsFilter);

    DWORD BrowseFilterType() const noexcept { return browseFilterType_; }
    bool IsFlat() const noexcept { return flat_; }
    // The last diagnostic text formatted (empty when none); at most 79 characters.
    const std::string& LastDiagnostic() const noexcept { return lastDiagnostic_; }

private:
    ~COPCEnumItemID() override = default;

    HRESULT EnsureNames();
    HRESULT CollectNames(std::vector<std::u16string>& names) const;
    void Restart() noexcept;

    std::vector<ComPtr<COPCMemoryBranch>> path_;
    CriticalSection lock_;  // clients may share one enumerator between threads
    DWORD browseFilterType_ = 1;
    bool flat_ = false;
    std::u16string nameFilter_;
    VARTYPE dataTypeFilter_ = 0;
    DWORD accessRightsFilter_ = 0;
    std::shared_ptr<const std::vector<std::u16string>> names_;
    std::size_t position_ = 0;
    std::string lastDiagnostic_;

};
