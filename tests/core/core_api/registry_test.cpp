#include "core/core_api/pilot.hpp"
#include "core/core_api/registry.hpp"
#include "core/core_api/workspace_contracts.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace dovrel::core_api {
namespace {

using dovrel::testing::for_each_case;

json::value parse(std::string_view text) { return *json::read(text); }

CoreInvocationContext context() {
    return CoreInvocationContext{
        .session = {.sessionId = "s1", .clientId = "local:1", .capabilities = {"workspace.read"}},
        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30),
        .cancellation = CancellationSignal().child(),
    };
}

// A command with a hand-made result schema, for checks that look at schemas.
CoreCommandRegistration raw_command(std::string id, json::value result_schema = json::object{{"type", "object"}}) {
    CoreCommandRegistration r;
    r.contract = new_read_contract("test.read", 1000);
    r.namespace_name = id.substr(0, id.find('.'));
    r.id = std::move(id);
    r.params_schema = json::object{{"type", "object"}};
    r.result_schema = std::move(result_schema);
    return r;
}

CoreEventRegistration raw_event(std::string id, CoreEventDelivery delivery, std::optional<std::string> snapshot) {
    CoreEventRegistration r;
    r.contract.delivery = delivery;
    r.contract.snapshotMethod = std::move(snapshot);
    r.contract.streamIdentity = id;
    r.namespace_name = id.substr(0, id.find('.'));
    r.id = std::move(id);
    r.selector_schema = json::object{{"type", "object"}};
    r.payload_schema = json::object{{"type", "object"}};
    return r;
}

TEST(CoreRegistry, ValidatesIdentifiers) {
    struct Case {
        std::string_view name;
        std::string id;
        bool valid;
    };
    for_each_case<Case>(
        {
            {"two segments", "a.b", true},
            {"digits", "a1.b2.c3", true},
            {"camel case", "workspaceMutationRuntime.listWorkspaces", true},
            {"one segment", "a", false},
            {"capital first segment", "A.b", false},
            {"capital second segment", "a.B", false},
            {"empty middle segment", "a..b", false},
            {"trailing dot", "a.b.", false},
            {"leading dot", ".a.b", false},
            {"hyphen", "a.b-c", false},
            {"space", "a.b c", false},
            {"digit first", "a.1b", false},
            {"empty", "", false},
        },
        [](const Case& c) {
            auto r = validate_protocol_identifier(c.id);
            EXPECT_EQ(r.has_value(), c.valid);
            if (!c.valid) {
                EXPECT_EQ(r.error().kind, CoreRegistryErrorKind::InvalidIdentifier);
                EXPECT_EQ(r.error().id, c.id);
            }
        });
    CoreRegistryBuilder builder;
    EXPECT_EQ(builder.add_command(raw_command("A.b")).error().message(), R"(InvalidIdentifier("A.b"))");
}

TEST(CoreRegistry, RefusesTheSameIdTwiceButLetsACommandAndAnEventShareOne) {
    CoreRegistryBuilder builder;
    ASSERT_TRUE(builder.add_command(raw_command("a.b")));
    auto again = builder.add_command(raw_command("a.b"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), R"(DuplicateCommand("a.b"))");
    ASSERT_TRUE(builder.add_event(raw_event("a.b", CoreEventDelivery::ephemeral, std::nullopt)));
    auto event_again = builder.add_event(raw_event("a.b", CoreEventDelivery::ephemeral, std::nullopt));
    ASSERT_FALSE(event_again);
    EXPECT_EQ(event_again.error().kind, CoreRegistryErrorKind::DuplicateEvent);
    EXPECT_TRUE(std::move(builder).finish());
}

TEST(CoreRegistry, StatefulEventsNeedASnapshotCommandWithACursor) {
    const json::value with_cursor = contract_root_schema<NetworkStatusGetSnapshotResult>(record::Contract::serialize);
    const json::value without_epoch =
        parse(R"({"type":"object","required":["cursor"],"properties":{"cursor":{"type":"object","properties":{"streamId":{},"sequence":{"pattern":"^(0|[1-9][0-9]*)$"}}}}})");
    struct Case {
        std::string_view name;
        CoreEventDelivery delivery;
        std::optional<std::string> snapshot;
        json::value snapshot_result;
        std::string error;  // "" when the registry builds
    };
    for_each_case<Case>(
        {
            {"no snapshot named", CoreEventDelivery::stateful, std::nullopt, with_cursor,
             R"(MissingSnapshotCommand { event: "s.updated", command: "" })"},
            {"ephemeral without snapshot", CoreEventDelivery::ephemeral, std::nullopt, with_cursor, ""},
            {"snapshot not registered", CoreEventDelivery::stateful, "s.other", with_cursor,
             R"(MissingSnapshotCommand { event: "s.updated", command: "s.other" })"},
            {"snapshot without epoch", CoreEventDelivery::stateful, "s.get", without_epoch,
             R"(SnapshotMissingCursor { event: "s.updated", command: "s.get" })"},
            {"snapshot with cursor", CoreEventDelivery::stateful, "s.get", with_cursor, ""},
        },
        [](const Case& c) {
            CoreRegistryBuilder builder;
            ASSERT_TRUE(builder.add_command(raw_command("s.get", c.snapshot_result)));
            ASSERT_TRUE(builder.add_event(raw_event("s.updated", c.delivery, c.snapshot)));
            auto built = std::move(builder).finish();
            EXPECT_EQ(built ? std::string() : built.error().message(), c.error);
        });
}

