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
// Every IEnumString method first reports its call to the call counter the enumeration was made
// with (the server's "OPCEnumItemID_IEnumString_..." counters); clones report to the same one.
// An enumeration made without one (the server's own walks of the tree) reports nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addrspace/opc_memory_branch.h"
#include "platform/com/enumerator.h"
#include "platform/win32/sync.h"

// The IEnumString methods, in the order of their counters.
enum class EnumItemIdMethod : DWORD { Next = 0, Skip = 1, Reset = 2, Clone = 3 };

// Where an enumeration reports its calls. The report is the first thing every call does, on
// whatever thread the client calls from, and while the host stops under its locks and waits
// for a walk of the tree: an implementation adds to a counter and nothing else (no lookup, no
// lock, no wait). It holds whatever the counters live in for as long as it lives.
struct IEnumItemIdCallCounter : IUnknown {
    static constexpr IID kIid = MakeGuid("3D0C5B7E-91A4-4F2B-8E6D-5C2A7F19B0E4");
    using BaseInterface = IUnknown;

    virtual void CountCall(EnumItemIdMethod method) noexcept = 0;
};

class COPCEnumItemID final : public ComObject<COPCEnumItemID, IEnumString> {
public:
    // The enumeration over the branch at the end of `path` (root first); its calls are reported
    // to `calls` when given.
    static HRESULT Create(std::vector<ComPtr<COPCMemoryBranch>> path, DWORD browseFilterType,
                          std::u16string_view nameFilter, VARTYPE dataTypeFilter, DWORD accessRightsFilter,
                          ComPtr<COPCEnumItemID>& enumerator, ComPtr<IEnumItemIdCallCounter> calls = {});

    COPCEnumItemID(std::vector<ComPtr<COPCMemoryBranch>> path, ComPtr<IEnumItemIdCallCounter> calls);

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
    void Count(EnumItemIdMethod method) noexcept {
        if (calls_) calls_->CountCall(method);
    }

    std::vector<ComPtr<COPCMemoryBranch>> path_;
    // Set at creation, never changed: read without the lock.
    const ComPtr<IEnumItemIdCallCounter> calls_;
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
