// The address-space tree on a large plant: 100 devices with 1000 data items each, four levels
// deep (Device.Folder.Group.Item: 10 folders of 10 groups of 10 items per device), built
// directly through the tree's API as the configuration build builds it. Figures:
//   - resolution of 4-level item identifiers, per second, in file order and in random order,
//     with the node path a tag keeps (target: at least 1 000 000 per second);
//   - a flat browse of all 100 000 items through IOPCBrowseServerAddressSpace's enumeration,
//     every identifier handed out as a client gets it (target: under 0.2 s);
//   - the memory per data item: the heap bytes the tree keeps (every allocation is counted)
//     and the growth of the resident set; and the same for the whole configuration build of
//     a generated file of the same size (examples/generate_config.py), which adds the build's
//     definitions (target: at most 1 KiB per data item).
//
//   bench_address_space [--skip-build]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "addrspace/address_space_server.h"
#include "addrspace/enum_item_id.h"
#include "config/configuration_root.h"
#include "platform/win32/text.h"

#include "bench/bench_plant.h"
#include "bench/counting_allocator.h"

namespace {

using namespace bench_support;

using Clock = std::chrono::steady_clock;

constexpr int kDevices = 100;
constexpr int kFolders = 10;
constexpr int kGroups = 10;
constexpr int kItems = 10;
constexpr int kDataItems = kDevices * kFolders * kGroups * kItems;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::u16string Numbered(const char16_t* prefix, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", number);
    std::u16string name(prefix);
    for (const char* c = digits; *c != 0; ++c) name += static_cast<char16_t>(*c);
    return name;
}

bool Check(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return true;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return false;
}

// The tree as the build makes it: class branches for devices, branches for folders, leaves
// with name, label, flags, types and rights.
bool BuildPlant(COPCAddressSpaceServer& server, std::vector<std::u16string>& itemIds) {
    const ComPtr<COPCMemoryBranch> root = server.Root();
    for (int d = 0; d < kDevices; ++d) {
        ComPtr<COPCClassBranch> device;
        const std::u16string deviceName = Numbered(u"PLC", d);
        if (!Check(server.CreateClassBranch(u"Devices", device), "device") || !Check(device->SetNodeName(deviceName), "name") ||
            !Check(root->AddBranch(device.Get()), "add device"))
            return false;
        for (int f = 0; f < kFolders; ++f) {
            ComPtr<COPCMemoryBranch> folder;
            const std::u16string folderName = Numbered(u"Line", f);
            if (!Check(server.CreateBranch(u"Folders", folder), "folder") || !Check(folder->SetNodeName(folderName), "name") ||
                !Check(device->AddBranch(folder.Get()), "add folder"))
                return false;
            for (int g = 0; g < kGroups; ++g) {
                ComPtr<COPCMemoryBranch> group;
                const std::u16string groupName = Numbered(u"Unit", g);
                if (!Check(server.CreateBranch(u"Folders", group), "group") || !Check(group->SetNodeName(groupName), "name") ||
                    !Check(folder->AddBranch(group.Get()), "add group"))
                    return false;
                for (int i = 0; i < kItems; ++i) {
                    ComPtr<COPCMemoryLeaf> leaf;
                    const std::u16string itemName = Numbered(u"Value", i);
                    if (!Check(server.CreateLeaf(u"DataItems", leaf), "leaf") || !Check(leaf->SetNodeName(itemName), "name"))
                        return false;
                    leaf->SetDataTypes(VT_R4, VT_I2);
                    leaf->SetAccessRights(kNodeReadable | kNodeWriteable);
                    if (!Check(group->AddLeaf(leaf.Get()), "add leaf")) return false;
                    itemIds.push_back(deviceName + u"." + folderName + u"." + groupName + u"." + itemName);
                }
            }
        }
    }
    return true;
}

// Per second of wall time; `cpuRate` receives the rate per second of processor time, the
// figure that stays meaningful on a machine shared with other work.
double ResolutionsPerSecond(COPCAddressSpaceServer& server, const std::vector<std::u16string>& ids, bool withPath,
                            int rounds, double* cpuRate = nullptr) {
    NodePath path;
    path.reserve(8);
    ComPtr<COPCMemoryNode> node;
    std::size_t failures = 0;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    for (int round = 0; round < rounds; ++round)
        for (const std::u16string& id : ids)
            if (server.ResolveItemID(id, node, withPath ? &path : nullptr) != S_OK) ++failures;
    const double seconds = Seconds(Clock::now() - start);
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (failures != 0) std::fprintf(stderr, "%zu identifiers did not resolve\n", failures);
    const double count = static_cast<double>(ids.size()) * rounds;
    if (cpuRate != nullptr) *cpuRate = cpuSeconds > 0 ? count / cpuSeconds : 0;
    return count / seconds;
}

double FlatBrowseSeconds(COPCAddressSpaceServer& server, std::size_t& names, double& cpuSeconds) {
    ComPtr<COPCBranchPos> position;
    if (!Check(server.CreateBrowsePosition(position), "position")) return -1;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    IEnumString* raw = nullptr;
    if (!Check(position->BrowseItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, &raw), "browse")) return -1;
    ComPtr<IEnumString> enumerator = AdoptRef(raw);
    std::vector<LPOLESTR> batch(1000);
    names = 0;
    for (;;) {
        ULONG fetched = 0;
        const HRESULT hr = enumerator->Next(static_cast<ULONG>(batch.size()), batch.data(), &fetched);
        for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(batch[i]);
        names += fetched;
        if (hr != S_OK) break;
    }
    cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return Seconds(Clock::now() - start);
}

