// The entry's share of the daemon state: role, capacity and the admission
// memory policy.

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dovrel::daemon {
namespace {

using testing::for_each_case;

TEST(BootstrapState, RoleMustBeSetExplicitly) {
    struct Case {
        std::string_view name;
        std::optional<std::string> raw;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"unset", std::nullopt, "DOVREL_CORE_DAEMON_ROLE is required; set it explicitly to default or secondary"},
            {"blank", "  ", "DOVREL_CORE_DAEMON_ROLE must be set explicitly to default or secondary"},
            {"capital", "Default", "invalid DOVREL_CORE_DAEMON_ROLE value Default; expected default or secondary"},
            {"not text", std::string("\xff"),
             "DOVREL_CORE_DAEMON_ROLE must be valid Unicode and set explicitly to default or secondary"},
            {"secondary with blank", "secondary ", "secondary"},
            {"default", "default", "default"},
        },
        [](const Case& c) {
            auto r = read_daemon_role(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt);
            EXPECT_EQ(r ? std::string(daemon_role_name(*r)) : r.error(), c.expected);
        });
}

TEST(BootstrapState, AdmissionPolicyFromMemoryAndCores) {
    constexpr std::uint64_t mib = 1024ull * 1024, gib = 1024 * mib;
    auto p = terminal_admission_memory_policy(8 * gib, 8);
    EXPECT_EQ(p.minimum_available_memory_bytes, 858993459u);   // 819.2 MiB, rounded down
    EXPECT_EQ(p.maximum_process_tree_rss_bytes, 5153960755u);  // 4.8 GiB, rounded down
    EXPECT_EQ(p.foreground_memory_reserve_bytes, 512 * mib);
    EXPECT_EQ(p.max_background_managed_processes, 7u);
    auto unknown = terminal_admission_memory_policy(std::nullopt, std::nullopt);
    EXPECT_EQ(unknown.total_system_memory_bytes, 16 * gib);
    EXPECT_EQ(unknown.max_background_managed_processes, 4u);
    auto big = terminal_admission_memory_policy(256 * gib, 64);
    EXPECT_EQ(big.minimum_available_memory_bytes, 4 * gib);
    EXPECT_EQ(big.maximum_process_tree_rss_bytes, 32 * gib);
    EXPECT_EQ(big.foreground_memory_reserve_bytes, 2 * gib);
    EXPECT_EQ(big.max_background_managed_processes, 12u);
    EXPECT_EQ(parse_pty_max("4096\n"), 4096u);
    EXPECT_EQ(parse_pty_max("nonsense"), 1024u);
}

TEST(BootstrapState, BuildsTheStateFromTheEnvironment) {
    std::map<std::string, std::string> vars = {{"DOVREL_CORE_DAEMON_ROLE", "default"},
                                               {"DOVREL_CORE_DAEMON_OWNER_PID", "42"},
                                               {"DOVREL_CORE_DAEMON_OWNER_MODE", "desktop"},
                                               {"DOVREL_CORE_DAEMON_DB_PATH", " "}};
    EnvLookup env = [&](std::string_view n) -> std::optional<std::string> {
        auto it = vars.find(std::string(n));
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    BootstrapInputs inputs;
    inputs.daemon_instance_id = "d1";
    inputs.secrets.client_token = "token";
    auto state = bootstrap_daemon_state(inputs, env);
    ASSERT_TRUE(state.has_value()) << state.error();
    const auto& s = **state;
    EXPECT_EQ(s.environment_id, "local-native");
    EXPECT_EQ(s.client_token(), "token");
    EXPECT_EQ(s.database_path, std::nullopt);
    EXPECT_FALSE(s.database().has_value());
    EXPECT_EQ(s.owner_record().owner_pid, 42u);
    EXPECT_EQ(s.owner_record().owner_instance_id, std::nullopt);
    EXPECT_EQ(s.runtime_profile.capabilities,
              (std::vector<std::string>{"agent_execution", "desktop_mcp_bridge", "managed_hooks", "pty_execution"}));
    EXPECT_EQ(current_daemon_state(), *state);
    vars.erase("DOVREL_CORE_DAEMON_ROLE");
    EXPECT_FALSE(bootstrap_daemon_state(inputs, env).has_value());
}

}  // namespace
}  // namespace dovrel::daemon
