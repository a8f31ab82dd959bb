// Two costs of the palette collection, each against its baseline in the
// same process, one pair per repetition (the order alternating); the median
// of the per-pair ratios is reported with its minimum and maximum.
//
// Commands: `handle_db_command("palette:searchCommands", ...)` with 1,000
// and 10,000 commands (argument decoding, normalisation, scoring, ranking,
// the reply value) against the bare scorer loop over the same fields
// (label, description, alias). Target: at most 1.5.
//
// Browse: one "terminals" browse page through the dispatcher over 10,000
// `SearchItem` rows against the bare browse SELECT on a pooled connection
// of the same database. Target: at most 1.3.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/palette.hpp"
#include "core/services/fuzzy.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace db = dovrel::domains::db;
namespace fuzzy = dovrel::services::fuzzy;

struct CommandFields {
    std::string label;
    std::string description;
    std::string alias;
};

std::vector<CommandFields> make_commands(int n) {
    std::vector<CommandFields> out;
    const std::array<std::string_view, 5> verbs{"Open", "Close", "Toggle", "Show", "Run"};
    const std::array<std::string_view, 5> things{"terminal", "file", "panel", "task board", "settings"};
    for (int i = 0; i < n; ++i) {
        out.push_back({std::string(verbs[i % 5]) + " " + std::string(things[(i / 5) % 5]) + " " + std::to_string(i),
                       "Command number " + std::to_string(i) + " of the palette",
                       std::string(things[i % 5]) + "-" + std::to_string(i)});
    }
    return out;
}

std::string command_args(const std::vector<CommandFields>& commands, std::string_view query) {
    dovrel::json::array list;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        list.push_back(dovrel::json::object{{"id", "cmd" + std::to_string(i)},
                                            {"label", commands[i].label},
                                            {"description", commands[i].description},
                                            {"aliases", dovrel::json::array{dovrel::json::text_value(commands[i].alias)}}});
    }
    return dovrel::json::write(dovrel::json::object{{"query", dovrel::json::text_value(query)}, {"commands", list}});
}

std::size_t bare_scores(const std::vector<CommandFields>& commands, std::string_view query) {
    const fuzzy::Query prepared(fuzzy::normalize(query));
    std::size_t matched = 0;
    for (const auto& c : commands) {
        const std::array<fuzzy::Field, 3> fields{fuzzy::Field{c.label, 2.0}, fuzzy::Field{c.description, 1.0},
                                                 fuzzy::Field{c.alias, 1.5}};
        if (fuzzy::score_fields(prepared, fields).score > 0) ++matched;
    }
    return matched;
}

void BM_SearchCommandsThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    const auto commands = make_commands(static_cast<int>(state.range(0)));
    constexpr std::string_view query = "optr";
    const std::string args = command_args(commands, query);
    auto check = db::handle_db_command("palette:searchCommands", args);
    if (!check || check->as_array().size() != bare_scores(commands, query) || check->as_array().empty()) std::abort();
    dovrel::bench::PairedRatio pairs("vs_bare_scorer");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return dovrel::bench::timed([&] { return bare_scores(commands, query) > 0; }); },
                              [&] {
                                  return dovrel::bench::timed([&] {
                                      auto r = db::handle_db_command("palette:searchCommands", args);
                                      return r.has_value();
                                  });
                              });
        if (!pair) {
            state.SkipWithError("search failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "bare_us", 1e6);
}
BENCHMARK(BM_SearchCommandsThroughDispatcher)->Arg(1000)->Arg(10000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

bool bare_browse(const dovrel::services::db_lifecycle::DatabasePool& pool) {
    auto c = pool.get();
    if (!c) return false;
    auto s = (*c)->prepare(db::browse_section_sql(db::PaletteSectionKind::terminals));
    if (!s || !s->bind_int(1, 0) || !s->bind_text(2, "") || !s->bind_text(3, "") || !s->bind_text(4, "") ||
        !s->bind_int(5, 6)) {
        return false;
    }
    int rows = 0;
    while (s->step().value_or(false)) {
        benchmark::DoNotOptimize(s->column_text(0));
        ++rows;
    }
    return rows == 6;
}

void BM_BrowsePageThroughDispatcher(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    {
        auto c = db.pool().get();
        if (!c || !(*c)->exec("INSERT INTO Project (id, name, path) VALUES ('P1', 'Alpha', '/p1');"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                              "INSERT INTO SearchItem (title, resource_type, resource_id, project_id, last_modified_at) "
                              "SELECT 'shell ' || i, 'terminal', 't' || i, 'P1', "
                              "printf('2024-01-01 00:%02d:%02d', (i / 60) % 60, i % 60) FROM n")) {
            std::abort();
        }
    }
    constexpr std::string_view args = R"({"mode":"browse","section":"terminals","cursor":""})";
    auto check = db::handle_db_command("palette:pageSection", args);
    if (!check || check->at("items").as_array().size() != 5 || !bare_browse(db.pool())) std::abort();
    constexpr int batch = 20;
    dovrel::bench::PairedRatio pairs("vs_bare_select");
    for (auto _ : state) {
        auto pair = pairs.run(
            [&] {
                return dovrel::bench::timed([&] {
                    for (int i = 0; i < batch; ++i) {
                        if (!bare_browse(db.pool())) return false;
                    }
                    return true;
                });
            },
            [&] {
                return dovrel::bench::timed([&] {
                    for (int i = 0; i < batch; ++i) {
                        if (!db::handle_db_command("palette:pageSection", args)) return false;
                    }
                    return true;
                });
            });
        if (!pair) {
            state.SkipWithError("browse failed");
            break;
        }
        state.SetIterationTime(pair->measured / batch);
    }
    pairs.report(state, "bare_us", 1e6 / batch);
}
BENCHMARK(BM_BrowsePageThroughDispatcher)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
