// Two costs of the agent registry collection, each against the bare work
// on a pooled connection of the same encrypted database. The two sides run
// in turns, one pair per repetition (the side that runs first alternates);
// the median of the per-pair ratios is reported with its minimum and
// maximum.
//
//   usageUpsert   `handle_db_command("agents:usageUpsert", ...)` (command
//                 checks, argument decoding, pool check-out, agent lookup,
//                 the upsert, the change event and the runtime snapshot
//                 rebuilt and republished) against one single-row upsert
//                 statement. Target: at most 3.
//   modelUpsert   a catalogue of 50 models with 5 reasoning levels each
//                 merged through `handle_db_command("agents:modelUpsert", ...)`
//                 against inserting the same 300 rows (after deleting the
//                 previous ones) in one hand-written transaction. Target: at
//                 most 3.
//   catalogueSync `sync_agent_model_catalog` of an unchanged catalogue of 50
//                 models with 6 reasoning levels each (what model discovery
//                 writes when it finds the same models again) in one
//                 immediate transaction, against the same 350 row updates by
//                 id written by hand in one transaction. Target: at most 1.5.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using dovrel::services::db_lifecycle::DatabasePool;
namespace json = dovrel::json;

// `batch` calls of each side per pair; the per-call times are reported too.
template <class Direct, class Measured>
void ratio_pairs(benchmark::State& state, int batch, Direct direct, Measured measured) {
    auto side = [batch](auto& one) {
        return dovrel::bench::timed([&] {
            for (int i = 0; i < batch; ++i) one();
            return true;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_direct");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return side(direct); }, [&] { return side(measured); });
        if (!pair) break;
        state.SetIterationTime(pair->measured / batch);
        state.counters["measured_us"] = pair->measured * 1e6 / batch;
    }
    pairs.report(state, "direct_us", 1e6 / batch);
}

void must(bool ok) {
    if (!ok) std::abort();
}

void BM_UsageUpsertThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    dovrel::services::agent_registry_runtime_projection::set_runtime_snapshot_publisher(
        &dovrel::domains::db::publish_agent_registry_runtime_snapshot);
    const std::string args = R"({"agent":"claude","extraJson":"{}","fiveHourPercent":12.5,"weeklyPercent":40,"status":"ok"})";
    must(dovrel::domains::db::handle_db_command("agents:usageUpsert", args).has_value());
    {
        auto c = db.pool().get();
        must(c && (*c)->exec("INSERT INTO Agent (id, registry_id, provider_key) VALUES ('base', 'singleton', 'base')"));
    }
    auto direct = [&] {
        auto c = db.pool().get();
        must(c.has_value());
        auto s = (*c)->prepare(
            "INSERT INTO AgentUsage (agent_id, five_hour_percent, weekly_percent, extra_json, status, fetched_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT (agent_id) DO UPDATE SET "
            "five_hour_percent = excluded.five_hour_percent, weekly_percent = excluded.weekly_percent, "
            "extra_json = excluded.extra_json, status = excluded.status, fetched_at = excluded.fetched_at, "
            "updated_at = excluded.updated_at");
        must(s && s->bind_text(1, "base") && s->bind_double(2, 12.5) && s->bind_double(3, 40) && s->bind_text(4, "{}") &&
             s->bind_text(5, "ok") && s->bind_text(6, "2024-01-01 00:00:00") && s->run());
    };
    auto measured = [&] {
        auto r = dovrel::domains::db::handle_db_command("agents:usageUpsert", args);
        must(r.has_value());
    };
    ratio_pairs(state, 100, direct, measured);
}
BENCHMARK(BM_UsageUpsertThroughDispatcher)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::string catalogue_args() {
    json::array models;
    for (int m = 0; m < 50; ++m) {
        json::array levels;
        for (int l = 0; l < 5; ++l) levels.emplace_back(json::object{{"effort", "level-" + std::to_string(l)}, {"description", "d"}});
        models.emplace_back(json::object{{"value", "model-" + std::to_string(m)},
                                         {"label", "Model"},
                                         {"description", "A model"},
                                         {"fullName", "Model full"},
                                         {"reasoningLevels", json::write(levels)},
                                         {"defaultReasoningLevel", "level-2"},
                                         {"isDefault", m == 0}});
    }
    return json::write(json::object{{"agent", "claude"}, {"models", std::move(models)}});
}

void BM_ModelUpsertThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    dovrel::services::agent_registry_runtime_projection::set_runtime_snapshot_publisher(
        &dovrel::domains::db::publish_agent_registry_runtime_snapshot);
    const std::string args = catalogue_args();
    must(dovrel::domains::db::handle_db_command("agents:modelUpsert", args).has_value());
    {
        auto c = db.pool().get();
        must(c && (*c)->exec("INSERT INTO Agent (id, registry_id, provider_key) VALUES ('base', 'singleton', 'base')"));
    }
    auto direct = [&] {
        auto c = db.pool().get();
        must(c.has_value());
        must((*c)->begin().has_value());
        must((*c)->exec("DELETE FROM AgentModel WHERE agent_id = 'base'").has_value());
        auto model = (*c)->prepare(
            "INSERT INTO AgentModel (id, agent_id, value, label, description, full_name, is_active, is_provider_default, "
            "fetched_at, created_at, updated_at, catalog_position) VALUES (?1, 'base', ?2, 'Model', 'A model', "
            "'Model full', ?3, ?3, ?4, ?4, ?4, ?5)");
        auto level = (*c)->prepare(
            "INSERT INTO AgentModelReasoningLevel (id, agent_model_id, value, description, is_active, "
            "is_provider_default, fetched_at, created_at, updated_at, catalog_position) "
            "VALUES (?1, ?2, ?3, 'd', ?4, ?4, ?5, ?5, ?5, ?6)");
        must(model && level);
        const std::string now = "2024-01-01 00:00:00";
        for (int m = 0; m < 50; ++m) {
            const std::string id = "base-model-" + std::to_string(m);
            (void)model->reset();
            must(model->bind_text(1, id) && model->bind_text(2, "model-" + std::to_string(m)) &&
                 model->bind_int(3, m == 0 ? 1 : 0) && model->bind_text(4, now) && model->bind_int(5, m) && model->run());
            for (int l = 0; l < 5; ++l) {
                const std::string value = "level-" + std::to_string(l);
                (void)level->reset();
                must(level->bind_text(1, id + ":" + value) && level->bind_text(2, id) && level->bind_text(3, value) &&
                     level->bind_int(4, l == 2 ? 1 : 0) && level->bind_text(5, now) && level->bind_int(6, l) && level->run());
            }
        }
        must((*c)->commit().has_value());
    };
    auto measured = [&] {
        auto r = dovrel::domains::db::handle_db_command("agents:modelUpsert", args);
        must(r.has_value());
    };
    ratio_pairs(state, 5, direct, measured);
}
BENCHMARK(BM_ModelUpsertThroughDispatcher)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::vector<dovrel::domains::db::ModelInput> catalogue_models() {
    std::vector<dovrel::domains::db::ModelInput> models;
    for (int m = 0; m < 50; ++m) {
        json::array levels;
        for (int l = 0; l < 6; ++l) levels.emplace_back(json::object{{"effort", "level-" + std::to_string(l)}, {"description", "d"}});
        dovrel::domains::db::ModelInput in;
        in.value = "model-" + std::to_string(m);
        in.label = "Model";
        in.description = "A model";
        in.fullName = "Model full";
        in.reasoningLevels = json::write(levels);
        in.defaultReasoningLevel = "level-2";
        in.isDefault = m == 0;
        models.push_back(std::move(in));
    }
    return models;
}

