// Cost of one enqueue plus one selection in the resource scheduler with 1,
// 100 and 10,000 owners holding queued work, against a plain FIFO queue of
// the same work items (the baseline), paired batch by batch: `vs_fifo` is
// the median of the per-pair ratios (with `_min` and `_max`), `fifo_ns` the
// FIFO's median time per item.

#include "bench/paired.hpp"
#include "core/runtime/resource_scheduler.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

using dovrel::runtime::PriorityClass;
using dovrel::runtime::ResourceScheduler;
using dovrel::runtime::ScheduledWork;
using dovrel::runtime::WorkKind;
using Work = ScheduledWork<std::uint64_t>;

constexpr std::uint64_t item_cost = 256;
constexpr int backlog_per_owner = 2;

std::vector<std::string> owner_ids(std::size_t n) {
    std::vector<std::string> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ids.push_back("terminal-session-" + std::to_string(i));
    return ids;
}

PriorityClass class_of(std::size_t owner, bool spread) {
    return spread ? static_cast<PriorityClass>(owner % 4) : PriorityClass::background;
}

Work make(const std::string& owner, PriorityClass c, std::uint64_t payload) {
    return Work{owner, {}, c, WorkKind::TerminalOutput, item_cost, payload};
}

// Enqueue one item for the next owner in turn and serve one item.
void BM_ResourceScheduler(benchmark::State& state) {
    const auto owners = owner_ids(static_cast<std::size_t>(state.range(0)));
    const bool spread = state.range(1) != 0;
    ResourceScheduler<std::uint64_t> scheduler;
    for (int round = 0; round < backlog_per_owner; ++round) {
        for (std::size_t i = 0; i < owners.size(); ++i) {
            if (!scheduler.enqueue(make(owners[i], class_of(i, spread), 0))) {
                state.SkipWithError("backlog rejected");
                return;
            }
        }
    }
    // The baseline: the same items through a first-in first-out queue.
    std::deque<Work> queue;
    for (int round = 0; round < backlog_per_owner; ++round) {
        for (const auto& id : owners) queue.push_back(make(id, PriorityClass::background, 0));
    }
    const auto unlimited = [](const Work&) { return std::numeric_limits<std::uint64_t>::max(); };
    std::size_t next_fifo = 0, next = 0;
    std::uint64_t payload = 0;
    dovrel::bench::run_batched_pairs(
        state, "vs_fifo", "fifo_ns", 256,
        [&] {
            queue.push_back(make(owners[next_fifo], PriorityClass::background, ++payload));
            if (++next_fifo == owners.size()) next_fifo = 0;
            Work w = std::move(queue.front());
            queue.pop_front();
            benchmark::DoNotOptimize(w);
        },
        [&] {
            auto queued = scheduler.enqueue(make(owners[next], class_of(next, spread), ++payload));
            if (++next == owners.size()) next = 0;
            auto w = scheduler.select_next(unlimited);
            benchmark::DoNotOptimize(queued);
            benchmark::DoNotOptimize(w);
        });
}
BENCHMARK(BM_ResourceScheduler)
    ->ArgNames({"owners", "spread"})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({10000, 0})
    ->Args({100, 1})
    ->Args({10000, 1})
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
