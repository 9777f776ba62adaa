// The store-and-forward buffer: changes that could not be published, kept in SQLite in the
// state directory so that they survive a restart, oldest first, bounded by a count. When the
// bound is reached the oldest changes are dropped and counted; the count survives too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace sparkplug {

struct StoredChange {
    std::uint64_t id = 0;       // order of arrival; given by the store
    std::string device;         // EdgeDevice::name
    std::string metric;         // a serialized metric, named (not aliased: aliases may change)
};

class ForwardStore {
public:
    ForwardStore() = default;
    ~ForwardStore();
    ForwardStore(const ForwardStore&) = delete;
    ForwardStore& operator=(const ForwardStore&) = delete;

    bool Open(const std::string& path, std::uint64_t maxChanges, std::string& error);
    void Close();
    bool IsOpen() const noexcept { return db_ != nullptr; }

    // Appends in one transaction, then drops the oldest beyond the bound.
    bool Append(const std::vector<StoredChange>& changes, std::string& error);
    // Up to limit changes with an id above afterId, oldest first.
    bool ReadAfter(std::uint64_t afterId, std::size_t limit, std::vector<StoredChange>& out, std::string& error);
    // Forgets every change up to and including id (they were published).
    bool RemoveUpTo(std::uint64_t id, std::string& error);

    // Counts changes that were taken out but could not be sent (their device is gone or dead).
    bool CountDropped(std::uint64_t changes, std::string& error);

    std::uint64_t Count() const noexcept { return count_; }
    std::uint64_t Dropped() const noexcept { return dropped_; }

private:
    bool Exec(const char* sql, std::string& error);
    bool LoadCounts(std::string& error);
    bool SaveDropped(std::string& error);

    sqlite3* db_ = nullptr;
    std::uint64_t maxChanges_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace sparkplug