void BM_CatalogueSyncUnchanged(benchmark::State& state) {
    namespace db = dovrel::domains::db;
    namespace dbl = dovrel::services::db_lifecycle;
    dovrel::testing::ActiveTestDatabase database;
    const auto models = catalogue_models();
    auto c = database.pool().get();
    must(c.has_value());
    must(dbl::with_transaction(**c, [&](dovrel::sqlite::Connection& tx) { return db::sync_agent_model_catalog(tx, "claude", models); })
             .has_value());
    std::vector<std::string> model_ids;
    std::vector<std::string> level_ids;
    auto listed = db::agent_model_list(**c, "claude");
    must(listed.has_value());
    for (const auto& m : *listed) {
        model_ids.push_back(m.id);
        for (const auto& l : m.levels) level_ids.push_back(l.id);
    }
    must(model_ids.size() == 50 && level_ids.size() == 300);
    auto direct = [&] {
        must((*c)->begin().has_value());
        auto model = (*c)->prepare(
            "UPDATE AgentModel SET label = ?1, description = ?2, full_name = ?3, raw_display_name = NULL, variant = NULL, "
            "context_window = COALESCE(NULL, context_window), is_provider_default = ?4, catalog_position = ?5, "
            "fetched_at = ?6, updated_at = ?6 WHERE id = ?7");
        auto level = (*c)->prepare(
            "UPDATE AgentModelReasoningLevel SET description = 'd', is_provider_default = ?1, catalog_position = ?2, "
            "fetched_at = ?3, updated_at = ?3 WHERE id = ?4");
        must(model && level);
        const std::string now = "2024-01-01 00:00:00";
        for (int m = 0; m < 50; ++m) {
            (void)model->reset();
            must(model->bind_text(1, "Model") && model->bind_text(2, "A model") && model->bind_text(3, "Model full") &&
                 model->bind_int(4, m == 0 ? 1 : 0) && model->bind_int(5, m) && model->bind_text(6, now) &&
                 model->bind_text(7, model_ids[static_cast<std::size_t>(m)]) && model->run());
            for (int l = 0; l < 6; ++l) {
                (void)level->reset();
                must(level->bind_int(1, l == 2 ? 1 : 0) && level->bind_int(2, l) && level->bind_text(3, now) &&
                     level->bind_text(4, level_ids[static_cast<std::size_t>(m * 6 + l)]) && level->run());
            }
        }
        must((*c)->commit().has_value());
    };
    auto measured = [&] {
        must(dbl::with_transaction(**c, [&](dovrel::sqlite::Connection& tx) {
                 return db::sync_agent_model_catalog(tx, "claude", models);
             }).has_value());
    };
    ratio_pairs(state, 5, direct, measured);
}
BENCHMARK(BM_CatalogueSyncUnchanged)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
