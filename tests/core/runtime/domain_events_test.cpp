#include "core/runtime/domain_events.hpp"

#include "base/time.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

namespace dovrel::runtime {
namespace {

using dovrel::testing::for_each_case;
using Result = std::expected<void, std::string>;

DomainEvent status_event(std::string task_id) {
    TaskStatusChanged payload;
    payload.task_id = std::move(task_id);
    payload.status = "running";
    payload.status_updated_at = "2026-12-17T18:51:34.123Z";
    return make_domain_event("task_service", std::nullopt, DomainEventPayload{payload});
}

DomainEvent mutation_event() {
    return make_domain_event("task_service", "corr-1",
                             DomainEventPayload{TaskMutationCommitted{{"t1", "t2"}, "update", {"/repo"}}});
}

TEST(DomainEventHub, DeliversByKindFilterAndReportsFailures) {
    DomainEventHub hub;
    std::map<std::string, std::vector<DomainEventKind>> seen;
    hub.subscribe("status-only", DomainEventKind::task_status_changed, [&](const DomainEvent& e) -> Result {
        seen["status-only"].push_back(e.kind());
        return {};
    });
    hub.subscribe("everything", std::nullopt, [&](const DomainEvent& e) -> Result {
        seen["everything"].push_back(e.kind());
        return {};
    });
    const auto failing = hub.subscribe("failing", DomainEventKind::task_mutation_committed,
                                       [](const DomainEvent&) -> Result { return std::unexpected(std::string("db locked")); });

    auto delivery = hub.publish(mutation_event());
    EXPECT_EQ(delivery.succeeded, 1u);
    ASSERT_EQ(delivery.failures.size(), 1u);
    EXPECT_EQ(delivery.failures[0].subscriber, "failing");
    EXPECT_EQ(delivery.failures[0].error, "db locked");
    EXPECT_FALSE(delivery.deferred);

    delivery = hub.publish(status_event("t1"));
    EXPECT_EQ(delivery.succeeded, 2u);
    EXPECT_TRUE(delivery.failures.empty());
    EXPECT_EQ(seen["status-only"], (std::vector{DomainEventKind::task_status_changed}));
    EXPECT_EQ(seen["everything"],
              (std::vector{DomainEventKind::task_mutation_committed, DomainEventKind::task_status_changed}));

    EXPECT_TRUE(hub.unsubscribe(failing));
    EXPECT_FALSE(hub.unsubscribe(failing));
    DomainEventHub empty;
    delivery = empty.publish(status_event("t1"));
    EXPECT_EQ(delivery.succeeded, 0u);
    EXPECT_TRUE(delivery.failures.empty());
}

TEST(DomainEventHub, ADeferredChainStopsAfter1024DeliveriesWithOneOverflowEvent) {
    DomainEventHub hub;
    int input_events = 0;
    int overflows = 0;
    int depth = 0;
    int max_depth = 0;
    int dispatch_requests = 0;
    auto request = [&](std::string_view task, std::string_view reason) {
        EXPECT_EQ(task, "t");
        EXPECT_EQ(reason, "terminal_input_ready");
        ++dispatch_requests;
    };
    hub.subscribe("gate-chain", DomainEventKind::task_terminal_input_state_changed, [&](const DomainEvent& e) -> Result {
        EXPECT_EQ(e.source, "task_terminal_input_gate");
        ++input_events;
        max_depth = std::max(max_depth, ++depth);
        publish_terminal_input_state_changed(hub, "t", "s", true, request);
        --depth;
        return {};
    });
    hub.subscribe("all", std::nullopt, [&](const DomainEvent& e) -> Result {
        if (e.kind() == DomainEventKind::delivery_overflow) {
            EXPECT_EQ(e.source, "domain_event_hub");
            ++overflows;
            // A publish while the overflow is announced is delivered at once.
            hub.publish(status_event("x"));
        }
        return {};
    });

    publish_terminal_input_state_changed(hub, "t", "s", false, request);
    EXPECT_EQ(input_events, 1 + 1024);
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(max_depth, 1);
    EXPECT_EQ(dispatch_requests, 1);
}

TEST(DomainEventHub, ANestedPublishIsDeliveredAtOnceWithItsOwnResult) {
    DomainEventHub hub;
    std::vector<std::string> steps;
    std::optional<DomainEventDelivery> nested;
    hub.subscribe("status", DomainEventKind::task_status_changed, [&](const DomainEvent&) -> Result {
        steps.push_back("status begins");
        nested = hub.publish(mutation_event());
        steps.push_back("status ends");
        return {};
    });
    hub.subscribe("mutation", DomainEventKind::task_mutation_committed, [&](const DomainEvent&) -> Result {
        steps.push_back("mutation");
        return std::unexpected(std::string("db locked"));
    });
    auto delivery = hub.publish(status_event("t"));
    EXPECT_EQ(delivery.succeeded, 1u);
    EXPECT_TRUE(delivery.failures.empty());
    EXPECT_EQ(steps, (std::vector<std::string>{"status begins", "mutation", "status ends"}));
    ASSERT_TRUE(nested.has_value());
    EXPECT_FALSE(nested->deferred);
    EXPECT_EQ(nested->succeeded, 0u);
    ASSERT_EQ(nested->failures.size(), 1u);
    EXPECT_EQ(nested->failures[0].subscriber, "mutation");
    EXPECT_EQ(nested->failures[0].error, "db locked");
}

TEST(DomainEventHub, SubscribersPublishingToEachOtherStopAtTheDepthGuard) {
    DomainEventHub hub;
    int depth = 0;
    int max_depth = 0;
    int deliveries = 0;
    int overflows = 0;
    auto bounce = [&](const DomainEvent& e) -> Result {
        ++deliveries;
        max_depth = std::max(max_depth, ++depth);
        hub.publish(e.kind() == DomainEventKind::task_status_changed ? mutation_event() : status_event("t"));
        --depth;
        return {};
    };
    hub.subscribe("status-to-mutation", DomainEventKind::task_status_changed, bounce);
    hub.subscribe("mutation-to-status", DomainEventKind::task_mutation_committed, bounce);
    hub.subscribe("overflow", DomainEventKind::delivery_overflow, [&](const DomainEvent&) -> Result {
        ++overflows;
        return {};
    });
    auto delivery = hub.publish(status_event("t"));
    EXPECT_EQ(delivery.succeeded, 1u);
    // Each chain runs the guard's depth deep, then its last publish waits in
    // the queue; the queue's own bound ends the dispatch.
    constexpr int chain = DomainEventHub::nested_publish_depth_limit + 1;
    EXPECT_EQ(max_depth, chain);
    EXPECT_EQ(deliveries, chain * (1 + static_cast<int>(DomainEventHub::deferred_limit)));
    EXPECT_EQ(overflows, 1);

    // Another thread's publish is not deferred behind this thread's dispatch.
    DomainEventHub other;
    bool delivered_elsewhere = false;
    other.subscribe("outer", DomainEventKind::task_status_changed, [&](const DomainEvent&) -> Result {
        std::thread([&] { delivered_elsewhere = !other.publish(mutation_event()).deferred; }).join();
        return {};
    });
    other.publish(status_event("t"));
    EXPECT_TRUE(delivered_elsewhere);
}

TEST(DomainEventJson, WritesTheDocumentedFormAndReadsItBack) {
    auto event = status_event("t1");
    auto& payload = std::get<TaskStatusChanged>(event.payload.value);
    payload.position = -3;
    event.correlationId = "c";
    const std::string text = to_json_text(event);
    EXPECT_EQ(text, R"({"eventId":")" + event.eventId +
                        R"(","eventType":"task_status_changed","source":"task_service","correlationId":"c","occurredAt":")" +
                        event.occurredAt +
                        R"(","payload":{"eventType":"taskStatusChanged","task_id":"t1","workspace_id":null,"status":"running",)"
                        R"("status_updated_at":"2026-12-17T18:51:34.123Z","error":null,"source":null,"intent":null,)"
                        R"("worktree_path":null,"worktree_state":null,"group_id":null,"position":-3}})");
    EXPECT_TRUE(event.eventId.starts_with("domain-event-"));
    EXPECT_TRUE(time::parse_rfc3339(event.occurredAt));

