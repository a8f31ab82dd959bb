#include "tests/support/temp_dir.hpp"
#include "core/daemon/dovrel_core_daemon_panic_runtime.hpp"

#include "base/thread.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dovrel::daemon {
namespace {

namespace fs = std::filesystem;
namespace diag = services::diagnostics;

using TempDir = ::dovrel::testing::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

json::object read_report(const fs::path& path) {
    auto v = json::read(read_file(path));
    EXPECT_TRUE(v.has_value() && v->is_object()) << read_file(path);
    return v && v->is_object() ? v->as_object() : json::object{};
}

std::string text_of(const json::object& o, std::string_view key) {
    const auto* v = json::find(o, key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<missing>");
}

// ------------------------------------------------------------ report pieces

TEST(PanicReport, BacktraceIsCutAtTheLimitKeepingCharactersWhole) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    const std::string a64k(max_panic_backtrace_bytes, 'a');
    dovrel::testing::for_each_case<Case>(
        {
            {"short stays", "frame 0\nframe 1\n", "frame 0\nframe 1\n"},
            {"exactly the limit stays", a64k, a64k},
            {"70000 single bytes", std::string(70'000, 'b'), std::string(max_panic_backtrace_bytes, 'b') + "\u2026"},
            {"character straddling the limit stays whole",
             std::string(max_panic_backtrace_bytes - 1, 'c') + "\u00e9" + "tail",
             std::string(max_panic_backtrace_bytes - 1, 'c') + "\u00e9" + "\u2026"},
        },
        [](const Case& c) { EXPECT_EQ(truncate_panic_backtrace(c.input), c.expected); });
}

TEST(PanicReport, HasTheSevenKeysInSortedOrder) {
    PanicInfo info{"boom", "src/a.cpp:3:9", true};
    auto text = json::write_sorted(build_panic_report(daemon_panic_source, info, "worker", "0: f\n", 42, 1700));
    EXPECT_EQ(text, R"({"backtrace":"0: f\n","location":"src/a.cpp:3:9","message":"boom","pid":42,)"
                    R"("source":"dovrel-core-daemon","thread":"worker","timestamp_ms":1700})");
}

// ------------------------------------------------------------ the guarded writer

class PrivateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        target = tmp.path() / diag::daemon_panic_report_file_name;
        const char* home = std::getenv("HOME");
        saved_home = home ? home : "";
        ::setenv("HOME", "/home/alice", 1);
    }
    void TearDown() override { ::setenv("HOME", saved_home.c_str(), 1); }

    TempDir tmp;
    fs::path target;
    std::string saved_home;
    const std::string report = R"({"message":"failed at /home/alice/p with token=abc","thread":"t","pid":1})";
};

TEST_F(PrivateFileTest, WritesSanitisedCompactJsonPrivately) {
    auto written = write_private_diagnostic_file(target, report);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_file(target), R"({"message":"failed at <home-redacted>/p with token=[REDACTED]","pid":1,"thread":"t"})");
    EXPECT_EQ(mode_of(target), 0600u);

    // A wider file of our own is narrowed first, then overwritten.
    write_file(target, std::string(300, 'z'), 0644);
    ASSERT_TRUE(write_private_diagnostic_file(target, R"({"a":1})").has_value());
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), R"({"a":1})");
}

TEST_F(PrivateFileTest, RefusesTargetsThatAreNotPrivateFilesAndLeavesThemAlone) {
    const fs::path victim = tmp.path() / "victim";
    write_file(victim, "precious", 0644);

    fs::create_symlink(victim, target);
    EXPECT_EQ(write_private_diagnostic_file(target, report).error().message, diag::diagnostic_target_not_regular);
    EXPECT_TRUE(fs::is_symlink(target));
    fs::remove(target);

    fs::create_hard_link(victim, target);
    EXPECT_EQ(write_private_diagnostic_file(target, report).error().message, diag::diagnostic_target_linked);
    fs::remove(target);

    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_EQ(write_private_diagnostic_file(target, report).error().message, diag::diagnostic_target_not_regular);
    fs::remove(target);

    if (::geteuid() == 0) {
        write_file(target, "theirs", 0600);
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        EXPECT_EQ(write_private_diagnostic_file(target, report).error().message, diag::diagnostic_target_foreign_owner);
        EXPECT_EQ(read_file(target), "theirs");
    }
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(mode_of(victim), 0644u);
}

