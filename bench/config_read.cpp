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
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/table_loader.h"
#include "config/table_schema.h"
#include "platform/win32/text.h"

namespace {

struct BenchFile {
    std::u16string name;
    std::uintmax_t bytes = 0;
};

BenchFile g_eightBit;
BenchFile g_utf16;
std::vector<std::filesystem::path> g_generated;

std::filesystem::path GeneratorScript() {
    // This file is bench/config_read.cpp in the source tree.
    return std::filesystem::path(QUORVEL35_SOURCE_DIR) / "examples" / "generate_config.py";
}

bool Generate(const std::filesystem::path& output, const char* encoding) {
    const std::string command = "python3 '" + GeneratorScript().string() +
                                "' --devices 100 --items 1000 --encoding " + encoding + " --output '" +
                                output.string() + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(output);
}

BenchFile Describe(const std::filesystem::path& path) {
    return BenchFile{Utf8ToUtf16(path.string()), std::filesystem::file_size(path)};
}

// Reads every table of the file; returns the number of rows. With `convert`, every row is also
// converted into a typed record.
std::size_t ReadAllTables(TableLoader& loader, const std::u16string& fileName, bool convert, TableRecord& record) {
    std::size_t rows = 0;
    for (const TableSchema& schema : ConfigurationTables()) {
        if (loader.Open(schema.name, fileName) != S_OK) return 0;
        while (loader.MoveNext() == S_OK) {
            std::span<const TableField> fields;
            loader.GetRow(fields);
            benchmark::DoNotOptimize(fields.data());
            if (convert) loader.GetRecord(record);
            ++rows;
        }
        loader.Close();
    }
    return rows;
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
    std::string configFile;
    std::vector<char*> remaining{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--config-file="))
            configFile = std::string(argument.substr(14));
        else
            remaining.push_back(argv[i]);
    }
    int remainingCount = static_cast<int>(remaining.size());
    benchmark::Initialize(&remainingCount, remaining.data());

    if (!configFile.empty()) {
        g_eightBit = Describe(configFile);
        g_utf16 = g_eightBit;
    } else {
        std::random_device random;
        const std::filesystem::path base =
            std::filesystem::temp_directory_path() / ("quorvel35-config-read-" + std::to_string(random()));
        const std::filesystem::path eightBit = base.string() + ".txt";
        const std::filesystem::path utf16 = base.string() + "-utf16.txt";
        g_generated = {eightBit, utf16};
        if (!Generate(eightBit, "windows-1252") || !Generate(utf16, "utf-16")) {
            std::fprintf(stderr, "could not generate the configuration with %s (python3 is needed)\n",
                         GeneratorScript().string().c_str());
            return 1;
        }
        g_eightBit = Describe(eightBit);
        g_utf16 = Describe(utf16);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& path : g_generated) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return 0;
}
