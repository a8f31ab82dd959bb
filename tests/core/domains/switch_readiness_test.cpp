#include "core/domains/agent/switch_readiness.hpp"

#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_auth.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dovrel::domains::agent::switch_readiness {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view seed = R"(
INSERT INTO Project (id, name, path, archived, environment_kind) VALUES
  ('P1', 'Remote', '/p1', 0, 'ssh'), ('P2', 'Local', '/p2', 0, 'local-unix');
INSERT INTO Workspace (id, project_id, title, path) VALUES ('W1', 'P1', 'R', '/w1'), ('W2', 'P2', 'L', '/w2');
INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES
  ('B1', 'W1', 'task', 'b1', '2024-01-01 00:00:00'), ('B2', 'W2', 'task', 'b2', '2024-01-01 00:00:00');
INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('G1', 'B1', 'g1', 0), ('G2', 'B2', 'g2', 0);
INSERT INTO Task (id, group_id, title, position, updated_at) VALUES
  ('T1', 'G1', 'remote', 0, '2024-02-01 10:00:00'), ('T2', 'G2', 'local', 0, '2024-02-01 10:00:00');
)";

class SwitchReadiness : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db.pool().get();
        ASSERT_TRUE((*c)->exec(seed));
        ASSERT_TRUE(db::set_agent_available(**c, "mine", true));
        context.connect = [this]() -> std::expected<services::db_lifecycle::PooledConnection, Readiness> {
            auto got = db.pool().get();
            if (!got) return std::unexpected(Readiness{false, 0, json::object{{"stage", "database_connection"}}});
            return std::move(*got);
        };
        context.hook_status = [this](std::string_view) -> std::expected<ManagedHooksProviderStatus, std::string> {
            return hooks;
        };
    }
    std::string check(std::string_view provider, std::string_view task, bool flag = false) {
        auto r = check_switch_provider_readiness(context, provider, task, flag);
        if (r.ready) return "ready";
        return std::to_string(r.failure_class) + " " + json::write(r.diagnostic);
    }

    testing::ActiveTestDatabase db;
    SwitchContext context;
    ManagedHooksProviderStatus hooks{"ready", nullptr, nullptr};
};

TEST_F(SwitchReadiness, RegistryStageNamesTheProviderAndItsState) {
    EXPECT_EQ(check("codex", "T2"), R"(0 {"stage":"provider_registry","reason":"provider_missing","provider":"codex"})");
    EXPECT_EQ(check("codex", "T2", true).substr(0, 2), "8 ");
    auto c = db.pool().get();
    ASSERT_TRUE(db::set_agent_available(**c, "codex", true));
    ASSERT_TRUE(db::set_availability_discovery_status(**c, "codex", "failed", "cli gone"));
    db::AgentSettingsPatch patch;
    patch.disabled = true;
    ASSERT_TRUE(db::upsert_agent_settings(**c, "codex", patch, false));
    EXPECT_EQ(check("codex", "T2"),
              R"(0 {"stage":"provider_registry","provider":"codex","disabled":true,"availability":"failed","diagnostic":"cli gone"})");
}

TEST_F(SwitchReadiness, LaterStagesInTheirOrder) {
    // A custom provider has no sign-in; a blank task id has no hook gate;
    // a remote workspace cannot approve folders here.
    EXPECT_EQ(check("mine", "T1"),
              "2 " + json::write(json::object{{"stage", "folder_trust_setup"}, {"error", json::text_value(remote_unsupported_message)}}));
    hooks = {"missing", json::text_value("install"), json::text_value("absent")};
    const std::string gate = check("mine", " T2 ", true);
    EXPECT_TRUE(gate.starts_with(R"(10 {"stage":"managed_hook_setup","error":"managed-agent-hook-gate-error:{)")) << gate;
    EXPECT_NE(gate.find(R"(\"taskId\":\"T2\")"), std::string::npos) << gate;
    EXPECT_NE(gate.find("Dovrel depends on mine hooks"), std::string::npos) << gate;
    EXPECT_FALSE(hooks_required_notice(context.hook_status, "codex", "  "));

    hooks = {"ready", nullptr, nullptr};
    context.folders.shared_checkouts = [](sqlite::Connection&, const std::string&) {
        return std::expected<std::optional<std::vector<std::string>>, std::string>(std::vector<std::string>{});
    };
    EXPECT_EQ(check("mine", "T2"), R"(2 {"stage":"folder_trust_setup","error":"workspace has no launch folders"})");
}

TEST_F(SwitchReadiness, AFailingSignInCheckCarriesItsMessage) {
    testing::TempDir tmp;
    const auto cli = tmp.path() / "claude";
    std::ofstream(cli) << "#!/bin/sh\necho 'unexpected output' \nexit 3\n";
    fs::permissions(cli, fs::perms::owner_all);
    testing::ScopedEnv bin("CLAUDE_BIN", cli.string());
    testing::ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
    testing::ScopedEnv home("HOME", tmp.path().string());
    auto c = db.pool().get();
    ASSERT_TRUE(db::set_agent_available(**c, "claude", true));
    auto r = check_switch_provider_readiness(context, "claude", "T2", false);
    ASSERT_FALSE(r.ready);
    EXPECT_EQ(r.failure_class, 1);
    EXPECT_EQ(r.diagnostic.at("stage"), "provider_auth");
    EXPECT_EQ(r.diagnostic.at("provider"), "claude");
}

}  // namespace
}  // namespace dovrel::domains::agent::switch_readiness
