// What counting costs on the path of every OPC call: CounterBlock::Increment against a bare
// std::atomic fetch_add on one variable, from one thread and from two threads hitting the same
// slot (the worst case: both pay for the cache line moving between cores). Increment should
// cost what the bare addition costs: its bounds check folds away for a constant identifier,
// and with an identifier known only at run time it is one compare beside the addition.
#include <atomic>

#include <benchmark/benchmark.h>

#include "diagnostics/counter_block.h"

namespace {

CounterBlock& SharedBlock() {
    static CounterBlock block;
    return block;
}

std::atomic<DWORD>& SharedAtomic() {
    static std::atomic<DWORD> value{0};
    return value;
}

void BareAtomicFetchAdd(benchmark::State& state) {
    std::atomic<DWORD>& value = SharedAtomic();
    for (auto _ : state) value.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BareAtomicFetchAdd)->Threads(1)->Threads(2);

void CounterIncrement(benchmark::State& state) {
    CounterBlock& block = SharedBlock();
    for (auto _ : state) block.Increment(kCounter_OPCServer_IOPCServer_AddGroup);
}
BENCHMARK(CounterIncrement)->Threads(1)->Threads(2);

void CounterIncrementRunTimeId(benchmark::State& state) {
    CounterBlock& block = SharedBlock();
    DWORD id = kCounter_OPCGroup_IOPCDataCallback_OnDataChange;
    for (auto _ : state) {
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(block.Increment(id));
    }
}
BENCHMARK(CounterIncrementRunTimeId)->Threads(1)->Threads(2);

void CounterAddItemCount(benchmark::State& state) {
    CounterBlock& block = SharedBlock();
    LONG items = 25;
    for (auto _ : state) {
        benchmark::DoNotOptimize(items);
        block.Add(kCounter_Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount, items);
    }
}
BENCHMARK(CounterAddItemCount)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
