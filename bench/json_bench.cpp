// The strict reader against plain Boost.JSON parsing of the same Core API
// message, and our writers against Boost's serializer, paired batch by batch
// (`vs_boost`: the median of the per-pair ratios, with `_min` and `_max`;
// `boost_ns` the Boost call's median time).

#include "base/json.hpp"
#include "bench/paired.hpp"
#include "base/record.hpp"
#include "protocol/wire.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

// A core.event notification carrying a task-like payload: nested objects,
// arrays, escaped text, numbers of each kind.
const std::string& message() {
    static const std::string text = [] {
        std::string tasks;
        for (int i = 0; i < 24; ++i) {
            if (i) tasks += ',';
            tasks += R"({"id":"0190a6f2-3b4c-7d8e-9f01-23456789ab)" + std::to_string(10 + i) +
                     R"(","title":"Fix the \"flaky\" test in src/parser.rs\nand tidy up","position":)" + std::to_string(i) +
                     R"(,"agentStatus":"running","promptQueueCount":3,"score":0.875,"tags":["a","b","c"],"worktree":null,"titlePending":false})";
        }
        return R"({"jsonrpc":"2.0","method":"core.event","params":{"eventId":"ev-1","subscriptionId":"sub-1","event":"workspace.updated",)"
               R"("cursor":{"streamId":"ws","epoch":"3","sequence":"18446744073709551615"},"occurredAtMs":1797533494123,)"
               R"("resourceScope":{"projectId":"p","workspaceId":"w"},"traceId":"trace-1","payload":{"tasks":[)" +
               tasks + "]}}}";
    }();
    return text;
}

using dovrel::bench::run_batched_pairs;
constexpr int batch = 64;

void BM_StrictRead(benchmark::State& state) {
    const auto& text = message();
    dovrel::json::ReadOptions options;
    options.duplicates = static_cast<dovrel::json::Duplicates>(state.range(0));
    run_batched_pairs(
        state, "vs_boost", "boost_ns", batch,
        [&] {
            boost::system::error_code ec;
            auto v = boost::json::parse(text, ec);
            benchmark::DoNotOptimize(v);
        },
        [&] {
            auto v = dovrel::json::read(text, options);
            benchmark::DoNotOptimize(v);
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * text.size()));
}
BENCHMARK(BM_StrictRead)
    ->Arg(static_cast<int>(dovrel::json::Duplicates::keep_last))
    ->Arg(static_cast<int>(dovrel::json::Duplicates::reject_top_level))
    ->Arg(static_cast<int>(dovrel::json::Duplicates::reject))
    ->UseManualTime();

// `sorted`: keys in byte order at every depth.
void BM_Write(benchmark::State& state) {
    const bool sorted = state.range(0) != 0;
    auto v = boost::json::parse(message());
    run_batched_pairs(
        state, "vs_boost", "boost_ns", batch,
        [&] {
            auto s = boost::json::serialize(v);
            benchmark::DoNotOptimize(s);
        },
        [&] {
            auto s = sorted ? dovrel::json::write_sorted(v) : dovrel::json::write(v);
            benchmark::DoNotOptimize(s);
        });
}
BENCHMARK(BM_Write)->ArgName("sorted")->Arg(0)->Arg(1)->UseManualTime();

// Read and decode into the typed notification, then encode and write back.
void BM_NotificationRoundTrip(benchmark::State& state) {
    const auto& text = message();
    for (auto _ : state) {
        auto v = dovrel::json::read(text);
        auto n = dovrel::record::from_json<dovrel::protocol::CoreEventNotification>(*v);
        auto out = dovrel::record::to_text(*n);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_NotificationRoundTrip);

}  // namespace

BENCHMARK_MAIN();
