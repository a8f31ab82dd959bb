// The daemon under clients that misbehave, in one run against the release
// daemon: its resident memory at idle, while 1,000 subscribers that never
// read are sent events, and after they leave; the ping rate of a client
// that reads, meanwhile and alone (`vs_alone`: time per ping beside the
// silent subscribers over time per ping alone, the median of per-pair ratios
// with min and max); and resident memory after two bursts of large
// requests (40 refused 70 MiB lines, 160 valid 4 MiB requests) and at the
// peak of, and after, a flood of requests from 150 clients that never read.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "tests/e2e/daemon_fixture.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace e2e = dovrel::e2e;
namespace json = dovrel::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int silent_clients = 1000;
constexpr int repetitions = 5;
constexpr auto measure_for = 500ms;

fs::path build_dir() {
    if (const char* d = std::getenv("DOVREL_BUILD_DIR")) return d;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

double resident_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string request(std::uint64_t id, std::string_view method, const std::string& token, json::object params = {}) {
    params["clientAuthToken"] = json::value(boost::json::string_view(token));
    return json::write(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}) +
           "\n";
}

// Pings answered per second on one connection that keeps 32 in flight.
double ping_rate(const e2e::Daemon& daemon) {
    e2e::NdjsonClient c;
    if (!c.connect(daemon.socket("rpc"))) return 0;
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping"})" "\n";
    std::string window;
    for (int i = 0; i < 32; ++i) window += ping;
    std::vector<char> buf(1 << 16);
    std::uint64_t answered = 0;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + measure_for;
    while (std::chrono::steady_clock::now() < end) {
        if (!send_all(c.fd(), window)) return 0;
        std::size_t lines = 32;
        while (lines > 0) {
            ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
            if (n <= 0) return 0;
            lines -= static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
        }
        answered += 32;
    }
    return static_cast<double>(answered) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Publishes events on the start-up channel as fast as it is answered: every
// subscription sends the channel's snapshot to all its subscribers.
class EventPump {
public:
    EventPump(const e2e::Daemon& daemon) {
        if (!client_.connect(daemon.socket("events"))) return;
        thread_ = std::jthread([this, token = daemon.client_token()](std::stop_token stop) {
            std::uint64_t id = 0;
            std::vector<char> buf(1 << 16);
            while (!stop.stop_requested()) {
                for (std::string_view method : {"backend.subscribe", "backend.unsubscribe"}) {
                    const std::string line = request(++id, method, token, {{"channel", "startup:event"}});
                    if (!send_all(client_.fd(), line)) return;
                    // Read up to the answer; the events come on the way.
                    const std::string answer = "\"id\":" + std::to_string(id) + ",";
                    std::string seen;
                    while (seen.find(answer) == std::string::npos) {
                        ssize_t n = ::recv(client_.fd(), buf.data(), buf.size(), 0);
                        if (n <= 0) return;
                        seen.append(buf.data(), static_cast<std::size_t>(n));
                        if (seen.size() > 8192) seen.erase(0, seen.size() - 4096);
                    }
                    published_.fetch_add(method == "backend.subscribe", std::memory_order_relaxed);
                }
            }
        });
    }
    std::uint64_t published() const { return published_.load(); }

private:
    e2e::NdjsonClient client_;
    std::atomic<std::uint64_t> published_{0};
    std::jthread thread_;
};

std::vector<int> connect_silent(const e2e::Daemon& daemon, int count) {
    std::vector<int> fds;
    const std::string subscribe = request(1, "backend.subscribe", daemon.client_token(), {{"channel", "startup:event"}});
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<e2e::NdjsonClient>();
        if (!c->connect(daemon.socket("events"))) break;
        int fd = ::dup(c->fd());
        if (!send_all(fd, subscribe)) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

// `lines` connections at a time, each sending one line of `bytes` bytes
// (a valid rpc.ping when `valid`, else no newline within the limit) and
// reading its answer.
void large_lines(const e2e::Daemon& daemon, int total, int at_once, std::size_t bytes, bool valid) {
    for (int done = 0; done < total; done += at_once) {
        std::vector<std::jthread> senders;
        for (int i = 0; i < at_once; ++i) {
            senders.emplace_back([&] {
                e2e::NdjsonClient c;
                if (!c.connect(daemon.socket("rpc"))) return;
                std::string line;
                if (valid) {
                    line = R"({"jsonrpc":"2.0","id":1,"method":"rpc.ping","params":{"pad":")" + std::string(bytes, 'p') +
                           "\"}}";
                    c.send_line(line);
                } else {
                    line.assign(bytes, ' ');
                    send_all(c.fd(), line);
                }
                (void)c.read_line(30s);
            });
        }
    }
}

// 150 clients send 20,000 terminal.protocol requests each (answers of a few
// KiB) and never read; the highest resident memory seen meanwhile.
double request_flood_peak(const e2e::Daemon& daemon) {
    std::string burst;
    for (int i = 0; i < 20000; ++i) {
        burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"terminal.protocol"})" "\n";
    }
    std::vector<std::unique_ptr<e2e::NdjsonClient>> clients;
    std::vector<std::jthread> senders;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(std::make_unique<e2e::NdjsonClient>());
        if (!clients.back()->connect(daemon.socket("rpc"))) break;
        const int fd = clients.back()->fd();
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        senders.emplace_back([fd, &burst] { send_all(fd, burst); });
    }
    double peak = 0;
    for (int i = 0; i < 80; ++i) {
        peak = std::max(peak, resident_mib(daemon.pid()));
        std::this_thread::sleep_for(50ms);
    }
    senders.clear();
    return peak;
}

