// The agents domain's dispatch without a daemon: argument rules, the
// provider predicates, and the permission request broker seeded directly.

#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_permission_broker.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::agent {
namespace {

namespace broker = services::agent_permission_broker;

std::string answer(std::string_view command, std::string_view args) {
    auto r = dispatch_agent_command(command, args);
    return r ? *r : "error: " + r.error().message;
}

TEST(AgentDomainDispatch, ArgumentsAndPredicates) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view args;
        std::string expected;
    };
    testing::for_each_case<Case>(
        {
            {"hasAuth claude", "hasAuth", R"({"agent":"claude"})", "true"},
            {"hasAuth capital", "hasAuth", R"({"agent":"Claude"})", "false"},
            {"hasUsage empty", "hasUsage", R"({"agent":""})", "false"},
            {"agent not a string", "hasUsage", R"({"agent":1})", "error: missing required field: agent"},
            {"args not an object", "hasAuth", "[1]", "error: missing required field: agent"},
            {"bad JSON before the name", "nope", "{", "error: "},
            {"unknown name", "nope", "{}", "error: unknown agent command: nope"},
            {"custom agents have their own table", "customAgentsWhatever", "{}",
             "error: unknown custom agents command: customAgentsWhatever"},
            {"decision checked before lookup", "resolvePermissionRequest", R"({"requestId":"x","decision":"Allow"})",
             "error: unsupported permission decision: Allow"},
        },
        [](const Case& c) { EXPECT_TRUE(answer(c.command, c.args).starts_with(c.expected)) << answer(c.command, c.args); });
    EXPECT_EQ(parse_agent_provider("  CODEX ").value(), AgentProvider::Codex);
    EXPECT_EQ(parse_agent_provider(" Gemini").error(), "unsupported agent provider: gemini");
}

broker::PendingPermissionRequest request(std::string id, std::string created_at) {
    broker::PendingPermissionRequest r;
    r.id = std::move(id);
    r.environmentId = "local-native";
    r.provider = "claude";
    r.targetKind = "task";
    r.runtimeSessionId = "s1";
    r.toolName = "Bash";
    r.inputPreview = "ls";
    r.createdAt = std::move(created_at);
    return r;
}

