// The daemon's front door as its owner sees it: the runtime probe, the
// start-up failures, the namespace lease between two daemons, the owner
// watchers and the termination signals.

#include "tests/e2e/daemon_fixture.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace dovrel::e2e {
namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::vector<std::string> endpoints = {"rpc", "events", "terminal", "terminal-data", "chat-stream", "terminal-input"};

bool any_socket_left(const Daemon& d) {
    for (const auto& e : endpoints) {
        if (fs::exists(fs::symlink_status(d.socket(e)))) return true;
    }
    return false;
}

// Packaged builds log nothing on standard error, so what is there is the
// daemon's own report.
DaemonOptions quiet() {
    DaemonOptions o;
    o.env["DOVREL_DESKTOP_IS_PACKAGED"] = "1";
    return o;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the daemon binary with exactly `args` and `env`, no owner.
Ran run_plain(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempDir dir;
    auto out = dir.path() / "out";
    auto err = dir.path() / "err";
    std::vector<std::string> a{built_executable("dovrel-core-daemon").string()};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<std::string> e = env;
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(r, 2);
        std::vector<char*> argv, envp;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return Ran{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(out), slurp(err)};
}

TEST(DaemonEntry, RuntimeProbeAnswersAndTouchesNothing) {
    auto ran = run_plain({"--dovrel-runtime-check"}, {});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "DOVREL_RUNTIME_READY 1\n");
    EXPECT_EQ(ran.err, "");
    auto help = run_plain({"--dovrel-runtime-check", "--help"}, {});
    EXPECT_EQ(help.out.find("DOVREL_RUNTIME_READY"), std::string::npos);
    auto bad = run_plain({"--no-such-option"}, {});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos);
}

TEST(DaemonEntry, StartUpFailuresPrintTheQuotedErrorAndCreateNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> unset;
        std::map<std::string, std::string> env;
        int status;
        std::string err;
    };
    std::vector<Case> cases = {
        {"no instance id", {"DOVREL_CORE_DAEMON_INSTANCE_ID"}, {}, 1,
         "Error: \"DOVREL_CORE_DAEMON_INSTANCE_ID must be provided\"\n"},
        {"no owner", {"DOVREL_CORE_DAEMON_OWNER_PID", "DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID"}, {}, 1,
         "Error: \"invalid desktop daemon owner contract: desktop daemon owner pid is required\"\n"},
        {"owner fd not a pipe", {}, {{"DOVREL_CORE_DAEMON_OWNER_FD", "0"}}, 1,
         "Error: \"invalid desktop daemon owner contract: desktop daemon owner-death fd 0 is not a pipe or socket\"\n"},
        // The descriptor is looked at after every variable of the contract.
        {"owner fd not a pipe, no instance id", {"DOVREL_CORE_DAEMON_INSTANCE_ID"},
         {{"DOVREL_CORE_DAEMON_OWNER_FD", "0"}}, 1, "Error: \"DOVREL_CORE_DAEMON_INSTANCE_ID must be provided\"\n"},
        {"owner fd not a pipe, wrong mode", {}, {{"DOVREL_CORE_DAEMON_OWNER_FD", "0"}, {"DOVREL_CORE_DAEMON_OWNER_MODE", "Desktop"}},
         1, "Error: \"invalid desktop daemon owner contract: desktop daemon owner mode must be desktop\"\n"},
        {"no role", {"DOVREL_CORE_DAEMON_ROLE"}, {}, 1,
         "Error: \"DOVREL_CORE_DAEMON_ROLE is required; set it explicitly to default or secondary\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Daemon d(dir.path() / "ns");
        auto o = quiet();
        o.unset_env = c.unset;
        for (const auto& [k, v] : c.env) o.env[k] = v;
        ASSERT_TRUE(d.start(o));
        EXPECT_EQ(d.wait_exit(), c.status);
        EXPECT_EQ(d.stderr_text(), c.err);
        EXPECT_FALSE(any_socket_left(d));
        EXPECT_FALSE(fs::exists(d.root() / "namespace.lease.json"));
    }
}

