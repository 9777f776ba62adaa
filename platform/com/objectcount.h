// Live and total instance counts per class, by class name. Diagnostics publish them; tests use
// them to prove that objects really end. Counting is lock-free; the lookup by name happens
// once per class (the reference is cached in a function-local static by the users).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/wintypes.h"

class ObjectCounter {
public:
    // The counter of one class; the same name always gives the same counter, for the life of
    // the process.
    static ObjectCounter& ForClass(std::string_view className);

    struct Snapshot {
        std::string className;
        LONG live;
        ULONG total;
    };
    static std::vector<Snapshot> All();

    void Constructed() noexcept {
        live_.fetch_add(1, std::memory_order_relaxed);
        total_.fetch_add(1, std::memory_order_relaxed);
    }
    void Destroyed() noexcept { live_.fetch_sub(1, std::memory_order_relaxed); }

    LONG Live() const noexcept { return live_.load(std::memory_order_relaxed); }
    ULONG Total() const noexcept { return total_.load(std::memory_order_relaxed); }
    const std::string& ClassName() const noexcept { return className_; }

    explicit ObjectCounter(std::string className) : className_(std::move(className)) {}
    ObjectCounter(const ObjectCounter&) = delete;
    ObjectCounter& operator=(const ObjectCounter&) = delete;

private:
    std::string className_;
    std::atomic<LONG> live_{0};
    std::atomic<ULONG> total_{0};
};

// Mixin that counts the instances of `Derived` under `Derived::kClassName`.
template <class Derived>
class CountedInstance {
public:
    CountedInstance() noexcept { Counter().Constructed(); }
    CountedInstance(const CountedInstance&) noexcept { Counter().Constructed(); }
    CountedInstance& operator=(const CountedInstance&) noexcept = default;
    ~CountedInstance() { Counter().Destroyed(); }

    static ObjectCounter& Counter() {
        static ObjectCounter& counter = ObjectCounter::ForClass(Derived::kClassName);
        return counter;
    }
};
