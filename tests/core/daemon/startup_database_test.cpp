// The database at start: what the bootstrap does with the configured file
// and key, what it prepares in the database, and that a wrong key loses
// nothing.

#include "core/daemon/startup_reconciliation.hpp"

#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/core/daemon/state_test_support.hpp"
#include "tests/support/cases.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using testing::MigratedDatabase;
namespace db = services::db_lifecycle;

constexpr std::string_view key_a = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view key_b = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(DatabaseAcquisition, RepointsOnlyTheSeededRegistryRow) {
    MigratedDatabase d;
    d.exec("INSERT INTO \"AgentRegistry\" (id, environment_id) VALUES ('wsl', 'wsl-ubuntu')");
    ASSERT_TRUE(acquire_daemon_database(d.pool(), DaemonRole::secondary, "env-a", "host").has_value());
    EXPECT_EQ(d.text("SELECT environment_id FROM \"AgentRegistry\" WHERE id = 'singleton'"), "env-a");
    EXPECT_EQ(d.text("SELECT environment_id FROM \"AgentRegistry\" WHERE id = 'wsl'"), "wsl-ubuntu");

    // An unchanged start changes no row.
    d.exec("UPDATE \"AgentRegistry\" SET updated_at = '2000-01-01 00:00:00'");
    ASSERT_TRUE(acquire_daemon_database(d.pool(), DaemonRole::secondary, "env-a", "host").has_value());
    EXPECT_EQ(d.count("SELECT count(*) FROM \"AgentRegistry\" WHERE updated_at = '2000-01-01 00:00:00'"), 2);

    // An environment whose registry row exists already keeps it; the seeded
    // row is not forced onto the same id.
    ASSERT_TRUE(acquire_daemon_database(d.pool(), DaemonRole::secondary, "wsl-ubuntu", "host").has_value());
    EXPECT_EQ(d.text("SELECT environment_id FROM \"AgentRegistry\" WHERE id = 'singleton'"), "env-a");
    EXPECT_EQ(d.count("SELECT count(*) FROM \"DaemonEnvironment\""), 0);  // a secondary daemon writes none
}

TEST(DatabaseAcquisition, WritesTheDefaultDaemonsEnvironmentRow) {
    MigratedDatabase d;
    ASSERT_TRUE(acquire_daemon_database(d.pool(), DaemonRole::default_role, "local-native", "box").has_value());
    ASSERT_TRUE(acquire_daemon_database(d.pool(), DaemonRole::default_role, "local-native", "box-2").has_value());
    EXPECT_EQ(d.count("SELECT count(*) FROM \"DaemonEnvironment\""), 1);
    EXPECT_EQ(d.text("SELECT id || '|' || kind || '|' || display_name || '|' || lifecycle_mode || '|' || locator_json "
                     "FROM \"DaemonEnvironment\""),
              R"(local-native|local_native|This device|desktop_owned|{"kind":"local_native","host":"box-2"})");
    EXPECT_EQ(host_name_from_environment(testing::env_from({{"HOSTNAME", "  named  "}})), "named");
    EXPECT_EQ(host_name_from_environment(testing::env_from({{"COMPUTERNAME", "pc"}, {"HOSTNAME", "h"}})), "pc");
    EXPECT_FALSE(host_name_from_environment(testing::env_from({})).empty());
}

TEST(StartupDatabase, BootstrapOpensWhatExistsAndKeepsWhyNot) {
    e2e::TempDir dir;
    const auto existing = dir.path() / "existing.db";
    {
        auto pool = db::open_database_pool(existing, std::string(key_a));
        ASSERT_TRUE(pool.has_value()) << pool.error().message;
        ASSERT_TRUE(services::db_migrations::run_migrations_and_checks(*pool).has_value());
    }
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> env;
        std::optional<std::string> key;
        StartupDatabaseOutcome outcome;
        bool open;
        std::string error_prefix;
    };
    for_each_case<Case>(
        {
            {"no path", {{"DOVREL_CORE_DAEMON_ROLE", "default"}}, std::string(key_a),
             StartupDatabaseOutcome::not_configured, false, ""},
            {"missing file",
             {{"DOVREL_CORE_DAEMON_ROLE", "default"},
              {"DOVREL_CORE_DAEMON_DB_PATH", (dir.path() / "missing.db").string()}},
             std::string(key_a), StartupDatabaseOutcome::missing, false, ""},
            {"secondary",
             {{"DOVREL_CORE_DAEMON_ROLE", "secondary"}, {"DOVREL_CORE_DAEMON_DB_PATH", existing.string()}},
             std::string(key_a), StartupDatabaseOutcome::secondary, false, ""},
            {"wrong key",
             {{"DOVREL_CORE_DAEMON_ROLE", "default"}, {"DOVREL_CORE_DAEMON_DB_PATH", existing.string()}},
             std::string(key_b), StartupDatabaseOutcome::failed, false,
             "Database decryption failed — the configured key cannot read this file"},
            {"opened",
             {{"DOVREL_CORE_DAEMON_ROLE", "default"}, {"DOVREL_CORE_DAEMON_DB_PATH", existing.string()}},
             std::string(key_a), StartupDatabaseOutcome::opened, true, ""},
        },
        [&](const Case& c) {
            testing::LogCapture log;
            BootstrapInputs inputs;
            inputs.daemon_instance_id = "d";
            inputs.secrets.database_key_hex = c.key;
            auto state = bootstrap_daemon_state(std::move(inputs), testing::env_from(c.env));
            ASSERT_TRUE(state.has_value()) << state.error();
            auto status = (*state)->startup_database();
            EXPECT_EQ(status.outcome, c.outcome);
            EXPECT_EQ((*state)->database().has_value(), c.open);
            EXPECT_EQ(status.error.value_or("").substr(0, c.error_prefix.size()), c.error_prefix);
            // The key is used once and never kept or logged.
            EXPECT_FALSE((*state)->database_key_hex().has_value());
            EXPECT_EQ(log.text().find(key_a), std::string::npos);
            EXPECT_EQ(log.text().find(key_b), std::string::npos);
            if (c.open) {
                EXPECT_TRUE((*state)->database()->encrypted());
                auto connection = (*state)->database()->get();
                ASSERT_TRUE(connection.has_value());
                EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM \"DaemonEnvironment\" WHERE id = "
                                                   "'local-native'"),
                          1);
            }
            ASSERT_TRUE(db::close_active_database().has_value());
        });
}

