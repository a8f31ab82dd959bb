#include "core/domains/agent/assistant_resolution.hpp"

#include "tests/support/active_database.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dovrel::domains::agent::assistant_resolution {
namespace {

using namespace std::chrono_literals;

db::ModelInput model(std::string value, bool is_default = false) {
    db::ModelInput m;
    m.value = std::move(value);
    m.label = m.value;
    m.isDefault = is_default;
    return m;
}

db::AgentModelRow row(std::string value, bool is_default = false) {
    db::AgentModelRow r;
    r.value = std::move(value);
    r.is_provider_default = is_default;
    return r;
}

TEST(AssistantModelMatch, ExactValuesFirstThenClaudeAliases) {
    const std::vector<db::AgentModelRow> models = {row("claude-opus-4-1"), row("claude-opus-4-5", true),
                                                   row("claude-sonnet-4"), row("OPUS")};
    EXPECT_EQ(match_agent_model("claude", "OPUS", models), "OPUS");
    EXPECT_EQ(match_agent_model("claude", " opus ", models), "claude-opus-4-5");
    EXPECT_EQ(match_agent_model("claude", "Sonnet", models), "claude-sonnet-4");
    EXPECT_EQ(match_agent_model("claude", "claude-opus-4-1", models), "claude-opus-4-1");
    EXPECT_EQ(match_agent_model("claude", "CLAUDE-OPUS-4-1", models), std::nullopt);
    EXPECT_EQ(match_agent_model("claude", "haiku", models), std::nullopt);
    EXPECT_EQ(match_agent_model("codex", "opus", models), std::nullopt);
    EXPECT_EQ(match_agent_model("claude", "  ", models), std::nullopt);
}

TEST(DefaultAgentChoice, RequestedThenStoredThenFirstAvailable) {
    RegistryState empty;
    EXPECT_EQ(choose_default_agent(empty, std::nullopt).error(), no_agents_message);

    RegistryState gone{"removed", {"codex", "claude"}, {}};
    EXPECT_EQ(choose_default_agent(gone, std::nullopt), "codex");
    EXPECT_EQ(gone.default_agent, "codex");

    RegistryState flagged{"claude", {"codex", "claude"}, {{"codex", false}}};
    EXPECT_EQ(choose_default_agent(flagged, " codex "), "claude");
    RegistryState fallback{"claude", {"codex", "claude", "mine"}, {{"claude", false}, {"codex", false}, {"mine", true}}};
    EXPECT_EQ(choose_default_agent(fallback, "unknown"), "mine");
    RegistryState none_usable{"claude", {"codex", "claude"}, {{"claude", false}, {"codex", false}}};
    EXPECT_EQ(choose_default_agent(none_usable, std::nullopt), "claude");
}

class AssistantResolutionDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db.pool().get();
        ASSERT_TRUE(db::replace_model_catalogue(**c, "claude", {model("claude-opus-4", true), model("claude-haiku-3")}));
        ASSERT_TRUE(db::set_agent_available(**c, "claude", true));
        ASSERT_TRUE(db::set_availability_discovery_status(**c, "claude", "success", std::nullopt));
        ASSERT_TRUE(db::set_models_discovery_status(**c, "claude", "success", std::nullopt));
    }
    int code(std::string_view agent, std::optional<std::string_view> m) {
        auto r = resolve_assistant_agent_model(agent, m, 7);
        EXPECT_TRUE(r) << r.error();
        if (!r) return -2;
        if (const auto* no = std::get_if<AssistantAgentUnavailable>(&*r)) {
            EXPECT_EQ(no->assistant_kind, 7);
            return no->reason_code;
        }
        return -1;
    }
    std::string model_of(std::string_view agent, std::optional<std::string_view> m) {
        auto r = resolve_assistant_agent_model(agent, m, 0);
        if (!r || !std::holds_alternative<AssistantAgentModel>(*r)) return "<refused>";
        return std::get<AssistantAgentModel>(*r).model;
    }
    void set(auto&& f) {
        auto c = db.pool().get();
        ASSERT_TRUE(f(**c));
    }
    testing::ActiveTestDatabase db;
};

TEST_F(AssistantResolutionDb, ReasonCodesFollowTheRegistry) {
    EXPECT_EQ(model_of(" Claude ", std::nullopt), "claude-opus-4");
    EXPECT_EQ(model_of("claude", "haiku"), "claude-haiku-3");
    EXPECT_EQ(code("gemini", std::nullopt), 0);
    EXPECT_EQ(code("", std::nullopt), 0);
    EXPECT_EQ(code("codex", std::nullopt), 4);  // no registry row
    EXPECT_EQ(code("claude", "gpt-9"), 3);
    set([](auto& c) { return db::set_models_discovery_status(c, "claude", "failed", "x"); });
    EXPECT_EQ(code("claude", "gpt-9"), 4);
    set([](auto& c) { return db::set_agent_available(c, "claude", false); });
    EXPECT_EQ(code("claude", std::nullopt), 2);
    set([](auto& c) { return db::set_availability_discovery_status(c, "claude", "failed", "gone"); });
    EXPECT_EQ(code("claude", std::nullopt), 4);
    db::AgentSettingsPatch patch;
    patch.disabled = true;
    set([&](auto& c) { return db::upsert_agent_settings(c, "claude", patch, false); });
    EXPECT_EQ(code("claude", "claude-opus-4"), 1);
}

TEST_F(AssistantResolutionDb, ARunningDiscoveryIsWaitedForOnce) {
    const auto config = *services::db_lifecycle::active_database_config();
    provider_refresh::set_discovery_state(config, "claude", 1, 1);
    std::jthread finisher([&] {
        std::this_thread::sleep_for(200ms);
        auto c = db.pool().get();
        (void)db::replace_model_catalogue(**c, "claude", {model("claude-sonnet-5", true)});
        provider_refresh::set_discovery_state(config, "claude", 1, 2);
    });
    EXPECT_EQ(model_of("claude", std::nullopt), "claude-sonnet-5");
    finisher.join();

    // Still running after the wait: the second pass does not wait again.
    provider_refresh::set_discovery_state(config, "claude", 0, 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(code("claude", std::nullopt), 4);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, discovery_wait_limit);
    EXPECT_LT(waited, discovery_wait_limit * 3);
    provider_refresh::set_discovery_state(config, "claude", 0, 2);
}

}  // namespace
}  // namespace dovrel::domains::agent::assistant_resolution