void BM_MisbehavingClients(benchmark::State& state) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    dovrel::bench::ScratchDir dir("dovrel-load-bench");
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
        std::this_thread::sleep_for(1s);
        const double idle = resident_mib(daemon.pid());

        // Each pair: the reading client alone, and beside 1,000 silent
        // subscribers while events flow (the order alternates). The ratio
        // is of the time per ping, beside over alone.
        dovrel::bench::PairedRatio pairs("vs_alone");
        double busiest = 0;
        std::uint64_t events = 0;
        auto alone = [&]() -> std::optional<double> {
            const double rate = ping_rate(daemon);
            if (rate <= 0) return std::nullopt;
            return 1.0 / rate;
        };
        auto beside_silent = [&]() -> std::optional<double> {
            auto silent = connect_silent(daemon, silent_clients);
            double rate = 0;
            {
                // The silent clients' subscriptions go first; events flow
                // once the pump's own is through.
                EventPump pump(daemon);
                for (int i = 0; i < 600 && pump.published() == 0; ++i) std::this_thread::sleep_for(50ms);
                const auto before = pump.published();
                rate = ping_rate(daemon);
                busiest = std::max(busiest, resident_mib(daemon.pid()));
                events += pump.published() - before;
            }
            for (int fd : silent) ::close(fd);
            std::this_thread::sleep_for(300ms);
            if (rate <= 0) return std::nullopt;
            return 1.0 / rate;
        };
        for (int r = 0; r < repetitions; ++r) {
            if (!pairs.run(alone, beside_silent)) {
                state.SkipWithError("a client could not reach the daemon");
                break;
            }
        }
        std::this_thread::sleep_for(3s);
        const double after_silent = resident_mib(daemon.pid());

        const double flood_peak = request_flood_peak(daemon);
        std::this_thread::sleep_for(3s);
        const double after_flood = resident_mib(daemon.pid());

        large_lines(daemon, 40, 8, 70u << 20, false);
        std::this_thread::sleep_for(3s);
        const double after_long_lines = resident_mib(daemon.pid());

        large_lines(daemon, 160, 16, 4u << 20, true);
        std::this_thread::sleep_for(3s);
        const double after_requests = resident_mib(daemon.pid());

        state.counters["rss_idle_MiB"] = idle;
        state.counters["rss_silent_peak_MiB"] = busiest;
        state.counters["rss_after_silent_MiB"] = after_silent;
        state.counters["rss_request_flood_peak_MiB"] = flood_peak;
        state.counters["rss_after_request_flood_MiB"] = after_flood;
        state.counters["rss_after_70MiB_lines_MiB"] = after_long_lines;
        state.counters["rss_after_4MiB_requests_MiB"] = after_requests;
        pairs.report(state, "us_per_ping_alone", 1e6);
        state.counters["events_per_s"] = static_cast<double>(events) / (repetitions * std::chrono::duration<double>(measure_for).count());
    }
    // The fixture's process ends here; nothing is left for the clean-up at exit.
    daemon.signal(SIGTERM);
    (void)daemon.wait_exit(5s);
    dovrel::bench::Leftovers::instance().forget_child(daemon.pid());
}
BENCHMARK(BM_MisbehavingClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

DOVREL_BENCHMARK_MAIN()
