// The wire underneath the PLC driver.
//
// BM_LoopbackPingPong: a raw TCP request/answer round trip with the frame sizes of real
// exchanges (reads of 1, 10 and 100 words, a write of 100 words) on loopback against the PLC
// simulator. This is the baseline that later driver exchanges are compared with: whatever an
// exchange costs beyond it is the driver's own.
//
// BM_Build*/BM_Parse*: frames built and answers parsed per second. Each reports the heap
// allocations per frame, which must stay 0: building and decoding frames allocates nothing per
// exchange beyond the result.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "driver/micrex_frame.h"
#include "platform/winsock/winsock.h"
#include "tools/plcsim/plc_simulator.h"

// Counts every heap allocation of the process, so that a benchmark can show how many its loop
// made. Replacing the global allocation functions is the only way to see allocations that
// happen deep inside a library call. (g++ sees malloc'd memory reach free through the inlined
// pair below and takes it for a new/free mismatch; the pair is consistent by construction.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

namespace ws = winsock;

void ReportAllocations(benchmark::State& state, std::size_t before) {
    const std::size_t made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

void BM_BuildReadRequest(benchmark::State& state) {
    micrex::Frame frame;
    WORD sequence = 0;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        micrex::BuildReadRequest({5, 0x1234, 100, 0}, frame);
        sequence = micrex::NextSequence(sequence);
        micrex::StampSequence(frame.Span(), sequence);
        benchmark::DoNotOptimize(frame.bytes.data());
    }
    ReportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildReadRequest);

void BM_BuildBitWriteExchange(benchmark::State& state) {
    // The bit write of 16 bits: template, masks, read-back, and the merged write.
    micrex::Frame bitWrite;
    micrex::BuildWriteRequest({2, 0x25, 16, 0}, bitWrite);
    const DWORD values[16] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    micrex::Frame readBack;
    micrex::Frame merged;
    micrex::BuildReadBackRequest(bitWrite.View(), 1, readBack);
    std::vector<BYTE> answer(readBack.View().begin(), readBack.View().end());
    answer.resize(micrex::ExpectedAnswerSize(readBack.View()), 0x5A);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        std::size_t stored = 0;
        micrex::StoreBits(bitWrite.Span(), 0x25, 16, 0x25, values, stored);
        micrex::BuildReadBackRequest(bitWrite.View(), 1, readBack);
        micrex::BuildMergedWrite(bitWrite.View(), answer, 2, merged);
        benchmark::DoNotOptimize(merged.bytes.data());
    }
    ReportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildBitWriteExchange);

void BM_ParseReadAnswer(benchmark::State& state) {
    const WORD words = static_cast<WORD>(state.range(0));
    micrex::Frame request;
    micrex::BuildReadRequest({5, 0, words, 0}, request);
    std::vector<BYTE> answer(request.View().begin(), request.View().end());
    answer[micrex::kOffsetEndCode] = 0;
    answer.resize(micrex::ExpectedAnswerSize(request.View()), 0x11);
    std::vector<WORD> out(words);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        // The receive's rule, the check, and the copy into the item's buffer.
        benchmark::DoNotOptimize(micrex::AnswerBytesMissing(answer, answer.size()));
        const micrex::AnswerCheck check = micrex::CheckAnswer(answer);
        std::size_t copied = 0;
        micrex::CopyWordsOut(check.data, 0, words, 0, words, false, out, copied);
        benchmark::DoNotOptimize(out.data());
    }
    ReportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(answer.size()));
}
BENCHMARK(BM_ParseReadAnswer)->Arg(1)->Arg(10)->Arg(100);

// One simulator for all round-trip runs.
plcsim::PlcSimulator& Simulator() {
    static plcsim::PlcSimulator simulator;
    static const bool started = [] {
        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        return SUCCEEDED(simulator.Start(options));
    }();
    (void)started;
    return simulator;
}

// Arguments: words per frame, and 1 for a write (the request carries them) or 0 for a read
// (the answer carries them).
void BM_LoopbackPingPong(benchmark::State& state) {
    const WORD words = static_cast<WORD>(state.range(0));
    const bool write = state.range(1) != 0;
    plcsim::PlcSimulator& simulator = Simulator();
    if (simulator.Port() == 0) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    ws::WSADATA data{};
    ws::WSAStartup(ws::MakeWord(1, 1), &data);
    const ws::SOCKET socket = ws::socket(ws::AF_INET, ws::SOCK_STREAM, ws::IPPROTO_TCP);
    ws::sockaddr_in address{};
    address.sin_family = ws::AF_INET;
    address.sin_port = ws::htons(simulator.Port());
    address.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
    const int noDelay = 1;
    ws::setsockopt(socket, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    if (ws::connect(socket, reinterpret_cast<ws::sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect to the simulator");
        ws::closesocket(socket);
        ws::WSACleanup();
        return;
    }
    micrex::Frame request;
    if (write) {
        micrex::BuildWriteRequest({5, 0, words, 0}, request);
    } else {
        micrex::BuildReadRequest({5, 0, words, 0}, request);
    }
    const std::size_t expected = micrex::ExpectedAnswerSize(request.View());
    micrex::Frame answer;
    WORD sequence = 0;
    ws::fd_set readSet;
    for (auto _ : state) {
        sequence = micrex::NextSequence(sequence);
        micrex::StampSequence(request.Span(), sequence);
        if (ws::send(socket, reinterpret_cast<const char*>(request.bytes.data()), static_cast<int>(request.size), 0) !=
            static_cast<int>(request.size)) {
            state.SkipWithError("send failed");
            break;
        }
        answer.size = 0;
        bool failed = false;
        while (std::size_t missing = micrex::AnswerBytesMissing(answer.View(), expected)) {
            readSet.Clear();
            readSet.Add(socket);
            const ws::timeval wait{5, 0};
            const int received = ws::select(0, &readSet, nullptr, nullptr, &wait) == 1
                                     ? ws::recv(socket, reinterpret_cast<char*>(answer.bytes.data() + answer.size),
                                                static_cast<int>(missing), 0)
                                     : -1;
            if (received <= 0) {
                failed = true;
                break;
            }
            answer.size += static_cast<std::size_t>(received);
        }
        if (failed) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(request.size + expected));
    state.counters["request_bytes"] = static_cast<double>(request.size);
    state.counters["answer_bytes"] = static_cast<double>(expected);
    ws::closesocket(socket);
    ws::WSACleanup();
}
BENCHMARK(BM_LoopbackPingPong)->Args({1, 0})->Args({10, 0})->Args({100, 0})->Args({100, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
