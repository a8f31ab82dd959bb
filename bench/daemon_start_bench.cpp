// How long the daemon takes to come up: from exec until the RPC socket
// answers rpc.ping, and the runtime-check probe, each against the exec of a
// trivial static binary measured in the same run. The ratio to that
// baseline is reported as `vs_static_exec`.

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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

double baseline_seconds = 0;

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
    return pid;
}

int wait_for(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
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

void report_ratio(benchmark::State& state, double total_seconds) {
    double mean = total_seconds / static_cast<double>(state.iterations());
    if (baseline_seconds > 0) state.counters["vs_static_exec"] = mean / baseline_seconds;
}

void BM_StaticExecBaseline(benchmark::State& state) {
    const std::string exe = (build_dir() / "bench-support" / "bench_trivial_static").string();
    double total = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        wait_for(spawn({exe}, {}, -1));
        double s = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(s);
        total += s;
    }
    baseline_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StaticExecBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RuntimeCheckProbe(benchmark::State& state) {
    const std::string exe = (build_dir() / "bin" / "dovrel-core-daemon").string();
    double total = 0;
    for (auto _ : state) {
        auto begin = Clock::now();
        int st = wait_for(spawn({exe, "--dovrel-runtime-check"}, {}, -1));
        double s = std::chrono::duration<double>(Clock::now() - begin).count();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("runtime check failed");
        state.SetIterationTime(s);
        total += s;
    }
    report_ratio(state, total);
}
BENCHMARK(BM_RuntimeCheckProbe)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ExecToServing(benchmark::State& state) {
    const std::string exe = (build_dir() / "bin" / "dovrel-core-daemon").string();
    std::string tmpl = "/tmp/dovrel-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path base = tmpl;
    double total = 0;
    int round = 0;
    for (auto _ : state) {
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
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) break;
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
        wait_for(pid);
        if (!served) {
            state.SkipWithError("daemon did not serve within 10 s");
            break;
        }
        state.SetIterationTime(s);
        total += s;
    }
    fs::remove_all(base);
    report_ratio(state, total);
}
BENCHMARK(BM_ExecToServing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
