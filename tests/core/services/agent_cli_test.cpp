// Agent CLI discovery over a fake file system, the child-command runner's
// process-group handling and bounds, the version probe against fake and
// real CLIs, and the availability cache.

#include "core/services/agent_cli_availability_runtime.hpp"
#include "core/services/agent_cli_scan.hpp"
#include "core/shared/child_command.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace dovrel::services::agent_cli_scan {
namespace {

using testing::TempDir;
namespace availability = agent_cli_availability_runtime;

const std::string installed_cli_dir = DOVREL_AGENT_CLI_DIR;

class FakeProbe : public AgentCliPathProbe {
public:
    std::set<std::string> files;
    std::map<std::string, std::vector<std::string>> dirs;
    std::optional<std::string> mounts;

    bool is_file(const std::string& path) const override { return files.contains(path); }
    bool is_dir(const std::string& path) const override { return dirs.contains(path); }
    std::vector<std::string> list_dir(const std::string& path) const override {
        auto it = dirs.find(path);
        return it == dirs.end() ? std::vector<std::string>{} : it->second;
    }
    std::optional<std::string> mountinfo() const override { return mounts; }
};

CliDiscoveryEnv unix_env(EnvLayer vars) {
    vars.emplace_back("HOME", "/home/u");
    return build_cli_environment(false, vars);
}

TEST(AgentCliDiscovery, ResolvesInOrderOverAFakeFileSystem) {
    struct Case {
        std::string_view name;
        std::string provider;
        EnvLayer env;
        std::set<std::string> files;
        std::string expected;  // a path, or a failure code
        CliLaunchKind kind = CliLaunchKind::Unix;
        std::map<std::string, std::vector<std::string>> dirs = {};
    };
    testing::for_each_case<Case>(
        {
            {"override before PATH", "claude",
             {{"CLAUDE_BIN", "/opt/c/claude"}, {"PATH", "/usr/bin"}}, {"/opt/c/claude", "/usr/bin/claude"}, "/opt/c/claude"},
            {"second override when the first is missing", "claude",
             {{"CLAUDE_BIN", "/nope/claude"}, {"CLAUDE_PATH", "/opt/claude"}}, {"/opt/claude"}, "/opt/claude"},
            {"relative override, nothing installed", "claude", {{"CLAUDE_BIN", "bin/claude"}}, {}, "agent_binary_invalid"},
            {"absolute override of a missing file", "claude", {{"CLAUDE_BIN", "/nope/claude"}}, {}, "agent_binary_not_found"},
            {"invalid wins over missing, either order", "claude",
             {{"CLAUDE_BIN", "/nope/claude"}, {"CLAUDE_PATH", "rel/claude"}}, {}, "agent_binary_invalid"},
            {"invalid wins over missing, other order", "claude",
             {{"CLAUDE_BIN", "rel/claude"}, {"CLAUDE_PATH", "/nope/claude"}}, {}, "agent_binary_invalid"},
            {"blank override is unset", "claude", {{"CLAUDE_BIN", "   "}, {"PATH", "/usr/bin"}}, {"/usr/bin/claude"},
             "/usr/bin/claude"},
            {"Claude.EXE matches ignoring case", "claude", {{"CLAUDE_PATH", "/opt/x/Claude.EXE"}}, {"/opt/x/Claude.EXE"},
             "/opt/x/Claude.EXE", CliLaunchKind::Native},
            {"claude-code is another program", "claude", {{"CLAUDE_PATH", "/opt/x/claude-code"}}, {"/opt/x/claude-code"},
             "agent_binary_invalid"},
            {"home .local/bin before /usr/local/bin", "claude", {}, {"/usr/local/bin/claude", "/home/u/.local/bin/claude"},
             "/home/u/.local/bin/claude"},
            {"a PATH hit decides the lookup", "codex", {{"PATH", "/a:/b"}}, {"/a/codex", "/b/codex"}, "/a/codex"},
            {"CODEX_INSTALL_DIR with trailing slashes", "codex", {{"CODEX_INSTALL_DIR", " /opt/codex// "}},
             {"/opt/codex/codex"}, "/opt/codex/codex"},
            {"nvm directories in descending byte order", "codex", {},
             {"/home/u/.nvm/versions/node/v9.11.2/bin/codex", "/home/u/.nvm/versions/node/v20.11.1/bin/codex",
              "/home/u/.nvm/versions/node/v18.19.0/bin/codex"},
             "/home/u/.nvm/versions/node/v9.11.2/bin/codex", CliLaunchKind::Unix,
             {{"/home/u/.nvm/versions/node",
               {"/home/u/.nvm/versions/node/v18.19.0", "/home/u/.nvm/versions/node/v20.11.1",
                "/home/u/.nvm/versions/node/v9.11.2"}}}},
            {"nothing anywhere", "codex", {{"PATH", "/usr/bin"}}, {}, "agent_binary_not_found"},
        },
        [](const Case& c) {
            FakeProbe probe;
            probe.files = c.files;
            probe.dirs = c.dirs;
            auto found = resolve_provider_cli(c.provider, unix_env(c.env), probe);
            if (c.expected.starts_with("/")) {
                ASSERT_TRUE(found.has_value()) << found.error();
                EXPECT_EQ(found->path, c.expected);
                EXPECT_EQ(found->launch_kind, c.kind);
            } else {
                ASSERT_FALSE(found.has_value()) << found->path;
                EXPECT_EQ(found.error(), c.expected);
            }
        });
}

TEST(AgentCliDiscovery, WindowsNamesAndLaunchKinds) {
    auto env = build_cli_environment(true, {{"PATHEXT", ".EXE;cmd;;.Exe"}});
    EXPECT_EQ(command_name_variants("codex", env), (std::vector<std::string>{"codex.exe", "codex.cmd", "codex"}));
    EXPECT_EQ(command_name_variants("codex.exe", env), (std::vector<std::string>{"codex.exe"}));
    EXPECT_TRUE(is_absolute_cli_path("C:\\Tools\\claude.cmd", true));
    EXPECT_EQ(cli_launch_kind("C:\\Tools\\claude.cmd", true), CliLaunchKind::CmdScript);
    EXPECT_EQ(cli_launch_kind("\\\\host\\share\\codex.ps1", true), CliLaunchKind::PowerShellScript);
    EXPECT_EQ(cli_launch_kind("C:\\Tools\\codex", true), CliLaunchKind::Native);
    EXPECT_FALSE(is_absolute_cli_path("C:", true));
    // Reserved names are refused in layers one to four, taken in layer five.
    auto composed = build_cli_environment(false, {{"NODE_OPTIONS", "x"}, {"A", "1"}});
    EXPECT_FALSE(discovery_env_contains(composed, "NODE_OPTIONS"));
    auto fifth = build_cli_environment(false, {}, {}, {}, {}, {{"NODE_OPTIONS", "x"}});
    EXPECT_EQ(discovery_env_var(fifth, "NODE_OPTIONS"), "x");
    auto lower = build_cli_environment(true, {{"Path", "C:\\bin"}});
    EXPECT_EQ(discovery_env_var(lower, "PATH"), "C:\\bin");
}

TEST(AgentCliDiscovery, WslStripsWindowsMountsFromMountinfo) {
    const std::string mountinfo =
        "36 25 0:31 / /mnt/my\\040drive rw,noatime - 9p drvfs rw\n"
        "37 25 0:32 / /srv/win rw - drvfs C: rw\n"
        "38 25 0:33 / /data rw - ext4 /dev/sdb rw\n";
    EXPECT_TRUE(is_windows_mount_in("/mnt/my drive/tools/codex", mountinfo));
    EXPECT_FALSE(is_windows_mount_in("/mnt/my drivex/tools/codex", mountinfo));
    EXPECT_TRUE(is_windows_mount_in("/srv/win", mountinfo));
    EXPECT_FALSE(is_windows_mount_in("/data/codex", mountinfo));

    FakeProbe probe;
    probe.mounts = mountinfo;
    probe.files = {"/mnt/c/tools/codex", "/mnt/d/codex", "/srv/win/codex"};
    auto wsl = unix_env({{"WSL_DISTRO_NAME", "Debian"}, {"PATH", "/usr/bin:/mnt/c/tools:/srv/win"}, {"CODEX_BIN", "/mnt/d/codex"}});
    auto found = resolve_provider_cli("codex", wsl, probe);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), binary_not_found);
    // Outside WSL the Windows mount is an ordinary PATH entry.
    auto plain = unix_env({{"PATH", "/usr/bin:/mnt/c/tools"}});
    EXPECT_EQ(resolve_provider_cli("codex", plain, probe).value().path, "/mnt/c/tools/codex");
}

