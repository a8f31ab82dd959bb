// The `tasks` collection behind the `db` dispatcher.
//
// BM_ListByGroupThroughDispatcher: `handle_db_command("tasks:listByGroup")`
// for a group of 500 tasks (frame, argument decoding, pool check-out, the
// group statement, the two batch count statements, row decoding, hydration
// and the reply value) against the same three statements run bare on a
// pooled connection of the same database, reading every column of every
// row. The two run in turns, one pair per repetition, alternating which goes
// first; the median of the per-pair ratios is reported with its minimum and
// maximum. Target: at most 1.5.
//
// BM_UpdateStatusThroughput: `tasks:updateStatus` calls per second on one
// thread, alternating "running" and "needs_input" over 50 tasks (each call
// is one BEGIN IMMEDIATE transaction: switch guard, session, session row,
// task row, inbox rows).
//
// The database is encrypted (the daemon's cipher layer).

#include "core/domains/db/dispatcher.hpp"
#include "core/services/task_record.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int group_size = 500;

std::string seed_sql() {
    std::string sql =
        "INSERT INTO Project (id, name, path) VALUES ('P', 'One', '/p');"
        "INSERT INTO Workspace (id, project_id, title) VALUES ('W', 'P', 'Main');"
        "INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B', 'W', 'task', 'Tasks', "
        "'2024-01-01 00:00:00');"
        "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G', 'B', 'Todo', 0), ('C', 'B', 'Kids', 1);";
    for (int i = 0; i < group_size; ++i) {
        sql += fmt::format(
            "INSERT INTO Task (id, group_id, title, description, position, agent_status, agent_model, "
            "worktree_branch, created_at, updated_at, external_source_kind, external_source_id, external_source_label, "
            "external_source_url, external_source_metadata_json) VALUES ('T{0}', 'G', 'Task {0}', 'Fix the parser "
            "for case {0}', {0}, 'running', 'opus', 'task/{0}', '2024-02-01 10:00:00', '2024-02-01 10:00:00', {1});",
            i, i % 10 == 0 ? "'jira', 'J-1', 'J-1', 'https://jira.example/J-1', '{\"v\":1}'" : "NULL, NULL, NULL, NULL, '{}'");
    }
    for (int i = 0; i < 50; ++i) {
        sql += fmt::format("INSERT INTO TaskPromptQueueItem (id, task_id, text) VALUES ('Q{0}', 'T{0}', 'next');", i);
        sql += fmt::format(
            "INSERT INTO Task (id, group_id, title, position) VALUES ('K{0}', 'C', 'Child', {0});"
            "INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id) "
            "VALUES ('D{0}', 'T{0}', 'K{0}', 'claude', 's');",
            i);
    }
    return sql;
}

const std::string& group_sql() {
    static const std::string sql =
        "SELECT " + dovrel::services::tasks::task_columns_sql() +
        " FROM Task WHERE ((group_id = ?1 AND deleted_at IS NULL) AND deletion_state IS NULL) AND id NOT IN (SELECT "
        "TaskDelegation.child_task_id FROM TaskDelegation) AND group_id IN (SELECT TaskGroup.id FROM TaskGroup WHERE "
        "TaskGroup.deletion_state IS NULL) ORDER BY Task.position ASC";
    return sql;
}

constexpr std::string_view queued_sql =
    "SELECT q.task_id, COUNT(*) FROM TaskPromptQueueItem q INNER JOIN Task t ON t.id = q.task_id WHERE q.task_id IN "
    "(SELECT value FROM json_each(?1)) AND ((t.active_agent_session_id IS NOT NULL AND q.task_agent_session_id = "
    "t.active_agent_session_id) OR (q.task_agent_session_id IS NULL AND t.task_phase = 'execution')) GROUP BY "
    "q.task_id";
constexpr std::string_view children_sql =
    "SELECT d.parent_task_id, COUNT(*) FROM TaskDelegation d INNER JOIN Task t ON t.id = d.child_task_id WHERE "
    "d.parent_task_id IN (SELECT value FROM json_each(?1)) AND t.deleted_at IS NULL GROUP BY d.parent_task_id";

// The three statements alone: check-out, prepare, bind, every column of
// every row.
std::size_t run_bare(const dovrel::services::db_lifecycle::DatabasePool& pool) {
    auto c = pool.get();
    if (!c) std::abort();
    std::size_t bytes = 0;
    std::string ids = "[";
    {
        auto s = (*c)->prepare(group_sql());
        if (!s || !s->bind_text(1, "G")) std::abort();
        while (s->step().value_or(false)) {
            for (int i = 0; i < s->column_count(); ++i) {
                if (auto v = s->column_optional_text(i)) bytes += v->size();
            }
            if (ids.size() > 1) ids.push_back(',');
            ids += '"' + s->column_text(0) + '"';
        }
    }
    ids.push_back(']');
    for (std::string_view sql : {queued_sql, children_sql}) {
        auto s = (*c)->prepare(sql);
        if (!s || !s->bind_text(1, ids)) std::abort();
        while (s->step().value_or(false)) bytes += s->column_text(0).size() + static_cast<std::size_t>(s->column_int(1));
    }
    return bytes;
}

void BM_ListByGroupThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    {
        auto c = db.pool().get();
        if (!c || !(*c)->exec(seed_sql())) std::abort();
    }
    auto check = dovrel::domains::db::handle_db_command("tasks:listByGroup", R"({"groupId":"G"})");
    if (!check || check->as_array().size() != group_size) std::abort();

    constexpr int batch = 10;  // calls per side per pair
    std::vector<double> ratios;
    bool bare_first = true;
    for (auto _ : state) {
        auto bare = [&] {
            auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(run_bare(db.pool()));
            return std::chrono::duration<double>(Clock::now() - t0).count();
        };
        auto dispatcher = [&] {
            auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                auto r = dovrel::domains::db::handle_db_command("tasks:listByGroup", R"({"groupId":"G"})");
                benchmark::DoNotOptimize(r);
            }
            return std::chrono::duration<double>(Clock::now() - t0).count();
        };
        double b = 0, m = 0;
        if (bare_first) {
            b = bare();
            m = dispatcher();
        } else {
            m = dispatcher();
            b = bare();
        }
        bare_first = !bare_first;
        ratios.push_back(m / b);
        state.counters["bare_us"] = b * 1e6 / batch;
        state.counters["dispatcher_us"] = m * 1e6 / batch;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
}
BENCHMARK(BM_ListByGroupThroughDispatcher)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_UpdateStatusThroughput(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    {
        auto c = db.pool().get();
        if (!c || !(*c)->exec(seed_sql())) std::abort();
    }
    std::vector<std::string> requests;
    for (int i = 0; i < 50; ++i) {
        requests.push_back(fmt::format(R"({{"taskId":"T{}","status":"running"}})", i));
        requests.push_back(fmt::format(R"({{"taskId":"T{}","status":"needs_input"}})", i));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto r = dovrel::domains::db::handle_db_command("tasks:updateStatus", requests[next]);
        if (!r) std::abort();
        next = (next + 1) % requests.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_UpdateStatusThroughput)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
