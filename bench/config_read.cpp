// Baseline of the configuration load: read a large configuration file (100 PLCs with 1000 data
// items each, written by examples/generate_config.py at start) and split every row of all
// seventeen tables into fields, with nothing else. Rows per second and bytes per second, for the
// 8-bit and the UTF-16 file, cold (a new loader reads and decodes the file) and warm (the loader
// keeps the decoded text, as it does for the seventeen tables of one load), and with the typed
// conversion of every column on top.
//
//   bench_config_read [--config-file=PATH] [Google Benchmark options]
//
// Without --config-file the generator is run with python3 from the source tree; nothing is
// fetched from anywhere.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/bench_plant.h"
#include "bench/table_reading.h"
#include "config/table_loader.h"
#include "config/table_schema.h"
#include "platform/win32/text.h"

namespace {

using namespace bench_support;

struct BenchFile {
    std::u16string name;
    std::uintmax_t bytes = 0;
};

BenchFile g_eightBit;
BenchFile g_utf16;
// False (with the reason on standard error) when the file cannot be read.
bool Describe(const std::filesystem::path& path, BenchFile& file) {
    std::error_code error;
    file = BenchFile{Utf8ToUtf16(path.string()), std::filesystem::file_size(path, error)};
    if (error) std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.message().c_str());
    return !error;
}

void Run(benchmark::State& state, const BenchFile& file, bool cold, bool convert) {
    TableLoader warmLoader;
    TableRecord record;
    std::size_t rows = 0;
    for (auto _ : state) {
        if (cold) {
            TableLoader loader;
            rows = ReadAllTables(loader, file.name, convert, record);
        } else {
            rows = ReadAllTables(warmLoader, file.name, convert, record);
        }
        if (rows == 0) {
            state.SkipWithError("the configuration file could not be read");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_ReadAndSplit_8Bit_Cold(benchmark::State& state) { Run(state, g_eightBit, true, false); }
void BM_ReadAndSplit_8Bit_Warm(benchmark::State& state) { Run(state, g_eightBit, false, false); }
void BM_ReadAndSplit_Utf16_Cold(benchmark::State& state) { Run(state, g_utf16, true, false); }
void BM_ReadAndSplit_Utf16_Warm(benchmark::State& state) { Run(state, g_utf16, false, false); }
void BM_ReadSplitAndConvert_8Bit_Cold(benchmark::State& state) { Run(state, g_eightBit, true, true); }

BENCHMARK(BM_ReadAndSplit_8Bit_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSplit_8Bit_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSplit_Utf16_Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSplit_Utf16_Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSplitAndConvert_8Bit_Cold)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string configFile = TakeConfigFileOption(argc, argv);
    benchmark::Initialize(&argc, argv);

    GeneratedPlant generated;
    if (!configFile.empty()) {
        if (!Describe(configFile, g_eightBit)) return 1;
        g_utf16 = g_eightBit;
    } else {
        const std::filesystem::path eightBit = generated.Generate("config-read", 100, 1000, "windows-1252");
        const std::filesystem::path utf16 =
            eightBit.empty() ? eightBit : generated.Generate("config-read-utf16", 100, 1000, "utf-16");
        if (utf16.empty() || !Describe(eightBit, g_eightBit) || !Describe(utf16, g_utf16)) return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