// ------------------------------------------------------------ child commands

// Alive, and not merely a zombie waiting for whoever reaps orphans here.
bool process_exists(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

TEST(ChildCommand, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    child_command::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"};
    cmd.environment = child_command::inherited_environment({});
    cmd.time_limit = std::chrono::milliseconds(400);
    const auto began = std::chrono::steady_clock::now();
    auto ran = child_command::run(cmd);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->timed_out);
    EXPECT_FALSE(ran->exit_code.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    const pid_t grandchild = std::stoi(read_text(pid_file));
    // Killed with its group; reaped by init shortly after.
    for (int i = 0; i < 100 && process_exists(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_exists(grandchild));
}

TEST(ChildCommand, LeaderExitTakesItsGroupAlong) {
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    child_command::Command cmd;
    cmd.program = "/bin/sh";
    // The grandchild keeps no pipe open, so the run ends with the leader.
    cmd.args = {"-c", "sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; echo done"};
    cmd.environment = child_command::inherited_environment({});
    auto ran = child_command::run(cmd);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->success());
    EXPECT_EQ(ran->stdout_bytes, "done\n");
    const pid_t grandchild = std::stoi(read_text(pid_file));
    for (int i = 0; i < 100 && process_exists(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_exists(grandchild));
}

TEST(ChildCommand, OutputsAreBoundedAndSignalsReported) {
    child_command::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "head -c 2000000 /dev/zero; head -c 10 /dev/zero >&2"};
    cmd.environment = child_command::inherited_environment({});
    auto ran = child_command::run(cmd);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->success());
    EXPECT_EQ(ran->stdout_bytes.size(), child_command::default_output_limit);
    EXPECT_TRUE(ran->stdout_truncated);
    EXPECT_EQ(ran->stderr_bytes.size(), 10u);
    EXPECT_FALSE(ran->stderr_truncated);

    cmd.args = {"-c", "kill -9 $$"};
    ran = child_command::run(cmd);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->signal, SIGKILL);
    EXPECT_FALSE(ran->exit_code.has_value());

    cmd.program = "/nonexistent/program";
    EXPECT_FALSE(child_command::run(cmd).has_value());
}

