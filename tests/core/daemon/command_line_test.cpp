// The command line, the start-up environment and the owner contract.

#include "core/daemon/command_line.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace dovrel::daemon {
namespace {

using testing::for_each_case;

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

const std::vector<std::string> all_flags = {
    "--namespace-root", "/ns",         "--socket-path", "/ns/rpc.sock", "--events-socket-path", "/ns/e.sock",
    "--terminal-socket-path", "/ns/t.sock", "--terminal-data-socket-path", "/ns/td.sock",
    "--chat-stream-socket-path", "/ns/cs.sock", "--terminal-input-socket-path", "/ns/ti.sock"};

std::vector<std::string> without(std::vector<std::string> args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    return args;
}

std::string first_failure(const std::vector<std::string>& args, const EnvLookup& env) {
    auto parsed = parse_command_line(args, env);
    if (auto* exit = std::get_if<CliExit>(&parsed)) return "exit " + std::to_string(exit->status);
    auto paths = require_start_up_paths(std::get<Cli>(parsed));
    return paths ? "ok" : paths.error();
}

TEST(CommandLine, ChecksValuesInOrderAndReportsTheFirstFailure) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    auto no_root = without(all_flags, "--namespace-root");
    for_each_case<Case>(
        {
            {"all flags", all_flags, {}, "ok"},
            {"root missing", no_root, {}, "--namespace-root must be provided"},
            {"root and socket missing", without(no_root, "--socket-path"), {}, "--namespace-root must be provided"},
            {"relative root before missing socket",
             [] {
                 auto a = without(all_flags, "--socket-path");
                 a[1] = "relative/dir";
                 return a;
             }(),
             {},
             "--namespace-root must be absolute: relative/dir"},
            {"empty root", [] { auto a = all_flags; a[1] = ""; return a; }(), {}, "--namespace-root must be absolute: "},
            {"missing chat stream", without(all_flags, "--chat-stream-socket-path"), {},
             "--chat-stream-socket-path must be provided"},
            {"env fallback", without(all_flags, "--terminal-input-socket-path"),
             {{"DOVREL_CORE_DAEMON_TERMINAL_INPUT_SOCKET_PATH", "/x"}}, "ok"},
            {"empty env counts as absent", without(all_flags, "--terminal-input-socket-path"),
             {{"DOVREL_CORE_DAEMON_TERMINAL_INPUT_SOCKET_PATH", ""}}, "--terminal-input-socket-path must be provided"},
            {"unknown option", [] { auto a = all_flags; a.push_back("--bogus"); return a; }(), {}, "exit 2"},
            {"positional argument", [] { auto a = all_flags; a.push_back("extra"); return a; }(), {}, "exit 2"},
            {"repeated option", [] { auto a = all_flags; a.insert(a.end(), {"--socket-path", "/y"}); return a; }(), {},
             "exit 2"},
            {"missing value", {"--namespace-root"}, {}, "exit 2"},
            {"help", {"--help"}, {}, "exit 0"},
            {"runtime check with more", {"--dovrel-runtime-check", "--help"}, {}, "exit 0"},
        },
        [](const Case& c) { EXPECT_EQ(first_failure(c.args, env_of(c.env)), c.expected); });
}

TEST(CommandLine, TakesEverythingFromTheEnvironmentAndTheFlagWins) {
    std::map<std::string, std::string> env = {
        {"DOVREL_CORE_DAEMON_NAMESPACE_ROOT", "/env-ns"},
        {"DOVREL_CORE_DAEMON_SOCKET_PATH", "/env/rpc"},
        {"DOVREL_CORE_DAEMON_EVENTS_SOCKET_PATH", "/env/events"},
        {"DOVREL_CORE_DAEMON_TERMINAL_SOCKET_PATH", "/env/terminal"},
        {"DOVREL_CORE_DAEMON_TERMINAL_DATA_SOCKET_PATH", "/env/td"},
        {"DOVREL_CORE_DAEMON_CHAT_STREAM_SOCKET_PATH", "/env/cs"},
        {"DOVREL_CORE_DAEMON_TERMINAL_INPUT_SOCKET_PATH", "/env/ti"},
    };
    auto parsed = parse_command_line({"--socket-path", "/flag/rpc"}, env_of(env));
    auto paths = require_start_up_paths(std::get<Cli>(parsed));
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->namespace_root, "/env-ns");
    EXPECT_EQ(paths->endpoints[0], "/flag/rpc");
    EXPECT_EQ(paths->endpoints[5], "/env/ti");
    auto summary = startup_summary(std::get<Cli>(parsed));
    EXPECT_EQ(json::write_sorted(json::value(summary)),
              R"({"hasChatStreamSocketPath":true,"hasEventsSocketPath":true,"hasSocketPath":true,)"
              R"("hasTerminalDataSocketPath":true,"hasTerminalInputSocketPath":true,"hasTerminalSocketPath":true,)"
              R"("namespaceRoot":"/env-ns"})");
}