    auto back = domain_event_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(to_json_text(*back), text);
    EXPECT_NE(status_event("t1").eventId, event.eventId);

    const auto overflow = to_json_text(make_domain_event("domain_event_hub", std::nullopt, {DeliveryOverflow{}}));
    EXPECT_NE(overflow.find(R"("payload":{"eventType":"deliveryOverflow"})"), std::string::npos);
    EXPECT_TRUE(domain_event_from_json(overflow));
}

TEST(DomainEventJson, RejectsMismatchedOrUnknownEventTypes) {
    const std::string payload =
        R"({"eventType":"taskStatusChanged","task_id":"t","status":"done","status_updated_at":"2026-01-01T00:00:00Z"})";
    auto envelope = [&](std::string_view type, std::string_view body) {
        return R"({"payload":)" + std::string(body) + R"(,"source":"s","eventId":"domain-event-9","eventType":")" +
               std::string(type) + R"(","occurredAt":"2026-01-01T00:00:00.5Z"})";
    };
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;  // empty: decodes
    };
    for_each_case<Case>(
        {
            {"members in any order", envelope("task_status_changed", payload), ""},
            {"camelCase envelope type", envelope("taskStatusChanged", payload), "unknown variant `taskStatusChanged`"},
            {"snake_case payload type",
             envelope("task_status_changed", R"({"eventType":"task_status_changed","task_id":"t"})"),
             "unknown variant `task_status_changed`"},
            {"kinds disagree", envelope("agent_turn_completed", payload), "does not match"},
            {"missing member", envelope("task_status_changed", R"({"eventType":"taskStatusChanged","task_id":"t"})"),
             "missing field `status`"},
            {"bad time", R"({"eventId":"e","eventType":"delivery_overflow","source":"s","correlationId":null,)"
                         R"("occurredAt":"yesterday","payload":{"eventType":"deliveryOverflow"}})",
             "invalid occurredAt"},
        },
        [](const Case& c) {
            auto decoded = domain_event_from_json(c.text);
            if (c.error.empty()) {
                ASSERT_TRUE(decoded) << decoded.error().message;
                EXPECT_EQ(decoded->kind(), DomainEventKind::task_status_changed);
                EXPECT_EQ(decoded->correlationId, std::nullopt);
            } else {
                ASSERT_FALSE(decoded);
                EXPECT_NE(decoded.error().message.find(c.error), std::string::npos) << decoded.error().message;
            }
        });
}

}  // namespace
}  // namespace dovrel::runtime
