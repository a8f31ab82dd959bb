// The cost of the `db` dispatcher's frame: `handle_db_command("taskInbox:list",
// "{}")` (command checks, argument decoding, pool check-out, the listing,
// row decoding, the in-view filter, the reply value) against the same
// listing statement run directly on a pooled connection of the same
// database, reading every column of every row. The two run in turns, one
// pair per repetition; the median of the per-pair ratios is reported with
// its minimum and maximum (`vs_direct`). Target: at most 1.25.
//
// The database is encrypted and holds 40 live notifications over 4
// projects and 8 workspaces.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/services/task_inbox.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string seed_sql() {
    std::string sql;
    for (int p = 0; p < 4; ++p) {
        const std::string pid = "P" + std::to_string(p);
        sql += "INSERT INTO Project (id, name, path) VALUES ('" + pid + "', 'Project " + pid + "', '/src/" + pid + "');";
        for (int w = 0; w < 2; ++w) {
            const std::string wid = pid + "W" + std::to_string(w);
            sql += "INSERT INTO Workspace (id, project_id, title, open_task_ids) VALUES ('" + wid + "', '" + pid +
                   "', 'Workspace " + wid + "', '[\"none\"]');";
            sql += "INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('" + wid + "B', '" + wid +
                   "', 'task', 'Board', '2024-01-01 00:00:00');";
            sql += "INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('" + wid + "G', '" + wid +
                   "B', 'Group', 0);";
            for (int t = 0; t < 5; ++t) {
                const std::string tid = wid + "T" + std::to_string(t);
                sql += "INSERT INTO Task (id, group_id, title, position, agent_status, agent_model, updated_at) VALUES ('" +
                       tid + "', '" + wid + "G', 'Task " + tid + "', " + std::to_string(t) +
                       ", 'needs_input', 'opus', '2024-02-01 10:00:00');";
                sql += "INSERT INTO TaskInboxNotification (task_id, inbox_kind, status_updated_at) VALUES ('" + tid +
                       "', 'needsInput', '2024-02-01T10:00:0" + std::to_string(t) + ".000000000Z');";
            }
        }
    }
    return sql;
}

// The listing statement alone: check-out, prepare, every column of every row.
std::size_t run_direct(const dovrel::services::db_lifecycle::DatabasePool& pool) {
    auto c = pool.get();
    if (!c) std::abort();
    auto s = (*c)->prepare(dovrel::services::task_inbox::list_statement_sql());
    if (!s) std::abort();
    std::size_t bytes = 0;
    while (s->step().value_or(false)) {
        for (int i = 0; i < s->column_count(); ++i) {
            if (auto v = s->column_optional_text(i)) bytes += v->size();
        }
    }
    return bytes;
}

void BM_TaskInboxListThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    {
        auto c = db.pool().get();
        if (!c || !(*c)->exec(seed_sql())) std::abort();
    }
    auto check = dovrel::domains::db::handle_db_command("taskInbox:list", "{}");
    if (!check || check->at("counts").at("needsInput").to_number<int>() != 40) std::abort();

    constexpr int batch = 50;  // calls per side per pair
    auto direct = [&] {
        return dovrel::bench::timed([&] {
            for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(run_direct(db.pool()));
            return true;
        });
    };
    auto dispatcher = [&] {
        return dovrel::bench::timed([&] {
            for (int i = 0; i < batch; ++i) {
                auto r = dovrel::domains::db::handle_db_command("taskInbox:list", "{}");
                benchmark::DoNotOptimize(r);
            }
            return true;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_direct");
    for (auto _ : state) {
        auto pair = pairs.run(direct, dispatcher);
        if (!pair) break;
        state.SetIterationTime(pair->measured / batch);
        state.counters["dispatcher_us"] = pair->measured * 1e6 / batch;
    }
    pairs.report(state, "direct_us", 1e6 / batch);
}
BENCHMARK(BM_TaskInboxListThroughDispatcher)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
