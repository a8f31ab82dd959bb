// How long the daemon takes to come up: from exec until the RPC socket
// answers rpc.ping, and the runtime-check probe, each against the exec of a
// trivial static binary run beside it in every iteration. `vs_static_exec`
// is the median of the per-iteration ratios (with `_min` and `_max`),
// `static_exec_us` the baseline's median.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, int owner_fd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (owner_fd >= 0) {
            // Move the pipe end out of the way first: dup2 onto itself would
            // keep close-on-exec.
            int moved = ::fcntl(owner_fd, F_DUPFD_CLOEXEC, 10);
            ::dup2(moved, 3);
        }
        std::vector<char*> argv, envp;
        for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    dovrel::bench::track_child(pid);
    return pid;
}

// One round trip of rpc.ping on a fresh connection; false until the daemon serves.
bool pings(const std::string& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const char request[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc.ping\"}\n";
        if (::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) > 0) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ok = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("pong") != std::string_view::npos;
        }
    }
    ::close(fd);
    return ok;
}

// The baseline: exec of a trivial static binary until it has ended.
std::optional<double> static_exec() {
    static const std::string exe = (build_dir() / "bench-support" / "bench_trivial_static").string();
    return dovrel::bench::timed([] {
        int st = dovrel::bench::stop_child(spawn({exe}, {}, -1));
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    });
}

void BM_RuntimeCheckProbe(benchmark::State& state) {
    const std::string exe = (build_dir() / "bin" / "dovrel-core-daemon").string();
    auto probe = [&] {
        return dovrel::bench::timed([&] {
            int st = dovrel::bench::stop_child(spawn({exe, "--dovrel-runtime-check"}, {}, -1));
            return WIFEXITED(st) && WEXITSTATUS(st) == 0;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_static_exec");
    for (auto _ : state) {
        auto pair = pairs.run(static_exec, probe);
        if (!pair) {
            state.SkipWithError("runtime check (or the static baseline) failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "static_exec_us", 1e6);
}
BENCHMARK(BM_RuntimeCheckProbe)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ExecToServing(benchmark::State& state) {
    const std::string exe = (build_dir() / "bin" / "dovrel-core-daemon").string();
    dovrel::bench::ScratchDir base("dovrel-bench");
    if (!base) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    int round = 0;
    // Until the daemon answers rpc.ping; stopping it is not timed.
    auto serving = [&]() -> std::optional<double> {
        fs::path root = base / ("ns" + std::to_string(round++));
        std::vector<std::string> args{exe, "--namespace-root", root.string()};
        const char* names[] = {"rpc", "events", "terminal", "terminal-data", "chat-stream", "terminal-input"};
        const char* flags[] = {"--socket-path", "--events-socket-path", "--terminal-socket-path",
                               "--terminal-data-socket-path", "--chat-stream-socket-path",
                               "--terminal-input-socket-path"};
        for (int i = 0; i < 6; ++i) {
            args.emplace_back(flags[i]);
            args.push_back((root / (std::string(names[i]) + ".sock")).string());
        }
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
        std::vector<std::string> env = {"DOVREL_CORE_DAEMON_OWNER_PID=" + std::to_string(::getpid()),
                                        "DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID=bench-owner",
                                        "DOVREL_CORE_DAEMON_OWNER_MODE=desktop",
                                        "DOVREL_CORE_DAEMON_OWNER_FD=3",
                                        "DOVREL_CORE_DAEMON_INSTANCE_ID=bench-daemon-" + std::to_string(round),
                                        "DOVREL_CORE_DAEMON_ROLE=default",
                                        "DOVREL_CORE_DAEMON_CLIENT_TOKEN=bench-token",
                                        "DOVREL_DESKTOP_IS_PACKAGED=1"};
        const std::string rpc = (root / "rpc.sock").string();
        auto begin = Clock::now();
        pid_t pid = spawn(args, env, pipe_fds[0]);
        bool served = false;
        while (Clock::now() - begin < std::chrono::seconds(10)) {
            if (pings(rpc)) {
                served = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double s = std::chrono::duration<double>(Clock::now() - begin).count();
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);  // the owner goes away: the daemon ends itself
        dovrel::bench::stop_child(pid);
        fs::remove_all(root);
        if (!served) return std::nullopt;
        return s;
    };
    dovrel::bench::PairedRatio pairs("vs_static_exec");
    for (auto _ : state) {
        auto pair = pairs.run(static_exec, serving);
        if (!pair) {
            state.SkipWithError("daemon did not serve within 10 s (or the static baseline failed)");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "static_exec_us", 1e6);
}
BENCHMARK(BM_ExecToServing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

DOVREL_BENCHMARK_MAIN()
