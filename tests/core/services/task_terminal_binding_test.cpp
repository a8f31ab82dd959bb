#include "core/services/task_terminal_binding.hpp"

#include "core/runtime/domain_events.hpp"
#include "core/runtime/event_emitter.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::task_terminal_binding {
namespace {

using E = LifecycleEvent;
using S = BindingStatus;

TaskTerminalBinding active(std::string session) {
    return TaskTerminalBinding{.taskId = "t", .workspaceId = "w", .sessionId = std::move(session),
                               .runtime = RuntimeKind::agent, .status = S::runtime_active, .launchPending = false,
                               .retryable = false, .resumable = true};
}

TEST(TaskTerminalBinding, LifecycleEventsGiveTheirBindingRows) {
    struct Case {
        const char* name;
        std::optional<TaskTerminalBinding> base;
        TaskTerminalLifecycleEvent event;
        std::string expected;  // JSON of the binding
    } cases[] = {
        {"first exit creates an ended binding", std::nullopt, {.event = E::session_exited, .taskId = "t", .sessionId = "s1"},
         R"({"taskId":"t","workspaceId":null,"sessionId":null,"previousSessionId":"s1","agentSwitchJobId":null,"runtime":null,"status":"runtime_ended","launchPending":false,"reason":"unknown","errorCode":null,"retryable":null,"resumable":null,"recoveryActions":[]})"},
        {"exit of another session changes nothing", active("A"), {.event = E::session_exited, .taskId = "t", .sessionId = "B"},
         record::to_text(active("A"))},
        {"crash without code", active("A"),
         {.event = E::session_exited, .taskId = "t", .sessionId = "A", .reason = EndReason::process_crashed},
         R"({"taskId":"t","workspaceId":"w","sessionId":null,"previousSessionId":"A","agentSwitchJobId":null,"runtime":"agent","status":"runtime_ended","launchPending":false,"reason":"process_crashed","errorCode":"agent_process_exited","retryable":null,"resumable":null,"recoveryActions":[]})"},
        {"resume failed defaults", active("A"),
         {.event = E::session_resume_failed, .taskId = "t", .recoveryActions = {RecoveryAction::retry, RecoveryAction::start_fresh}},
         R"({"taskId":"t","workspaceId":"w","sessionId":null,"previousSessionId":null,"agentSwitchJobId":null,"runtime":"agent","status":"runtime_blocked","launchPending":false,"reason":"resume_failed","errorCode":"agent_resume_failed","retryable":true,"resumable":true,"recoveryActions":["retry","start_fresh"]})"},
        {"resume starting carries no failure", active("A"), {.event = E::session_resume_started, .taskId = "t", .sessionId = "R"},
         R"({"taskId":"t","workspaceId":"w","sessionId":"R","previousSessionId":null,"agentSwitchJobId":null,"runtime":"agent","status":"provider_resume_starting","launchPending":false,"reason":null,"errorCode":null,"retryable":true,"resumable":true,"recoveryActions":[]})"},
        {"replacement becomes current", active("A"),
         {.event = E::session_replaced, .taskId = "t", .sessionId = "A", .previousSessionId = "P", .replacementSessionId = "B"},
         R"({"taskId":"t","workspaceId":"w","sessionId":"B","previousSessionId":"P","agentSwitchJobId":null,"runtime":"agent","status":"runtime_active","launchPending":false,"reason":null,"errorCode":null,"retryable":null,"resumable":null,"recoveryActions":[]})"},
        {"dormant clears the runtime", active("A"), {.event = E::session_dormant, .taskId = "t", .previousSessionId = "A"},
         R"({"taskId":"t","workspaceId":"w","sessionId":null,"previousSessionId":"A","agentSwitchJobId":null,"runtime":null,"status":"runtime_dormant","launchPending":false,"reason":"idle_eviction","errorCode":null,"retryable":null,"resumable":true,"recoveryActions":[]})"},
        {"restored", std::nullopt, {.event = E::session_restored, .taskId = "t", .sessionId = "C", .runtime = RuntimeKind::terminal},
         R"({"taskId":"t","workspaceId":null,"sessionId":"C","previousSessionId":null,"agentSwitchJobId":null,"runtime":"terminal","status":"runtime_active","launchPending":false,"reason":null,"errorCode":null,"retryable":null,"resumable":null,"recoveryActions":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(record::to_text(apply_lifecycle_event(c.base, c.event)), c.expected) << c.name;

    auto dormant = apply_lifecycle_event(active("A"), {.event = E::session_dormant, .taskId = "t"});
    EXPECT_EQ(apply_lifecycle_event(dormant, {.event = E::session_dormant, .taskId = "t", .sessionId = "X"}), dormant);
}

TEST(TaskTerminalBinding, PublishesRetainedBindingsAndForgetsRemovedTasks) {
    register_removal_subscriber();
    std::vector<std::string> lifecycle;
    auto listener = runtime::event_emitter::emitter().add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == lifecycle_channel) lifecycle.push_back(e.payload);
    });
    publish_terminal_lifecycle_event({.event = E::session_restored, .taskId = "gone", .sessionId = "s"});
    runtime::event_emitter::emitter().remove_listener(listener);
    ASSERT_EQ(lifecycle.size(), 1u);
    EXPECT_TRUE(lifecycle[0].starts_with(R"({"event":"session_restored","taskId":"gone")")) << lifecycle[0];

