// The user data export of 50 projects, each with 5 boards of 20 tasks,
// against a baseline that reads the same rows with one statement per table
// and deflates the same JSON texts at the same level. Each repetition runs
// the baseline and the export back to back (which goes first alternates);
// `vs_baseline` is the median of the per-pair ratios (export / baseline),
// with their minimum and maximum.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/services/data_export.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace data_export = dovrel::services::data_export;
using Clock = std::chrono::steady_clock;

constexpr int projects = 50;
constexpr int boards_per_project = 5;
constexpr int tasks_per_board = 20;

bool seed(dovrel::sqlite::Connection& db) {
    std::string sql = "BEGIN;";
    for (int p = 0; p < projects; ++p) {
        const std::string pid = "p" + std::to_string(p);
        sql += "INSERT INTO Project(id, name, project_context, path) VALUES ('" + pid + "', 'Project " +
               std::to_string(p) + "', 'Context of the project', '/src/" + pid + "');";
        for (int b = 0; b < boards_per_project; ++b) {
            const std::string wid = pid + "w" + std::to_string(b);
            const std::string bid = pid + "b" + std::to_string(b);
            const std::string gid = pid + "g" + std::to_string(b);
            sql += "INSERT INTO Workspace(id, project_id, title) VALUES ('" + wid + "', '" + pid + "', 'Workspace');";
            sql += "INSERT INTO Board(id, workspace_id, board_type, title, path, created_at, updated_at) VALUES ('" +
                   bid + "', '" + wid + "', 'task', 'Task Board', '/src/" + pid +
                   "', '2025-03-01 10:00:00', '2025-03-01 10:00:00');";
            sql += "INSERT INTO TaskGroup(id, board_id, title, position) VALUES ('" + gid + "', '" + bid + "', 'Todo', 0);";
            for (int t = 0; t < tasks_per_board; ++t) {
                sql += "INSERT INTO Task(id, group_id, title, description, position, created_at, updated_at, "
                       "worktree_branch) VALUES ('" +
                       gid + "t" + std::to_string(t) + "', '" + gid + "', 'Task number " + std::to_string(t) +
                       "', 'Make the thing work and write a test for it', " + std::to_string(t) +
                       ", '2025-03-01 10:00:00', '2025-03-01 10:00:00', 'feature/" + std::to_string(t) + "');";
            }
        }
    }
    sql += "COMMIT;";
    return db.exec(sql).has_value();
}

// The baseline: every row the export reads for these projects, one statement
// per table, then the same JSON texts deflated.
bool baseline(const fs::path& database, const std::vector<std::string>& texts) {
    auto db = dovrel::sqlite::Connection::open(database, std::nullopt, dovrel::sqlite::OpenFlags::read_only);
    if (!db) return false;
    std::size_t cells = 0;
    for (std::string_view sql : {
             "SELECT id, name, project_context, path FROM Project WHERE deleted_at IS NULL ORDER BY name",
             "SELECT id, project_id FROM Workspace WHERE deleted_at IS NULL",
             "SELECT id, workspace_id, title, description, path, created_at, updated_at FROM Board WHERE deleted_at IS NULL",
             "SELECT id, board_id, title FROM TaskGroup WHERE deleted_at IS NULL ORDER BY position",
             "SELECT group_id, title, description, agent_status, agent_id, agent_model, created_at, updated_at, "
             "worktree_branch, worktree_path, worktree_state, base_branch, base_commit, checkpoint_commit, "
             "integration_state FROM Task WHERE deleted_at IS NULL ORDER BY position",
         }) {
        auto statement = db->prepare(sql);
        if (!statement) return false;
        while (statement->step().value_or(false)) {
            for (int i = 0; i < statement->column_count(); ++i) cells += statement->column_text(i).size();
        }
    }
    benchmark::DoNotOptimize(cells);
    for (const auto& text : texts) {
        std::vector<Bytef> out(compressBound(text.size()));
        uLongf size = out.size();
        if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_BEST_COMPRESSION) !=
            Z_OK) {
            return false;
        }
        benchmark::DoNotOptimize(out.data());
    }
    return true;
}

void BM_ExportAgainstBaseline(benchmark::State& state) {
    dovrel::bench::ScratchDir dir("dovrel-bench-export");
    const fs::path database = dir / "data.db";
    {
        auto db = dovrel::sqlite::Connection::open(database);
        if (!db || !dovrel::services::db_migrations::run_migrations_and_checks(*db) || !seed(*db)) {
            state.SkipWithError("cannot build the database");
            return;
        }
    }
    // The documents the export writes, for the baseline to deflate.
    std::vector<std::string> texts;
    {
        auto db = dovrel::sqlite::Connection::open(database);
        data_export::ExportConnection reader(*db);
        auto list = db->prepare("SELECT id, name FROM Project WHERE deleted_at IS NULL ORDER BY name");
        while (list->step().value_or(false)) {
            dovrel::json::value document =
                data_export::project_document(reader, list->column_text(0), list->column_text(1));
            data_export::drop_empty_arrays(document);
            texts.push_back(dovrel::json::write_pretty_sorted(document));
        }
    }

    dovrel::bench::PairedRatio pairs("vs_baseline");
    std::string failure;
    auto base = [&] {
        return dovrel::bench::timed([&] {
            if (!baseline(database, texts)) failure = "baseline failed";
            return failure.empty();
        });
    };
    auto measured = [&] {
        return dovrel::bench::timed([&] {
            auto exported =
                data_export::write_export_archive({.output_path = dir / "export.zip", .database_path = database});
            if (!exported) failure = exported.error();
            return failure.empty();
        });
    };
    for (auto _ : state) {
        auto pair = pairs.run(base, measured);
        if (!pair) {
            state.SkipWithError(failure.c_str());
            return;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "baseline_ms", 1e3);
    state.counters["tasks"] = projects * boards_per_project * tasks_per_board;
}
BENCHMARK(BM_ExportAgainstBaseline)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
