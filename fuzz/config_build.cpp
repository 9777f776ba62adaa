// Feeds arbitrary bytes to the whole configuration build: the bytes become the configuration
// file, and a new configuration root loads it. Whatever the bytes, the load answers S_OK or
// S_FALSE, every data item it built carries its definition, and once the root is released no
// node, definition or signal is left alive (a reference cycle would keep the tree forever).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "addrspace/address_space_lock.h"
#include "config/configuration_root.h"
#include "platform/com/objectcount.h"
#include "platform/win32/text.h"

namespace {

// The texts are formatted as for the trace, then dropped: a fuzzing run must not fill the
// trace file.
class DiscardingReport final : public BuildErrorReport {
public:
    void WriteLine(std::string_view line) override {
        if (line.empty()) {
            std::fprintf(stderr, "empty report line\n");
            std::abort();
        }
    }
};

const std::filesystem::path& ConfigurationFile() {
    static const std::filesystem::path path = [] {
        std::random_device random;
        return std::filesystem::temp_directory_path() /
               ("quorvel35-fuzz-config-build-" + std::to_string(random()) + ".txt");
    }();
    return path;
}

void CheckLeaves(const COPCMemoryBranch& branch, int depth) {
    // Own children only: template contents are checked where they are built, not again through
    // every instance.
    for (const ComPtr<COPCMemoryLeaf>& leaf : branch.OwnLeavesLocked()) {
        ComPtr<IUnknown> definition = leaf->Definition();
        ComPtr<IDataItemDefinition> item;
        if (!definition || FAILED(definition.As(item))) {
            std::fprintf(stderr, "a data item without its definition\n");
            std::abort();
        }
    }
    if (depth > 10000) {
        std::fprintf(stderr, "tree deeper than its rows\n");
        std::abort();
    }
    for (const ComPtr<COPCMemoryBranch>& child : branch.OwnBranchesLocked()) CheckLeaves(*child, depth + 1);
}

LONG Live(const char* className) { return ObjectCounter::ForClass(className).Live(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(ConfigurationFile(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const char* counted[] = {"COPCMemoryLeaf",        "COPCMemoryBranch", "DataItemDefinition",
                             "DeviceNodeData",        "ScalingConversion", "SimulationSignal",
                             "DigitalAlarmDefinition", "LimitAlarmDefinition", "DeviceParameterSet"};
    std::vector<LONG> before;
    for (const char* name : counted) before.push_back(Live(name));
    {
        ComPtr<COPCAddressSpaceServer> root;
        if (FAILED(MakeComObject(root))) std::abort();
        ComPtr<ConfigurationBuild> build;
        if (FAILED(MakeComObject(build, std::make_unique<DiscardingReport>()))) std::abort();
        root->SetConfigurationLoader(ComPtr<IConfigurationLoader>(build.Get()));
        const std::u16string name = Utf8ToUtf16(ConfigurationFile().string());
        const HRESULT hr = root->Load(name.c_str(), STGM_READ);
        if (hr != S_OK && hr != S_FALSE) {
            std::fprintf(stderr, "load answered 0x%08X\n", static_cast<unsigned>(hr));
            std::abort();
        }
        CReadLock lock;
        CheckLeaves(*root->Root(), 0);
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (Live(counted[i]) != before[i]) {
            std::fprintf(stderr, "%s objects left alive after the root ended: %d\n", counted[i],
                         static_cast<int>(Live(counted[i]) - before[i]));
            std::abort();
        }
    }
    return 0;
}
