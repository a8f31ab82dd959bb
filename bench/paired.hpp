#pragma once
// A measured case against its baseline, pair by pair. Every repetition runs
// both sides back to back (which goes first alternates), and the ratio of
// each pair is kept; the benchmark reports the median of those ratios with
// the minimum and maximum. A baseline that warms up, or a noisy neighbour
// that comes and goes, then moves both sides of a pair alike instead of
// flattering one of them.
//
//   dovrel::bench::PairedRatio pairs("vs_echo");
//   for (auto _ : state) {
//       auto pair = pairs.run([&] { return timed([&] { return echo_ping(); }); },
//                             [&] { return timed([&] { return daemon_ping(); }); });
//       if (!pair) { state.SkipWithError("connection failed"); break; }
//       state.SetIterationTime(pair->measured);
//   }
//   pairs.report(state, "echo_us", 1e6);  // vs_echo, vs_echo_min, vs_echo_max, echo_us

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::bench {

// Seconds `f` took, or nothing when it returned false.
template <class F>
std::optional<double> timed(F&& f) {
    const auto begin = std::chrono::steady_clock::now();
    if (!std::forward<F>(f)()) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

class PairedRatio {
public:
    struct Pair {
        double baseline = 0;
        double measured = 0;
    };

    // What a pair's ratio compares: measured / baseline, or, for two
    // times of the same work read as rates, baseline / measured (the
    // measured side's throughput against the baseline's).
    enum class Ratio { values, rates };

    explicit PairedRatio(std::string name, Ratio ratio = Ratio::values) : name_(std::move(name)), ratio_(ratio) {}

    // One repetition of both sides; each returns its value (a time, a size)
    // or nothing when it failed. Nothing when either failed; the other side
    // is then not run.
    template <class Baseline, class Measured>
    std::optional<Pair> run(Baseline&& baseline, Measured&& measured) {
        std::optional<double> b, m;
        if (pairs_.size() % 2 == 0) {
            b = baseline();
            if (b) m = measured();
        } else {
            m = measured();
            if (m) b = baseline();
        }
        if (!b || !m) return std::nullopt;
        pairs_.push_back(Pair{*b, *m});
        return pairs_.back();
    }

    std::size_t size() const { return pairs_.size(); }

    // Counters: <name> (median of the per-pair ratios), <name>_min,
    // <name>_max, and, when `baseline_counter` is given, the median baseline
    // value times `scale` under that name.
    void report(benchmark::State& state, std::string_view baseline_counter = {}, double scale = 1) const {
        std::vector<double> ratios;
        std::vector<double> baselines;
        for (const auto& p : pairs_) {
            if (ratio_ == Ratio::values && p.baseline > 0) ratios.push_back(p.measured / p.baseline);
            if (ratio_ == Ratio::rates && p.measured > 0) ratios.push_back(p.baseline / p.measured);
            baselines.push_back(p.baseline);
        }
        if (ratios.empty()) return;
        state.counters[name_] = median(ratios);
        state.counters[name_ + "_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters[name_ + "_max"] = *std::max_element(ratios.begin(), ratios.end());
        if (!baseline_counter.empty()) state.counters[std::string(baseline_counter)] = median(baselines) * scale;
    }

private:
    static double median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::string name_;
    Ratio ratio_;
    std::vector<Pair> pairs_;
};

// The loop of a benchmark of one small operation against its baseline
// operation: every iteration runs `batch` calls of each side, back to back
// (which goes first alternates). The benchmark is registered with
// UseManualTime(); an iteration's time is the measured side's batch, and
// items per second counts measured calls. Reports `ratio_name` (with _min
// and _max) and the baseline call's median time in nanoseconds as
// `baseline_counter`.
template <class Baseline, class Measured>
void run_batched_pairs(benchmark::State& state, std::string ratio_name, std::string_view baseline_counter, int batch,
                       Baseline&& baseline, Measured&& measured) {
    auto batch_of = [batch](auto& call) {
        return timed([&] {
            for (int i = 0; i < batch; ++i) call();
            return true;
        });
    };
    PairedRatio pairs(std::move(ratio_name));
    for (auto _ : state) {
        auto pair = pairs.run([&] { return batch_of(baseline); }, [&] { return batch_of(measured); });
        if (!pair) break;
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, baseline_counter, 1e9 / batch);
    state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace dovrel::bench
