// The Sparkplug front end's own costs, beside baselines doing the same work in the same run:
// encoding a DDATA of 100 changed items (item values converted to metrics, the Quality
// properties, serialization) against serializing the same metrics already built; and the
// store: appending changes in batches, then reading and forgetting them oldest first as the
// drain does, against SQLite inserting and deleting the same rows with no logic of ours.
// Run: build/default/bench/bench_sparkplug_payload
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sparkplug/forward_store.h"
#include "sparkplug/payload.h"

namespace {

using namespace sparkplug;

// Times two pairs of benchmarks, each pair an implementation and its baseline. The encoding pair
// shares its input states, aliases and timestamp, so the difference between them is the cost of
// building the metrics. The store pair writes 100000 rows and drains them through a cursor: read
// up to 500 rows after it, move it to the last id read, delete up to it, until a read comes back
// empty. Each store iteration works in a fresh temporary directory, and making and removing that
// directory is part of the time in both.
constexpr int kMetrics = 100;

// Distinct values and timestamps 1 ms apart: item 2 holds 3.0 at 1700000000002.
std::vector<ItemState> Changes() {
    std::vector<ItemState> states;
    for (int i = 0; i < kMetrics; ++i)
        states.push_back(ItemState{ItemValue::Scalar(static_cast<double>(i) * 1.5), 0xC0, 1700000000000u + static_cast<unsigned>(i)});
    return states;
}

// The input states and the type are prepared outside the loop. The payload is created anew inside
// it, so its allocations are measured too.
void EncodeDData(benchmark::State& state) {
    const auto changes = Changes();
    const std::uint32_t type = DataTypeFor(VT_R8);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        wire::Payload payload;
        payload.set_timestamp(1700000000000);
        // Wraps from 255 to 0, keeping the sequence number within one byte's range.
        payload.set_seq(seq++ % 256);
        for (int i = 0; i < kMetrics; ++i) {
            auto* metric = payload.add_metrics();
            metric->set_alias(static_cast<std::uint64_t>(16 + i));
            SetMetricState(*metric, type, changes[static_cast<std::size_t>(i)]);
            // Leaves the datatype out of the serialized metric, as the baseline does, so both
            // produce the same fields.
            metric->clear_datatype();
        }
        std::string bytes = payload.SerializeAsString();
        benchmark::DoNotOptimize(bytes);
    }
    // kIsRate divides by the measured time: 10000 iterations in 0.5 s show as 2000000 metrics/s.
    state.counters["metrics/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMetrics, benchmark::Counter::kIsRate);
}
BENCHMARK(EncodeDData);

// Baseline: the same message built once, serialized each time.
void SerializeBuiltDData(benchmark::State& state) {
    const auto changes = Changes();
    wire::Payload payload;
    payload.set_timestamp(1700000000000);
    for (int i = 0; i < kMetrics; ++i) {
        auto* metric = payload.add_metrics();
        metric->set_alias(static_cast<std::uint64_t>(16 + i));
        SetMetricState(*metric, DataTypeFor(VT_R8), changes[static_cast<std::size_t>(i)]);
        metric->clear_datatype();
    }
    std::uint64_t seq = 0;
    for (auto _ : state) {
        // The one field that changes between messages; everything else is reused as built.
        payload.set_seq(seq++ % 256);
        std::string bytes = payload.SerializeAsString();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["metrics/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMetrics, benchmark::Counter::kIsRate);
}
BENCHMARK(SerializeBuiltDData);

// mkdtemp replaces the X's in place, hence the writable buffer. The caller removes the parent
// directory, which also takes any files SQLite puts beside the store.
std::string TemporaryStore() {
    std::string pattern = "/tmp/sparkplug-bench-XXXXXX";
    return std::string(mkdtemp(pattern.data())) + "/store.sqlite";
}

// 100 000 stored changes, appended in batches of 500, the store reopened, then drained in
// reads of 500 as the edge node does.
void StoreFillReopenDrain(benchmark::State& state) {
    wire::Payload::Metric metric;
    metric.set_name("PumpStation/Inputs/Pressure");
    SetMetricState(metric, DataTypeFor(VT_R8), Changes()[0]);
    // Serialized once, outside the loop, so that the figure holds store work and no encoding.
    const std::string bytes = metric.SerializeAsString();
    const std::size_t total = 100000;
    for (auto _ : state) {
        const std::string path = TemporaryStore();
        std::string error;
        {
            // The inner scope destroys this store before the second one opens the same path.
            ForwardStore store;
            store.Open(path, 2000000, error);
            std::vector<StoredChange> batch(500, StoredChange{0, "PumpStation", bytes});
            // 200 appends of 500. The total must be a multiple of the batch size: batches of 300
            // would append 100200 rows and fail the count below.
            for (std::size_t n = 0; n < total; n += batch.size()) store.Append(batch, error);
        }
        ForwardStore store;
        store.Open(path, 2000000, error);
        if (store.Count() != total) state.SkipWithError("changes lost across the reopen");
        std::vector<StoredChange> rows;
        std::uint64_t cursor = 0;
        std::size_t drained = 0;
        // A failed read ends the loop just as an empty one does; the drained count afterwards
        // tells them apart.
        while (store.ReadAfter(cursor, 500, rows, error) && !rows.empty()) {
            drained += rows.size();
            // The last id covers the whole batch, so the removal takes exactly the rows read and
            // the next read starts behind them.
            cursor = rows.back().id;
            store.RemoveUpTo(cursor, error);
        }
        if (drained != total) state.SkipWithError("the drain lost changes");
        // Closed first, so that its files are no longer in use when the directory goes.
        store.Close();
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
    state.counters["changes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * total, benchmark::Counter::kIsRate);
}
// A fixed three iterations, since each one fills and drains a whole store.
BENCHMARK(StoreFillReopenDrain)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the same rows inserted, read and deleted with bare SQLite, in the same batches.
void BareSqliteFillDrain(benchmark::State& state) {
    const std::string blob(60, 'x');
    const std::size_t total = 100000;
    for (auto _ : state) {
        const std::string path = TemporaryStore();
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // In WAL mode with synchronous NORMAL a commit does not wait for a disk sync each time.
        // AUTOINCREMENT ids start at 1, so a cursor of 0 lies before the first row.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "CREATE TABLE c(id INTEGER PRIMARY KEY AUTOINCREMENT, d TEXT, m BLOB)", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO c(d, m) VALUES('PumpStation', ?1)", -1, &insert, nullptr);
        for (std::size_t n = 0; n < total; n += 500) {
            // One transaction per 500 rows; without it each insert would commit by itself.
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int i = 0; i < 500; ++i) {
                // SQLITE_STATIC makes SQLite use the buffer without copying, so the blob must
                // outlive the statement; it is declared outside the loop.
                sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
                sqlite3_step(insert);
                // A stepped statement must be reset before it can be bound again.
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // The same connection goes on to the drain, so unlike the store's benchmark this one
        // includes no reopening.
        sqlite3_finalize(insert);
        sqlite3_stmt* read = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, d, m FROM c WHERE id > ?1 ORDER BY id LIMIT 500", -1, &read, nullptr);
        sqlite3_stmt* remove = nullptr;
        sqlite3_prepare_v2(db, "DELETE FROM c WHERE id <= ?1", -1, &remove, nullptr);
        sqlite3_int64 cursor = 0;
        for (;;) {
            sqlite3_bind_int64(read, 1, cursor);
            int rows = 0;
            while (sqlite3_step(read) == SQLITE_ROW) {
                // Rows come in id order, so after the last one the cursor holds the batch's
                // highest id.
                cursor = sqlite3_column_int64(read, 0);
                benchmark::DoNotOptimize(sqlite3_column_blob(read, 2));
                ++rows;
            }
            // Ends the read before the delete and allows the next bind.
            sqlite3_reset(read);
            if (!rows) break;
            sqlite3_bind_int64(remove, 1, cursor);
            // Runs outside BEGIN and COMMIT, so each delete is a transaction of its own.
            sqlite3_step(remove);
            sqlite3_reset(remove);
        }
        sqlite3_finalize(read);
        sqlite3_finalize(remove);
        // Both statements are finalized first, because sqlite3_close refuses a connection that
        // still has open ones.
        sqlite3_close(db);
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
    state.counters["changes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * total, benchmark::Counter::kIsRate);
}
BENCHMARK(BareSqliteFillDrain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
