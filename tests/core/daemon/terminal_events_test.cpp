// Typed command tracking, agent command lines and the session registry.

#include "core/daemon/session_registry_actor.hpp"
#include "core/daemon/terminal_events.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/host_sleep_policy.hpp"
#include "core/shared/command_parsing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dovrel::daemon {
namespace {

std::vector<std::string> commands(TerminalExtensionState& st, std::string_view input) {
    std::vector<std::string> out;
    for (auto& c : track_typed_commands(st, input)) out.push_back(c.command);
    return out;
}

TEST(TypedCommands, CompletesLinesAndFollowsEditingKeys) {
    using V = std::vector<std::string>;
    struct Case {
        std::string input;
        V expected;
    };
    const Case cases[] = {
        {"ls\r", V{"ls"}},
        {"  \r", V{}},
        {"a\r\nb\n", V{"a", "b"}},
        {"lsx\x7f\r", V{"ls"}},
        {"l\x08\x08s\r", V{"s"}},
        {"abc\x15ls\r", V{"ls"}},
        {"\x1b[Als\r", V{"ls"}},          // an arrow key adds nothing
        {"\x1bxls\r", V{"ls"}},           // ESC consumes the next character
        {"\x1b[1;5Cls\r", V{"ls"}},       // parameters inside the sequence
        {"half\x03\r", V{"__ctrl_c__"}},  // Ctrl-C drops the half-typed line
        {"caf\xc3\xa9\x7f\r", V{"caf"}},  // a backspace drops a whole character
        {"\x01\x02ls\r", V{"ls"}},
    };
    for (const auto& c : cases) {
        TerminalExtensionState st;
        EXPECT_EQ(commands(st, c.input), c.expected) << c.input;
    }
}

TEST(TypedCommands, CtrlWDropsOneWordAtATime) {
    TerminalExtensionState st;
    track_typed_commands(st, "git commit -m x\x17");
    EXPECT_EQ(st.current_line, "git commit -m ");
    track_typed_commands(st, "\x17");
    EXPECT_EQ(st.current_line, "git commit ");
    track_typed_commands(st, "\x17");
    EXPECT_EQ(st.current_line, "git ");
    track_typed_commands(st, "\x17");
    EXPECT_EQ(st.current_line, "");
}

TEST(TypedCommands, ALineStopsGrowingAt4096Bytes) {
    TerminalExtensionState st;
    st.cwd = "/work";
    auto done = track_typed_commands(st, std::string(5000, 'a') + "\r");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].command, std::string(4096, 'a'));
    EXPECT_EQ(done[0].cwd, "/work");
    // Split across writes and escape sequences, the state carries over.
    EXPECT_EQ(commands(st, "\x1b["), std::vector<std::string>{});
    EXPECT_EQ(commands(st, "Bpwd"), std::vector<std::string>{});
    EXPECT_EQ(commands(st, "\r"), std::vector<std::string>{"pwd"});
}

TEST(AgentCommands, OneDetectorForLinesAndShellCommands) {
    using cli::command_parsing::detect_agent_cli_command;
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"claude", "claude"},
        {"claude --model opus", "claude"},
        {"A=1 B=x codex exec", "codex"},
        {"env -i -- /usr/local/bin/claude", "claude"},
        {"exec Codex.exe", "codex"},
        {"cd /w && claude", "claude"},
        {"ls; (codex)", "codex"},
        {"ls | claude", "claude"},
        {"echo 'a;claude'", std::nullopt},  // inside quotes: one command
        {"echo a\\;claude", std::nullopt},   // an escaped separator
        {"ls", std::nullopt},
        {"claudette", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_agent_cli_command(c.line), c.expected) << c.line;
}

TEST(AgentCommands, InteractiveProgramsByTheirBareName) {
    using cli::command_parsing::is_interactive_program;
    for (const char* yes : {"vim", "ipython", "bpython", "redis-cli", "tmux", "iex"}) EXPECT_TRUE(is_interactive_program(yes)) << yes;
    for (const char* no : {"Vim", "/usr/bin/vim", "python", "node", ""}) EXPECT_FALSE(is_interactive_program(no)) << no;
}

TEST(AgentCommands, ResumeCommandLines) {
    struct Case {
        std::string command, id, expected;
    };
    const Case cases[] = {
        {"codex --model o3 --full-auto", "abc-1", "codex --model o3 --full-auto resume abc-1"},
        {"  codex  ", "abc", "codex resume abc"},
        {"codex resume old", "abc", "codex resume old"},
        {"A=1 claude --model opus", "s_1", "A=1 claude --model opus --resume s_1"},
        {"claude --resume x", "s", "claude --resume x"},
        {"claude", "bad id", "claude"},
        {"claude", std::string(129, 'a'), "claude"},
        {"ls -l", "abc", "ls -l"},
        {"  ", "abc", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_resume_command(c.command, c.id), c.expected) << c.command;
}

TEST(SessionRegistry, TracksSessionsAndSurvivesAFailingOperation) {
    auto registry = start_session_registry_actor();
    ASSERT_TRUE(registry.has_value()) << registry.error();
    // Without extension state nothing is tracked.
    EXPECT_EQ(registry->service_ext_track_input("s1", "ls\r").value().size(), 0u);
    ASSERT_TRUE(registry->service_ext_add("s1", "/home/u").value());
    auto typed = registry->service_ext_track_input("s1", "ls\r").value();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0], (TrackedCommand{"ls", "/home/u"}));

    // A throwing operation loses its reply, not the registry.
    auto failed = registry->request<int>("boom", [](SessionRegistryState&) -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ActorCallErrorKind::reply_disconnected);

    ASSERT_TRUE(registry->service_ext_record_command("s1", "cd /tmp", "/home/u").value());
    auto state = registry->service_ext_state("s1").value();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->last_command, "cd /tmp");
    EXPECT_EQ(state->cwd, "/tmp");
    ASSERT_TRUE(registry->service_ext_clear_command("s1").value());
    EXPECT_FALSE(registry->service_ext_state("s1").value()->last_command.has_value());
    EXPECT_TRUE(registry->service_terminal_extension_remove("s1").value());
    EXPECT_FALSE(registry->service_ext_state("s1").value().has_value());
}