TEST(AgentDomainDispatch, SeededBrokerOrderAndAnswers) {
    std::vector<std::string> heard;
    auto waiter = [&](std::string who) { return [&heard, who](bool deny) { heard.push_back(who + (deny ? ":deny" : ":allow")); }; };
    ASSERT_TRUE(broker::register_request(request("b", "2026-01-01T00:00:02Z"), waiter("b1")));
    ASSERT_TRUE(broker::register_request(request("a", "2026-01-01T00:00:02Z"), waiter("a1")));
    ASSERT_TRUE(broker::register_request(request("c", "2026-01-01T00:00:01Z"), waiter("c1")));
    ASSERT_TRUE(broker::register_request(request("a", "2026-01-01T00:00:02Z"), waiter("a2")));

    auto listed = json::read(answer("listPermissionRequests", "{}")).value();
    std::vector<std::string> ids;
    for (const auto& r : listed.at("requests").as_array()) ids.emplace_back(r.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(listed.at("requests").at(0).at("agentRunId"), nullptr);
    EXPECT_EQ(listed.at("requests").at(0).as_object().size(), 13u);

    EXPECT_TRUE(answer("resolvePermissionRequest", R"({"requestId":"a","decision":"Allow"})").starts_with("error:"));
    auto after = json::read(answer("resolvePermissionRequest", R"({"requestId":"a","decision":"deny"})")).value();
    EXPECT_EQ(heard, (std::vector<std::string>{"a1:deny", "a2:deny"}));
    EXPECT_EQ(after.at("requests").as_array().size(), 2u);
    EXPECT_EQ(answer("resolvePermissionRequest", R"({"requestId":"a","decision":"deny"})"),
              "error: permission_request_not_found");
    (void)answer("resolvePermissionRequest", R"({"requestId":"b","decision":"allow"})");
    (void)answer("resolvePermissionRequest", R"({"requestId":"c","decision":"allow"})");
    EXPECT_EQ(heard.back(), "c1:allow");

    for (std::size_t i = 0; i < broker::max_pending; ++i) {
        ASSERT_TRUE(broker::register_request(request("r" + std::to_string(i), "t"), {}));
    }
    EXPECT_FALSE(broker::register_request(request("one-more", "t"), {}).has_value());
    EXPECT_TRUE(broker::register_request(request("r0", "t"), {}).has_value());  // a waiter on a pending one
    for (std::size_t i = 0; i < broker::max_waiters_per_request; ++i) {
        ASSERT_TRUE(broker::register_request(request("r1", "t"), [](bool) {}));
    }
    EXPECT_FALSE(broker::register_request(request("r1", "t"), [](bool) {}).has_value());
    for (std::size_t i = 0; i < broker::max_pending; ++i) (void)broker::take("r" + std::to_string(i));
    EXPECT_TRUE(broker::snapshot().empty());
}

// ------------------------------------------------------------ runtime snapshot

namespace projection = services::agent_registry_runtime_projection;

json::value snapshot() {
    auto text = dispatch_agent_command("getRegistryRuntimeSnapshot", "{}");
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text ? json::read(*text).value() : json::value();
}

TEST(AgentRuntimeSnapshot, RevisionsFactsAndGenerations) {
    install_runtime_sections();
    testing::ActiveTestDatabase db;
    const auto config = services::db_lifecycle::active_database_config().value();
    {
        auto c = db.pool().get();
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(db::agent_registry_upsert(**c, "codex").has_value());
        ASSERT_TRUE(db::agent_registry_upsert(**c, "claude").has_value());
    }
    auto first = snapshot();
    EXPECT_EQ(first.at("revision"), 1);
    EXPECT_EQ(first.at("agents").at(0).at("agent"), "claude");
    EXPECT_EQ(first.at("defaultAgent"), "");
    EXPECT_EQ(first.at("refreshByAgent").at("codex").at("state"), "idle");
    const auto& claude_profiles = first.at("permissionProfilesByAgent").at("claude");
    EXPECT_EQ(claude_profiles.at("fetchedAtMs"), 0);
    for (const auto& o : claude_profiles.at("options").as_array()) {
        EXPECT_EQ(o.at("availability"), "unverified");
        EXPECT_EQ(o.at("unavailableReason"), "Capabilities have not been refreshed yet.");
    }
    ASSERT_TRUE(db::publish_agent_registry_runtime_snapshot(config).has_value());
    EXPECT_EQ(snapshot().at("revision"), 2);

    // A provider known only from a scan, with a long two-line error.
    std::string error = "first line\n" + std::string(600, 'x');
    projection::record_availability(config.generation, "mine", {projection::AvailabilityDiscoveryState::Kind::Failed, false, error});
    projection::record_refresh(config.generation, "claude", json::object{{"state", "running"}});
    auto facts = snapshot();
    EXPECT_EQ(facts.at("revision"), 4);  // two writes
    const auto& agents = facts.at("agents").as_array();
    ASSERT_EQ(agents.size(), 3u);
    const auto& mine = agents[2];
    EXPECT_EQ(mine.at("agent"), "mine");
    EXPECT_EQ(mine.at("label"), "mine");
    EXPECT_EQ(mine.at("icon_name"), "mine");
    EXPECT_EQ(mine.at("brand_color"), "#888888");
    EXPECT_EQ(mine.at("availability_discovery_status"), "failed");
    const std::string shown(mine.at("availability_discovery_error").as_string());
    EXPECT_EQ(shown.size(), 512u);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(facts.at("refreshByAgent").at("claude").at("state"), "running");
    EXPECT_FALSE(facts.at("permissionProfilesByAgent").as_object().contains("mine"));

    // A write of a newer generation empties the facts; this one's are gone.
    projection::record_availability(config.generation + 1, "other", {projection::AvailabilityDiscoveryState::Kind::Running, false, ""});
    auto stale = snapshot();
    EXPECT_EQ(stale.at("agents").as_array().size(), 2u);
    EXPECT_EQ(stale.at("refreshByAgent").at("claude").at("state"), "idle");
}

}  // namespace
}  // namespace dovrel::domains::agent
