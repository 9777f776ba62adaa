// Fuzzes what clients send to find their way in the address space of the sample plant: item
// identifiers to resolve, and browse moves (up, down, to), item-identifier requests and browses
// with name filters from a browse position. A resolved identifier composes back to one that
// resolves to the same node; a failed one fails with an item-identifier error and an empty
// path; a refused move leaves the position where it was; a move down and up again comes back;
// every name a browse shows at a position gives an identifier that resolves and matches the
// browse's filter.
//
// Input: steps separated by 0x00 bytes; the first byte of a step chooses the operation, the
// rest is its text (UTF-8, so that names with umlauts and separators are reached).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "addrspace/address_space_lock.h"
#include "addrspace/browse_position.h"
#include "addrspace/item_id.h"
#include "addrspace/name_filter.h"
#include "config/configuration_root.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"

#ifndef QUORVEL35_SOURCE_DIR
#error "the fuzz target needs QUORVEL35_SOURCE_DIR for the sample plant"
#endif

namespace {

constexpr std::size_t kMaxSteps = 64;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

class SilentReport final : public BuildErrorReport {
public:
    void WriteLine(std::string_view) override {}
};

ComPtr<COPCAddressSpaceServer>& Plant() {
    static ComPtr<COPCAddressSpaceServer> root = [] {
        ComPtr<COPCAddressSpaceServer> server;
        ComPtr<ConfigurationBuild> build;
        Require(SUCCEEDED(MakeComObject(server)) && SUCCEEDED(MakeComObject(build, std::make_unique<SilentReport>())),
                "no configuration root");
        server->SetConfigurationLoader(ComPtr<IConfigurationLoader>(build.Get()));
        const std::u16string file = Utf8ToUtf16(QUORVEL35_SOURCE_DIR "/examples/plant.txt");
        Require(server->Load(file.c_str(), STGM_READ) == S_OK, "the sample plant does not load");
        return server;
    }();
    return root;
}

void CheckResolution(std::u16string_view itemId) {
    const ComPtr<COPCMemoryBranch> root = Plant()->Root();
    ComPtr<COPCMemoryNode> node;
    NodePath path;
    const HRESULT hr = ResolveItemID(root.Get(), itemId, &node, &path);
    if (FAILED(hr)) {
        Require(hr == OPC_E_UNKNOWNITEMID || hr == OPC_E_INVALIDITEMID || hr == E_OUTOFMEMORY,
                "an identifier fails otherwise than as unknown or invalid");
        Require(path.empty(), "a failed resolution leaves a path");
        return;
    }
    Require(node && !path.empty() && path.front().Get() == static_cast<COPCMemoryNode*>(root.Get()) &&
                path.back().Get() == node.Get(),
            "a resolved path does not run from the root to the node");
    const std::u16string composed = ComposeItemID(path);
    ComPtr<COPCMemoryNode> again;
    NodePath againPath;
    Require(ResolveItemID(root.Get(), composed, &again, &againPath) == S_OK && again.Get() == node.Get(),
            "a composed identifier does not resolve to its node");
    Require(ComposeItemID(againPath) == composed, "composing is not stable");
}

std::u16string Take(LPOLESTR text) {
    std::u16string copy = text == nullptr ? std::u16string() : std::u16string(text);
    CoTaskMemFree(text);
    return copy;
}

void CheckBrowse(const COPCBranchPos& position, DWORD type, std::u16string_view filter) {
    ComPtr<IEnumString> names;
    const HRESULT hr = position.BrowseItemIDs(type, filter, VT_EMPTY, 0, names.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        Require(hr == E_INVALIDARG || hr == E_OUTOFMEMORY || hr == OPC_E_INVALIDFILTER, "a browse fails unexpectedly");
        return;
    }
    if (hr == S_FALSE || !names) return;
    for (int shown = 0; shown < 200; ++shown) {
        LPOLESTR item = nullptr;
        ULONG fetched = 0;
        if (names->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
        const std::u16string name = Take(item);
        if (type != OPC_FLAT) {
            Require(MatchNameFilter(name, filter), "a browse shows a name its filter does not match");
        }
        std::u16string itemId;
        Require(position.GetItemIDOf(name, itemId) == S_OK, "a name a browse shows has no identifier");
        ComPtr<COPCMemoryNode> node;
        Require(ResolveItemID(Plant()->Root().Get(), itemId, &node, nullptr) == S_OK,
                "the identifier of a name a browse shows does not resolve");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ComPtr<COPCBranchPos> position;
    Require(SUCCEEDED(MakeComObject(position, Plant()->Root())), "no browse position");
    std::size_t steps = 0;
    std::size_t at = 0;
    while (at < size && steps++ < kMaxSteps) {
        std::size_t end = at;
        while (end < size && data[end] != 0) ++end;
        const BYTE operation = data[at];
        const std::string_view bytes(reinterpret_cast<const char*>(data) + at + 1, end > at ? end - at - 1 : 0);
        const std::u16string text = Utf8ToUtf16(bytes);
        at = end + 1;

        const std::u16string before = position->ItemID();
        switch (operation % 6) {
        case 0: CheckResolution(text); break;
        case 1:
        case 2: {
            const DWORD direction = operation % 6 == 1 ? static_cast<DWORD>(OPC_BROWSE_DOWN) : static_cast<DWORD>(OPC_BROWSE_TO);
            const HRESULT hr = position->ChangePosition(direction, text);
            if (FAILED(hr)) {
                Require(position->ItemID() == before, "a refused move changed the position");
                break;
            }
            CheckResolution(position->ItemID());
            if (direction == OPC_BROWSE_DOWN) {
                Require(position->ChangePosition(OPC_BROWSE_UP, u"") == S_OK && position->ItemID() == before,
                        "down and up again does not come back");
                Require(position->ChangePosition(OPC_BROWSE_DOWN, text) == S_OK, "a move down does not repeat");
            }
            break;
        }
        case 3: {
            const HRESULT hr = position->ChangePosition(operation >> 4 & 3, text);
            if (FAILED(hr)) Require(position->ItemID() == before, "a refused move changed the position");
            break;
        }
        case 4: {
            std::u16string itemId;
            if (position->GetItemIDOf(text, itemId) == S_OK) CheckResolution(itemId);
            break;
        }
        default: CheckBrowse(*position, 1 + (operation >> 4) % 3, text); break;
        }
    }
    return 0;
}
