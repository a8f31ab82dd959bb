#include "core/terminal/actor.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

namespace dovrel::terminal {
namespace {

using namespace std::chrono_literals;

class Actor : public ::testing::Test {
protected:
    void SetUp() override {
        auto reactor = IoReactor::start();
        ASSERT_TRUE(reactor);
        auto terminator = ProcessTerminator::start();
        ASSERT_TRUE(terminator);
        auto reaper = reaper_handle();
        ASSERT_TRUE(reaper);
        TerminalActorOptions options;
        options.exit_completion_timeout = 300ms;
        auto handle = spawn_terminal_actor(options, *reactor, *reaper, *terminator);
        ASSERT_TRUE(handle);
        actor_ = *handle;
    }

    TerminalStartParams script(const std::string& text, std::optional<std::string> id = std::nullopt) {
        TerminalStartParams p;
        p.session_id = std::move(id);
        p.plan.program = "/bin/sh";
        p.plan.args = {"-c", text};
        p.plan.cwd = "/";
        p.plan.env = {{"PATH", "/usr/bin:/bin"}};
        return p;
    }

    std::optional<TerminalSessionState> state_of(const std::string& id) {
        auto s = actor_.session_snapshot(id);
        if (!s || !*s) return std::nullopt;
        return (*s)->state;
    }

