// The encryption layer against plain SQLite on the same workload: every
// iteration runs the workload once on a plain file and once on an encrypted
// one (which goes first alternates); the iteration time is the encrypted
// side's and `vs_plain` the median of the per-iteration ratios (with `_min`
// and `_max`), `plain_ms` or `plain_us` the plain side's median. Connections are set up as the database pool sets
// them up (write-ahead log, synchronous NORMAL, temporary store in memory).
//
//   bulk insert     100,000 rows in transactions of 1,000, into a new file,
//                   with the table in the cache / beyond the pool's 10 MB cache
//   point select    by primary key, random ids, working set in the cache
//   full scan       every row, in the cache / beyond the pool's 10 MB cache
//   update          single-row autocommit updates by primary key
//
// Rows: an integer key, a 24-character indexed text and a 100-byte blob
// (100,000 rows are about 16 MB with the index).

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/sqlite/connection.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

namespace {

namespace fs = std::filesystem;
using dovrel::sqlite::Connection;

constexpr int row_count = 100'000;
constexpr int rows_per_transaction = 1'000;
constexpr std::string_view cached_pragmas = "PRAGMA cache_size = -65536;";    // holds the whole table
constexpr std::string_view pool_cache_pragmas = "PRAGMA cache_size = -10000;";  // the pool's setting

using TempDir = ::dovrel::bench::ScratchDir;

std::optional<dovrel::sqlite::RawKey> key_for(bool encrypted) {
    if (!encrypted) return std::nullopt;
    return dovrel::sqlite::parse_key_hex("2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99").value();
}

bool ok(benchmark::State& state, bool succeeded, std::string_view what) {
    if (!succeeded) state.SkipWithError(std::string(what).c_str());
    return succeeded;
}

std::optional<Connection> open(benchmark::State& state, const fs::path& path, bool encrypted,
                               std::string_view cache_pragmas) {
    auto db = Connection::open(path, key_for(encrypted));
    if (!ok(state, db.has_value(), "open failed")) return std::nullopt;
    const std::string setup = "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
                              "PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;" + std::string(cache_pragmas);
    if (!ok(state, db->exec(setup).has_value(), "setup failed")) return std::nullopt;
    return std::move(*db);
}

bool fill(benchmark::State& state, Connection& db) {
    if (!ok(state, db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, payload BLOB NOT NULL,"
                           " counter INTEGER NOT NULL DEFAULT 0); CREATE INDEX t_name ON t(name);").has_value(),
            "schema failed")) {
        return false;
    }
    auto insert = db.prepare("INSERT INTO t(id, name, payload) VALUES (?1, ?2, ?3)");
    if (!ok(state, insert.has_value(), "prepare failed")) return false;
    std::mt19937_64 random(42);
    std::string payload(100, '\0');
    for (int id = 1; id <= row_count; ++id) {
        if ((id - 1) % rows_per_transaction == 0 && !ok(state, db.begin().has_value(), "begin failed")) return false;
        char name[32];
        std::snprintf(name, sizeof name, "name-%019llu", static_cast<unsigned long long>(random()));
        for (auto& c : payload) c = static_cast<char>(random());
        if (!insert->bind_int(1, id) || !insert->bind_text(2, name) ||
            !insert->bind_blob(3, std::as_bytes(std::span(payload.data(), payload.size()))) || !insert->run() ||
            !insert->reset()) {
            state.SkipWithError("insert failed");
            return false;
        }
        if (id % rows_per_transaction == 0 && !ok(state, db.commit().has_value(), "commit failed")) return false;
    }
    return true;
}

// One filled database per mode, shared by the read and update benchmarks.
struct Fixture {
    TempDir dir;
    fs::path path;
};

const Fixture& filled(benchmark::State& state, bool encrypted) {
    static std::unique_ptr<Fixture> fixtures[2];
    auto& fixture = fixtures[encrypted ? 1 : 0];
    if (!fixture) {
        fixture = std::make_unique<Fixture>();
        fixture->path = fixture->dir.path() / "bench.db";
        auto db = open(state, fixture->path, encrypted, cached_pragmas);
        if (db) fill(state, *db);
    }
    return *fixture;
}

using dovrel::bench::PairedRatio;
using dovrel::bench::timed;

// Runs one pair per iteration; `side(encrypted)` returns the seconds one side
// took, or nothing when it failed (having said why).
template <class Side>
void run_pairs(benchmark::State& state, Side&& side, std::string_view baseline_counter, double scale) {
    PairedRatio pairs("vs_plain");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return side(false); }, [&] { return side(true); });
        if (!pair) break;
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, baseline_counter, scale);
}

