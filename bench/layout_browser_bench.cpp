// Browser state writes over the `db` dispatcher against the bare statements
// they stand on, interleaved repetition by repetition on the same database:
//
//   browser:historyAdd    a visit to a new url on a browser holding 200
//                         entries (insert, trim of the oldest, read-back, one
//                         transaction), through handle_db_command, against
//                         one bare "INSERT ... ON CONFLICT" on a pooled
//                         connection
//   browser:tabsReplace   30 tabs through handle_db_command against 30 bare
//                         inserts in one "BEGIN IMMEDIATE" transaction
//
// Each reports the median of the per-pair ratios (measured / baseline) as
// `vs_direct`, with its minimum and maximum. Targets: 3 and 1.3.

#include "base/uuid.hpp"
#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace ddb = dovrel::domains::db;
using dovrel::sqlite::Connection;

constexpr std::string_view seed_sql = R"(
INSERT INTO Project (id, name, path) VALUES ('P', 'Measured', '/p'), ('Q', 'Baseline', '/q');
INSERT INTO Workspace (id, project_id, title, path) VALUES ('W', 'P', 'W', '/w'), ('V', 'Q', 'V', '/v');
INSERT INTO Browser (id, project_id) VALUES ('BP', 'P'), ('BQ', 'Q');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO BrowserHistory (id, browser_id, url, last_visited_at)
SELECT 'h' || i, 'BP', 'https://seed/' || i, datetime('now', '-1 day', '+' || i || ' seconds') FROM n;
)";

bool bare_run(Connection& c, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto statement = c.prepare(sql);
    if (!statement) return false;
    int index = 1;
    for (std::string_view p : params) (void)statement->bind_text(index++, p);
    return statement->run().has_value();
}

void BM_HistoryAdd(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto connection = db.pool().get();
    if (!connection || !(*connection)->exec(seed_sql)) {
        state.SkipWithError("seed failed");
        return;
    }
    Connection& c = **connection;
    int n = 0;
    auto measured = [&] {
        const std::string args = R"({"projectId":"P","url":"https://measured/)" + std::to_string(n) +
                                 R"(","title":"Page","favicon":"icon"})";
        return dovrel::bench::timed([&] {
            auto reply = ddb::handle_db_command("browser:historyAdd", args);
            benchmark::DoNotOptimize(reply);
            return reply.has_value();
        });
    };
    auto baseline = [&] {
        const std::string url = "https://baseline/" + std::to_string(n);
        const std::string id = dovrel::uuid::v4();
        return dovrel::bench::timed([&] {
            return bare_run(c,
                            "INSERT INTO BrowserHistory (id, browser_id, url, title, favicon, visit_count, "
                            "last_visited_at) VALUES (?1, 'BQ', ?2, 'Page', 'icon', 1, datetime('now')) ON CONFLICT "
                            "(browser_id, url) DO UPDATE SET visit_count = visit_count + 1, last_visited_at = "
                            "excluded.last_visited_at",
                            {id, url});
        });
    };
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
    pairs.report(state, "direct_us", 1e6);
    if (c.query_int("SELECT count(*) FROM BrowserHistory WHERE browser_id = 'BP'").value_or(0) != 200) {
        state.SkipWithError("the history did not stay at 200 entries");
    }
}
BENCHMARK(BM_HistoryAdd)->Unit(benchmark::kMicrosecond)->Iterations(1000)->UseManualTime();

void BM_TabsReplace(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    auto connection = db.pool().get();
    if (!connection || !(*connection)->exec(seed_sql)) {
        state.SkipWithError("seed failed");
        return;
    }
    Connection& c = **connection;
    std::string tabs = "[";
    for (int i = 0; i < 30; ++i) {
        if (i > 0) tabs += ',';
        tabs += R"({"url":"https://example.com/page/)" + std::to_string(i) + R"(","title":"Page )" +
                std::to_string(i) + R"(","position":)" + std::to_string(i) + R"(,"isActive":)" +
                (i == 0 ? "true" : "false") + R"(,"zoomLevel":0,"devtoolsMode":"","scrollX":0,"scrollY":120})";
    }
    tabs += "]";
    const std::string args = R"({"projectId":"P","workspaceId":"W","tabs":)" + tabs + "}";

    auto measured = [&] {
        return dovrel::bench::timed([&] {
            auto reply = ddb::handle_db_command("browser:tabsReplace", args);
            benchmark::DoNotOptimize(reply);
            return reply.has_value();
        });
    };
    auto baseline = [&] {
        // The previous round's rows go outside the timed part.
        if (!c.exec("DELETE FROM BrowserTab WHERE browser_id = 'BQ'")) return std::optional<double>();
        return dovrel::bench::timed([&] {
            bool ok = c.exec("BEGIN IMMEDIATE").has_value();
            auto insert = c.prepare(
                "INSERT INTO BrowserTab (id, browser_id, workspace_id, url, title, position, is_active, zoom_level, "
                "devtools_mode, scroll_x, scroll_y) VALUES (?1, 'BQ', 'V', ?2, ?3, ?4, ?5, 0, '', 0, 120)");
            ok = ok && insert.has_value();
            for (int i = 0; ok && i < 30; ++i) {
                ok = insert->bind_text(1, dovrel::uuid::v4()).has_value() &&
                     insert->bind_text(2, "https://example.com/page/" + std::to_string(i)).has_value() &&
                     insert->bind_text(3, "Page " + std::to_string(i)).has_value() &&
                     insert->bind_int(4, i).has_value() && insert->bind_int(5, i == 0).has_value() &&
                     insert->run().has_value() && insert->reset().has_value();
            }
            return ok && c.exec("COMMIT").has_value();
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
    pairs.report(state, "direct_us", 1e6);
}
BENCHMARK(BM_TabsReplace)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseManualTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