TEST(OwnerContract, ParsesAndReportsTheFirstInvalidValue) {
    const std::map<std::string, std::string> good = {{"DOVREL_CORE_DAEMON_OWNER_PID", " 42 "},
                                                     {"DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID", " owner-1 "},
                                                     {"DOVREL_CORE_DAEMON_OWNER_MODE", "desktop"},
                                                     {"DOVREL_CORE_DAEMON_OWNER_FD", "-1"}};
    auto with = [&](std::string key, std::optional<std::string> value) {
        auto env = good;
        if (value) env[key] = *value;
        else env.erase(key);
        return env;
    };
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> env;
        std::string error;  // empty: accepted
    };
    const std::string prefix = "invalid desktop daemon owner contract: ";
    for_each_case<Case>(
        {
            {"valid", good, ""},
            {"plus sign", with("DOVREL_CORE_DAEMON_OWNER_PID", "+7"), ""},
            {"pid minus one", with("DOVREL_CORE_DAEMON_OWNER_PID", "-1"), prefix + "desktop daemon owner pid is required"},
            {"pid 2^32", with("DOVREL_CORE_DAEMON_OWNER_PID", "4294967296"), prefix + "desktop daemon owner pid is required"},
            {"pid word", with("DOVREL_CORE_DAEMON_OWNER_PID", "abc"), prefix + "desktop daemon owner pid is required"},
            {"nothing set", {}, prefix + "desktop daemon owner pid is required"},
            {"blank instance", with("DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID", "  "),
             prefix + "desktop daemon owner instance id is required"},
            {"mode with space", with("DOVREL_CORE_DAEMON_OWNER_MODE", " desktop"),
             prefix + "desktop daemon owner mode must be desktop"},
            {"mode capital", with("DOVREL_CORE_DAEMON_OWNER_MODE", "Desktop"),
             prefix + "desktop daemon owner mode must be desktop"},
            {"fd missing", with("DOVREL_CORE_DAEMON_OWNER_FD", std::nullopt),
             prefix + "desktop daemon owner-death fd is required"},
            {"fd too big", with("DOVREL_CORE_DAEMON_OWNER_FD", "2147483648"),
             prefix + "desktop daemon owner-death fd is required"},
        },
        [](const Case& c) {
            auto r = read_desktop_owner_contract(env_of(c.env));
            if (c.error.empty()) {
                ASSERT_TRUE(r.has_value()) << r.error();
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), c.error);
            }
        });
    auto r = read_desktop_owner_contract(env_of(good));
    EXPECT_EQ(*r, (DesktopOwnerContract{42, "owner-1", "desktop", -1}));
}

TEST(OwnerContract, OwnerDeathDescriptorMustBeAnOpenPipeOrSocket) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_TRUE(adopt_owner_death_fd(p[0]).has_value());
    EXPECT_TRUE(::fcntl(p[0], F_GETFD) & FD_CLOEXEC);
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    EXPECT_TRUE(adopt_owner_death_fd(s[0]).has_value());
    int file = ::open("/dev/null", O_RDONLY);
    EXPECT_FALSE(adopt_owner_death_fd(file).has_value());
    EXPECT_FALSE(adopt_owner_death_fd(-1).has_value());
    ::close(p[1]);
    ::close(s[1]);
    EXPECT_FALSE(adopt_owner_death_fd(p[1]).has_value());  // closed
    for (int fd : {p[0], s[0], file}) ::close(fd);
}

TEST(StartupEnvironment, InstanceAndGenerationIds) {
    EXPECT_EQ(read_daemon_instance_id(env_of({})).error(), "DOVREL_CORE_DAEMON_INSTANCE_ID must be provided");
    EXPECT_EQ(read_daemon_instance_id(env_of({{"DOVREL_CORE_DAEMON_INSTANCE_ID", " "}})).error(),
              "DOVREL_CORE_DAEMON_INSTANCE_ID must not be empty");
    EXPECT_EQ(*read_daemon_instance_id(env_of({{"DOVREL_CORE_DAEMON_INSTANCE_ID", " d1 "}})), "d1");
    EXPECT_EQ(read_runtime_generation_id(env_of({{"DOVREL_NATIVE_RUNTIME_GENERATION_ID", "   "}})), std::nullopt);
    EXPECT_EQ(read_runtime_generation_id(env_of({{"DOVREL_NATIVE_RUNTIME_GENERATION_ID", " g "}})), "g");
}

TEST(StartupEnvironment, MigratesLegacyVariablesWithoutOverwriting) {
    ::setenv("TAMBERLOW_FOO_A", "1", 1);
    ::unsetenv("DOVREL_FOO_A");
    ::setenv("TAMBERLOW_FOO_B", "1", 1);
    ::setenv("DOVREL_FOO_B", "2", 1);
    ::setenv("TAMBERLOW_FOO_C", "1", 1);
    ::setenv("DOVREL_FOO_C", "", 1);
    ::setenv("TAMBERLOW_FOO_D", "", 1);
    ::unsetenv("DOVREL_FOO_D");
    migrate_legacy_environment();
    EXPECT_STREQ(std::getenv("DOVREL_FOO_A"), "1");
    EXPECT_STREQ(std::getenv("DOVREL_FOO_B"), "2");
    EXPECT_STREQ(std::getenv("DOVREL_FOO_C"), "1");
    EXPECT_EQ(std::getenv("DOVREL_FOO_D"), nullptr);
    EXPECT_STREQ(std::getenv("TAMBERLOW_FOO_A"), "1");
}

TEST(StartupEnvironment, SecretsAreTakenOnceAndLeaveTheEnvironment) {
    ::setenv("DOVREL_CORE_DAEMON_CLIENT_TOKEN", " tok ", 1);
    ::setenv("TAMBERLOW_CORE_DAEMON_CLIENT_TOKEN", "legacy", 1);
    ::setenv("DOVREL_CORE_DAEMON_DB_KEY_HEX", "  ", 1);
    auto secrets = take_startup_secrets();
    EXPECT_EQ(secrets.client_token, "tok");
    EXPECT_EQ(secrets.database_key_hex, std::nullopt);
    for (const char* name : {"DOVREL_CORE_DAEMON_CLIENT_TOKEN", "TAMBERLOW_CORE_DAEMON_CLIENT_TOKEN",
                             "DOVREL_CORE_DAEMON_DB_KEY_HEX", "TAMBERLOW_CORE_DAEMON_DB_KEY_HEX"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace dovrel::daemon
