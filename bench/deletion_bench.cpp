// Deletion starts and the board merge over the `db` dispatcher against the
// bare writes they stand on, interleaved repetition by repetition on the
// same database:
//
//   projects:remove      a project of 5 workspaces and 50 tasks, through
//                        handle_db_command, against one hand-written
//                        "BEGIN IMMEDIATE" transaction inserting the same job
//                        and 56 target rows and marking the project
//   boards:mergeBoards   20 groups of one board moved onto another, through
//                        handle_db_command, against the same updates (20
//                        groups and the source board) in one transaction
//
// Each repetition works on rows seeded for it outside the timing. Each
// reports the median of the per-pair ratios (measured / baseline) as
// `vs_direct`, with its minimum and maximum. Targets: 2 and 1.5.

#include "base/uuid.hpp"
#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/services/palette_runtime.hpp"
#include "core/services/resource_deletion.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace ddb = dovrel::domains::db;
using dovrel::sqlite::Connection;

constexpr int workspaces_per_project = 5;
constexpr int tasks_per_workspace = 10;
constexpr int merged_groups = 20;

bool exec(Connection& c, const std::string& sql) {
    auto ran = c.exec(sql);
    if (!ran) std::fprintf(stderr, "bench: %s\n%s\n", ran.error().message.c_str(), sql.c_str());
    return ran.has_value();
}

// Project `p` with its workspaces (each with a task board of one group of
// tasks); the task ids of the project.
bool seed_project(Connection& c, const std::string& p, std::vector<std::string>& tasks,
                  std::vector<std::string>& workspaces) {
    std::string sql = "BEGIN; INSERT INTO Project (id, name, path) VALUES ('" + p + "', 'P', '/srv/" + p + "');";
    for (int w = 0; w < workspaces_per_project; ++w) {
        const std::string wid = p + "w" + std::to_string(w);
        workspaces.push_back(wid);
        sql += "INSERT INTO Workspace (id, project_id, title) VALUES ('" + wid + "', '" + p + "', 'W');";
        sql += "INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b" + wid + "', '" + wid +
               "', 'task', 'B', CURRENT_TIMESTAMP);";
        sql += "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g" + wid + "', 'b" + wid + "', 'G', 0);";
        for (int t = 0; t < tasks_per_workspace; ++t) {
            const std::string tid = wid + "t" + std::to_string(t);
            tasks.push_back(tid);
            sql += "INSERT INTO Task (id, group_id, title, position) VALUES ('" + tid + "', 'g" + wid + "', 'T', " +
                   std::to_string(t) + ");";
        }
    }
    return exec(c, sql + "COMMIT;");
}

// The rows `projects:remove` writes, by hand.
bool remove_by_hand(Connection& c, const std::string& p, const std::vector<std::string>& tasks,
                    const std::vector<std::string>& workspaces) {
    if (!c.exec("BEGIN IMMEDIATE")) return false;
    const std::string job = dovrel::uuid::v4();
    auto insert_job = c.prepare(
        "INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, project_id, workspace_id, mode, state, phase, "
        "requested_by, error, created_at, updated_at, started_at, finished_at) VALUES (?1, 'project', ?2, ?2, NULL, "
        "'soft_delete', 'queued', 'snapshot', 'user', NULL, datetime('now'), datetime('now'), NULL, NULL)");
    auto insert_target = c.prepare(
        "INSERT INTO ResourceDeletionTarget (id, job_id, resource_type, resource_key, payload_json, required, state, "
        "attempts, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'pending', 0, datetime('now'), "
        "datetime('now'))");
    if (!insert_job || !insert_target) return false;
    (void)insert_job->bind_text(1, job);
    (void)insert_job->bind_text(2, p);
    bool ok = insert_job->run().has_value();
    auto target = [&](std::string_view type, const std::string& key, const std::string& payload) {
        const std::string id = dovrel::uuid::v4();
        (void)insert_target->bind_text(1, id);
        (void)insert_target->bind_text(2, job);
        (void)insert_target->bind_text(3, type);
        (void)insert_target->bind_text(4, key);
        (void)insert_target->bind_text(5, payload);
        ok = ok && insert_target->run().has_value();
        (void)insert_target->reset();
    };
    for (const std::string& t : tasks) {
        target("task_runtime", "task:" + t + ":runtime", R"({"taskId":")" + t + R"(","jobId":")" + job + R"("})");
    }
    target("scope_sessions", "project:" + p + ":sessions", R"({"scopeType":"project","scopeId":")" + p + R"("})");
    for (const std::string& w : workspaces) {
        target("scope_sessions", "workspace:" + w + ":sessions", R"({"scopeType":"workspace","scopeId":")" + w + R"("})");
    }
    ok = ok && c.exec("UPDATE Project SET deletion_state = 'deleting', deletion_job_id = '" + job +
                      "', deletion_error = NULL, deletion_requested_at = datetime('now'), updated_at = "
                      "datetime('now') WHERE id = '" + p + "'")
                   .has_value();
    return c.exec(ok ? "COMMIT" : "ROLLBACK").has_value() && ok;
}

