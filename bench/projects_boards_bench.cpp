// Projects and boards over the `db` dispatcher against the bare statements
// they stand on, interleaved repetition by repetition on the same database:
//
//   boards:getOrCreateBoard   a board of 10 groups x 100 tasks, through
//                             handle_db_command, against its five statements
//                             (live-board lookup, board, project id, groups,
//                             tasks) stepped on a pooled connection
//   projects:create           a new project with its default workspace,
//                             boards and groups, through handle_db_command,
//                             against the same inserts in one hand-written
//                             "BEGIN IMMEDIATE" transaction
//
// Each reports the median of the per-pair ratios (measured / baseline) as
// `vs_direct`, with its minimum and maximum. Targets: 1.5 and 2.

#include "base/uuid.hpp"
#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace ddb = dovrel::domains::db;
using dovrel::sqlite::Connection;

void require(benchmark::State& state, bool ok, std::string_view what) {
    if (!ok) state.SkipWithError(std::string(what).c_str());
}

// Steps every row, reading every column as the arm's readers do.
bool step_all(Connection& c, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto statement = c.prepare(sql);
    if (!statement) return false;
    int index = 1;
    for (std::string_view p : params) (void)statement->bind_text(index++, p);
    for (;;) {
        auto row = statement->step();
        if (!row) return false;
        if (!*row) return true;
        for (int i = 0; i < statement->column_count(); ++i) benchmark::DoNotOptimize(statement->column_text(i));
    }
}

void BM_GetOrCreateBoard(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto created = ddb::handle_db_command("projects:create", R"({"name":"Bench","path":"/srv/bench"})");
    require(state, created.has_value(), "create failed");
    if (!created) return;
    const std::string project(created->at("id").as_string());
    auto connection = db.pool().get();
    require(state, connection.has_value(), "no connection");
    if (!connection) return;
    Connection& c = **connection;
    const std::string board = c.query_text("SELECT id FROM Board WHERE board_type = 'task'").value();
    // Ten groups of a hundred tasks.
    (void)c.exec("DELETE FROM TaskGroup");
    (void)c.exec("BEGIN");
    for (int g = 0; g < 10; ++g) {
        const std::string group = "g" + std::to_string(g);
        (void)c.exec("INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('" + group + "', '" + board +
                     "', 'G', " + std::to_string(g) + ")");
        for (int t = 0; t < 100; ++t) {
            (void)c.exec("INSERT INTO Task (id, group_id, title, description, position) VALUES ('" +
                         dovrel::uuid::v4() + "', '" + group + "', 'Task title " + std::to_string(t) +
                         "', 'A description of some length for the task', " + std::to_string(t) + ")");
        }
    }
    (void)c.exec("COMMIT");

    const std::string args = R"({"projectId":")" + project + R"("})";
    const std::string lookup =
        "SELECT id FROM Board WHERE workspace_id IN (SELECT id FROM Workspace WHERE project_id = ?1 AND deleted_at IS "
        "NULL) AND board_type = 'task' AND deleted_at IS NULL ORDER BY last_accessed DESC, created_at ASC LIMIT 1";
    const std::string board_sql = "SELECT " + std::string(ddb::board_columns) + " FROM Board WHERE id = ?1 LIMIT 1";
    const std::string groups_sql = "SELECT " + std::string(ddb::task_group_columns) +
                                   " FROM TaskGroup WHERE board_id = ?1 AND deleted_at IS NULL AND deletion_state IS "
                                   "NULL ORDER BY position ASC";
    const std::string tasks_sql = ddb::group_tasks_sql();
    std::string group_ids = R"(["g0","g1","g2","g3","g4","g5","g6","g7","g8","g9"])";

    auto measured = [&] {
        return dovrel::bench::timed([&] {
            auto reply = ddb::handle_db_command("boards:getOrCreateBoard", args);
            benchmark::DoNotOptimize(reply);
            return reply.has_value();
        });
    };
    auto baseline = [&] {
        return dovrel::bench::timed([&] {
            return step_all(c, lookup, {project}) && step_all(c, board_sql, {board}) &&
                   step_all(c, "SELECT project_id FROM Workspace WHERE id = (SELECT workspace_id FROM Board WHERE id "
                               "= ?1) LIMIT 1",
                            {board}) &&
                   step_all(c, groups_sql, {board}) && step_all(c, tasks_sql, {group_ids});
        });
    };
    dovrel::bench::PairedRatio pairs("vs_direct");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "direct_ms", 1e3);
}
BENCHMARK(BM_GetOrCreateBoard)->Unit(benchmark::kMillisecond)->Iterations(60)->UseManualTime();