TEST(DaemonEntry, ServesPrivateSocketsWithALeaseRecordAndNoSecretsInItsEnvironment) {
    TempDir dir;
    Daemon d(dir.path() / "ns");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready());
    for (const auto& e : endpoints) {
        struct stat st{};
        ASSERT_EQ(::lstat(d.socket(e).c_str(), &st), 0) << e;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << e;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << e;
    }
    struct stat root{};
    ::lstat(d.root().c_str(), &root);
    EXPECT_EQ(root.st_mode & 07777, 0700u);
    auto record = json::read(slurp(d.root() / "namespace.lease.json"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("daemonPid").to_number<int>(), d.pid());
    EXPECT_EQ(record->at("ownerPid").to_number<int>(), ::getpid());
    EXPECT_EQ(record->at("rpcEndpoint").as_string(), d.socket("rpc").string());
    // The client token was taken out of the environment, value and all.
    auto environ_text = slurp("/proc/" + std::to_string(d.pid()) + "/environ");
    EXPECT_EQ(environ_text.find(d.client_token()), std::string::npos);
    EXPECT_EQ(d.wait_exit(200ms), std::nullopt);
}

TEST(DaemonEntry, SecondDaemonOnTheNamespaceReportsBusyAndLeavesTheFirstAlone) {
    TempDir dir;
    Daemon first(dir.path() / "ns");
    // Both write to the same standard-error file: the first stays quiet so
    // its log lines cannot land in the second's message.
    ASSERT_TRUE(first.start(quiet()));
    ASSERT_TRUE(first.wait_ready());
    Daemon second(dir.path() / "ns");
    ASSERT_TRUE(second.start(quiet()));
    EXPECT_EQ(second.wait_exit(10s), 1);
    auto err = second.stderr_text();
    auto lock = (dir.path() / "ns" / "namespace.lock").string();
    EXPECT_EQ(err, "[daemon-namespace-busy]\nError: \"failed to acquire daemon namespace lease: daemon namespace is busy at " +
                       lock + "\"\n");
    NdjsonClient still_there;
    EXPECT_TRUE(still_there.connect(first.socket("rpc"), 1s));
    for (const auto& e : endpoints) EXPECT_TRUE(fs::exists(first.socket(e))) << e;
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
}

TEST(DaemonEntry, NewcomerTakesOverWhenTheHolderEndsDuringTheHandoff) {
    TempDir dir;
    Daemon first(dir.path() / "ns");
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.wait_ready());
    Daemon second(dir.path() / "ns");
    ASSERT_TRUE(second.start());
    std::this_thread::sleep_for(300ms);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    ASSERT_TRUE(second.wait_ready());
    auto record = json::read(slurp(dir.path() / "ns" / "namespace.lease.json"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("daemonPid").to_number<int>(), second.pid());
}

TEST(DaemonEntry, TerminationSignalsShutDownInOrder) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        Daemon d(dir.path() / "ns");
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_ready());
        d.signal(sig);
        EXPECT_EQ(d.wait_exit(5s), 0);
        EXPECT_FALSE(any_socket_left(d));
        EXPECT_FALSE(fs::exists(d.root() / "namespace.lease.json"));
        EXPECT_TRUE(fs::exists(d.root() / "namespace.lock"));
    }
}

// Whether `pid` catches SIGTERM yet (its handler is installed).
bool catches_sigterm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        auto mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1u;
    }
    return false;
}

// Whenever in start-up the signal comes, once the process runs code of its
// own, the daemon ends cleanly: status 0, no socket, no lease record.
TEST(DaemonEntry, ATerminationSignalAtAnyMomentOfStartUpEndsCleanly) {
    for (auto delay : {0ms, 1ms, 3ms, 6ms, 10ms, 15ms, 20ms, 30ms, 45ms, 70ms, 100ms, 150ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms");
        TempDir dir;
        Daemon d(dir.path() / "ns");
        ASSERT_TRUE(d.start());
        // Before its first instruction (the loader, the sanitizer's set-up)
        // no process can catch anything.
        // On a loaded machine the sanitizer's set-up alone can take seconds.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!catches_sigterm(d.pid()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100us);
        ASSERT_TRUE(catches_sigterm(d.pid()));
        std::this_thread::sleep_for(delay);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(5s), 0) << d.stderr_text();
        EXPECT_FALSE(any_socket_left(d));
        EXPECT_FALSE(fs::exists(d.root() / "namespace.lease.json"));
    }
}

