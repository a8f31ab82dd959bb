// The chat and exploration stores through the `db` dispatcher against their
// bare statements on a pooled connection of the same encrypted database.
//
// BM_ReplaceTurn: `exploration:sections:replaceTurn` of 20 sections
// (argument decoding, record checks, one transaction with the delete, the
// inserts and the thread touch, the thread's sections read back as the
// reply) against the same delete and 20 inserts in one raw transaction.
// BM_PairAndMessages: `threads:messagePairsCreate`, `userMessage:save` and
// `assistantMessage:save` against the three bare INSERT statements, each on
// a pooled connection of its own as each command is.
// The two sides run in turns, one pair per repetition; the median of the
// per-pair ratios is reported with its minimum and maximum. Target: at most
// 1.5 for each.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/conversation_seed.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using dovrel::services::db_lifecycle::DatabasePool;
namespace json = dovrel::json;

constexpr int sections_per_turn = 20;

json::object section(int index) {
    return json::object{{"id", "s" + std::to_string(index)},
                        {"thread_id", "X1"},
                        {"turn_id", "t0"},
                        {"turn_index", 0},
                        {"section_index", index},
                        {"kind", "text"},
                        {"title", "Section " + std::to_string(index)},
                        {"content_md", std::string(600, 'm')},
                        {"structured_json", R"({"type":"text","title":"t","context":"c","body":"b"})"},
                        {"citations_json", R"([{"path":"src/main.cpp","startLine":1,"endLine":20}])"},
                        {"fingerprint_json", R"({"version":2,"anchorMode":"live"})"},
                        {"stale_status", "fresh"},
                        {"is_streaming", false}};
}

void seed(const DatabasePool& pool) {
    auto c = pool.get();
    if (!c || !(*c)->exec(dovrel::testing::conversation_seed_sql)) std::abort();
}

// The same rows, written with one prepared insert in one transaction.
bool replace_direct(const DatabasePool& pool) {
    auto c = pool.get();
    if (!c) return false;
    auto& connection = **c;
    if (!connection.begin()) return false;
    auto del = connection.prepare("DELETE FROM ExplorationThreadSection WHERE thread_id = ?1 AND turn_id = ?2");
    if (!del || !del->bind_text(1, "X1") || !del->bind_text(2, "t0") || !del->run()) return false;
    auto insert = connection.prepare(
        "INSERT INTO ExplorationThreadSection (id, thread_id, turn_id, turn_index, section_index, kind, title, "
        "content_md, structured_json, citations_json, fingerprint_json, stale_status, is_streaming) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!insert) return false;
    for (int i = 0; i < sections_per_turn; ++i) {
        const auto s = section(i);
        int p = 0;
        for (const char* key : {"id", "thread_id", "turn_id"}) {
            if (!insert->bind_text(++p, std::string_view(s.at(key).as_string()))) return false;
        }
        if (!insert->bind_int(++p, 0) || !insert->bind_int(++p, i)) return false;
        for (const char* key : {"kind", "title", "content_md", "structured_json", "citations_json", "fingerprint_json",
                                "stale_status"}) {
            if (!insert->bind_text(++p, std::string_view(s.at(key).as_string()))) return false;
        }
        if (!insert->bind_int(++p, 0) || !insert->run() || !insert->reset()) return false;
    }
    return connection.commit().has_value();
}

void BM_ReplaceTurn(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    seed(db.pool());
    json::array sections;
    for (int i = 0; i < sections_per_turn; ++i) sections.push_back(section(i));
    const std::string args = json::write(json::object{
        {"sections", sections}, {"turnIndex", 0}, {"threadId", "X1"}, {"turnId", "t0"}, {"isStreaming", false}});
    auto check = dovrel::domains::db::handle_db_command("exploration:sections:replaceTurn", args);
    if (!check || check->as_array().size() != sections_per_turn) std::abort();

    dovrel::bench::PairedRatio pairs("vs_direct");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return dovrel::bench::timed([&] { return replace_direct(db.pool()); }); },
                              [&] {
                                  return dovrel::bench::timed([&] {
                                      auto r = dovrel::domains::db::handle_db_command("exploration:sections:replaceTurn", args);
                                      benchmark::DoNotOptimize(r);
                                      return r.has_value();
                                  });
                              });
        if (!pair) {
            state.SkipWithError("replacement failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "direct_us", 1e6);
}
BENCHMARK(BM_ReplaceTurn)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A pair and its two messages with the bare statements, each on its own
// check-out as each command of the other side is.
bool bare(const DatabasePool& pool, std::string_view sql, std::initializer_list<std::string_view> texts) {
    auto c = pool.get();
    if (!c) return false;
    auto s = (*c)->prepare(sql);
    if (!s) return false;
    int i = 0;
    for (auto t : texts) {
        if (!s->bind_text(++i, t)) return false;
    }
    return s->run().has_value();
}

bool pair_direct(const DatabasePool& pool) {
    const std::string pair = dovrel::uuid::v4();
    return bare(pool, "INSERT INTO MessagePair (id, thread_id, position) VALUES (?1, 'direct', 0)", {pair}) &&
           bare(pool,
                "INSERT INTO UserMessage (id, message_pair_id, content, created_at) VALUES (?1, ?2, ?3, datetime('now'))",
                {dovrel::uuid::v4(), pair, "question"}) &&
           bare(pool,
                "INSERT INTO AssistantMessage (id, message_pair_id, content, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))",
                {dovrel::uuid::v4(), pair, "answer"});
}

bool pair_through_dispatcher() {
    using dovrel::domains::db::handle_db_command;
    auto pair = handle_db_command("threads:messagePairsCreate", R"({"threadId":"dispatched"})");
    if (!pair) return false;
    const std::string id(pair->at("id").as_string());
    auto user = handle_db_command("userMessage:save",
                                  json::write(json::object{{"messagePairId", id}, {"content", "question"}}));
    auto assistant = handle_db_command("assistantMessage:save",
                                       json::write(json::object{{"messagePairId", id}, {"content", "answer"}}));
    return user && assistant;
}

void BM_PairAndMessages(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    if (!pair_through_dispatcher()) std::abort();
    dovrel::bench::PairedRatio pairs("vs_direct");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return dovrel::bench::timed([&] { return pair_direct(db.pool()); }); },
                              [&] { return dovrel::bench::timed(pair_through_dispatcher); });
        if (!pair) {
            state.SkipWithError("save failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "direct_us", 1e6);
}
BENCHMARK(BM_PairAndMessages)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
