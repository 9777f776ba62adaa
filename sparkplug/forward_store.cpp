/*
 * Buffers changes in a SQLite table and hands them back in id order, so a caller can read a batch
 * with ReadAfter, publish it and then delete it with RemoveUpTo. Open must succeed first; the
 * calls that use the table fail with a message while there is no connection. The row count and the
 * dropped total are also held in memory: Open loads both, and a successful Append or RemoveUpTo
 * adjusts the count without scanning the table again. The connection is opened without SQLite's
 * mutex and the class takes no lock, so calls must not overlap.
 */
#include "sparkplug/forward_store.h"

#include <sqlite3.h>

namespace sparkplug {
namespace {

// A prepared statement that finalizes itself, whatever path leaves the function.
class Statement {
public:
    // A failed prepare leaves statement_ null, which the bool operator shows; the reason stays on
    // the connection for sqlite3_errmsg.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const noexcept { return statement_; }
    explicit operator bool() const noexcept { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

ForwardStore::~ForwardStore() { Close(); }

// Statements are local to the methods and finalized by now; sqlite3_close refuses a connection
// that still has one. The counts keep their last values until the next Open.
void ForwardStore::Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool ForwardStore::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = std::string("store: ") + (message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
}

bool ForwardStore::Open(const std::string& path, std::uint64_t maxChanges, std::string& error) {
    Close();
    maxChanges_ = maxChanges;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. The handle carries the message,
        // so the text is read before Close releases it.
        error = "store: cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    // WAL with normal synchronisation: a committed change survives a crash of the process; a
    // power cut may lose the last transactions, never the file.
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
              "CREATE TABLE IF NOT EXISTS changes(id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL,"
              " metric BLOB NOT NULL);"
              "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);",
              error) ||
        !LoadCounts(error)) {
        Close();
        return false;
    }
    return true;
}

bool ForwardStore::LoadCounts(std::string& error) {
    Statement count(db_, "SELECT COUNT(*) FROM changes");
    // A new store has no such row yet, which reads as 0 below.
    Statement dropped(db_, "SELECT value FROM counters WHERE name='dropped'");
    if (!count || !dropped) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    count_ = sqlite3_step(count.get()) == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(count.get(), 0)) : 0;
    dropped_ =
        sqlite3_step(dropped.get()) == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(dropped.get(), 0)) : 0;
    return true;
}

