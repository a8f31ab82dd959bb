#include "core/daemon/domain_registry.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;

json::value params_with_domain(std::string_view domain) {
    json::object o;
    o["domain"] = json::value(boost::json::string_view(domain.data(), domain.size()));
    return o;
}

TEST(DomainIds, CanonicalNamesAndHandlerKindsFollowTheTable) {
    const std::vector<std::string_view> names = {
        "terminal", "task-terminal", "backend-events", "auth", "filesystem", "git", "database",
        "appSessionRuntime", "browserSessionRuntime", "networkStatusRuntime", "agent", "agentFn", "chat",
        "chatSessionRuntime", "contextGeneration", "prRuntime", "cicdRuntime", "cliCommands", "codingTime",
        "compute", "environment", "execution", "export", "feedback", "diagnostics", "mobileGateway",
        "activeContext", "browserMcp", "computerMcp", "github", "appLifecycle", "linear", "linearConnectRuntime",
        "mcp", "preview", "repoManagement", "workspaceEnvironment", "workspaceIntegration", "plugin", "registry",
        "remoteFs", "remoteGit", "session", "settings", "tutorial", "skills", "ssh", "speech", "startup", "system",
        "taskCreationRuntime", "taskEnv", "taskPlanningRuntime", "taskQueueRuntime", "workspaceMutationRuntime",
        "worktree", "unknown"};
    ASSERT_EQ(names.size(), domain_id_count);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto id = domain_id_from_byte(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(id);
        EXPECT_EQ(domain_name(*id), names[i]) << i;
    }
    EXPECT_FALSE(domain_id_from_byte(57));

    std::size_t adapters = 0, with_entry = 0;
    for (std::uint8_t i = 0; i < domain_id_count; ++i) {
        auto kind = domain_handler_kind(static_cast<DomainId>(i));
        adapters += kind == DomainHandlerKind::adapter;
        with_entry += kind != DomainHandlerKind::none;
    }
    EXPECT_EQ(adapters, 36u);
    EXPECT_EQ(with_entry, 53u);
}

TEST(DomainIds, EveryCanonicalNameOfTheBackendDomainsSelectsItsId) {
    // Ids 7-9, 11 and 13-55 are selected by exactly their canonical name.
    for (std::uint8_t i = 7; i <= 55; ++i) {
        if (i == 10 || i == 12) continue;
        auto id = static_cast<DomainId>(i);
        EXPECT_EQ(domain_id_for_name(domain_name(id)), id) << domain_name(id);
    }
}

TEST(DomainIds, ResolvesRequestsByMethodPrefixThenDomainName) {
    struct Case {
        std::string_view name;
        std::string_view method;
        std::optional<std::string_view> domain;
        DomainId expected;
    };
    for_each_case<Case>(
        {
            {"task terminal prefix", "terminal.taskTerminal.start", std::nullopt, DomainId::task_terminal},
            {"terminal prefix", "terminal.applyTaskStatusIntent", std::nullopt, DomainId::terminal},
            {"task conversation wins over params", "taskConversation:history", "git", DomainId::chat_session_runtime},
            {"core api method", "core.ping", std::nullopt, DomainId::backend_events},
            {"backend subscribe", "backend.subscribe", std::nullopt, DomainId::backend_events},
            {"core prefix alone is not enough", "core.other", std::nullopt, DomainId::unknown},
            {"git prefix wins over domain", "git.status", "database", DomainId::git},
            {"fs prefix", "fs.readFile", std::nullopt, DomainId::filesystem},
            {"file prefix", "file.x", std::nullopt, DomainId::filesystem},
            {"database prefix", "database.query", std::nullopt, DomainId::database},
            {"system prefix", "system.info", std::nullopt, DomainId::system},
            {"invoke fs alias", "backend.invoke", "fs", DomainId::filesystem},
            {"invoke file alias", "backend.invoke", "file", DomainId::filesystem},
            {"invoke db alias", "backend.invoke", "db", DomainId::database},
            {"invoke agents alias", "backend.invoke", "agents", DomainId::agent},
            {"invoke chat-session alias", "backend.invoke", "chat-session", DomainId::chat},
            {"invoke taskTerminal alias", "backend.invoke", "taskTerminal", DomainId::task_terminal},
            {"invoke canonical", "backend.invoke", "workspaceMutationRuntime", DomainId::workspace_mutation_runtime},
            {"invoke export", "backend.invoke", "export", DomainId::export_},
            {"names are case-sensitive", "backend.invoke", "FS", DomainId::unknown},
            {"capital git", "backend.invoke", "Git", DomainId::unknown},
            {"backend-events is no domain name", "backend.invoke", "backend-events", DomainId::unknown},
            {"missing domain", "backend.invoke", std::nullopt, DomainId::unknown},
        },
        [](const Case& c) {
            json::value params = c.domain ? params_with_domain(*c.domain) : json::value(json::object{});
            EXPECT_EQ(resolve_domain_id(c.method, &params), c.expected);
        });

    // Params that are absent or whose domain is not text count as the empty name.
    EXPECT_EQ(resolve_domain_id("backend.invoke", nullptr), DomainId::unknown);
    json::value numeric = json::object{{"domain", 4}};
    EXPECT_EQ(resolve_domain_id("backend.invoke", &numeric), DomainId::unknown);
}

TEST(DomainHandlerRegistry, PendingDomainsAnswerWithAnErrorNamingTheDomain) {
    auto registry = DomainHandlerRegistry::Builder().build();
    EXPECT_EQ(registry.entry_count(), 53u);
    EXPECT_EQ(registry.find(DomainId::terminal), nullptr);
    EXPECT_EQ(registry.find(DomainId::backend_events), nullptr);
    EXPECT_EQ(registry.find(DomainId::unknown), nullptr);

    auto* git = registry.find(DomainId::git);
    ASSERT_NE(git, nullptr);
    auto out = git->handle({}, {}, DomainHandlerRequest{"git", "status", "{}", DomainId::git});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "backend domain is not registered: git");

    auto* fs = registry.find(DomainId::filesystem);
    ASSERT_NE(fs, nullptr);
    // Named by the alias the caller used; the canonical name only when none was given.
    out = fs->handle({}, {}, DomainHandlerRequest{"fs", "read", "{}", DomainId::filesystem});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "backend domain is not registered: fs");
    out = fs->handle({}, {}, DomainHandlerRequest{"", "read", "{}", DomainId::filesystem});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "backend domain is not registered: filesystem");
}

TEST(DomainHandlerRegistry, InstalledHandlersReplaceThePlaceholders) {
    struct Echo final : DomainHandler {
        DomainResult handle(const RuntimeDispatchContext&, const RequestContext&, DomainHandlerRequest r) override {
            return json::value(boost::json::string_view(r.command));
        }
    };
    DomainHandlerRegistry::Builder builder;
    builder.set(DomainId::git, std::make_shared<Echo>());
    auto registry = std::move(builder).build();
    auto out = registry.find(DomainId::git)->handle({}, {}, DomainHandlerRequest{"git", "status", "{}", DomainId::git});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, json::value("status"));
}

}  // namespace
}  // namespace dovrel::daemon