TEST_F(PrivateFileTest, RefusesReportsThatAreTooLargeOrNotObjects) {
    struct Case {
        std::string_view name;
        std::string report;
        std::string_view error;
    };
    // Under the limit as written, over it once every one-byte secret value
    // has become "[REDACTED]".
    std::string grows = "{\"m\":\"";
    while (grows.size() < diag::max_panic_report_bytes - 100) grows += "password=x ";
    grows += "\"}";
    dovrel::testing::for_each_case<Case>(
        {
            {"too large", "{\"m\":\"" + std::string(diag::max_panic_report_bytes, 'x') + "\"}",
             diag::panic_report_too_large},
            {"array", "[1,2]", panic_report_not_object},
            {"not JSON", "{\"m\":", panic_report_not_object},
            {"too large once sanitised", grows, sanitized_panic_report_too_large},
        },
        [&](const Case& c) {
            auto written = write_private_diagnostic_file(target, c.report);
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().message, c.error);
            EXPECT_FALSE(fs::exists(target));
        });
}

// ------------------------------------------------------------ recovery

TEST(PanicRecovery, RecordsEachReportLeftBehindAsAnEvent) {
    TempDir tmp;
    std::mutex mutex;
    std::vector<DaemonEvent> seen;
    set_daemon_event_recorder([&](const DaemonEvent& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e);
    });

    EXPECT_TRUE(recover_panic_reports_in(tmp.path()).empty());

    write_file(tmp.path() / diag::daemon_panic_report_file_name,
               R"({"message":"boom","thread":"main","source":"dovrel-core-daemon","timestamp_ms":5})");
    fs::create_symlink("/etc/passwd", tmp.path() / diag::native_panic_report_file_name);
    auto events = recover_panic_reports_in(tmp.path());
    set_daemon_event_recorder({});

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(events[0].name, diag::native_panic_recovery_name);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(text_of(events[0].fields, "error"), diag::diagnostic_target_not_regular);
    EXPECT_EQ(events[1].name, diag::daemon_panic_recovery_name);
    EXPECT_EQ(events[1].level, log::Level::error);
    EXPECT_EQ(events[1].category, panic_recovery_category);
    EXPECT_EQ(events[1].source_kind, panic_recovery_event_source);
    EXPECT_EQ(text_of(events[1].fields, "message"), "boom");
    EXPECT_EQ(text_of(events[1].fields, "reportPath"),
              (tmp.path() / diag::daemon_panic_report_file_name).string());

    write_file(tmp.path() / diag::daemon_panic_report_file_name, std::string(diag::max_panic_report_bytes + 1, ' '));
    fs::remove(tmp.path() / diag::native_panic_report_file_name);
    events = recover_panic_reports_in(tmp.path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(text_of(events[0].fields, "error"), diag::panic_report_too_large);
}

// ------------------------------------------------------------ panics in a child process
//
// Each scenario installs the hooks in a fresh copy of this test binary (the
// disabled test below, run with DOVREL_PANIC_SCENARIO set) with TMPDIR
// pointing at a directory of the parent's.

constexpr const char* scenario_variable = "DOVREL_PANIC_SCENARIO";

[[noreturn]] void scenario_thread_exception() {
    install_daemon_panic_hook();
    auto worker = thread::spawn("report-worker-with-a-long-name", [](std::stop_token) {
        throw std::runtime_error("lost the connection table");
    });
    worker->join();
    std::_Exit(0);  // not reached: the exception ends the process
}

[[noreturn]] void scenario_developer_mode() {
    auto policy = diag::default_diagnostics_policy();
    policy.developer_mode = true;
    diag::set_diagnostics_policy(policy);
    thread::set_current_name("panic-main");
    install_daemon_panic_hook();
    panic("formatted " + std::to_string(6 * 7));
}