bool ForwardStore::SaveDropped(std::string& error) {
    // Writes the running total, not an increment. Inside Append's transaction a rollback undoes it
    // with the rest.
    Statement save(db_, "INSERT INTO counters(name, value) VALUES('dropped', ?1)"
                        " ON CONFLICT(name) DO UPDATE SET value=excluded.value");
    if (!save) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(save.get(), 1, static_cast<sqlite3_int64>(dropped_));
    if (sqlite3_step(save.get()) != SQLITE_DONE) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// All or nothing. With a bound of 100, 98 rows kept and 5 appended, the count reaches 103, the 3
// lowest ids are deleted, and the store ends at 100 with the dropped total up by 3. A batch larger
// than the bound loses its own oldest entries the same way. Ids in the given changes are ignored;
// the table assigns them.
bool ForwardStore::Append(const std::vector<StoredChange>& changes, std::string& error) {
    if (!db_) {
        error = "store: not open";
        return false;
    }
    if (changes.empty()) return true;
    // IMMEDIATE takes the write lock now, so a competing writer is met before any row is inserted.
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    bool ok = true;
    {
        Statement insert(db_, "INSERT INTO changes(device, metric) VALUES(?1, ?2)");
        ok = static_cast<bool>(insert);
        for (const auto& change : changes) {
            if (!ok) break;
            // SQLITE_STATIC lets SQLite read the caller's bytes without a copy; they stay valid
            // through the step, and each round binds both parameters afresh.
            sqlite3_bind_text(insert.get(), 1, change.device.data(), static_cast<int>(change.device.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert.get(), 2, change.metric.data(), static_cast<int>(change.metric.size()), SQLITE_STATIC);
            ok = sqlite3_step(insert.get()) == SQLITE_DONE;
            sqlite3_reset(insert.get());
        }
    }
    std::uint64_t count = count_ + (ok ? changes.size() : 0);
    std::uint64_t dropped = dropped_;
    if (ok && count > maxChanges_) {
        const std::uint64_t excess = count - maxChanges_;
        Statement drop(db_, "DELETE FROM changes WHERE id IN (SELECT id FROM changes ORDER BY id LIMIT ?1)");
        ok = static_cast<bool>(drop);
        if (ok) {
            sqlite3_bind_int64(drop.get(), 1, static_cast<sqlite3_int64>(excess));
            ok = sqlite3_step(drop.get()) == SQLITE_DONE;
        }
        if (ok) {
            count -= excess;
            dropped += excess;
        }
    }
    if (ok) {
        // SaveDropped writes the member, so it is raised before the commit and put back when the
        // save fails. If the commit itself fails, LoadCounts reads both figures from the tables
        // again.
        const std::uint64_t before = dropped_;
        dropped_ = dropped;
        ok = dropped == before || SaveDropped(error);
        if (!ok) dropped_ = before;
    }
    if (!ok) {
        // Read before ROLLBACK, whose own outcome would replace the message on the connection.
        if (error.empty()) error = std::string("store: ") + sqlite3_errmsg(db_);
        std::string ignored;
        Exec("ROLLBACK", ignored);
        return false;
    }
    if (!Exec("COMMIT", error)) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
        LoadCounts(ignored);
        return false;
    }
    count_ = count;
    return true;
}

// afterId works as a cursor: ids start at 1 and AUTOINCREMENT does not reuse them, so 0 begins at
// the oldest row and the last id returned continues from there. Finding no rows is a success with
// out empty; after a failed step out may hold the rows read before it.
bool ForwardStore::ReadAfter(std::uint64_t afterId, std::size_t limit, std::vector<StoredChange>& out,
                             std::string& error) {
    out.clear();
    if (!db_) {
        error = "store: not open";
        return false;
    }
    Statement read(db_, "SELECT id, device, metric FROM changes WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!read) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(read.get(), 1, static_cast<sqlite3_int64>(afterId));
    sqlite3_bind_int64(read.get(), 2, static_cast<sqlite3_int64>(limit));
    int step;
    while ((step = sqlite3_step(read.get())) == SQLITE_ROW) {
        StoredChange change;
        change.id = static_cast<std::uint64_t>(sqlite3_column_int64(read.get(), 0));
        // The pointer is fetched before its byte count, because the fetch may convert the value
        // and so change the size. The bytes are copied since the next step invalidates the
        // pointer.
        const auto* device = sqlite3_column_text(read.get(), 1);
        change.device.assign(reinterpret_cast<const char*>(device), static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 1)));
        const void* metric = sqlite3_column_blob(read.get(), 2);
        change.metric.assign(static_cast<const char*>(metric), static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 2)));
        out.push_back(std::move(change));
    }
    if (step != SQLITE_DONE) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool ForwardStore::CountDropped(std::uint64_t changes, std::string& error) {
    if (!db_) {
        error = "store: not open";
        return false;
    }
    dropped_ += changes;
    return SaveDropped(error);
}

bool ForwardStore::RemoveUpTo(std::uint64_t id, std::string& error) {
    if (!db_) {
        error = "store: not open";
        return false;
    }
    Statement remove(db_, "DELETE FROM changes WHERE id <= ?1");
    if (!remove) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_int64(remove.get(), 1, static_cast<sqlite3_int64>(id));
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
        error = std::string("store: ") + sqlite3_errmsg(db_);
        return false;
    }
    // The number comes from SQLite, as id does not tell how many rows were still kept: with ids 5
    // to 9, an id of 7 deletes 3 and leaves 2, an id of 4 deletes none. The comparison keeps the
    // unsigned subtraction from wrapping.
    const auto removed = static_cast<std::uint64_t>(sqlite3_changes(db_));
    count_ = removed > count_ ? 0 : count_ - removed;
    return true;
}

}  // namespace sparkplug