// ------------------------------------------------------------ probes

using testing::ScopedEnv;

// A fake CLI that logs its arguments and environment, then behaves as `body` says.
std::filesystem::path fake_cli(const TempDir& dir, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir / "bin");
    const auto path = dir.path() / "bin" / name;
    write_script(path, "echo \"$@\" > \"$0.argv\"\nenv > \"$0.env\"\n" + body);
    return path;
}

TEST(AgentCliProbe, FakeClisSeeTheirArgumentsAndEnvironment) {
    TempDir dir;
    auto claude = fake_cli(dir, "claude", "echo '2.0.14 (Claude Code)'\n");
    auto codex = fake_cli(dir, "codex", "echo 'codex-cli 0.40.0' >&2\n");
    ScopedEnv c("CLAUDE_BIN", claude.string());
    ScopedEnv x("CODEX_BIN", codex.string());
    ScopedEnv secret("DOVREL_CORE_DAEMON_TEST_SECRET", "s3cret");
    ScopedEnv token("DOVREL_WSL_MCP_GATEWAY_TOKEN", "t0ken");
    auto probes = probe_all_provider_clis();
    EXPECT_EQ(probes["claude"], (AgentCliProbeResult{AgentCliProbeStatus::Ready, "2.0.14 (Claude Code)", std::nullopt}));
    EXPECT_EQ(probes["codex"], (AgentCliProbeResult{AgentCliProbeStatus::Ready, "codex-cli 0.40.0", std::nullopt}));
    EXPECT_EQ(read_text(claude.string() + ".argv"), "--version\n");
    EXPECT_EQ(read_text(codex.string() + ".argv"), "-c check_for_update_on_startup=false --version\n");
    const auto claude_env = read_text(claude.string() + ".env");
    const auto codex_env = read_text(codex.string() + ".env");
    EXPECT_NE(claude_env.find("\nDISABLE_AUTOUPDATER=1\n"), std::string::npos);
    EXPECT_EQ(codex_env.find("DISABLE_AUTOUPDATER"), std::string::npos);
    for (const auto& env : {claude_env, codex_env}) {
        EXPECT_NE(env.find("\nPATH=" + (dir / "bin").string() + ":"), std::string::npos);
        EXPECT_EQ(env.find("s3cret"), std::string::npos);
        EXPECT_EQ(env.find("t0ken"), std::string::npos);
    }
}