[[noreturn]] void scenario_segfault() {
    install_daemon_panic_hook();
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    std::_Exit(0);
}

void scenario_captured_on_unnamed_thread() {
    install_daemon_panic_hook();
    std::expected<int, PanicInfo> outcome;
    std::thread([&] { outcome = capture_panic([]() -> int { throw 42; }); }).join();
    if (outcome || outcome.error().message != non_string_panic_payload) std::_Exit(3);
    auto ok = capture_panic([] { return 7; });
    std::_Exit(ok.value_or(0) == 7 ? 0 : 4);
}

void scenario_embedding_engine() {
    install_daemon_panic_hook();
    bool panicked = initialize_embedding_engine("/models/small", [](const fs::path&) -> std::expected<void, std::string> {
        throw std::runtime_error("inference library exploded");
    });
    bool failed = initialize_embedding_engine("/models/small", [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("model.onnx missing"));
    });
    bool ready = initialize_embedding_engine("/models/small", [](const fs::path&) -> std::expected<void, std::string> {
        return {};
    });
    std::_Exit(!panicked && !failed && ready ? 0 : 5);
}

TEST(PanicChild, DISABLED_Scenario) {
    const char* name = std::getenv(scenario_variable);
    ASSERT_NE(name, nullptr);
    std::string_view scenario(name);
    if (scenario == "thread_exception") scenario_thread_exception();
    if (scenario == "developer_mode") scenario_developer_mode();
    if (scenario == "segfault") scenario_segfault();
    if (scenario == "captured_on_unnamed_thread") scenario_captured_on_unnamed_thread();
    if (scenario == "embedding_engine") scenario_embedding_engine();
    FAIL() << "unknown scenario " << scenario;
}

struct ChildRun {
    int status = 0;
    std::string stderr_text;
    pid_t pid = 0;
};

ChildRun run_scenario(std::string_view scenario, const fs::path& tmpdir) {
    ChildRun run;
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("TMPDIR=") || entry.starts_with(scenario_variable)) continue;
        env.emplace_back(entry);
    }
    env.push_back("TMPDIR=" + tmpdir.string());
    env.push_back(std::string(scenario_variable) + "=" + std::string(scenario));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PanicChild.DISABLED_Scenario";
    std::string also = "--gtest_also_run_disabled_tests";
    // Exceptions must escape the test body as they would escape any thread.
    std::string uncaught = "--gtest_catch_exceptions=0";
    std::vector<char*> argv{self.data(), filter.data(), also.data(), uncaught.data(), nullptr};

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&run.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(err_pipe[0]);
        return run;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) run.stderr_text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(err_pipe[0]);
    while (::waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

class PanicHookTest : public ::testing::Test {
protected:
    fs::path daemon_report() const { return tmp.path() / diag::daemon_panic_report_file_name; }
    fs::path native_report() const { return tmp.path() / diag::native_panic_report_file_name; }
    TempDir tmp;
};

TEST_F(PanicHookTest, ExceptionEscapingAThreadLeavesAPrivateReportAndOneNotice) {
    auto run = run_scenario("thread_exception", tmp.path());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << run.stderr_text;
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_EQ(run.stderr_text, daemon_panic_notice);
    EXPECT_EQ(daemon_panic_notice.size(), 57u);

    EXPECT_EQ(mode_of(daemon_report()), 0600u);
    auto report = read_report(daemon_report());
    EXPECT_EQ(report.size(), 7u);
    EXPECT_EQ(text_of(report, "message"), "lost the connection table");
    EXPECT_EQ(text_of(report, "thread"), "report-worker-with-a-long-name");
    EXPECT_EQ(text_of(report, "source"), daemon_panic_source);
    EXPECT_EQ(text_of(report, "location"), unknown_panic_location);
    EXPECT_EQ(report.at("pid").to_number<std::int64_t>(), run.pid);
    EXPECT_GT(report.at("timestamp_ms").to_number<std::uint64_t>(), 1'600'000'000'000u);
    EXPECT_FALSE(text_of(report, "backtrace").empty());
    // Written in sorted key order, compact.
    EXPECT_EQ(read_file(daemon_report()).rfind("{\"backtrace\":", 0), 0u);
    EXPECT_FALSE(fs::exists(native_report()));

    // The next start finds it.
    auto recovered = recover_panic_reports_in(tmp.path());
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].name, diag::daemon_panic_recovery_name);
    EXPECT_EQ(text_of(recovered[0].fields, "message"), "lost the connection table");
}