void MeasureWholeBuild() {
    GeneratedPlant generated;
    const std::filesystem::path file = generated.Generate("address-space", kDevices, 1000, nullptr);
    if (file.empty()) {
        std::printf("whole build: generator not available, skipped\n");
        return;
    }
    const long long heapBefore = g_liveBytes.load();
    const long long residentBefore = ResidentBytes();
    {
        ComPtr<COPCAddressSpaceServer> root;
        if (!Check(CreateConfigurationRoot(nullptr, root), "configuration root")) return;
        const std::u16string name = Utf8ToUtf16(file.string());
        const auto start = Clock::now();
        const HRESULT hr = root->Load(name.c_str(), STGM_READ);
        const double seconds = Seconds(Clock::now() - start);
        const long long heap = g_liveBytes.load() - heapBefore;
        const long long resident = ResidentBytes() - residentBefore;
        std::printf("whole build of a generated 100 x 1000 file: result 0x%08X in %.3f s\n", static_cast<unsigned>(hr), seconds);
        std::printf("  memory per data item, tree and build together: %.0f bytes heap, %.0f bytes resident\n",
                    static_cast<double>(heap) / kDataItems, static_cast<double>(resident) / kDataItems);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool skipBuild = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--skip-build") == 0) skipBuild = true;

    std::vector<std::u16string> ids;
    ids.reserve(kDataItems);
    const long long heapBefore = g_liveBytes.load();
    const long long residentBefore = ResidentBytes();
    ComPtr<COPCAddressSpaceServer> server;
    if (!Check(MakeComObject(server), "server")) return 1;
    const auto buildStart = Clock::now();
    const long long idBytesBefore = g_liveBytes.load();
    if (!BuildPlant(*server, ids)) return 1;
    const double buildSeconds = Seconds(Clock::now() - buildStart);
    // The identifier list belongs to the benchmark, not to the tree.
    long long idBytes = static_cast<long long>(ids.capacity() * sizeof(std::u16string));
    for (const auto& id : ids) idBytes += id.capacity() > 7 ? static_cast<long long>((id.capacity() + 1) * 2) : 0;
    (void)idBytesBefore;
    // One pass of resolution first: the lookup indexes are built on first use and belong to
    // the tree's memory.
    ResolutionsPerSecond(*server, ids, true, 1);
    const long long treeHeap = g_liveBytes.load() - heapBefore - idBytes;
    const long long treeResident = ResidentBytes() - residentBefore;
    std::printf("tree of %d data items (%d devices x %d folders x %d groups x %d items) built in %.3f s\n", kDataItems,
                kDevices, kFolders, kGroups, kItems, buildSeconds);
    std::printf("  memory per data item, tree only: %.0f bytes heap, %.0f bytes resident (identifier list excluded "
                "from heap only)\n",
                static_cast<double>(treeHeap) / kDataItems, static_cast<double>(treeResident) / kDataItems);

    double inOrderCpu = 0;
    double randomOrderCpu = 0;
    const double inOrder = ResolutionsPerSecond(*server, ids, true, 5, &inOrderCpu);
    std::vector<std::u16string> shuffled = ids;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(35));
    const double randomOrder = ResolutionsPerSecond(*server, shuffled, true, 5, &randomOrderCpu);
    std::printf("resolution of 4-level item identifiers with the node path:\n"
                "  file order:   %.0f /s (wall), %.0f /s (processor time)\n"
                "  random order: %.0f /s (wall), %.0f /s (processor time)\n",
                inOrder, inOrderCpu, randomOrder, randomOrderCpu);

    double best = 1e9;
    double bestCpu = 1e9;
    std::size_t names = 0;
    for (int run = 0; run < 5; ++run) {
        double cpu = 0;
        best = std::min(best, FlatBrowseSeconds(*server, names, cpu));
        bestCpu = std::min(bestCpu, cpu);
    }
    std::printf("flat browse of all items: %zu identifiers in %.3f s wall, %.3f s processor time (best of 5)\n",
                names, best, bestCpu);

    server.Reset();
    if (!skipBuild) MeasureWholeBuild();
    return 0;
}
