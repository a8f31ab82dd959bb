// The daemon's RPC transport under load, beside a plain Unix-socket echo
// server measured in the same run: the rpc.ping round trip on one connection
// (reported as `vs_echo`, target within 3x), pipelined rpc.ping throughput on
// one connection (target 200,000 per second or more), 64 connections pinging
// at once, the daemon's resident memory per idle connection, and the rpc.ping
// round trip while two other clients flood unauthenticated core.hello
// requests, against the same client alone (`vs_alone`, target within 2x).
// Both ratios pair the two sides repetition by repetition and report the
// median of the per-pair ratios, with `_min` and `_max`.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc.ping\"}\n";

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until `lines` newlines have arrived.
bool read_lines(int fd, std::size_t lines, std::vector<char>& buf) {
    while (lines > 0) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) lines -= buf[static_cast<std::size_t>(i)] == '\n';
    }
    return true;
}

// A line echo server: every byte read is written back.
class EchoServer {
public:
    EchoServer() : dir_("dovrel-echo") {
        path_ = (dir_ / "echo.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener_, 128);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(c);
                echoes_.emplace_back([c] {
                    std::vector<char> buf(65536);
                    ssize_t n;
                    while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
                        if (!send_all(c, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
                    }
                });
            }
        });
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (int c : connections_) ::shutdown(c, SHUT_RDWR);
        for (auto& t : echoes_) t.join();
        for (int c : connections_) ::close(c);
    }
    const std::string& path() const { return path_; }

private:
    dovrel::bench::ScratchDir dir_;
    std::string path_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> echoes_;
};