TEST_F(PanicHookTest, DeveloperModeAddsThePanicTextAfterTheNotice) {
    auto run = run_scenario("developer_mode", tmp.path());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.stderr_text;
    ASSERT_EQ(run.stderr_text.rfind(daemon_panic_notice, 0), 0u) << run.stderr_text;
    std::string rest = run.stderr_text.substr(daemon_panic_notice.size());
    EXPECT_EQ(rest.rfind("thread 'panic-main' panicked at ", 0), 0u) << rest;
    EXPECT_NE(rest.find("panic_runtime_test.cpp:"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with(":\nformatted 42\n")) << rest;

    auto report = read_report(daemon_report());
    EXPECT_EQ(text_of(report, "message"), "formatted 42");
    EXPECT_EQ(text_of(report, "location"), rest.substr(32, rest.find(":\n") - 32));
}

TEST_F(PanicHookTest, FatalSignalIsReportedAndStillEndsTheProcess) {
    auto run = run_scenario("segfault", tmp.path());
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.stderr_text;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    EXPECT_EQ(run.stderr_text, daemon_panic_notice);
    auto report = read_report(daemon_report());
    EXPECT_EQ(text_of(report, "message").rfind("fatal signal SIGSEGV (Segmentation fault) at address 0x", 0), 0u)
        << text_of(report, "message");
}

TEST_F(PanicHookTest, CapturedPanicOnAnUnnamedThreadIsReportedAndSurvived) {
    auto run = run_scenario("captured_on_unnamed_thread", tmp.path());
    ASSERT_TRUE(WIFEXITED(run.status)) << run.stderr_text;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(run.stderr_text, daemon_panic_notice);
    auto report = read_report(daemon_report());
    EXPECT_EQ(text_of(report, "thread"), unnamed_thread);
    EXPECT_EQ(text_of(report, "message"), non_string_panic_payload);
    EXPECT_NE(text_of(report, "location").find("panic_runtime_test.cpp:"), std::string::npos);
}

TEST_F(PanicHookTest, PlantedLinkGetsNoReportButTheNoticeStillAppears) {
    const fs::path victim = tmp.path() / "victim";
    write_file(victim, "precious", 0644);
    fs::create_symlink(victim, daemon_report());
    auto run = run_scenario("thread_exception", tmp.path());
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(run.stderr_text, daemon_panic_notice);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(daemon_report()));
}

TEST_F(PanicHookTest, EmbeddingEngineStartSurvivesALoaderPanicUnderTheNativeHook) {
    auto run = run_scenario("embedding_engine", tmp.path());
    ASSERT_TRUE(WIFEXITED(run.status)) << run.stderr_text;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.stderr_text;
    // The native hook sits in front of the daemon hook and, outside developer
    // mode, does not pass the panic on: one native report, no notice.
    EXPECT_EQ(run.stderr_text.find("[daemon-panic]"), std::string::npos) << run.stderr_text;
    EXPECT_FALSE(fs::exists(daemon_report()));
    auto report = read_report(native_report());
    EXPECT_EQ(text_of(report, "source"), native_panic_source);
    EXPECT_EQ(text_of(report, "message"), "inference library exploded");
    for (std::string_view expected : {"embedding_initialization_failed", "runtime_panicked", "load_failed",
                                      "model.onnx missing", "inference library exploded"}) {
        EXPECT_NE(run.stderr_text.find(expected), std::string::npos) << expected << "\n" << run.stderr_text;
    }
}

}  // namespace
}  // namespace dovrel::daemon
