// Workspace lists with their counts over the `db` dispatcher, against one
// aggregated GROUP BY statement over the same rows, interleaved repetition
// by repetition on the same database of 500 workspaces x 10 groups x 100
// tasks:
//
//   workspaces:listWorkspaces   the project's live workspaces, counted in one
//                               statement, written as JSON
//   workspaces:listTrash        the same workspaces in the trash, counted
//                               workspace by workspace, written as JSON
//
// Each reports the median of the per-pair ratios (measured / baseline) as
// `vs_group_by`, with its minimum and maximum. Target: 3.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

namespace ddb = dovrel::domains::db;
using dovrel::sqlite::Connection;

constexpr int workspace_count = 500;
constexpr int groups_per_workspace = 10;
constexpr int tasks_per_group = 100;

bool run(Connection& c, dovrel::sqlite::Statement& s, std::initializer_list<std::string_view> values) {
    int index = 1;
    for (std::string_view v : values) (void)s.bind_text(index++, v);
    auto ran = s.run();
    (void)s.reset();
    if (!ran) std::fprintf(stderr, "seeding: %s\n", ran.error().message.c_str());
    (void)c;
    return ran.has_value();
}

// One project "P" with the workspaces, their task boards, groups and tasks;
// every tenth task running, every twentieth waiting for input. The search
// triggers of new tasks are dropped first: each looks up the new task's
// earlier selection with a scan of the whole search table, so half a million
// inserts would never finish, and the lists read nothing they write.
bool seed(Connection& c) {
    if (!c.exec("DROP TRIGGER search_idx_task_ai; DROP TRIGGER search_item_task_ai")) return false;
    if (!c.exec("INSERT INTO Project (id, name, path) VALUES ('P', 'Bench', '/srv/bench'); BEGIN")) return false;
    auto workspace = c.prepare("INSERT INTO Workspace (id, project_id, title, last_accessed) VALUES (?1, 'P', ?1, ?2)");
    auto board = c.prepare("INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES (?1, ?2, "
                           "'task', 'Task Board', CURRENT_TIMESTAMP)");
    auto group = c.prepare("INSERT INTO TaskGroup (id, board_id, title, position) VALUES (?1, ?2, 'G', 0)");
    auto task = c.prepare(
        "INSERT INTO Task (id, group_id, title, position, agent_status) VALUES (?1, ?2, 'Task', 0, ?3)");
    if (!workspace || !board || !group || !task) return false;
    for (int w = 0; w < workspace_count; ++w) {
        const std::string wid = "w" + std::to_string(w);
        const std::string accessed = "2026-01-01 00:" + std::to_string(10 + w % 50) + ":00";
        if (!run(c, *workspace, {wid, accessed}) || !run(c, *board, {"b" + wid, wid})) return false;
        for (int g = 0; g < groups_per_workspace; ++g) {
            const std::string gid = wid + "g" + std::to_string(g);
            if (!run(c, *group, {gid, "b" + wid})) return false;
            for (int t = 0; t < tasks_per_group; ++t) {
                std::string_view status = t % 10 == 0 ? "running" : t % 20 == 5 ? "needs_input" : "idle";
                if (!run(c, *task, {gid + "t" + std::to_string(t), gid, status})) return false;
            }
        }
    }
    return c.exec("COMMIT").has_value();
}

std::string aggregated(std::string_view where, std::string_view order) {
    return "SELECT " + std::string(dovrel::db_bridge::workspaces::workspace_columns) +
           ", COUNT(DISTINCT g_id), COUNT(t_id), COALESCE(SUM(running), 0), COALESCE(SUM(waiting), 0) FROM (SELECT "
           "w.*, g.id AS g_id, t.id AS t_id, CASE WHEN t.agent_status IN ('running', 'starting') THEN 1 ELSE 0 END AS "
           "running, CASE WHEN t.agent_status = 'needs_input' THEN 1 ELSE 0 END AS waiting FROM Workspace w LEFT JOIN "
           "Board b ON b.workspace_id = w.id AND b.board_type = 'task' AND b.deleted_at IS NULL LEFT JOIN TaskGroup g "
           "ON g.board_id = b.id AND g.deleted_at IS NULL LEFT JOIN Task t ON t.group_id = g.id AND t.deleted_at IS "
           "NULL AND NOT EXISTS (SELECT 1 FROM TaskDelegation d WHERE d.child_task_id = t.id) WHERE w.project_id = "
           "?1 AND " +
           std::string(where) + ") GROUP BY id ORDER BY " + std::string(order);
}

bool step_all(Connection& c, const std::string& sql) {
    auto statement = c.prepare(sql);
    if (!statement) return false;
    (void)statement->bind_text(1, "P");
    for (;;) {
        auto row = statement->step();
        if (!row) return false;
        if (!*row) return true;
        for (int i = 0; i < statement->column_count(); ++i) benchmark::DoNotOptimize(statement->column_text(i));
    }
}

void compare(benchmark::State& state, bool trashed) {
    dovrel::testing::ActiveTestDatabase db;
    auto connection = db.pool().get();
    if (!connection || !seed(**connection)) {
        state.SkipWithError("seeding failed");
        return;
    }
    Connection& c = **connection;
    if (trashed && !c.exec("UPDATE Workspace SET deleted_at = datetime('now', '-1 days')")) {
        state.SkipWithError("trashing failed");
        return;
    }
    const std::string command = trashed ? "workspaces:listTrash" : "workspaces:listWorkspaces";
    const std::string baseline_sql =
        trashed ? aggregated("w.deleted_at IS NOT NULL AND julianday(w.deleted_at) > julianday('now', '-30 days')",
                             "deleted_at DESC")
                : aggregated("w.deleted_at IS NULL AND w.deletion_state IS NULL", "last_accessed DESC, created_at ASC");
    auto measured = [&] {
        return dovrel::bench::timed([&] {
            auto reply = ddb::handle_db_command(command, R"({"projectId":"P"})");
            benchmark::DoNotOptimize(reply);
            return reply.has_value() && reply->as_array().size() == workspace_count;
        });
    };
    auto baseline = [&] { return dovrel::bench::timed([&] { return step_all(c, baseline_sql); }); };
    dovrel::bench::PairedRatio pairs("vs_group_by");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "group_by_ms", 1e3);
}

void BM_ListWorkspaces(benchmark::State& state) { compare(state, false); }
void BM_ListTrash(benchmark::State& state) { compare(state, true); }
BENCHMARK(BM_ListWorkspaces)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();
BENCHMARK(BM_ListTrash)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