TEST(DaemonEntry, LosingTheOwnerPipeEndsTheDaemonPromptly) {
    TempDir dir;
    Daemon d(dir.path() / "ns");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready());
    auto begin = std::chrono::steady_clock::now();
    d.drop_owner();
    EXPECT_EQ(d.wait_exit(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    EXPECT_FALSE(any_socket_left(d));
}

TEST(DaemonEntry, LosingTheOwnerProcessEndsTheDaemon) {
    // The owner is a child that the test ends; then one that is gone before
    // the daemon starts.
    pid_t owner = ::fork();
    if (owner == 0) {
        ::pause();
        ::_exit(0);
    }
    TempDir dir;
    Daemon d(dir.path() / "ns");
    auto o = DaemonOptions{};
    o.env["DOVREL_CORE_DAEMON_OWNER_PID"] = std::to_string(owner);
    ASSERT_TRUE(d.start(o));
    ASSERT_TRUE(d.wait_ready());
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_EQ(d.wait_exit(5s), 0);
    EXPECT_FALSE(any_socket_left(d));

    Daemon orphan(dir.path() / "ns2");
    o.env["DOVREL_CORE_DAEMON_OWNER_PID"] = std::to_string(owner);  // reaped above: no such process
    ASSERT_TRUE(orphan.start(o));
    EXPECT_EQ(orphan.wait_exit(5s), 0);
    EXPECT_FALSE(any_socket_left(orphan));
}

TEST(DaemonEntry, BindFailureRemovesTheSocketsAlreadyBoundAndReleasesTheLease) {
    TempDir dir;
    Daemon d(dir.path() / "ns");
    fs::create_directories(d.root());
    std::ofstream(d.socket("terminal-data")) << "not a socket";
    ASSERT_TRUE(d.start(quiet()));
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.stderr_text(), "Error: \"daemon terminal-data endpoint path exists and is not a socket: " +
                                   d.socket("terminal-data").string() + "\"\n");
    for (const auto& e : {"rpc", "events", "terminal"}) EXPECT_FALSE(fs::exists(d.socket(e))) << e;
    EXPECT_EQ(slurp(d.socket("terminal-data")), "not a socket");
    EXPECT_FALSE(fs::exists(d.root() / "namespace.lease.json"));
}

TEST(DaemonEntry, RecordsStartUpMarkersInOrder) {
    TempDir dir;
    Daemon d(dir.path() / "ns");
    DaemonOptions o;
    o.env["DOVREL_LOG"] = "warn,dovrel_core_daemon.startup=debug";
    o.env["NO_COLOR"] = "1";
    ASSERT_TRUE(d.start(o));
    ASSERT_TRUE(d.wait_ready());
    // The socket accepts from the moment it is bound; the last marker comes
    // just before the daemon serves.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (d.stderr_text().find("mcp_preconditions_complete") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> markers;
    std::istringstream lines(d.stderr_text());
    std::string line;
    const std::string tag = "dovrel_core_daemon.startup: ";
    while (std::getline(lines, line)) {
        auto at = line.find(tag);
        if (at == std::string::npos) continue;
        auto rest = line.substr(at + tag.size());
        markers.push_back(rest.substr(0, rest.find(' ')));
    }
    auto index = [&](const std::string& name) {
        auto it = std::find(markers.begin(), markers.end(), name);
        return it == markers.end() ? -1 : static_cast<int>(it - markers.begin());
    };
    std::vector<std::string> phases = {"process_entry",
                                       "tracing_init_start",
                                       "tracing_init_complete",
                                       "panic_hook_installed",
                                       "config_parsed",
                                       "socket_cleanup_start",
                                       "socket_ready",
                                       "events_socket_ready",
                                       "terminal_socket_ready",
                                       "terminal-data_socket_ready",
                                       "chat-stream_socket_ready",
                                       "terminal-input_socket_ready",
                                       "termination_signal_handler_installed",
                                       "watcher_threads_start",
                                       "watcher_threads_complete",
                                       "event_subscribers_start",
                                       "event_subscribers_complete",
                                       "background_threads_start",
                                       "background_threads_complete",
                                       "mcp_preconditions_start",
                                       "mcp_preconditions_complete"};
    int previous = -1;
    for (const auto& p : phases) {
        int i = index(p);
        EXPECT_GT(i, previous) << p;
        previous = i;
    }
}

}  // namespace
}  // namespace dovrel::e2e