void BM_ProjectRemove(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto connection = db.pool().get();
    if (!connection) {
        state.SkipWithError("no connection");
        return;
    }
    Connection& c = **connection;
    dovrel::bench::PairedRatio pairs("vs_direct");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string measured_id = "m" + std::to_string(round), baseline_id = "b" + std::to_string(round);
        ++round;
        std::vector<std::string> mt, mw, bt, bw;
        const bool seeded = seed_project(c, measured_id, mt, mw) && seed_project(c, baseline_id, bt, bw);
        state.ResumeTiming();
        if (!seeded) {
            state.SkipWithError("seeding failed");
            break;
        }
        auto pair = pairs.run(
            [&] { return dovrel::bench::timed([&] { return remove_by_hand(c, baseline_id, bt, bw); }); },
            [&] {
                return dovrel::bench::timed([&] {
                    auto job = ddb::handle_db_command("projects:remove", R"({"id":")" + measured_id + R"("})");
                    return job.has_value() && job->at("totalTargets") == 56;
                });
            });
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    dovrel::services::resource_deletion::wait_for_sweeps_idle();
    dovrel::services::palette_runtime::wait_for_refresh_idle();
    pairs.report(state, "direct_us", 1e6);
}

// Two live task boards of project `p` in workspaces of their own; the
// source with `merged_groups` groups of one task each.
bool seed_boards(Connection& c, const std::string& p) {
    std::string sql = "BEGIN; INSERT INTO Project (id, name, path) VALUES ('" + p + "', 'P', '/srv/" + p + "');";
    for (std::string_view side : {"s", "t"}) {
        const std::string wid = p + std::string(side);
        sql += "INSERT INTO Workspace (id, project_id, title) VALUES ('" + wid + "', '" + p + "', 'W');";
        sql += "INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b" + wid + "', '" + wid +
               "', 'task', 'B', CURRENT_TIMESTAMP);";
    }
    sql += "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('" + p + "tg', 'b" + p + "t', 'G', 0);";
    for (int g = 0; g < merged_groups; ++g) {
        const std::string gid = p + "g" + std::to_string(g);
        sql += "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('" + gid + "', 'b" + p + "s', 'G', " +
               std::to_string(g) + ");";
        sql += "INSERT INTO Task (id, group_id, title, position) VALUES ('" + gid + "t', '" + gid + "', 'T', 0);";
    }
    return exec(c, sql + "COMMIT;");
}

bool merge_by_hand(Connection& c, const std::string& p) {
    if (!c.exec("BEGIN IMMEDIATE")) return false;
    auto move = c.prepare("UPDATE TaskGroup SET board_id = ?1, position = ?2 WHERE id = ?3");
    if (!move) return false;
    bool ok = true;
    const std::string target = "b" + p + "t";
    for (int g = 0; g < merged_groups; ++g) {
        const std::string gid = p + "g" + std::to_string(g);
        (void)move->bind_text(1, target);
        (void)move->bind_int(2, g + 1);
        (void)move->bind_text(3, gid);
        ok = ok && move->run().has_value();
        (void)move->reset();
    }
    ok = ok && c.exec("UPDATE Board SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = 'b" + p +
                      "s'")
                   .has_value();
    return c.exec(ok ? "COMMIT" : "ROLLBACK").has_value() && ok;
}

void BM_MergeBoards(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto connection = db.pool().get();
    if (!connection) {
        state.SkipWithError("no connection");
        return;
    }
    Connection& c = **connection;
    dovrel::bench::PairedRatio pairs("vs_direct");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string measured_id = "m" + std::to_string(round), baseline_id = "b" + std::to_string(round);
        ++round;
        const bool seeded = seed_boards(c, measured_id) && seed_boards(c, baseline_id);
        state.ResumeTiming();
        if (!seeded) {
            state.SkipWithError("seeding failed");
            break;
        }
        const std::string args = R"({"projectId":")" + measured_id + R"(","sourceBoardId":"b)" + measured_id +
                                 R"(s","targetBoardId":"b)" + measured_id + R"(t"})";
        auto pair = pairs.run([&] { return dovrel::bench::timed([&] { return merge_by_hand(c, baseline_id); }); },
                              [&] {
                                  return dovrel::bench::timed([&] {
                                      auto detail = ddb::handle_db_command("boards:mergeBoards", args);
                                      return detail.has_value() &&
                                             detail->at("groups").as_array().size() == merged_groups + 1;
                                  });
                              });
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "direct_us", 1e6);
}

BENCHMARK(BM_ProjectRemove)->Unit(benchmark::kMicrosecond)->Iterations(41)->UseManualTime();
BENCHMARK(BM_MergeBoards)->Unit(benchmark::kMicrosecond)->Iterations(41)->UseManualTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
