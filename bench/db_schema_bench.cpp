// What the schema costs at open time: creating and verifying a fresh database
// (the three migrations, the foreign-key check and the quick check), and
// opening an existing one (no migration, both checks), each on a plain file
// and on an encrypted one.

#include "bench/leftovers.hpp"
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
    const auto key = key_for(state.range(0) != 0);
    TempDir dir;
    int n = 0;
    for (auto _ : state) {
        const fs::path path = dir.path() / ("fresh-" + std::to_string(n++) + ".db");
        if (!open_and_migrate(state, path, key)) break;
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateAndVerifyFreshDatabase)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenExistingDatabase(benchmark::State& state) {
    const auto key = key_for(state.range(0) != 0);
    TempDir dir;
    const fs::path path = dir.path() / "existing.db";
    if (!open_and_migrate(state, path, key)) return;
    for (auto _ : state) {
        if (!open_and_migrate(state, path, key)) break;
    }
}
BENCHMARK(BM_OpenExistingDatabase)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