class Daemon {
public:
    Daemon() : base_("dovrel-rpcb") {
        const fs::path root = base_ / "ns";
        rpc_ = (root / "rpc.sock").string();
        const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
                                 "dovrel-core-daemon").string();
        std::vector<std::string> args{exe, "--namespace-root", root.string()};
        const char* names[] = {"rpc", "events", "terminal", "terminal-data", "chat-stream", "terminal-input"};
        const char* flags[] = {"--socket-path", "--events-socket-path", "--terminal-socket-path",
                               "--terminal-data-socket-path", "--chat-stream-socket-path", "--terminal-input-socket-path"};
        for (int i = 0; i < 6; ++i) {
            args.emplace_back(flags[i]);
            args.push_back((root / (std::string(names[i]) + ".sock")).string());
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (std::string v : {"DOVREL_CORE_DAEMON_OWNER_PID=" + std::to_string(::getpid()),
                              std::string("DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID=bench-owner"),
                              std::string("DOVREL_CORE_DAEMON_OWNER_MODE=desktop"),
                              std::string("DOVREL_CORE_DAEMON_OWNER_FD=3"),
                              std::string("DOVREL_CORE_DAEMON_INSTANCE_ID=bench-daemon"),
                              std::string("DOVREL_CORE_DAEMON_ROLE=default"),
                              std::string("DOVREL_CORE_DAEMON_CLIENT_TOKEN=bench-token"),
                              std::string("DOVREL_DESKTOP_IS_PACKAGED=1")}) {
            env.push_back(v);
        }
        int fds[2];
        ::pipe2(fds, O_CLOEXEC);
        owner_ = fds[1];
        pid_ = ::fork();
        if (pid_ == 0) {
            int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
            ::dup2(moved, 3);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        dovrel::bench::track_child(pid_);
        std::vector<char> buf(4096);
        for (int i = 0; i < 1000; ++i) {
            int fd = connect_to(rpc_);
            if (fd >= 0 && send_all(fd, ping) && read_lines(fd, 1, buf)) {
                ::close(fd);
                ready_ = true;
                break;
            }
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Daemon() {
        ::close(owner_);  // the owner goes away: the daemon ends itself
        dovrel::bench::stop_child(pid_);
    }
    bool ready() const { return ready_; }
    // User plus system CPU time the daemon has used, in seconds.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15; ++i) {
            rest >> field;
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    const std::string& rpc() const { return rpc_; }
    std::uint64_t rss_bytes() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (in >> key) {
            if (key == "VmRSS:") {
                std::uint64_t kb = 0;
                in >> kb;
                return kb * 1024;
            }
        }
        return 0;
    }

private:
    dovrel::bench::ScratchDir base_;
    std::string rpc_;
    pid_t pid_ = -1;
    int owner_ = -1;
    bool ready_ = false;
};

Daemon& daemon() {
    static Daemon d;
    return d;
}
EchoServer& echo() {
    static EchoServer e;
    return e;
}

void round_trips(benchmark::State& state, const std::string& path) {
    int fd = connect_to(path);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<char> buf(4096);
    for (auto _ : state) {
        if (!send_all(fd, ping) || !read_lines(fd, 1, buf)) {
            state.SkipWithError("connection failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One rpc.ping round trip on the echo server and one on the daemon in every
// iteration, so both see the same machine load; the iteration time is the
// daemon's, `echo_us` the echo server's median and `vs_echo` the median of
// the per-iteration ratios.
void BM_PingRoundTrip(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    int d = connect_to(daemon().rpc());
    int e = connect_to(echo().path());
    std::vector<char> buf(4096);
    auto round_trip = [&](int fd) {
        return dovrel::bench::timed([&] { return send_all(fd, ping) && read_lines(fd, 1, buf); });
    };
    dovrel::bench::PairedRatio pairs("vs_echo");
    for (auto _ : state) {
        auto pair = pairs.run([&] { return round_trip(e); }, [&] { return round_trip(d); });
        if (!pair) {
            state.SkipWithError("connection failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    ::close(d);
    ::close(e);
    pairs.report(state, "echo_us", 1e6);
}
BENCHMARK(BM_PingRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Batches of 1,000 pings written at once; the rate is pings answered per second.
void BM_PipelinedPing(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    constexpr std::size_t batch = 1000;
    std::string burst;
    for (std::size_t i = 0; i < batch; ++i) burst += ping;
    int fd = connect_to(daemon().rpc());
    std::vector<char> buf(1 << 20);
    const double cpu_before = daemon().cpu_seconds();
    for (auto _ : state) {
        std::thread writer([&] { send_all(fd, burst); });
        bool ok = read_lines(fd, batch, buf);
        writer.join();
        if (!ok) {
            state.SkipWithError("connection failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    // The daemon's own CPU per answered ping: what the rate would be with a
    // core to itself, whatever else the machine is doing.
    state.counters["daemon_cpu_us_per_ping"] =
        (daemon().cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(state.iterations() * batch);
}
BENCHMARK(BM_PipelinedPing)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 connections, each pinging in turn on its own thread.
void BM_ConcurrentPing(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    round_trips(state, daemon().rpc());
}
BENCHMARK(BM_ConcurrentPing)->Threads(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Resident memory the daemon adds per open, idle connection.
void BM_IdleConnectionMemory(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    constexpr int count = 256;
    double per_connection = 0;
    for (auto _ : state) {
        auto before = daemon().rss_bytes();
        std::vector<int> fds;
        std::vector<char> buf(4096);
        for (int i = 0; i < count; ++i) {
            int fd = connect_to(daemon().rpc());
            // One ping each, so every connection has its threads running.
            if (fd >= 0 && send_all(fd, ping) && read_lines(fd, 1, buf)) fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto after = daemon().rss_bytes();
        per_connection = static_cast<double>(after > before ? after - before : 0) / static_cast<double>(fds.size());
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    state.counters["rss_bytes_per_idle_connection"] = per_connection;
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A client that pipelines core.hello requests with a wrong schema hash while
// `flooding` is set, and reads every answer.
class HelloFlood {
public:
    explicit HelloFlood(const std::string& path) : fd_(connect_to(path)) {
        for (int i = 0; i < 64; ++i) {
            batch_ += R"({"jsonrpc":"2.0","id":")" + std::to_string(i) +
                      R"(","method":"core.hello","params":{"protocolVersion":"0","schemaHash":"wrong",)"
                      R"("clientApplicationVersion":"1","clientBuildVersion":"1","transportFeatures":[]}})"
                      "\n";
        }
        writer_ = std::thread([this] {
            while (!stop_) {
                if (!flooding_) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                // At most a few batches ahead of the answers, so the flood
                // never stalls its own connection.
                if (sent_ - answered_ > 4096) {
                    std::this_thread::yield();
                    continue;
                }
                if (!send_all(fd_, batch_)) return;
                sent_ += 64;
            }
        });
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            ssize_t n;
            while ((n = ::recv(fd_, buf.data(), buf.size(), 0)) > 0) {
                for (ssize_t i = 0; i < n; ++i) answered_ += buf[static_cast<std::size_t>(i)] == '\n';
            }
        });
    }
    ~HelloFlood() {
        stop_ = true;
        writer_.join();
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void set(bool on) { flooding_ = on; }
    // Waits (up to 5 s) until every hello sent has been answered.
    void drain() {
        for (int i = 0; i < 5000 && answered_ < sent_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::uint64_t answered() const { return answered_; }

private:
    int fd_;
    std::string batch_;
    std::atomic<bool> stop_{false}, flooding_{false};
    std::atomic<std::uint64_t> sent_{0}, answered_{0};
    std::thread writer_, reader_;
};

// Each iteration times 200 rpc.ping round trips of one client alone and 200
// while two other clients flood core.hello (which goes first alternates);
// the iteration time is the flooded mean, `vs_alone` the median of the
// per-iteration ratios (with `vs_alone_min` and `vs_alone_max`).
void BM_PingWhileHellosFlood(benchmark::State& state) {
    if (!daemon().ready()) {
        state.SkipWithError("daemon did not start");
        return;
    }
    HelloFlood a(daemon().rpc()), b(daemon().rpc());
    int fd = connect_to(daemon().rpc());
    if (fd < 0 || !a.connected() || !b.connected()) {
        state.SkipWithError("cannot connect");
        return;
    }
    constexpr int pings = 200;
    std::vector<char> buf(4096);
    auto mean_round_trip = [&]() -> std::optional<double> {
        auto total = dovrel::bench::timed([&] {
            for (int i = 0; i < pings; ++i) {
                if (!send_all(fd, ping) || !read_lines(fd, 1, buf)) return false;
            }
            return true;
        });
        if (!total) return std::nullopt;
        return *total / pings;
    };
    auto alone = [&] {
        a.drain();
        b.drain();
        return mean_round_trip();
    };
    auto flooded = [&] {
        a.set(true);
        b.set(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the flood is under way
        auto mean = mean_round_trip();
        a.set(false);
        b.set(false);
        return mean;
    };
    dovrel::bench::PairedRatio pairs("vs_alone");
    const auto answered_before = a.answered() + b.answered();
    for (auto _ : state) {
        auto pair = pairs.run(alone, flooded);
        if (!pair) {
            state.SkipWithError("connection failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    ::close(fd);
    pairs.report(state);
    state.counters["hellos_answered"] = static_cast<double>(a.answered() + b.answered() - answered_before);
}
BENCHMARK(BM_PingWhileHellosFlood)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
