// The terminal request router under concurrent clients, in one run against
// the release daemon: `terminal.getPtyCapacity` on the terminal socket
// against `rpc.ping` on the RPC socket, with 8 and with 64 clients that
// each send one request at a time. Each repetition measures both sides
// (the order alternates) and takes the latency percentiles of all their
// requests; `p50_vs_ping` and `p99_vs_ping` are the median of the per-pair
// ratios (terminal over ping) with min and max. Target: at most 1.5.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "tests/e2e/daemon_fixture.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace e2e = dovrel::e2e;
namespace json = dovrel::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int requests_per_client = 200;
constexpr int repetitions = 7;

fs::path build_dir() {
    if (const char* d = std::getenv("DOVREL_BUILD_DIR")) return d;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// `clients` connections to `socket`, each sending `method` one request at a
// time; the percentiles of every request's round trip, in seconds. Nothing
// when a client could not connect or an answer did not come.
std::optional<Percentiles> measure(const e2e::Daemon& daemon, const std::string& socket, std::string_view method,
                                   int clients) {
    std::vector<std::unique_ptr<e2e::NdjsonClient>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<e2e::NdjsonClient>());
        if (!conns.back()->connect(daemon.socket(socket))) return std::nullopt;
    }
    std::vector<std::vector<double>> per_client(clients);
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                auto& conn = *conns[c];
                auto& times = per_client[c];
                times.reserve(requests_per_client);
                ready.fetch_add(1);
                while (ready.load() < clients) std::this_thread::yield();
                for (int i = 0; i < requests_per_client && !failed; ++i) {
                    json::object req{{"jsonrpc", "2.0"},
                                     {"id", i + 1},
                                     {"method", method},
                                     {"params", json::object{{"clientAuthToken", daemon.client_token()}}}};
                    const auto begin = std::chrono::steady_clock::now();
                    auto reply = conn.call(req, 10s);
                    if (!reply || !json::find(*reply, "result")) {
                        failed = true;
                        return;
                    }
                    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
                }
            });
        }
    }
    if (failed) return std::nullopt;
    std::vector<double> all;
    for (auto& t : per_client) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    return Percentiles{at(0.50), at(0.99)};
}

void BM_TerminalRouterVsPing(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    dovrel::bench::ScratchDir dir("dovrel-terminal-router-bench");
    e2e::Daemon daemon(dir.path() / "ns");
    e2e::DaemonOptions options;
    options.executable = build_dir() / "bin" / "dovrel-core-daemon";
    const bool started = dir && fs::exists(options.executable) && daemon.start(options);
    if (started) dovrel::bench::track_child(daemon.pid());
    if (!started || !daemon.wait_ready()) {
        state.SkipWithError("the daemon executable is not built or did not start");
        return;
    }
    for (auto _ : state) {
        dovrel::bench::PairedRatio p50("p50_vs_ping"), p99("p99_vs_ping");
        double ping_p50 = 0, terminal_p50 = 0;
        for (int r = 0; r < repetitions; ++r) {
            std::optional<Percentiles> ping, terminal;
            if (r % 2 == 0) {
                ping = measure(daemon, "rpc", "rpc.ping", clients);
                terminal = measure(daemon, "terminal", "terminal.getPtyCapacity", clients);
            } else {
                terminal = measure(daemon, "terminal", "terminal.getPtyCapacity", clients);
                ping = measure(daemon, "rpc", "rpc.ping", clients);
            }
            if (!ping || !terminal) {
                state.SkipWithError("a client could not reach the daemon");
                break;
            }
            (void)p50.run([&] { return std::optional<double>(ping->p50); },
                          [&] { return std::optional<double>(terminal->p50); });
            (void)p99.run([&] { return std::optional<double>(ping->p99); },
                          [&] { return std::optional<double>(terminal->p99); });
            ping_p50 = ping->p50;
            terminal_p50 = terminal->p50;
        }
        p50.report(state, "ping_p50_us", 1e6);
        p99.report(state, "ping_p99_us", 1e6);
        state.counters["last_ping_p50_us"] = ping_p50 * 1e6;
        state.counters["last_terminal_p50_us"] = terminal_p50 * 1e6;
    }
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit(5s);
    dovrel::bench::Leftovers::instance().forget_child(daemon.pid());
}
BENCHMARK(BM_TerminalRouterVsPing)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
