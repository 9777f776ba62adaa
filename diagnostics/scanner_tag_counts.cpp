/*
 * Turns an enumeration value into a scanner call by indexing a table of member-function pointers,
 * so both must keep the same order.
 */
#include "diagnostics/scanner_tag_counts.h"

#include <array>

#include "tagcache/opc_scanner.h"

namespace {

using TagCountGetter = HRESULT (COPCScanner::*)(DWORD*);

// In ScannerTagCount order, which is the counters' identifier order.
constexpr std::array<TagCountGetter, kScannerTagCountKinds> kGetters{
    &COPCScanner::GetDormantTags,
    &COPCScanner::GetRequestedTags,
    &COPCScanner::GetExpiredTags,
    &COPCScanner::GetGoodTags,
    &COPCScanner::GetBadTags,
    &COPCScanner::GetBackgroundExpiredTags,
    &COPCScanner::GetTags,
    &COPCScanner::GetForegroundOnlyTags,
    &COPCScanner::GetBackgroundOnlyTags,
    &COPCScanner::GetForegroundTags,
    &COPCScanner::GetBackgroundTags,
};

}  // namespace

HRESULT ReadScannerTagCount(COPCScanner* scanner, ScannerTagCount which, LONG* count) {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    // The index is unsigned, so one upper bound suffices: 10 selects the last getter, 11 is
    // refused. Checked before the null scanner, so a bad kind fails even without one.
    const auto index = static_cast<DWORD>(which);
    if (index >= kGetters.size()) return E_INVALIDARG;
    if (scanner == nullptr) return S_OK;
    DWORD value = 0;
    const HRESULT hr = (scanner->*kGetters[index])(&value);
    if (FAILED(hr)) return hr;
    *count = static_cast<LONG>(value);
    return S_OK;
}
