#include "core/daemon/resident_terminal_restore.hpp"
#include "core/daemon/resident_terminal_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace dovrel::daemon::resident_terminal_runtime {
namespace {

constexpr std::string_view id = "0123456789abcdef0123456789abcdef";
constexpr std::string_view reserved = "11111111-2222-4333-8444-555555555555";

ResidentTerminalPrepareEntry prepared(LaunchAction action = LaunchAction::terminal) {
    ResidentTerminalPrepareEntry e;
    e.definition.terminal_instance_id = std::string(id);
    e.definition.scope.value = services::terminals::ResidentProjectScope{"P"};
    e.definition.terminal_group_id = "G";
    e.definition.instance_number = 0;
    e.definition.launch_action = action;
    e.daemon_instance_id = "daemon";
    e.recovery_generation = 3;
    e.restoration_run_id = "run";
    e.reserved_session_id = std::string(reserved);
    return e;
}

ClientReadyRequest matching() {
    ClientReadyRequest r;
    r.terminal_instance_id = std::string(id);
    r.scope.value = services::terminals::ResidentProjectScope{"P"};
    r.daemon_instance_id = "daemon";
    r.recovery_generation = 3;
    r.restoration_run_id = "run";
    r.reserved_session_id = std::string(reserved);
    r.cols = 80;
    r.rows = 24;
    return r;
}

TEST(ResidentTerminalRuntime, RestoreSizesAreClampedWithDefaults) {
    struct Case {
        std::optional<std::uint16_t> cols, rows;
        std::uint16_t want_cols, want_rows;
    };
    const std::vector<Case> cases = {
        {40, 500, 80, 120}, {std::nullopt, std::nullopt, 160, 42}, {80, 20, 80, 20}, {320, 120, 320, 120}, {1000, 0, 320, 20}};
    for (const auto& c : cases) {
        EXPECT_EQ(restore_size(c.cols, c.rows), std::pair(c.want_cols, c.want_rows));
    }
}

TEST(ResidentTerminalRuntime, ClientReadyChecksTheIdentityInOrder) {
    struct Case {
        std::function<void(ClientReadyRequest&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](auto& r) { r.terminal_instance_id = "nope"; }, "invalid terminal instance id"},
        {[](auto& r) { r.reserved_session_id = "nope"; }, "invalid terminal instance id"},
        {[](auto& r) { r.terminal_instance_id = "ffffffffffffffffffffffffffffffff"; }, "no pending resident terminal prepare"},
        // Every field wrong: the owner is reported first, then each in turn.
        {[](auto& r) {
             r.scope.value = services::terminals::ResidentProjectScope{"Q"};
             r.daemon_instance_id = "other";
             r.recovery_generation = 9;
             r.restoration_run_id = "x";
             r.active_context_generation = 4;
             r.reserved_session_id = "22222222-2222-4333-8444-555555555555";
             r.cols = 0;
         },
         "resident terminal client ready owner mismatch"},
        {[](auto& r) {
             r.daemon_instance_id = "other";
             r.recovery_generation = 9;
         },
         "resident terminal client ready daemon mismatch"},
        {[](auto& r) {
             r.recovery_generation = 9;
             r.restoration_run_id = "x";
         },
         "resident terminal client ready generation mismatch"},
        {[](auto& r) {
             r.restoration_run_id = "x";
             r.active_context_generation = 4;
         },
         "resident terminal client ready restoration run mismatch"},
        {[](auto& r) {
             r.active_context_generation = 4;
             r.reserved_session_id = "22222222-2222-4333-8444-555555555555";
         },
         "resident terminal client ready active context mismatch"},
        {[](auto& r) {
             r.reserved_session_id = "22222222-2222-4333-8444-555555555555";
             r.rows = 0;
         },
         "resident terminal client ready reservation mismatch"},
        {[](auto& r) { r.rows = 0; }, "resident terminal client ready dimensions are invalid"},
    };
    ResidentTerminalRegistry registry;
    ASSERT_TRUE(registry.put_prepare(prepared()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = matching();
        cases[i].change(r);
        auto answer = resident_terminal_client_ready(registry, r, true);
        ASSERT_FALSE(answer) << i;
        EXPECT_EQ(answer.error(), cases[i].message) << i;
    }
    EXPECT_FALSE(registry.prepare(std::string(id))->client_ready);
    auto answer = resident_terminal_client_ready(registry, matching(), true);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("state"), "preparing");
    EXPECT_EQ(answer->at("instanceId"), 1);
    EXPECT_TRUE(answer->at("sessionId").is_null());
    EXPECT_TRUE(registry.prepare(std::string(id))->client_ready);
}

