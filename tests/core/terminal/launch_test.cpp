#include "core/terminal/launch.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dovrel::terminal {
namespace {

// A file system of named files and directories.
class FakeProbe : public AgentCliPathProbe {
public:
    std::set<std::string> files, dirs;
    bool is_file(std::string_view p) const override { return files.contains(std::string(p)); }
    bool is_dir(std::string_view p) const override { return dirs.contains(std::string(p)); }
};

TerminalLaunchRequest request(TerminalLaunchCommand command, EnvEntries env = {{"HOME", "/home/u"}}) {
    TerminalLaunchRequest r;
    r.environment_id = "local";
    r.environment.entries = std::move(env);
    r.command = std::move(command);
    return r;
}

TEST(LaunchBuilder, ChoosesTheWorkingDirectory) {
    FakeProbe probe;
    probe.dirs = {"/home/u", "/", "/w", "/profile"};
    probe.files = {"/bin/sh"};
    struct Case {
        const char* name;
        std::optional<std::string> explicit_cwd, workspace_cwd, profile_cwd;
        EnvEntries env;
        std::string cwd;  // "" when it fails
        TerminalLaunchErrorCode code = TerminalLaunchErrorCode::terminal_cwd_invalid;
    };
    std::vector<Case> cases = {
        {"explicit", "/w", std::nullopt, std::nullopt, {{"HOME", "/home/u"}}, "/w"},
        {"missing explicit fails", "/gone", "/w", std::nullopt, {{"HOME", "/home/u"}}, ""},
        {"missing workspace falls through", std::nullopt, "/gone", "/profile", {{"HOME", "/home/u"}}, "/profile"},
        {"home", std::nullopt, std::nullopt, std::nullopt, {{"HOME", "/home/u"}}, "/home/u"},
        {"no home", std::nullopt, std::nullopt, std::nullopt, {}, "/"},
        {"blank explicit is absent", "  ", std::nullopt, std::nullopt, {{"HOME", "/home/u"}}, "/home/u"},
    };
    for (auto& c : cases) {
        auto r = request(LaunchShell{}, c.env);
        r.explicit_cwd = c.explicit_cwd;
        r.workspace_cwd = c.workspace_cwd;
        r.profile_cwd = c.profile_cwd;
        auto plan = build_terminal_launch_plan(std::move(r), probe);
        if (c.cwd.empty()) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().code, c.code) << c.name;
            EXPECT_EQ(plan.error().redacted_detail, "explicit cwd is invalid") << c.name;
        } else {
            ASSERT_TRUE(plan) << c.name;
            EXPECT_EQ(plan->cwd, c.cwd) << c.name;
        }
    }
}

TEST(LaunchBuilder, BuildsShellsAndCommandLines) {
    FakeProbe probe;
    probe.dirs = {"/home/u", "/"};
    auto plan = build_terminal_launch_plan(request(LaunchShell{}), probe);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, "/bin/sh");  // nothing passes is_file: still /bin/sh
    EXPECT_TRUE(plan->args.empty());

    probe.files = {"/bin/bash", "/usr/bin/fish"};
    plan = build_terminal_launch_plan(request(LaunchShellCommand{"make test", true}, {{"HOME", "/home/u"}, {"SHELL", "/usr/bin/fish"}}), probe);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, "/usr/bin/fish");
    EXPECT_EQ(plan->args, (std::vector<std::string>{"-l", "-c", "make test; exec \"$SHELL\" -l"}));

    auto missing = build_terminal_launch_plan(request(LaunchShell{"/opt/nosh"}), probe);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, TerminalLaunchErrorCode::terminal_shell_not_found);
    EXPECT_EQ(missing.error().executable_basename, "nosh");
}

TEST(LaunchBuilder, ResolvesExecutablesAndManagedAgents) {
    FakeProbe probe;
    probe.dirs = {"/home/u", "/"};
    probe.files = {"/usr/bin/tool", "/opt/other/notclaude", "/usr/local/bin/claude"};
    auto plan = build_terminal_launch_plan(
        request(LaunchExec{"tool", {"a", "b"}, std::nullopt}, {{"HOME", "/home/u"}, {"PATH", "/nope:/usr/bin"}}), probe);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, "/usr/bin/tool");
    EXPECT_EQ(plan->args, (std::vector<std::string>{"a", "b"}));

    auto missing = build_terminal_launch_plan(request(LaunchExec{"/nonexistent/prog", {"x"}, std::nullopt}), probe);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, TerminalLaunchErrorCode::agent_binary_not_found);
    EXPECT_EQ(missing.error().arg_count, 1u);

    // An override with the wrong name is invalid; the search goes on.
    plan = build_terminal_launch_plan(
        request(LaunchExec{"claude", {}, "Claude"}, {{"HOME", "/home/u"}, {"CLAUDE_BIN", "/opt/other/notclaude"}}), probe);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->program, "/usr/local/bin/claude");
    probe.files.erase("/usr/local/bin/claude");
    auto invalid = build_terminal_launch_plan(
        request(LaunchExec{"claude", {}, "claude"}, {{"HOME", "/home/u"}, {"CLAUDE_BIN", "/opt/other/notclaude"}}), probe);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, TerminalLaunchErrorCode::agent_binary_invalid);
}

TEST(LaunchBuilder, InstallsWindowsShellIntegration) {
    FakeProbe probe;
    probe.dirs = {"C:\\Users\\u"};
    probe.files = {"C:\\Windows\\System32\\cmd.exe"};
    auto r = request(LaunchShell{}, {{"USERPROFILE", "C:\\Users\\u"}, {"prompt", "$P>"}});
    r.windows_host = true;
    r.environment.windows = true;
    auto plan = build_terminal_launch_plan(std::move(r), probe);
    ASSERT_TRUE(plan) << plan.error().redacted_detail.value_or("");
    EXPECT_EQ(plan->args, std::vector<std::string>{"/d"});
    int prompts = 0;
    for (const auto& [k, v] : plan->env) {
        if (k == "prompt" || k == "PROMPT") {
            ++prompts;
            EXPECT_TRUE(v.starts_with("$E]633;P;DovrelNonce=")) << v;
            EXPECT_TRUE(v.ends_with("$P>")) << v;
        }
    }
    EXPECT_EQ(prompts, 1);

    probe.files.insert("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    auto ps = request(LaunchShell{}, {{"USERPROFILE", "C:\\Users\\u"}});
    ps.windows_host = true;
    ps.environment.windows = true;
    plan = build_terminal_launch_plan(std::move(ps), probe);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->args.size(), 3u);
    EXPECT_EQ(plan->args[0], "-NoExit");
    EXPECT_EQ(plan->args[1], "-EncodedCommand");
}

TEST(LaunchBuilder, WritesTheErrorTextWithItsCodeFirst) {
    TerminalLaunchError e;
    e.code = TerminalLaunchErrorCode::terminal_process_spawn_failed;
    e.environment_id = "local";
    e.native_error_code = 13;
    e.process_spawn_resource = ProcessSpawnResource::unknown;
    auto text = terminal_spawn_error_json(e);
    EXPECT_TRUE(text.starts_with("dovrel-terminal-error:{\"code\":\"terminal_process_spawn_failed\",")) << text;
    auto back = parse_terminal_launch_error(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->native_error_code, 13);
    EXPECT_EQ(back->process_spawn_resource, ProcessSpawnResource::unknown);
    EXPECT_FALSE(parse_terminal_launch_error("plain failure"));
}

}  // namespace
}  // namespace dovrel::terminal
