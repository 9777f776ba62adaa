// The service core's side of the end-to-end benchmarks: a feed consumer that only counts (the
// thinnest front end there is), and the words of the simulated plant as the items of a feed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "bench/bench_plant.h"
#include "service/service_core.h"

namespace bench_support {

// Counts the changes handed to it and keeps the longest time between two of its batches.
class CountingConsumer final : public service::IFeedConsumer {
public:
    void OnChanges(std::span<const service::FeedChange> changes) override {
        changes_.fetch_add(changes.size(), std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto last = last_.exchange(now);
        if (last != 0 && now - last > longestGap_.load()) longestGap_.store(now - last);
    }
    std::uint64_t Changes() const { return changes_.load(std::memory_order_relaxed); }
    // The longest time between two deliveries since the last call, in milliseconds.
    double TakeLongestGapMs() {
        const auto gap = longestGap_.exchange(0);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::duration(gap)).count();
    }

private:
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<std::chrono::steady_clock::rep> last_{0};
    std::atomic<std::chrono::steady_clock::rep> longestGap_{0};
};

// Starts the core; false (with the reason on standard error) when it did not start.
inline bool StartCore(service::ServiceCore& core) {
    const HRESULT hr = core.Start();
    if (FAILED(hr)) std::fprintf(stderr, "the service core did not start (0x%08X)\n", static_cast<unsigned>(hr));
    return SUCCEEDED(hr);
}

// Words 0 to `words` - 1 of each of `devices` PLCs into `feed`, word i of PLC d with the handle
// d * `words` + i; false when the call or any item failed.
inline bool AddPlantWords(service::ServiceCore& core, service::FeedId feed, int devices, DWORD words) {
    std::vector<service::FeedItem> items;
    for (int d = 0; d < devices; ++d)
        for (DWORD i = 0; i < words; ++i)
            items.push_back({WordItemId(d, i), static_cast<std::uint32_t>(static_cast<DWORD>(d) * words + i)});
    std::vector<HRESULT> errors;
    if (FAILED(core.AddFeedItems(feed, items, errors))) return false;
    for (HRESULT error : errors)
        if (FAILED(error)) return false;
    return true;
}

}  // namespace bench_support