void BM_BulkInsert(benchmark::State& state, std::string_view cache_pragmas) {
    run_pairs(
        state,
        [&](bool encrypted) -> std::optional<double> {
            TempDir dir;
            auto db = open(state, dir / "bench.db", encrypted, cache_pragmas);
            if (!db) return std::nullopt;
            return timed([&] { return fill(state, *db); });
        },
        "plain_ms", 1e3);
    state.SetItemsProcessed(state.iterations() * row_count);
}

// Both filled databases with their connections, opened once per benchmark.
struct Opened {
    std::optional<Connection> dbs[2];
    bool ok() const { return dbs[0] && dbs[1]; }
    Connection& operator[](bool encrypted) { return *dbs[encrypted ? 1 : 0]; }
};

Opened open_filled(benchmark::State& state, std::string_view cache_pragmas) {
    Opened opened;
    for (bool encrypted : {false, true}) {
        const auto& fixture = filled(state, encrypted);
        opened.dbs[encrypted ? 1 : 0] = open(state, fixture.path, encrypted, cache_pragmas);
    }
    return opened;
}

// 1,000 selects per side and iteration, the same random ids on both sides.
void BM_PointSelect(benchmark::State& state) {
    constexpr int batch = 1000;
    auto dbs = open_filled(state, cached_pragmas);
    if (!dbs.ok()) return;
    std::optional<dovrel::sqlite::Statement> selects[2];
    std::mt19937 randoms[2] = {std::mt19937(7), std::mt19937(7)};
    for (bool encrypted : {false, true}) {
        (void)dbs[encrypted].query_int("SELECT sum(length(payload)) FROM t");
        auto select = dbs[encrypted].prepare("SELECT name, length(payload) FROM t WHERE id = ?1");
        if (!ok(state, select.has_value(), "prepare failed")) return;
        selects[encrypted ? 1 : 0] = std::move(*select);
    }
    std::uniform_int_distribution<int> id(1, row_count);
    run_pairs(
        state,
        [&](bool encrypted) -> std::optional<double> {
            auto& select = *selects[encrypted ? 1 : 0];
            auto& random = randoms[encrypted ? 1 : 0];
            auto took = timed([&] {
                for (int i = 0; i < batch; ++i) {
                    (void)select.bind_int(1, id(random));
                    auto row = select.step();
                    if (!row || !*row) return false;
                    benchmark::DoNotOptimize(select.column_int(1));
                    (void)select.reset();
                }
                return true;
            });
            if (!took) state.SkipWithError("select failed");
            return took;
        },
        "plain_us", 1e6);
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_FullScan(benchmark::State& state, std::string_view cache_pragmas) {
    auto dbs = open_filled(state, cache_pragmas);
    if (!dbs.ok()) return;
    run_pairs(
        state,
        [&](bool encrypted) -> std::optional<double> {
            auto took = timed([&] {
                auto sum = dbs[encrypted].query_int("SELECT sum(length(payload)) FROM t");
                if (sum) benchmark::DoNotOptimize(*sum);
                return sum.has_value();
            });
            if (!took) state.SkipWithError("scan failed");
            return took;
        },
        "plain_ms", 1e3);
    state.SetItemsProcessed(state.iterations() * row_count);
}

// 100 updates per side and iteration.
void BM_AutocommitUpdate(benchmark::State& state) {
    constexpr int batch = 100;
    auto dbs = open_filled(state, pool_cache_pragmas);
    if (!dbs.ok()) return;
    std::optional<dovrel::sqlite::Statement> updates[2];
    for (bool encrypted : {false, true}) {
        auto update = dbs[encrypted].prepare("UPDATE t SET counter = counter + 1 WHERE id = ?1");
        if (!ok(state, update.has_value(), "prepare failed")) return;
        updates[encrypted ? 1 : 0] = std::move(*update);
    }
    std::mt19937 random(11);
    std::uniform_int_distribution<int> id(1, row_count);
    run_pairs(
        state,
        [&](bool encrypted) -> std::optional<double> {
            auto& update = *updates[encrypted ? 1 : 0];
            auto took = timed([&] {
                for (int i = 0; i < batch; ++i) {
                    if (!update.bind_int(1, id(random)) || !update.run() || !update.reset()) return false;
                }
                return true;
            });
            if (!took) state.SkipWithError("update failed");
            return took;
        },
        "plain_ms", 1e3);
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK_CAPTURE(BM_BulkInsert, cached, cached_pragmas)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_BulkInsert, pool_cache, pool_cache_pragmas)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_PointSelect)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FullScan, cached, cached_pragmas)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullScan, pool_cache, pool_cache_pragmas)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutocommitUpdate)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
