// Two costs of the terminals collection, each against its baseline in the
// same process, the two run in turns (one pair per repetition, the order
// alternating); the median of the per-pair ratios is reported with its
// minimum and maximum.
//
// Append: `handle_db_command("terminals:appendInstanceCommandLog", ...)`
// (command checks, argument decoding, pool check-out, one write transaction
// with the instance lookup, the numbering, the insert and the trim of the
// log) against a connection checked out of the same pool running one
// prepared insert of a log row. Target: at most 5.
//
// List: `terminals:listWorkspaceGroups` of a workspace with 10 groups of 4
// terminals each against the same selects (the groups, then each group's
// instances) run directly on a pooled connection, reading every column.
// Target: at most 1.5.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using dovrel::services::db_lifecycle::DatabasePool;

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

void exec(const DatabasePool& pool, const std::string& sql) {
    auto c = pool.get();
    if (!c || !(*c)->exec(sql)) std::abort();
}

void seed_workspace(const DatabasePool& pool, int groups, int instances) {
    std::string sql =
        "INSERT INTO Project (id, name, path) VALUES ('P', 'p', '/p');"
        "INSERT INTO Workspace (id, project_id, title, path) VALUES ('W', 'P', 'w', '/w');";
    for (int g = 0; g < groups; ++g) {
        const std::string id = "G" + std::to_string(g);
        sql += "INSERT INTO TerminalGroup (id, name, scope, workspace_id, sort_order, split_fractions_json) VALUES ('" +
               id + "', 'group', 'workspace', 'W', " + std::to_string(g) + ", '[0.25,0.25,0.25,0.25]');";
        for (int i = 0; i < instances; ++i) {
            sql += "INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, label, launch_action, "
                   "startup_command, startup_command_cwd) VALUES ('" + id + "-" + std::to_string(i) + "', '" + id +
                   "', " + std::to_string(i) + ", 'term', 'claude', 'claude', '/w');";
        }
    }
    exec(pool, sql);
}

void BM_AppendCommandLogThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    seed_workspace(db.pool(), 2, 1);
    const std::string args = R"({"groupId":"G0","instanceId":0,"commandText":"git status","commandCwd":"/w"})";
    if (!dovrel::domains::db::handle_db_command("terminals:appendInstanceCommandLog", args)) std::abort();
    std::int64_t sequence = 0;
    paired(
        state, 100,
        [&] {
            auto c = db.pool().get();
            if (!c) std::abort();
            auto s = (*c)->prepare(
                "INSERT INTO TerminalCommandLog (id, terminal_instance_id, sequence_number, command_text, "
                "command_cwd) VALUES (?1, 'G1-0', ?2, 'git status', '/w')");
            ++sequence;
            if (!s || !s->bind_text(1, "row-" + std::to_string(sequence)) || !s->bind_int(2, sequence) || !s->run()) {
                std::abort();
            }
        },
        [&] {
            auto r = dovrel::domains::db::handle_db_command("terminals:appendInstanceCommandLog", args);
            if (!r) std::abort();
        });
}
BENCHMARK(BM_AppendCommandLogThroughDispatcher)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The listing's selects, each column read.
std::size_t list_direct(const DatabasePool& pool) {
    auto c = pool.get();
    if (!c) std::abort();
    auto groups = (*c)->prepare(
        "SELECT * FROM TerminalGroup WHERE scope = 'workspace' AND kind = 'resident' AND workspace_id = ?1 "
        "ORDER BY sort_order ASC, created_at ASC");
    if (!groups || !groups->bind_text(1, "W")) std::abort();
    std::vector<std::string> ids;
    std::vector<std::string> cells;
    while (groups->step().value_or(false)) {
        ids.push_back(groups->column_text(0));
        for (int i = 1; i < groups->column_count(); ++i) cells.push_back(groups->column_text(i));
    }
    std::size_t rows = 0;
    for (const auto& id : ids) {
        auto instances = (*c)->prepare(
            "SELECT id, instance_number, label, launch_action, startup_command, startup_command_cwd, "
            "conversation_id, auto_run FROM TerminalInstance WHERE terminal_group_id = ?1 ORDER BY instance_number");
        if (!instances || !instances->bind_text(1, id)) std::abort();
        while (instances->step().value_or(false)) {
            ++rows;
            for (int i = 0; i < 8; ++i) cells.push_back(instances->column_text(i));
        }
    }
    return rows;
}

void BM_ListWorkspaceGroupsThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    seed_workspace(db.pool(), 10, 4);
    const std::string args = R"({"workspaceId":"W"})";
    auto check = dovrel::domains::db::handle_db_command("terminals:listWorkspaceGroups", args);
    if (!check || check->as_array().size() != 10 || list_direct(db.pool()) != 40) std::abort();
    paired(
        state, 100, [&] { benchmark::DoNotOptimize(list_direct(db.pool())); },
        [&] {
            auto r = dovrel::domains::db::handle_db_command("terminals:listWorkspaceGroups", args);
            benchmark::DoNotOptimize(r);
        });
}
BENCHMARK(BM_ListWorkspaceGroupsThroughDispatcher)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
