// The agents domain's dispatch without a daemon: argument rules, the
// provider predicates, and the permission request broker seeded directly.

#include "core/domains/agent/agent_domain.hpp"
#include "core/services/agent_permission_broker.hpp"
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
            {"custom agents are not unknown", "customAgentsWhatever", "{}", "error: agent command not available yet"},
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

}  // namespace
}  // namespace dovrel::domains::agent