TEST(CoreRegistry, SchemaNamesMustMeanOneSchema) {
    auto with_task = [](json::value task) {
        json::object s{{"type", "object"}};
        s["$defs"] = json::object{{"WorkspaceTask", std::move(task)}};
        return json::value(std::move(s));
    };
    const json::value task = contract_root_schema<WorkspaceTask>(record::Contract::serialize);
    json::value changed = task;
    changed.as_object()["properties"].as_object()["position"].as_object()["format"] = "int64";

    CoreRegistryBuilder same;
    ASSERT_TRUE(same.add_command(raw_command("a.one", with_task(task))));
    ASSERT_TRUE(same.add_command(raw_command("a.two", with_task(task))));
    EXPECT_TRUE(std::move(same).finish());

    CoreRegistryBuilder differing;
    ASSERT_TRUE(differing.add_command(raw_command("a.one", with_task(task))));
    ASSERT_TRUE(differing.add_command(raw_command("a.two", with_task(changed))));
    auto built = std::move(differing).finish();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), R"(TypeNameCollision("WorkspaceTask"))");
}

TEST(CoreRegistry, ThisBuildRegistersThreeCommandsAndOneEventInIdOrder) {
    auto registry = build_core_registry(nullptr);
    ASSERT_TRUE(registry) << registry.error().message();
    EXPECT_EQ(registry->version(), "0.1.0-dev.2");
    std::vector<std::string> ids;
    for (const auto& [id, c] : registry->commands()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"networkStatusRuntime.getSnapshot", "workspaceMutationRuntime.getWorkspaceById",
                                             "workspaceMutationRuntime.listWorkspaces"}));
    ASSERT_EQ(registry->events().size(), 1u);
    const auto* updated = registry->event("networkStatusRuntime.updated");
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->contract.replayRetention, 32u);
    EXPECT_EQ(updated->contract.snapshotMethod, "networkStatusRuntime.getSnapshot");

    const auto* list = registry->command("workspaceMutationRuntime.listWorkspaces");
    ASSERT_NE(list, nullptr);
    CoreCommandContract expected = new_read_contract("workspace.read", 30000);
    expected.costClass = "workspace_discovery";
    expected.resourceScopeField = "projectId";
    EXPECT_EQ(list->contract, expected);
    EXPECT_EQ(list->namespace_name, "workspaceMutationRuntime");
    EXPECT_EQ(list->result_schema.at("title"), "Array_of_WorkspaceSummary");
    EXPECT_EQ(registry->command("workspaceMutationRuntime.getWorkspaceById")->contract.costClass, "workspace_navigation");
    EXPECT_EQ(registry->command("networkStatusRuntime.getSnapshot")->contract, new_read_contract("network_status.read", 5000));
    EXPECT_EQ(registry->command("nope.nope"), nullptr);

    EXPECT_EQ(routing_registry().get(), routing_registry().get());
}

TEST(CoreRegistry, DecodersTakeObjectsOrArraysOfTheParams) {
    auto registry = *build_core_registry(nullptr);
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string input;
        std::string error;  // "" when the input decodes
    };
    const std::string resource = "resource ID must contain a non-whitespace character and at most 256 characters";
    for_each_case<Case>(
        {
            {"snapshot from {}", "networkStatusRuntime.getSnapshot", "{}", ""},
            {"snapshot from []", "networkStatusRuntime.getSnapshot", "[]", ""},
            {"snapshot with a member", "networkStatusRuntime.getSnapshot", R"({"x":1})", "unknown field `x`, there are no fields"},
            {"snapshot with an element", "networkStatusRuntime.getSnapshot", "[1]",
             "invalid length 1, expected struct NetworkStatusGetSnapshotParams with 0 elements"},
            {"snapshot from null", "networkStatusRuntime.getSnapshot", "null",
             "invalid type: null, expected struct NetworkStatusGetSnapshotParams"},
            {"list by object", "workspaceMutationRuntime.listWorkspaces", R"({"projectId":"p1"})", ""},
            {"list with a further member", "workspaceMutationRuntime.listWorkspaces", R"({"projectId":"p1","x":1})",
             "unknown field `x`, expected `projectId`"},
            {"list with a blank project", "workspaceMutationRuntime.listWorkspaces", R"({"projectId":"  "})", resource},
            {"list by array", "workspaceMutationRuntime.listWorkspaces", R"(["p1"])", ""},
            {"list by array of two", "workspaceMutationRuntime.listWorkspaces", R"(["p1","w1"])",
             "invalid length 2, expected struct WorkspaceListParams with 1 element"},
            {"get by array of two", "workspaceMutationRuntime.getWorkspaceById", R"(["p1","w1"])", ""},
            {"get without workspace", "workspaceMutationRuntime.getWorkspaceById", R"({"projectId":"p1"})",
             "missing field `workspaceId`"},
        },
        [&](const Case& c) {
            const auto* command = registry.command(c.command);
            ASSERT_NE(command, nullptr);
            auto decoded = command->decoder(parse(c.input));
            if (c.error.empty()) {
                EXPECT_TRUE(decoded.has_value()) << decoded.error().details;
                return;
            }
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().code, protocol::CoreErrorCode::invalid_request);
            EXPECT_EQ(decoded.error().failurePhase, protocol::CoreFailurePhase::validation);
            EXPECT_EQ(decoded.error().message, "invalid request");
            EXPECT_EQ(decoded.error().details, (json::object{{"message", c.error}}));
        });
}