    auto retained_for = [](std::string_view task) {
        std::optional<std::string> found;
        auto id = runtime::event_emitter::emitter().add_keyed_listener(
            [&](const runtime::event_emitter::EmittedEvent& e, const std::optional<std::string>& key) {
                if (e.channel == binding_channel && key == task) found = e.payload;
            });
        runtime::event_emitter::emitter().remove_listener(id);
        return found;
    };
    ASSERT_TRUE(retained_for("gone").has_value());
    EXPECT_TRUE(binding_for_task("gone").has_value());

    // A soft delete keeps the entry; a purge drops it and its retained event.
    auto mutation = [](std::string word) {
        runtime::DomainEventHub::global().publish(runtime::make_domain_event(
            "test", std::nullopt, {runtime::TaskMutationCommitted{.task_ids = {"gone"}, .mutation = std::move(word), .git_roots = {}}}));
    };
    mutation("visibility_changed");
    EXPECT_TRUE(binding_for_task("gone").has_value());
    mutation("purged");
    EXPECT_FALSE(binding_for_task("gone").has_value());
    EXPECT_FALSE(retained_for("gone").has_value());
}

TEST(TaskTerminalBinding, AgentSwitchRecordsOnlyOnTheActiveSession) {
    store_binding(TaskTerminalBinding{.taskId = "sw", .sessionId = "run-1", .status = S::runtime_active});
    AgentSwitchCompletion c{.job_id = "job", .job_state = "completed", .target_terminal_id = "term", .target_session_id = "sess",
                            .active_terminal_id = "term", .active_target_session_id = "sess", .active_runtime_session_id = "run-2"};
    EXPECT_FALSE(record_agent_switch_completed(c, "sw"));
    EXPECT_FALSE(binding_for_task("sw")->agentSwitchJobId.has_value());
    c.active_runtime_session_id = "run-1";
    c.job_state = "running";
    EXPECT_FALSE(record_agent_switch_completed(c, "sw"));
    c.job_state = "completed";
    EXPECT_TRUE(record_agent_switch_completed(c, "sw"));
    EXPECT_EQ(binding_for_task("sw")->agentSwitchJobId, "job");
    EXPECT_EQ(binding_for_task("sw")->reason, EndReason::agent_switched);
    c.job_id = "another";
    EXPECT_FALSE(record_agent_switch_completed(c, "sw"));
}

}  // namespace
}  // namespace dovrel::services::task_terminal_binding
