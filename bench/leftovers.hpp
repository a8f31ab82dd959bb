#pragma once
// What a benchmark program leaves behind, taken back: the temporary
// directories it made and the processes it started. Each is registered when
// it is made and released when the benchmark is done with it; whatever is
// still registered when the program ends (a benchmark that failed half-way)
// or when it is interrupted (SIGINT, SIGTERM, SIGHUP) is stopped and removed
// then.
//
//   dovrel::bench::ScratchDir dir("dovrel-rpcb");   // /tmp/dovrel-rpcb-XXXXXX
//   pid_t pid = spawn(...);
//   dovrel::bench::track_child(pid);
//   ...
//   dovrel::bench::stop_child(pid);                 // SIGTERM, then SIGKILL
//
//   DOVREL_BENCHMARK_MAIN()                         // in place of BENCHMARK_MAIN()

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace dovrel::bench {

class Leftovers {
public:
    static Leftovers& instance() {
        static Leftovers* const leftovers = new Leftovers();  // used until the process ends
        return *leftovers;
    }

    void add_dir(const std::filesystem::path& dir) {
        std::lock_guard lock(mutex_);
        dirs_.insert(dir);
    }
    void remove_dir(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::lock_guard lock(mutex_);
        dirs_.erase(dir);
    }
    void add_child(pid_t pid) {
        std::lock_guard lock(mutex_);
        children_.insert(pid);
    }
    void forget_child(pid_t pid) {
        std::lock_guard lock(mutex_);
        children_.erase(pid);
    }

    // Stops every child still registered, then removes every directory.
    void clean_up();

private:
    std::mutex mutex_;
    std::set<std::filesystem::path> dirs_;
    std::set<pid_t> children_;
};

// Waits up to `grace` for the child to end by itself, then sends SIGTERM
// and waits as long again, then SIGKILL; reaps it and forgets it. Returns its
// wait status.
inline int stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    int status = 0;
    if (pid <= 0) return status;
    // A process descriptor wakes the wait the moment the child ends, so a
    // child that is timed while it ends is not rounded up to a polling step.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto wait_until_gone = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    if (!wait_until_gone(grace)) {
        ::kill(pid, SIGTERM);
        if (!wait_until_gone(grace)) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    Leftovers::instance().forget_child(pid);
    return status;
}

inline void track_child(pid_t pid) {
    if (pid > 0) Leftovers::instance().add_child(pid);
}

inline void Leftovers::clean_up() {
    std::set<pid_t> children;
    std::set<std::filesystem::path> dirs;
    {
        std::lock_guard lock(mutex_);
        children = children_;
        dirs = dirs_;
    }
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    for (pid_t pid : children) stop_child(pid, std::chrono::seconds(2));
    for (const auto& dir : dirs) remove_dir(dir);
}

// A private temporary directory, removed with everything in it when the
// object goes, or when the program ends or is interrupted. Under /tmp by
// default, which keeps socket paths inside it short.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix = "dovrel-bench", std::filesystem::path base = "/tmp") {
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        Leftovers::instance().add_dir(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        if (!path_.empty()) Leftovers::instance().remove_dir(path_);
    }

    // False when the directory could not be made.
    explicit operator bool() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

namespace detail {

inline int& signal_pipe_writer() {
    static int fd = -1;
    return fd;
}

inline void on_stop_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(signal_pipe_writer(), &byte, 1);
}

}  // namespace detail

// Runs the benchmarks named on the command line; what they left registered
// is cleaned up at the end, and at once on SIGINT, SIGTERM or SIGHUP (the
// program then ends with 128 + the signal).
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
    detail::signal_pipe_writer() = fds[1];
    std::thread watcher([reader = fds[0]] {
        unsigned char sig = 0;
        while (::read(reader, &sig, 1) < 0 && errno == EINTR) {
        }
        if (sig == 0) return;  // the program is ending normally
        Leftovers::instance().clean_up();
        ::_exit(128 + sig);
    });
    struct sigaction action{};
    action.sa_handler = &detail::on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    const unsigned char done = 0;
    [[maybe_unused]] auto n = ::write(fds[1], &done, 1);
    watcher.join();
    ::close(fds[0]);
    ::close(fds[1]);
    Leftovers::instance().clean_up();
    return 0;
}

}  // namespace dovrel::bench

#define DOVREL_BENCHMARK_MAIN() \
    int main(int argc, char** argv) { return ::dovrel::bench::run_benchmarks(argc, argv); }