CoreCommandOutcome run(const CoreCommandRegistry& registry, std::string_view id, std::string_view input) {
    const auto* command = registry.command(id);
    auto params = command->decoder(parse(input));
    EXPECT_TRUE(params.has_value());
    return command->handler(context(), std::move(*params)).drive();
}

TEST(CoreRegistry, WorkspaceHandlersWithoutReadsAnswerUnavailable) {
    auto registry = routing_registry();
    for (auto [id, input] : {std::pair{"workspaceMutationRuntime.listWorkspaces", R"({"projectId":"p"})"},
                             std::pair{"workspaceMutationRuntime.getWorkspaceById", R"(["p","w"])"}}) {
        auto outcome = run(*registry, id, input);
        ASSERT_FALSE(outcome.has_value()) << id;
        const auto& f = outcome.error();
        EXPECT_EQ(f.message, "workspace runtime unavailable");
        EXPECT_EQ(f.code, protocol::CoreErrorCode::unavailable);
        EXPECT_EQ(f.failurePhase, protocol::CoreFailurePhase::dependency);
        EXPECT_EQ(f.outcome, protocol::CoreOutcome::known_failed);
        EXPECT_TRUE(f.retryable);
        EXPECT_EQ(f.details, json::object());
        EXPECT_FALSE(f.retryAfterMs.has_value());
    }
    // The network status snapshot needs no workspace reads.
    auto snapshot = run(*registry, "networkStatusRuntime.getSnapshot", "{}");
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->at("snapshot").at("reason"), "startup");
}

protocol::CoreFailure failure(std::string message) {
    protocol::CoreFailure f;
    f.message = std::move(message);
    return f;
}

// Reads that answer one summary, and count how often they ran.
class FakeReads : public WorkspaceReadCommands {
public:
    mutable std::atomic<int> runs{0};
    WorkspaceSummary summary;

    CommandFuture<std::vector<WorkspaceSummary>> list_workspaces(CoreInvocationContext context,
                                                                 WorkspaceListParams params) const override {
        return CommandFuture<std::vector<WorkspaceSummary>>([this, context, params]() -> CommandFuture<std::vector<WorkspaceSummary>>::Outcome {
            ++runs;
            if (context.cancellation.is_cancelled()) return std::unexpected(failure("request cancelled"));
            WorkspaceSummary s = summary;
            s.metadata.projectId = params.projectId.value;
            return std::vector<WorkspaceSummary>{s};
        });
    }
    CommandFuture<WorkspaceGetResult> get_workspace(CoreInvocationContext, WorkspaceGetParams) const override {
        return CommandFuture<WorkspaceGetResult>::ready(std::unexpected(failure("not here")));
    }
};

TEST(CoreRegistry, HandlersRunTheirBodyOnlyWhenDrivenAndEncodeTheResult) {
    auto reads = std::make_shared<FakeReads>();
    reads->summary.metadata.id = "w1";
    reads->summary._count.running.value = 2;
    auto registry = build_core_registry(reads);
    ASSERT_TRUE(registry);
    const auto* list = registry->command("workspaceMutationRuntime.listWorkspaces");
    auto future = list->handler(context(), *list->decoder(parse(R"(["p9"])")));
    EXPECT_EQ(reads->runs, 0);
    auto outcome = std::move(future).drive();
    EXPECT_EQ(reads->runs, 1);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->is_array());
    const auto& summary = outcome->as_array().at(0).as_object();
    EXPECT_EQ(summary.begin()->key(), "_count");
    EXPECT_EQ(summary.at("projectId"), "p9");
    EXPECT_EQ(summary.at("_count").at("running"), 2);

    auto cancelled = context();
    cancelled.cancellation.cancel();
    auto refused = list->handler(cancelled, *list->decoder(parse(R"(["p9"])"))).drive();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "request cancelled");
}

TEST(CancellationSignal, ChildrenSeeTheirParentsCancellation) {
    CancellationSignal session;
    auto invocation = session.child();
    auto other = session.child();
    invocation.cancel();
    EXPECT_TRUE(invocation.is_cancelled());
    EXPECT_FALSE(session.is_cancelled());
    EXPECT_FALSE(other.is_cancelled());
    session.cancel();
    EXPECT_TRUE(other.is_cancelled());
}

}  // namespace
}  // namespace dovrel::core_api