TEST(ShellMarkers, FoundAcrossChunksWithEitherTerminator) {
    ShellMarkerScanner scanner;
    std::vector<ShellMarker> found;
    // A prompt, a working directory split over three chunks, a command's end
    // with its code, an unknown sequence and an overlong one in between.
    const std::string overlong = "\x1b]133;A" + std::string(5000, 'x') + "\x07";
    for (std::string chunk : {std::string("out\x1b]133;A\x07more\x1b]7;file://h"), std::string("ost/tmp/a%20b"),
                              std::string("\x1b\\x\x1b]0;title\x07\x1b]133;D;2\x07"), overlong,
                              std::string("\x1b]133;C\x1b\\")}) {
        for (auto& m : scanner.feed(chunk)) found.push_back(std::move(m));
    }
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].kind, ShellMarker::Kind::prompt);
    EXPECT_EQ(found[1].kind, ShellMarker::Kind::cwd);
    EXPECT_EQ(found[1].cwd, "/tmp/a b");
    EXPECT_EQ(found[2].kind, ShellMarker::Kind::command_end);
    EXPECT_EQ(found[2].exit_code, 2);
    EXPECT_EQ(found[3].kind, ShellMarker::Kind::command_start);
}

TEST(SessionRegistry, ShellReadyIsMarkedOnceAndDirectoriesAreFollowed) {
    auto registry = start_session_registry_actor();
    ASSERT_TRUE(registry.has_value());
    EXPECT_FALSE(registry->service_ext_mark_shell_ready("s1").value());  // unknown session
    ASSERT_TRUE(registry->service_ext_add("s1", "/a").value());
    EXPECT_TRUE(registry->service_ext_mark_shell_ready("s1").value());
    EXPECT_FALSE(registry->service_ext_mark_shell_ready("s1").value());
    ASSERT_TRUE(registry->service_ext_track_cwd("s1", "/b").value());
    ASSERT_TRUE(registry->service_ext_track_cwd("s1", "/b").value());  // the same again keeps the previous
    auto state = registry->service_ext_state("s1").value();
    EXPECT_EQ(state->cwd, "/b");
    EXPECT_EQ(state->previous_cwd, "/a");

    // Subscriptions: kept once, removed by key or with their connection.
    ASSERT_TRUE(registry->terminal_subscribe("s1", 7, 1).value());
    ASSERT_TRUE(registry->terminal_subscribe("s1", 7, 1).value());
    ASSERT_TRUE(registry->terminal_subscribe("s2", 7, 2).value());
    ASSERT_TRUE(registry->terminal_subscribe("s2", 8, 2).value());
    ASSERT_TRUE(registry->terminal_unsubscribe("s2", 7, std::nullopt).has_value());
    EXPECT_EQ(registry->terminal_subscriptions().value().size(), 2u);
    ASSERT_TRUE(registry->session_remove_conn(8).has_value());
    auto left = registry->terminal_subscriptions().value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], (TerminalSubscription{"s1", 7, 1}));
}

TEST(TerminalShutdown, ReleasesAHeldSleepBlockerOnce) {
    namespace policy = services::host_sleep_policy;
    {
        auto locked = policy::lock_policy_state();
        locked.state.keep_awake_while_agents_running = true;
        locked.state.running_tasks = {"T1"};
        ASSERT_TRUE(policy::evaluate_sleep_policy(locked.state, "startup-reconciliation", true));  // blocks
    }
    std::vector<std::string> announced;
    const auto listener = runtime::event_emitter::emitter().add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == policy::sleep_blocker_channel) announced.push_back(e.payload);
    });
    policy::release_for_shutdown();
    policy::release_for_shutdown();  // nothing changed: nothing more
    runtime::event_emitter::emitter().remove_listener(listener);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_NE(announced[0].find("release-sleep"), std::string::npos) << announced[0];
    EXPECT_NE(announced[0].find("shutdown"), std::string::npos) << announced[0];
}

TEST(SessionRegistry, RefusesSessionsPastItsBound) {
    auto registry = start_session_registry_actor();
    ASSERT_TRUE(registry.has_value());
    for (std::size_t i = 0; i < session_registry_max_extensions; ++i) {
        ASSERT_TRUE(registry->service_ext_add("s" + std::to_string(i), std::nullopt).value());
    }
    EXPECT_FALSE(registry->service_ext_add("one-more", std::nullopt).value());
}

}  // namespace
}  // namespace dovrel::daemon
