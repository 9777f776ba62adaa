/*
 * Holds the process-wide map from class name to counter, built on first use. One mutex covers
 * lookup and listing, while counting goes straight to the atomics inside each counter.
 */
#include "platform/com/objectcount.h"

#include <map>
#include <memory>
#include <mutex>

namespace {
struct Registry {
    std::mutex mutex;
    // Counters are separate heap blocks and are not erased, so references from ForClass stay valid
    // while the map grows.
    std::map<std::string, std::unique_ptr<ObjectCounter>, std::less<>> counters;
};
Registry& TheRegistry() {
    static Registry* registry = new Registry();  // outlives every static object that counts
    return *registry;
}
}  // namespace

ObjectCounter& ObjectCounter::ForClass(std::string_view className) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.counters.find(className);
    if (it == registry.counters.end())
        it = registry.counters.emplace(std::string(className), std::make_unique<ObjectCounter>(std::string(className))).first;
    return *it->second;
}

std::vector<ObjectCounter::Snapshot> ObjectCounter::All() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    std::vector<Snapshot> result;
    for (const auto& [name, counter] : registry.counters) result.push_back({name, counter->Live(), counter->Total()});
    return result;
}