    bool wait_state(const std::string& id, TerminalSessionState want, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (state_of(id) == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::TempDir dir_;
    TerminalActorHandle actor_;
};

TEST_F(Actor, StartsStopsAndRemembersSessions) {
    auto started = actor_.start_session(script("while :; do sleep 1; done", "one"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->state, TerminalSessionState::running);
    EXPECT_EQ(actor_.start_session(script("true", "one")).error(), "terminal session one already has an active runtime");
    ASSERT_TRUE(actor_.resize_session("one", 0, 0));
    EXPECT_EQ(actor_.resize_session("nope", 1, 1).error(), "terminal session nope is not running");

    // Two stops of one session get the same answer.
    auto second = std::async(std::launch::async, [&] { return actor_.stop_session("one"); });
    auto first = actor_.stop_session("one");
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second.get());
    EXPECT_EQ(state_of("one"), TerminalSessionState::exited);
    EXPECT_TRUE(actor_.stop_session("one"));  // remembered as exited
    EXPECT_EQ(actor_.stop_session("never").error(), "terminal session never is not running");
    EXPECT_TRUE(actor_.read_session_snapshots()->empty());
}

TEST_F(Actor, KeepsTheExitCodeOfAChildReapedAfterItsOutputEnded) {
    // The output of a finished child often ends before the child is reaped;
    // its exit code still reaches the exited session. A child that lets go
    // of its terminal before it exits (and ignores the hang-up that follows)
    // makes that order certain.
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        auto started = actor_.start_session(script(i % 2 ? "exit 3" : "trap '' HUP; exec </dev/null >/dev/null 2>&1; sleep 0.3; exit 3"));
        ASSERT_TRUE(started) << started.error();
        ids.push_back(started->session_id);
    }
    for (const auto& id : ids) {
        std::optional<std::uint32_t> code;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!code && std::chrono::steady_clock::now() < deadline) {
            if (auto s = actor_.session_snapshot(id); s && *s && (*s)->state == TerminalSessionState::exited) {
                code = (*s)->exit_code;
            }
            if (!code) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(code, 3u) << id;
    }
}

TEST_F(Actor, FinalisesASessionWhoseOutputNeverDrains) {
    // A sink that never takes output: after the child exits, the drain
    // cannot finish, and nobody stops the session.
    struct StuckSink : TerminalOutputSink {
        PublishResult publish(std::string_view, std::string_view) override { return PublishResult::retry_later; }
        void report_lost_output(std::string_view, std::string_view) override {}
    };
    IoReactorConfig slow;
    slow.drain_timeout = 30s;
    auto reactor = IoReactor::start(slow);
    ASSERT_TRUE(reactor);
    auto terminator = ProcessTerminator::start();
    ASSERT_TRUE(terminator);
    TerminalActorOptions options;
    options.exit_completion_timeout = 300ms;
    options.sink_factory = [](const std::string&) { return std::make_shared<StuckSink>(); };
    auto stuck = spawn_terminal_actor(options, *reactor, *reaper_handle(), *terminator);
    ASSERT_TRUE(stuck);
    auto started = stuck->start_session(script("echo output; exit 0"));
    ASSERT_TRUE(started) << started.error();
    auto deadline = std::chrono::steady_clock::now() + 3s;
    std::optional<TerminalSessionState> state;
    while (std::chrono::steady_clock::now() < deadline) {
        auto s = stuck->session_snapshot(started->session_id);
        if (s && *s && (state = (*s)->state) == TerminalSessionState::exited) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(state, TerminalSessionState::exited);
}

TEST_F(Actor, StopsTheSessionsOfAScopeAndFollowsShellSignals) {
    auto in_task = script("while :; do sleep 1; done");
    in_task.meta = OwnerMetadata{std::string("w1"), std::string("p1"), std::nullopt, std::string("t1"), std::nullopt, std::nullopt};
    auto other = script("while :; do sleep 1; done");
    other.meta = OwnerMetadata{std::string("w2"), std::string("p1"), std::nullopt, std::string("t2"), std::nullopt, std::nullopt};
    auto a = actor_.start_session(std::move(in_task));
    auto b = actor_.start_session(std::move(other));
    ASSERT_TRUE(a && b);

    EXPECT_FALSE(*actor_.mark_command_prompt_submission(b->session_id, "make", std::nullopt));  // no integration yet
    ASSERT_TRUE(actor_.apply_shell_integration_event(b->session_id, {ShellIntegrationEvent::Kind::prompt, "/src", std::nullopt, ""}));
    EXPECT_TRUE(*actor_.mark_command_prompt_submission(b->session_id, "  make  ", std::nullopt));
    std::optional<TerminalRuntimeSnapshot> snap;
    for (int i = 0; i < 200 && !(snap && snap->running_command); ++i) {
        std::this_thread::sleep_for(10ms);
        snap = *actor_.runtime_snapshot(b->session_id);
    }
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->running_command, "make");
    EXPECT_EQ(snap->cwd, "/src");
    EXPECT_EQ(snap->shell_activity, "running");

    auto owned = actor_.agent_process_ownership_snapshot();
    ASSERT_TRUE(owned);
    ASSERT_EQ(owned->entries.size(), 2u);
    for (const auto& e : owned->entries) {
        EXPECT_TRUE(e.processes.primary) << e.session_id;
        EXPECT_EQ(e.state, TerminalSessionState::running);
    }
    EXPECT_GE(owned->revision, 2u);

    EXPECT_TRUE(terminate_terminal_scope(actor_, "workspace", "w1"));
    EXPECT_EQ(state_of(a->session_id), TerminalSessionState::exited);
    EXPECT_EQ(state_of(b->session_id), TerminalSessionState::running);
    EXPECT_EQ(terminate_terminal_scope(actor_, "task", "t2").error(),
              "failed to stop terminal sessions for task:t2: task terminal scope termination handler is not installed");
    EXPECT_EQ(state_of(b->session_id), TerminalSessionState::exited);  // its own sessions are stopped all the same
    std::string handled;
    actor_.set_task_terminal_handler([&](const std::string& task) -> std::expected<void, std::string> {
        handled = task;
        return {};
    });
    EXPECT_TRUE(terminate_terminal_scope(actor_, "task", "t2"));
    EXPECT_EQ(handled, "t2");
    EXPECT_EQ(state_of(b->session_id), TerminalSessionState::exited);
    EXPECT_EQ(actor_.apply_shell_integration_event("gone", {}).error(), "terminal session gone is not running");
}

TEST_F(Actor, ReportsSpawnFailuresAndRefusesStartsAfterShutdown) {
    auto p = script("true");
    p.plan.program = "/nonexistent";
    auto failed = actor_.start_session(std::move(p));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("dovrel-terminal-error:{\"code\":\"terminal_process_spawn_failed\""));

    ASSERT_TRUE(actor_.start_session(script("trap '' HUP; while :; do sleep 1; done", "a")));
    auto report = actor_.shutdown_all(5s);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->sessions, std::vector<std::string>{"a"});
    EXPECT_EQ(report->survivors, 0u);
    EXPECT_EQ(actor_.start_session(script("true")).error(), "terminal start rejected because the daemon is shutting down");
}

}  // namespace
}  // namespace dovrel::terminal