TEST(ResidentTerminalRuntime, RecoveryGenerationsCountPerTerminalUntilDeleted) {
    ResidentTerminalRegistry registry;
    EXPECT_EQ(registry.next_recovery_generation("a"), 0u);
    EXPECT_EQ(registry.next_recovery_generation("a"), 1u);
    EXPECT_EQ(registry.next_recovery_generation("b"), 0u);
    registry.forget("a");
    EXPECT_EQ(registry.next_recovery_generation("a"), 0u);

    ResidentTerminalDefinition shell, agent;
    agent.launch_action = LaunchAction::claude;
    EXPECT_EQ(initial_recovery_outcome(shell), "idle-shell");
    EXPECT_EQ(initial_recovery_outcome(agent), "ineligible");
    agent.provider_conversation_id = "c1";
    EXPECT_EQ(initial_recovery_outcome(agent), "resume");
}

TEST(ResidentTerminalRuntime, AFailedStartLeavesNoRuntimeEntry) {
    auto& registry = resident_terminal_registry();
    registry.forget(std::string(id));
    ASSERT_TRUE(registry.put_prepare(prepared()));
    ResidentSessionHost host;
    json::value seen;
    host.start = [&](const json::value& params) -> std::expected<std::string, std::string> {
        seen = params;
        return std::unexpected(std::string("terminal capacity is temporarily unavailable"));
    };
    auto started = start_prepared_resident_terminal(std::string(id), 100, 30, host);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "terminal capacity is temporarily unavailable");
    EXPECT_FALSE(registry.runtime(std::string(id)));
    EXPECT_EQ(registry.prepare(std::string(id))->state, "failed");
    EXPECT_EQ(seen.at("sessionId"), json::text_value(reserved));
    EXPECT_EQ(seen.at("env").at("DOVREL_TERMINAL_INSTANCE_ID"), "1");
    EXPECT_EQ(seen.at("meta").at("executionContextJson"),
              R"({"residentTerminalId":"0123456789abcdef0123456789abcdef","residentTerminalScope":{"kind":"project","projectId":"P"}})");
    registry.forget(std::string(id));
}

}  // namespace
}  // namespace dovrel::daemon::resident_terminal_runtime

#include "core/daemon/shell_directory.hpp"

namespace dovrel::daemon {
namespace {

TEST(ShellDirectory, TypedCdQuotesTheDirectoryAndRefusesControlBytes) {
    struct Case {
        ShellKind kind;
        std::string dir;
        std::string want;  // the command, or the failure
    };
    const std::vector<Case> cases = {
        {ShellKind::posix, " /srv/it's ", "cd '/srv/it'\\''s'\r"},
        {ShellKind::power_shell, "C:\\it's", "Set-Location -LiteralPath 'C:\\it''s'\r"},
        {ShellKind::command_prompt, "C:\\a b", "cd /d \"C:\\a b\"\r"},
        {ShellKind::command_prompt, "C:\\a\"b", "Command Prompt working directory contains an unsupported quote"},
        {ShellKind::posix, "   ", "shell working directory is invalid"},
        {ShellKind::posix, "/a\nrm -rf ~", "shell working directory is invalid"},
        {ShellKind::power_shell, "/a\rb", "shell working directory is invalid"},
        {ShellKind::posix, "/a\x15touch x", "shell working directory is invalid"},  // Ctrl-U would wipe the line
        {ShellKind::posix, "/a\x7f", "shell working directory is invalid"},
        {ShellKind::command_prompt, "C:\\a\x03", "shell working directory is invalid"},
    };
    for (const auto& c : cases) {
        auto r = shell_change_directory_command(c.kind, c.dir);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.dir;
    }
}

}  // namespace
}  // namespace dovrel::daemon