TEST(AgentCliProbe, FailuresBecomeStatusesWithOneLine) {
    TempDir dir;
    struct Case {
        std::string_view name;
        std::string body;
        AgentCliProbeResult expected;
    };
    testing::for_each_case<Case>(
        {
            {"exit 1 with the module line picked", "echo 'warming up' >&2; echo 'Error: Cannot find module x' >&2; exit 1\n",
             {AgentCliProbeStatus::ExitedWithError, std::nullopt,
              "The claude CLI was found, but `claude --version` exited with code 1: Error: Cannot find module x"}},
            {"exit 1 silently", "exit 1\n",
             {AgentCliProbeStatus::ExitedWithError, std::nullopt,
              "The claude CLI was found, but `claude --version` exited with code 1"}},
            {"long version line cut to 240", "printf '%0300d\\n' 7\n",
             {AgentCliProbeStatus::Ready, std::nullopt, std::nullopt}},
        },
        [&](const Case& c) {
            auto cli = fake_cli(dir, "claude", c.body);
            ScopedEnv env("CLAUDE_BIN", cli.string());
            auto result = probe_provider_cli("claude");
            if (c.expected.status == AgentCliProbeStatus::Ready) {
                ASSERT_EQ(result.status, AgentCliProbeStatus::Ready);
                ASSERT_TRUE(result.version);
                EXPECT_EQ(result.version->size(), 240u);
            } else {
                EXPECT_EQ(result, c.expected);
            }
        });
    ScopedEnv relative("CLAUDE_BIN", "bin/claude");
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(probe_provider_cli("claude"),
              (AgentCliProbeResult{AgentCliProbeStatus::Invalid, std::nullopt,
                                   "The configured claude CLI path is invalid: agent_binary_invalid"}));
    EXPECT_EQ(probe_provider_cli_by_name(" Codex ").has_value(), true);
    EXPECT_EQ(probe_provider_cli_by_name("gemini").error(), "unsupported agent provider: gemini");
}

TEST(AgentCliProbe, HangingVersionWithAGrandchildEndsAndLeavesNothing) {
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    auto cli = fake_cli(dir, "codex", "sleep 60 & echo $! > " + pid_file.string() + "\nwait\n");
    EXPECT_EQ(probe_time_limit, std::chrono::seconds(15));
    auto ran = run_cli_version_command("codex", cli.string(), std::chrono::milliseconds(300));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().status, AgentCliProbeStatus::TimedOut);
    EXPECT_EQ(ran.error().message, "The codex CLI was found, but `codex --version` timed out.");
    const pid_t grandchild = std::stoi(read_text(pid_file));
    for (int i = 0; i < 100 && process_exists(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_exists(grandchild));
}

TEST(AgentCliProbe, InstalledClisAnswerTheirVersions) {
    ScopedEnv c("CLAUDE_BIN", installed_cli_dir + "/claude");
    ScopedEnv x("CODEX_BIN", installed_cli_dir + "/codex");
    auto probes = probe_all_provider_clis();
    EXPECT_EQ(probes["claude"].status, AgentCliProbeStatus::Ready) << probes["claude"].message.value_or("");
    EXPECT_EQ(probes["claude"].version, "2.1.351 (Claude Code)");
    EXPECT_EQ(probes["codex"].status, AgentCliProbeStatus::Ready) << probes["codex"].message.value_or("");
    EXPECT_EQ(probes["codex"].version, "codex-cli 0.177.3");
}

// ------------------------------------------------------------ availability cache

TEST(AgentCliAvailability, ConcurrentRequestsScanOnceAndFreshnessIsMonotonic) {
    std::atomic<int> scans = 0;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    availability::AgentCliAvailabilityRuntime runtime(
        [&] {
            ++scans;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return std::map<std::string, AgentCliProbeResult>{
                {"claude", {AgentCliProbeStatus::TimedOut, std::nullopt, "timed out"}},
                {"codex", {AgentCliProbeStatus::Missing, std::nullopt, std::nullopt}}};
        },
        [&] { return now; });
    std::vector<std::jthread> callers;
    std::atomic<int> answered = 0;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            auto r = runtime.check(std::nullopt, false);
            if (r && r->size() == 2) ++answered;
        });
    }
    callers.clear();
    EXPECT_EQ(scans.load(), 1);
    EXPECT_EQ(answered.load(), 4);

    auto codex_only = runtime.check(std::vector<std::string>{"codex"}, false).value();
    ASSERT_EQ(codex_only.size(), 1u);
    EXPECT_EQ(codex_only[0].availabilityState, "unavailable");
    EXPECT_FALSE(codex_only[0].error.has_value());
    auto both = runtime.check(std::vector<std::string>{"codex", "CLAUDE", "claude"}, false).value();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].provider, "claude");
    EXPECT_EQ(both[0].availabilityState, "error");
    EXPECT_EQ(both[0].error, "timed out");

    now += std::chrono::seconds(10);
    (void)runtime.check(std::vector<std::string>{"codex"}, false);
    EXPECT_EQ(scans.load(), 1);
    now += std::chrono::seconds(21);
    (void)runtime.check(std::vector<std::string>{"codex"}, false);
    EXPECT_EQ(scans.load(), 2);
    (void)runtime.check(std::nullopt, true);
    EXPECT_EQ(scans.load(), 3);

    EXPECT_EQ(runtime.check(std::vector<std::string>{}, false).error(), "at least one agent provider is required");
    EXPECT_EQ(runtime.check(std::vector<std::string>{"claude", " Gemini "}, false).error(),
              "unsupported agent provider: gemini");
    EXPECT_EQ(scans.load(), 3);
}

}  // namespace
}  // namespace dovrel::services::agent_cli_scan