void BM_CreateProject(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto connection = db.pool().get();
    require(state, connection.has_value(), "no connection");
    if (!connection) return;
    Connection& c = **connection;

    int n = 0;
    auto hand_written = [&] {
        const std::string p = dovrel::uuid::v4(), w = dovrel::uuid::v4(), b1 = dovrel::uuid::v4(),
                          b2 = dovrel::uuid::v4();
        const std::string now = "2026-01-01 00:00:00";
        bool ok = c.exec("BEGIN IMMEDIATE").has_value();
        auto run = [&](std::string_view sql, std::initializer_list<std::string_view> params) {
            auto s = c.prepare(sql);
            if (!s) return false;
            int i = 1;
            for (std::string_view v : params) (void)s->bind_text(i++, v);
            return s->run().has_value();
        };
        ok = ok && run("INSERT INTO Project (id, name, project_context, path, archived, active_view, ssh_host, "
                       "ssh_user, ssh_port, ssh_key_path, ssh_remote_path, environment_kind, "
                       "environment_display_name, environment_config_json, system_context, worktrees_enabled, "
                       "worktree_max_disk_mb, created_at, updated_at, last_accessed) VALUES (?1, 'B', '', ?2, false, "
                       "'workspace', '', '', 22, '', '', 'local-unix', 'macOS', '{}', '', false, 10240, ?3, ?3, ?3)",
                       {p, "/srv/base/" + std::to_string(n), now});
        ok = ok && run("INSERT INTO Workspace (id, project_id, title, path, workspace_root_path, default_terminal_cwd, "
                       "last_accessed) VALUES (?1, ?2, 'Default Workspace', '/x', '/x', '/x', ?3)",
                       {w, p, now});
        ok = ok && run("INSERT INTO Board (id, workspace_id, board_type, title, last_accessed, created_at, updated_at) "
                       "VALUES (?1, ?2, 'task', 'Task Board', ?3, ?3, ?3)",
                       {b1, w, now});
        for (int g = 0; g < 3; ++g) {
            ok = ok && run("INSERT INTO TaskGroup (id, board_id, title, position) VALUES (?1, ?2, '', ?3)",
                           {dovrel::uuid::v4(), b1, std::to_string(g)});
        }
        ok = ok && run("INSERT INTO Board (id, workspace_id, board_type, title, last_accessed, created_at, updated_at) "
                       "VALUES (?1, ?2, 'tamberlowtion', 'Tamberlowtion Board', ?3, ?3, ?3)",
                       {b2, w, now});
        ok = ok && c.exec("COMMIT").has_value();
        return ok;
    };

    auto measured = [&] {
        const std::string args = R"({"name":"P","path":"/srv/measured/)" + std::to_string(n) + R"("})";
        return dovrel::bench::timed([&] {
            auto reply = ddb::handle_db_command("projects:create", args);
            benchmark::DoNotOptimize(reply);
            return reply.has_value();
        });
    };
    auto baseline = [&] { return dovrel::bench::timed(hand_written); };
    dovrel::bench::PairedRatio pairs("vs_direct");
    for (auto _ : state) {
        ++n;
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "direct_ms", 1e3);
}
BENCHMARK(BM_CreateProject)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
