// `exploration:exportHtml` of a thread of 500 sections (about 2 MB of
// Markdown, versions 1, 2 and 3 mixed) against `exploration:sections:list`
// of the same thread, both through the `db` dispatcher on the same
// encrypted database. The export reads the same rows and renders every
// section; the ratio is what the rendering costs over the read. The two
// sides run in turns, one pair per repetition; the median of the per-pair
// ratios is reported with its minimum and maximum. Target: at most 3.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "base/json.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/conversation_seed.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

namespace json = dovrel::json;

constexpr int section_count = 500;

// About 4 KB of headings, paragraphs and list items.
std::string markdown(int index) {
    std::string out = "## Part " + std::to_string(index) + "\n";
    while (out.size() < 4000) {
        out += "The request goes from the socket to the router & on to <the> handler.\n";
        out += "- reads the row\n* writes the reply\n\n### Detail\n";
    }
    return out;
}

json::object section(int index) {
    const int version = index % 3 + 1;
    json::object s{{"id", "s" + std::to_string(index)},
                   {"thread_id", "X1"},
                   {"turn_id", "t" + std::to_string(index / 50)},
                   {"turn_index", index / 50},
                   {"section_index", index % 50},
                   {"kind", version == 2 ? "table" : "text"},
                   {"title", "Section " + std::to_string(index)},
                   {"content_md", markdown(index)},
                   {"schema_version", version},
                   {"citations_json", R"([{"path":"src/main.cpp","startLine":1,"endLine":20},{"path":"README.md"}])"},
                   {"fingerprint_json", R"({"version":2,"anchorMode":"live"})"},
                   {"stale_status", "fresh"},
                   {"is_streaming", false}};
    if (version == 2) {
        s["structured_json"] =
            R"({"title":"Handlers","columns":[{"key":"a","label":"Name"},{"key":"b","label":"Calls"}],"rows":[)"
            R"({"cells":{"a":"db","b":12}},{"cells":{"a":"pty","b":3}},{"cells":{"a":"git","b":7}}]})";
    } else if (version == 3) {
        json::object payload{{"type", "text"},
                             {"title", "Section " + std::to_string(index)},
                             {"context", "Why this matters."},
                             {"contentMd", markdown(index)},
                             {"citations", json::array{json::object{{"path", "src/main.cpp"}, {"startLine", 3}}}}};
        s["structured_json"] = json::write(json::value(std::move(payload)));
    }
    return s;
}

void seed_thread() {
    for (int turn = 0; turn < section_count / 50; ++turn) {
        json::array sections;
        for (int i = turn * 50; i < (turn + 1) * 50; ++i) sections.push_back(section(i));
        const std::string args = json::write(json::object{{"sections", sections},
                                                          {"turnIndex", turn},
                                                          {"threadId", "X1"},
                                                          {"turnId", "t" + std::to_string(turn)},
                                                          {"isStreaming", false}});
        if (!dovrel::domains::db::handle_db_command("exploration:sections:replaceTurn", args)) std::abort();
    }
}

void BM_ExportHtml(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    {
        auto c = db.pool().get();
        if (!c || !(*c)->exec(dovrel::testing::conversation_seed_sql)) std::abort();
    }
    seed_thread();
    const std::string list_args = R"({"threadId":"X1"})";
    const std::string export_args = R"({"threadId":"X1","title":"Routing review"})";
    auto listed = dovrel::domains::db::handle_db_command("exploration:sections:list", list_args);
    auto page = dovrel::domains::db::handle_db_command("exploration:exportHtml", export_args);
    if (!listed || listed->as_array().size() != section_count || !page || !page->is_string()) std::abort();
    state.counters["page_bytes"] = static_cast<double>(page->as_string().size());

    dovrel::bench::PairedRatio pairs("vs_list");
    for (auto _ : state) {
        auto pair = pairs.run(
            [&] {
                return dovrel::bench::timed([&] {
                    auto r = dovrel::domains::db::handle_db_command("exploration:sections:list", list_args);
                    benchmark::DoNotOptimize(r);
                    return r.has_value();
                });
            },
            [&] {
                return dovrel::bench::timed([&] {
                    auto r = dovrel::domains::db::handle_db_command("exploration:exportHtml", export_args);
                    benchmark::DoNotOptimize(r);
                    return r.has_value();
                });
            });
        if (!pair) {
            state.SkipWithError("request failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "list_ms", 1e3);
}
BENCHMARK(BM_ExportHtml)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
