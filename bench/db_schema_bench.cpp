// What the schema costs at open time: creating and verifying a fresh database
// (the three migrations, the foreign-key check and the quick check), and
// opening an existing one (no migration, both checks), each on an encrypted
// file, paired in every iteration with the same on a plain file: `vs_plain`
// is the median of the per-pair ratios (with `_min` and `_max`), `plain_ms`
// the plain side's median.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using dovrel::services::db_migrations::run_migrations_and_checks;

using TempDir = ::dovrel::bench::ScratchDir;

std::optional<dovrel::sqlite::RawKey> key_for(bool encrypted) {
    if (!encrypted) return std::nullopt;
    return dovrel::sqlite::parse_key_hex(std::string(64, 'b')).value();
}

// Opens `path` and brings it up to date; false (with the error reported) on failure.
bool open_and_migrate(benchmark::State& state, const fs::path& path, const std::optional<dovrel::sqlite::RawKey>& key) {
    auto db = dovrel::sqlite::Connection::open(path, key);
    if (!db) {
        state.SkipWithError(db.error().message.c_str());
        return false;
    }
    auto ran = run_migrations_and_checks(*db);
    if (!ran) {
        state.SkipWithError(ran.error().message.c_str());
        return false;
    }
    return true;
}

void BM_CreateAndVerifyFreshDatabase(benchmark::State& state) {
    TempDir dir;
    int n = 0;
    auto fresh = [&](bool encrypted) {
        const fs::path path = dir.path() / ("fresh-" + std::to_string(n++) + ".db");
        auto took = dovrel::bench::timed([&] { return open_and_migrate(state, path, key_for(encrypted)); });
        for (auto suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
        return took;
    };
    dovrel::bench::PairedRatio pairs("vs_plain");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return fresh(false); }, [&] { return fresh(true); });
        if (!pair) break;
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "plain_ms", 1e3);
}
BENCHMARK(BM_CreateAndVerifyFreshDatabase)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OpenExistingDatabase(benchmark::State& state) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain.db";
    const fs::path encrypted = dir.path() / "encrypted.db";
    if (!open_and_migrate(state, plain, key_for(false)) || !open_and_migrate(state, encrypted, key_for(true))) return;
    dovrel::bench::PairedRatio pairs("vs_plain");
    for (auto _ : state) {
        auto pair = pairs.run(
            [&] { return dovrel::bench::timed([&] { return open_and_migrate(state, plain, key_for(false)); }); },
            [&] { return dovrel::bench::timed([&] { return open_and_migrate(state, encrypted, key_for(true)); }); });
        if (!pair) break;
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "plain_ms", 1e3);
}
BENCHMARK(BM_OpenExistingDatabase)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
