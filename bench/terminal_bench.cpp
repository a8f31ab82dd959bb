// The PTY core against the plain system calls it wraps, each case
// interleaved with its baseline repetition by repetition; every counter is
// the median of the per-pair ratios, with their min and max.
//
// OutputThroughput: a child writes 32 MiB to its PTY; the IO reactor reads
// it into a sink that keeps nothing, against a plain 64 KiB read loop on a
// PTY opened the same way (the kernel's default termios, which the daemon
// leaves in place) over the same child. `throughput_ratio` is reactor
// throughput / plain throughput (target at least 0.90).
//
// SpawnToRunning: a /bin/true session started through the terminal actor
// (launch plan to a running snapshot) against fork + exec of /bin/true until
// the exec has happened. `spawn_ratio` is actor time / plain time (target
// p50 at most 3).

#include "bench/paired.hpp"
#include "core/terminal/actor.hpp"
#include "core/terminal/child_reaper.hpp"
#include "core/terminal/io_reactor.hpp"
#include "core/terminal/process_registry.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace {

using namespace dovrel::terminal;
using Clock = std::chrono::steady_clock;

constexpr std::size_t output_bytes = 32u << 20;

// A child on `slave` that writes `output_bytes` and exits.
pid_t spawn_writer(int slave, int master) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 1);
        ::close(master);
        static char block[65536];
        std::fill(std::begin(block), std::end(block), 'x');
        for (std::size_t sent = 0; sent < output_bytes;) {
            ssize_t n = ::write(1, block, sizeof block);
            if (n <= 0) ::_exit(1);
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    return pid;
}

double plain_read_loop() {
    int master = -1, slave = -1;
    ::openpty(&master, &slave, nullptr, nullptr, nullptr);
    auto begin = Clock::now();
    pid_t pid = spawn_writer(slave, master);
    ::close(slave);
    std::vector<char> buf(65536);
    std::size_t got = 0;
    for (;;) {
        ssize_t n = ::read(master, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    double s = std::chrono::duration<double>(Clock::now() - begin).count();
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(got);
    return s;
}

class CountingSink : public TerminalOutputSink {
public:
    std::atomic<std::size_t> bytes{0};
    PublishResult publish(std::string_view, std::string_view chunk) override {
        bytes += chunk.size();
        return PublishResult::accepted;
    }
    void report_lost_output(std::string_view, std::string_view) override {}
};

double reactor_read(IoReactor& reactor, int run) {
    int master = -1, slave = -1;
    ::openpty(&master, &slave, nullptr, nullptr, nullptr);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    auto sink = std::make_shared<CountingSink>();
    std::promise<void> done;
    auto id = "bench-" + std::to_string(run);
    auto begin = Clock::now();
    pid_t pid = spawn_writer(slave, master);
    ::close(slave);
    (void)reactor.register_session_blocking(
        {id, master, std::nullopt, sink, [&](const std::string&, IoOutcome) { done.set_value(); }, 16});
    done.get_future().wait();
    double s = std::chrono::duration<double>(Clock::now() - begin).count();
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(sink->bytes.load());
    return s;
}

void BM_OutputThroughput(benchmark::State& state) {
    auto reactor = IoReactor::start();
    if (!reactor) return state.SkipWithError("reactor");
    int run = 0;
    // Times of the same output: the ratio compares the two throughputs.
    dovrel::bench::PairedRatio pairs("throughput_ratio", dovrel::bench::PairedRatio::Ratio::rates);
    for (auto _ : state) {
        auto pair = pairs.run([&] { return std::optional<double>(plain_read_loop()); },
                              [&] { return std::optional<double>(reactor_read(**reactor, run++)); });
        state.SetIterationTime(pair->measured);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes));
    pairs.report(state);
}
BENCHMARK(BM_OutputThroughput)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

double plain_spawn() {
    int p[2];
    ::pipe2(p, O_CLOEXEC);
    auto begin = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {"/bin/true", nullptr};
        ::execv("/bin/true", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(p[1]);
    char c;
    while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
    }
    double s = std::chrono::duration<double>(Clock::now() - begin).count();
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return s;
}

double actor_spawn(const TerminalActorHandle& actor) {
    TerminalStartParams p;
    p.plan.program = "/bin/true";
    p.plan.cwd = "/";
    p.plan.env = {{"PATH", "/usr/bin:/bin"}};
    auto begin = Clock::now();
    auto started = actor.start_session(std::move(p));
    double s = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!started) return -1;
    return s;
}

void BM_SpawnToRunning(benchmark::State& state) {
    auto reactor = IoReactor::start();
    auto terminator = ProcessTerminator::start();
    auto reaper = reaper_handle();
    if (!reactor || !terminator || !reaper) return state.SkipWithError("runtime");
    auto actor = spawn_terminal_actor({}, *reactor, *reaper, *terminator);
    if (!actor) return state.SkipWithError("actor");
    dovrel::bench::PairedRatio pairs("spawn_ratio");
    std::vector<double> ours_times;
    for (auto _ : state) {
        auto pair = pairs.run([] { return std::optional<double>(plain_spawn()); },
                              [&]() -> std::optional<double> {
                                  double s = actor_spawn(*actor);
                                  if (s < 0) return std::nullopt;
                                  return s;
                              });
        if (!pair) return state.SkipWithError("start failed");
        ours_times.push_back(pair->measured * 1e6);
        state.SetIterationTime(pair->measured);
    }
    std::sort(ours_times.begin(), ours_times.end());
    if (!ours_times.empty()) state.counters["actor_p50_us"] = ours_times[ours_times.size() / 2];
    pairs.report(state, "plain_p50_us", 1e6);
}
BENCHMARK(BM_SpawnToRunning)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
