// The PLC driver's per-item and per-plan work: decoding and encoding item values (a scalar and a
// 100-element array, with word swap) and grouping a scan's registered addresses into blocks.
// These run for every item of every scan, so they set how many items a scan cycle can carry
// before the exchanges themselves dominate.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/address_grouping.h"
#include "driver/plc_value_codec.h"

namespace {

plc::ItemEncoding Item(LONG type, WORD arrayLength) {
    plc::ItemEncoding item;
    item.areaCode = 1;
    item.dataTypeCode = type;
    item.isArray = arrayLength > 0;
    item.arrayLength = arrayLength;
    item.wordSwap = true;
    return item;
}

void BM_DecodeScalarI4(benchmark::State& state) {
    const plc::ItemEncoding item = Item(4, 0);
    const std::vector<WORD> words{0x1234, 0x5678};
    for (auto _ : state) {
        Variant value;
        benchmark::DoNotOptimize(plc::DecodeValue(item, std::span<const WORD>(words), &value));
    }
}
BENCHMARK(BM_DecodeScalarI4);

void BM_DecodeArrayR4(benchmark::State& state) {
    const plc::ItemEncoding item = Item(10, 100);
    const std::vector<WORD> words(200, 0x3F80);
    for (auto _ : state) {
        Variant value;
        benchmark::DoNotOptimize(plc::DecodeValue(item, std::span<const WORD>(words), &value));
    }
}
BENCHMARK(BM_DecodeArrayR4);

void BM_EncodeArrayR4(benchmark::State& state) {
    const plc::ItemEncoding item = Item(10, 100);
    const std::vector<WORD> registers(200, 0x3F80);
    Variant value;
    plc::DecodeValue(item, std::span<const WORD>(registers), &value);
    std::vector<WORD> words;
    words.reserve(200);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plc::EncodeValue(item, value, words));
    }
}
BENCHMARK(BM_EncodeArrayR4);

// Addresses of 1000 two-register items, every fifth one skipped: the gap decides the blocks.
void BM_GroupAddresses(benchmark::State& state) {
    std::vector<DWORD> addresses;
    for (DWORD item = 0; item < 1000; ++item) {
        if (item % 5 == 4) continue;
        addresses.push_back(2 * item);
        addresses.push_back(2 * item + 1);
    }
    std::vector<plc::AddressBlock> blocks;
    blocks.reserve(addresses.size());
    for (auto _ : state) {
        blocks.clear();
        benchmark::DoNotOptimize(plc::GroupAddresses(addresses, 100, static_cast<WORD>(state.range(0)), blocks));
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(BM_GroupAddresses)->Arg(0)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
