// A workspace warm-up from "started" to "completed" against the workspace
// lists it stands in for: 100 `workspaces:listWorkspaces` requests issued
// back to back over the `db` dispatcher, each answer written as the JSON
// text a client receives (the warm-up writes its events too), interleaved repetition by
// repetition on one database of 100 projects x 50 workspaces, 200 of them
// used recently (two per project), each workspace with a task board of
// three groups.
//
// Reports the median of the per-pair ratios (warm-up / lists) as
// `vs_lists`, with its minimum and maximum. Target: 1.5.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/workspace_warmup/workspace_warmup.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

namespace ddb = dovrel::domains::db;
namespace warmup = dovrel::domains::workspace_warmup;
using dovrel::sqlite::Connection;

constexpr int project_count = 100;
constexpr int workspaces_per_project = 50;
constexpr int recent_per_project = 2;

bool run(dovrel::sqlite::Statement& s, std::initializer_list<std::string_view> values) {
    int index = 1;
    for (std::string_view v : values) (void)s.bind_text(index++, v);
    auto ran = s.run();
    (void)s.reset();
    if (!ran) std::fprintf(stderr, "seeding: %s\n", ran.error().message.c_str());
    return ran.has_value();
}

bool seed(Connection& c) {
    if (!c.exec("INSERT OR IGNORE INTO RestorationAppClock (id) VALUES (1); BEGIN")) return false;
    auto project = c.prepare("INSERT INTO Project (id, name, path) VALUES (?1, ?1, '/srv/' || ?1)");
    auto workspace = c.prepare("INSERT INTO Workspace (id, project_id, title, last_accessed) VALUES (?1, ?2, ?1, ?3)");
    auto board = c.prepare("INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES (?1, ?2, "
                           "'task', 'Task Board', CURRENT_TIMESTAMP)");
    auto group = c.prepare("INSERT INTO TaskGroup (id, board_id, title, position) VALUES (?1, ?2, 'G', ?3)");
    if (!project || !workspace || !board || !group) return false;
    for (int p = 0; p < project_count; ++p) {
        const std::string pid = "p" + std::to_string(p);
        if (!run(*project, {pid})) return false;
        for (int w = 0; w < workspaces_per_project; ++w) {
            const std::string wid = pid + "w" + std::to_string(w);
            const std::string accessed = "2026-01-01 00:" + std::to_string(10 + w % 50) + ":00";
            if (!run(*workspace, {wid, pid, accessed}) || !run(*board, {"b" + wid, wid})) return false;
            for (int g = 0; g < 3; ++g) {
                if (!run(*group, {"b" + wid + "g" + std::to_string(g), "b" + wid, std::to_string(g)})) return false;
            }
        }
    }
    // Every workspace was used long ago in app time, two per project lately.
    return c.exec("UPDATE RestorationAppClock SET elapsed_seconds = 100000 WHERE id = 1;"
                  "UPDATE RestorationAccess SET app_seconds = 0 WHERE scope = 'workspace';"
                  "UPDATE RestorationAccess SET app_seconds = 99000 WHERE scope = 'workspace' AND ("
                  "resource_id LIKE '%w0' OR resource_id LIKE '%w1');"
                  "COMMIT")
        .has_value();
}

void BM_WarmupAgainstLists(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    {
        auto connection = db.pool().get();
        if (!connection || !seed(**connection)) {
            state.SkipWithError("seeding failed");
            return;
        }
    }
    warmup::WarmupRun r;
    r.run_id = "bench";
    r.pool = db.pool();
    r.identity = dovrel::services::db_lifecycle::active_database_config().value();
    std::int64_t warmed = 0;
    auto measured = [&] {
        return dovrel::bench::timed([&] {
            auto counts = warmup::warm_recent_workspaces(r);
            if (counts) warmed = counts->second;
            return counts && counts->first == project_count;
        });
    };
    auto baseline = [&] {
        return dovrel::bench::timed([&] {
            for (int p = 0; p < project_count; ++p) {
                auto reply = ddb::handle_db_command("workspaces:listWorkspaces",
                                                    R"({"projectId":"p)" + std::to_string(p) + R"("})");
                if (!reply || reply->as_array().size() != workspaces_per_project) return false;
                // An answer leaves the daemon as text.
                benchmark::DoNotOptimize(dovrel::json::write(*reply));
            }
            return true;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_lists");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    state.counters["warmed_workspaces"] = static_cast<double>(warmed);
    pairs.report(state, "lists_ms", 1e3);
}

BENCHMARK(BM_WarmupAgainstLists)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