// A start with the wrong key must not cost the transactions still in the
// write-ahead log.
TEST(StartupDatabase, WrongKeyLeavesTheWriteAheadLogForTheRightKey) {
    e2e::TempDir dir;
    const auto path = dir.path() / "logged.db";
    {
        auto pool = db::open_database_pool(path, std::string(key_a));
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(services::db_migrations::run_migrations_and_checks(*pool).has_value());
    }
    // A writer that ends without closing: its commit stays in the log.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto key = sqlite::parse_key_hex(std::string(key_a));
        auto c = sqlite::Connection::open(path, *key);
        bool ok = c && db::apply_database_key(*c, *key) &&
                  c->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                          "INSERT INTO \"AgentRegistry\" (id, environment_id) VALUES ('late', 'late-env');");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto wal = path.string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    const auto wal_size = std::filesystem::file_size(wal);
    ASSERT_GT(wal_size, 0u);

    auto check = [](const db::DatabasePool& p) { return services::db_migrations::run_migrations_and_checks(p); };
    auto wrong = db::open_startup_database(path, std::string(key_b), check);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(std::filesystem::file_size(wal), wal_size);

    auto right = db::open_startup_database(path, std::string(key_a), check);
    ASSERT_TRUE(right.has_value() && right->has_value()) << (right ? "" : right.error().message);
    auto c = (**right).get();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->query_int("SELECT count(*) FROM \"AgentRegistry\" WHERE id = 'late'"), 1);
}

TEST(WslGatewayConfig, IsReadOnlyWhenSetAndMustBeValid) {
    const std::string token(64, 'a');
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> env;
        std::string expected;  // the error, or "none", or the services joined
    };
    for_each_case<Case>(
        {
            {"nothing set", {}, "none"},
            {"token only", {{"DOVREL_WSL_MCP_GATEWAY_TOKEN", token}}, "WSL MCP gateway endpoint is invalid"},
            {"bad endpoint",
             {{"DOVREL_WSL_MCP_GATEWAY_ENDPOINT", "localhost:99999"}, {"DOVREL_WSL_MCP_GATEWAY_TOKEN", token}},
             "WSL MCP gateway endpoint is invalid"},
            {"bad generation",
             {{"DOVREL_WSL_MCP_GATEWAY_ENDPOINT", "127.0.0.1:4000"},
              {"DOVREL_WSL_MCP_GATEWAY_GENERATION", std::string(129, 'g')}},
             "WSL MCP gateway generation is invalid"},
            {"short token",
             {{"DOVREL_WSL_MCP_GATEWAY_ENDPOINT", "[::1]:4000"}, {"DOVREL_WSL_MCP_GATEWAY_GENERATION", "g1"},
              {"DOVREL_WSL_MCP_GATEWAY_TOKEN", "abc"}},
             "WSL MCP gateway token is invalid"},
            {"relative bridge",
             {{"DOVREL_WSL_MCP_GATEWAY_ENDPOINT", "127.0.0.1:4000"}, {"DOVREL_WSL_MCP_GATEWAY_GENERATION", "g1"},
              {"DOVREL_WSL_MCP_GATEWAY_TOKEN", token}, {"DOVREL_WSL_MCP_GATEWAY_BRIDGE_PATH", "bin/bridge"}},
             "WSL MCP bridge path is not an absolute Linux path"},
            {"valid",
             {{"DOVREL_WSL_MCP_GATEWAY_ENDPOINT", " 127.0.0.1:4000 "}, {"DOVREL_WSL_MCP_GATEWAY_GENERATION", "g1"},
              {"DOVREL_WSL_MCP_GATEWAY_TOKEN", token}, {"DOVREL_WSL_MCP_GATEWAY_BRIDGE_PATH", "/usr/bin/bridge"},
              {"DOVREL_WSL_MCP_GATEWAY_SERVICES", " computer, other ,browser"}},
             "browser,computer"},
        },
        [](const Case& c) {
            auto config = read_wsl_mcp_gateway_config(testing::env_from(c.env));
            std::string got;
            if (!config) {
                got = config.error();
            } else if (!*config) {
                got = "none";
            } else {
                for (const auto& s : (*config)->services) got += (got.empty() ? "" : ",") + s;
            }
            EXPECT_EQ(got, c.expected);
        });
}

}  // namespace
}  // namespace dovrel::daemon
