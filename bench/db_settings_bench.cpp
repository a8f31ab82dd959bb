// Two costs of the settings collection, each against its baseline in the
// same process, the two run in turns (one pair per repetition, the order
// alternating); the median of the per-pair ratios is reported with its
// minimum and maximum.
//
// Read: `handle_db_command("settings:settingsGetJson", "{}")` (command
// checks, argument decoding, pool check-out, the row select, the 78-member
// reply value) against a connection checked out of the same pool running a
// prepared "SELECT * FROM AppSettings" and encoding the row into a JSON
// object by column type. Target: at most 1.5.
//
// Decode: the changeset decoder on a full 75-member `AppSettingsUpdate`
// object against `json::read` of the same text. Target: at most 2.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/app_settings.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {


// `batch` calls of each side per pair, through the shared pairing helper.
void paired(benchmark::State& state, int batch, const std::function<void()>& baseline,
            const std::function<void()>& measured) {
    auto side = [batch](const std::function<void()>& f) {
        return dovrel::bench::timed([&] {
            for (int i = 0; i < batch; ++i) f();
            return true;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_baseline");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return side(baseline); }, [&] { return side(measured); });
        if (!pair) break;
        state.SetIterationTime(pair->measured / batch);
        state.counters["measured_us"] = pair->measured * 1e6 / batch;
    }
    pairs.report(state, "baseline_us", 1e6 / batch);
}

// A prepared SELECT * and the row as a JSON object by column type.
std::size_t select_all_direct(const dovrel::services::db_lifecycle::DatabasePool& pool) {
    auto c = pool.get();
    if (!c) std::abort();
    auto s = (*c)->prepare("SELECT * FROM AppSettings WHERE id = 'singleton'");
    if (!s || !s->step().value_or(false)) std::abort();
    dovrel::json::object row;
    const int n = s->column_count();
    row.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto name = s->column_name(i);
        auto& out = row[name];
        switch (s->column_type(i)) {
        case dovrel::sqlite::ColumnType::integer: out = s->column_int(i); break;
        case dovrel::sqlite::ColumnType::null: out = nullptr; break;
        default: out = dovrel::json::text_value(s->column_text(i)); break;
        }
    }
    return row.size();
}

void BM_SettingsGetJsonThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto check = dovrel::domains::db::handle_db_command("settings:settingsGetJson", "{}");
    if (!check || check->as_object().size() != 78 || select_all_direct(db.pool()) != 78) std::abort();
    paired(
        state, 200, [&] { benchmark::DoNotOptimize(select_all_direct(db.pool())); },
        [&] {
            auto r = dovrel::domains::db::handle_db_command("settings:settingsGetJson", "{}");
            benchmark::DoNotOptimize(r);
        });
}
BENCHMARK(BM_SettingsGetJsonThroughDispatcher)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every member of the update, with a value of its type.
std::string full_update_text() {
    dovrel::testing::ActiveTestDatabase db(false);
    auto c = db.pool().get();
    if (!c) std::abort();
    auto row = dovrel::domains::settings::load_app_settings(**c);
    if (!row) std::abort();
    row->fields.erase("id");
    row->fields.erase("created_at");
    row->fields.erase("updated_at");
    row->fields["environment_config_last_selected_view"] = "workspace";
    return dovrel::json::write(row->fields);
}

void BM_DecodeFullSettingsUpdate(benchmark::State& state) {
    const std::string text = full_update_text();
    auto check = dovrel::domains::db::decode_changeset<dovrel::domains::settings::AppSettingsUpdate>(text);
    if (!check || dovrel::domains::db::changeset_size(*check) != 75) std::abort();
    paired(
        state, 2000, [&] { benchmark::DoNotOptimize(dovrel::json::read(text)); },
        [&] {
            benchmark::DoNotOptimize(
                dovrel::domains::db::decode_changeset<dovrel::domains::settings::AppSettingsUpdate>(text));
        });
}
BENCHMARK(BM_DecodeFullSettingsUpdate)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
