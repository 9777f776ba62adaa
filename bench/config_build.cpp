// The whole configuration build on a large plant: 100 PLCs with 1000 data items each, written
// by examples/generate_config.py at start. Figures:
//   - the baseline of the table loader in the same run: every row of all seventeen tables read
//     and split into fields, and read, split and converted into typed records;
//   - the whole build (IPersistFile::Load on a new configuration root: definition maps, tree,
//     templates, data-item rules), as data-item rows per second;
//   - the memory the built configuration keeps per data item: the heap bytes still allocated
//     after the load (every allocation is counted) and the growth of the resident set.
//
//   bench_config_build [--config-file=PATH] [Google Benchmark options]
//
// Without --config-file the generator is run with python3 from the source tree; nothing is
// fetched from anywhere.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "config/configuration_root.h"
#include "config/table_loader.h"
#include "config/table_schema.h"
#include "platform/win32/text.h"

#include "bench/bench_plant.h"
#include "bench/counting_allocator.h"
#include "bench/table_reading.h"

namespace {

using namespace bench_support;

std::u16string g_fileName;
std::uintmax_t g_fileBytes = 0;

// The loader's baseline with a new loader (cold): every row read, and converted if asked.
std::size_t ReadAllTables(const std::u16string& fileName, bool convert) {
    TableLoader loader;
    TableRecord record;
    return bench_support::ReadAllTables(loader, fileName, convert, record);
}

struct BuildOutcome {
    HRESULT result = E_FAIL;
    std::size_t dataItemRows = 0;
    std::size_t allRows = 0;
};

BuildOutcome BuildOnce(ComPtr<COPCAddressSpaceServer>& root) {
    BuildOutcome outcome;
    ComPtr<ConfigurationBuild> build;
    if (FAILED(CreateConfigurationRoot(nullptr, root, &build))) return outcome;
    outcome.result = root->Load(g_fileName.c_str(), STGM_READ);
    const ConfigurationBuild::Statistics statistics = build->LastLoadStatistics();
    outcome.dataItemRows = statistics.dataItemRows;
    outcome.allRows = statistics.dataItemRows + statistics.branchRows + statistics.definitionRows;
    return outcome;
}

void BM_Baseline_ReadAndSplit(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) rows = ReadAllTables(g_fileName, false);
    if (rows == 0) state.SkipWithError("the configuration file could not be read");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fileBytes));
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_Baseline_ReadSplitAndConvert(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) rows = ReadAllTables(g_fileName, true);
    if (rows == 0) state.SkipWithError("the configuration file could not be read");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_fileBytes));
    state.counters["rows"] = static_cast<double>(rows);
}

// Items processed are data-item rows: the figure is data-item rows per second of the whole
// build (all seventeen tables included in the time).
void BM_WholeBuild(benchmark::State& state) {
    BuildOutcome outcome;
    for (auto _ : state) {
        ComPtr<COPCAddressSpaceServer> root;
        outcome = BuildOnce(root);
        state.PauseTiming();  // tearing the tree down is not part of the build
        root.Reset();
        state.ResumeTiming();
    }
    if (outcome.result != S_OK) state.SkipWithError("the build stopped early");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * outcome.dataItemRows));
    state.counters["data_item_rows"] = static_cast<double>(outcome.dataItemRows);
    state.counters["all_rows"] = static_cast<double>(outcome.allRows);
}

BENCHMARK(BM_Baseline_ReadAndSplit)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Baseline_ReadSplitAndConvert)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WholeBuild)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One build, kept: what it costs in memory per data item.
bool ReportMemory() {
    // Measured on the first build of the process, so that the resident set cannot reuse what an
    // earlier build freed.
    const long long bytesBefore = g_liveBytes.load();
    const long long blocksBefore = g_liveBlocks.load();
    const long long residentBefore = ResidentBytes();
    ComPtr<COPCAddressSpaceServer> root;
    const BuildOutcome outcome = BuildOnce(root);
    const long long bytesAfter = g_liveBytes.load();
    const long long blocksAfter = g_liveBlocks.load();
    const long long residentAfter = ResidentBytes();
    if (outcome.result != S_OK || outcome.dataItemRows == 0) {
        std::fprintf(stderr, "the build of the generated plant stopped early (0x%08X)\n",
                     static_cast<unsigned>(outcome.result));
        return false;
    }
    const double items = static_cast<double>(outcome.dataItemRows);
    std::printf("Built configuration: %zu data items, %zu rows in all\n", outcome.dataItemRows, outcome.allRows);
    std::printf("  heap kept:      %.1f MiB in %lld blocks = %.0f bytes (%.1f blocks) per data item\n",
                static_cast<double>(bytesAfter - bytesBefore) / (1024.0 * 1024.0), blocksAfter - blocksBefore,
                static_cast<double>(bytesAfter - bytesBefore) / items,
                static_cast<double>(blocksAfter - blocksBefore) / items);
    std::printf("  resident grew:  %.1f MiB = %.0f bytes per data item (allocator overhead included)\n",
                static_cast<double>(residentAfter - residentBefore) / (1024.0 * 1024.0),
                static_cast<double>(residentAfter - residentBefore) / items);
    std::printf("  target:         at most 1024 bytes per data item\n\n");
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string configFile = TakeConfigFileOption(argc, argv);
    benchmark::Initialize(&argc, argv);

    GeneratedPlant generated;
    std::filesystem::path file = configFile;
    if (configFile.empty()) {
        file = generated.Generate("config-build", 100, 1000, "windows-1252");
        if (file.empty()) return 1;
    }
    g_fileName = Utf8ToUtf16(file.string());
    std::error_code error;
    g_fileBytes = std::filesystem::file_size(file, error);
    if (error) {
        std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), error.message().c_str());
        return 1;
    }

    const bool built = ReportMemory();
    if (built) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return built ? 0 : 1;
}
