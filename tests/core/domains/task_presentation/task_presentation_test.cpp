#include "base/uuid.hpp"
#include "core/domains/task_presentation/presentation_data.hpp"
#include "core/domains/task_presentation/presentation_state.hpp"
#include "core/runtime/event_emitter.hpp"
#include "tests/core/services/task_db_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dovrel::domains::task_presentation {
namespace {

using namespace std::chrono_literals;

json::value call_ok(std::string_view command, std::string_view params, const CommandCaller& caller = {}) {
    auto reply = handle_command(command, params, caller);
    EXPECT_TRUE(reply.has_value()) << command << ": " << reply.error();
    if (!reply) return nullptr;
    return *json::read(*reply);
}

std::string call_error(std::string_view command, std::string_view params, const CommandCaller& caller = {}) {
    auto reply = handle_command(command, params, caller);
    EXPECT_FALSE(reply.has_value()) << command << " answered " << reply.value_or("");
    return reply ? "" : reply.error();
}

std::string str(const json::value& v, std::string_view key) {
    const auto* found = json::find(v, key);
    return found && found->is_string() ? std::string(found->get_string()) : "";
}
const json::value& at(const json::value& v, std::string_view key) { return *json::find(v, key); }

std::string intent(const json::value& snapshot) {
    const auto& p = at(snapshot, "presentation");
    return fmt::format(R"({{"hostId":"{}","generation":"{}","presentationId":"{}"}})", str(snapshot, "hostId"),
                       str(snapshot, "generation"), str(p, "presentationId"));
}

std::string acknowledgement(const json::value& snapshot, std::string_view outcome, std::int64_t revision = -1) {
    const auto& p = at(snapshot, "presentation");
    return fmt::format(R"({{"hostId":"{}","generation":"{}","presentationId":"{}","revision":{},"outcome":"{}"}})",
                       str(snapshot, "hostId"), str(snapshot, "generation"), str(p, "presentationId"),
                       revision < 0 ? at(snapshot, "revision").as_int64() : revision, outcome);
}

class TaskPresentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        detail::reset_state();
        ASSERT_TRUE(services::db_lifecycle::install_database(db.pool()).has_value());
        db.add_task("t1", "g1", 0, "description, agent_launch_mode", "'Fix the build', 'manual'");
    }
    void TearDown() override {
        services::db_lifecycle::clear_database(db.pool());
        detail::reset_state();
    }
    void register_host(std::string_view host, std::string_view extra = "") {
        call_ok("taskPresentation:registerHost",
                fmt::format(R"({{"hostId":"{}","surfaceId":"S","surfaceGeneration":"1"{}}})", host, extra));
    }
    json::value open(std::string_view host, std::string_view task, std::string_view extra = "") {
        return call_ok("taskPresentation:open", fmt::format(R"({{"hostId":"{}","taskId":"{}"{}}})", host, task, extra));
    }

    testing::TaskDatabase db;
};

TEST_F(TaskPresentationTest, IdentityRuleAcceptsPrintableIdsUpTo512Bytes) {
    const std::string invalid = presentation_error(code::invalid_identity);
    EXPECT_EQ(invalid, "task_presentation:invalid_identity: The task request contains an invalid identity.");
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {{std::string(512, 'a'), true}, {std::string(513, 'a'), false}, {"", false},     {"  \t ", false},
                 {"a\tb", false},               {"a\x7f", false},               {"a\xc2\x85", false}, {" padded ", true},
                 {"caf\xc3\xa9", true}};
    for (const auto& c : cases) {
        auto result = validate_identity(c.id);
        EXPECT_EQ(result.has_value(), c.ok) << c.id.size() << " bytes";
        if (!result) {
            EXPECT_EQ(result.error(), invalid);
        }
    }
}

TEST_F(TaskPresentationTest, RegisterHostAnswersSnapshotAndRepeatsChangeNothing) {
    std::atomic<int> published{0};
    auto listener = runtime::event_emitter::emitter().add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == snapshot_channel) ++published;
    });
    auto first = call_ok("taskPresentation:registerHost", R"({"hostId":"H","surfaceId":"S","surfaceGeneration":"1"})");
    EXPECT_TRUE(uuid::Uuid::parse(str(first, "generation")).has_value());
    EXPECT_EQ(json::write(first), fmt::format(R"({{"generation":"{}","revision":0,"hostId":"H","presentation":null}})",
                                              process_generation()));
    auto again = call_ok("registerHost", R"({"hostId":"H","surfaceId":"S","surfaceGeneration":"1"})");
    EXPECT_EQ(json::write(again), json::write(first));
    EXPECT_EQ(published.load(), 2);
    runtime::event_emitter::emitter().remove_listener(listener);

    // The snapshot is retained under the host id for later subscribers.
    std::optional<std::string> retained;
    auto keyed = runtime::event_emitter::emitter().add_keyed_listener(
        [&](const runtime::event_emitter::EmittedEvent& e, const std::optional<std::string>& key) {
            if (e.channel == snapshot_channel && key == "H") retained = e.payload;
        });
    runtime::event_emitter::emitter().remove_listener(keyed);
    EXPECT_EQ(retained, json::write(first));
}

TEST_F(TaskPresentationTest, RefusesBadArgumentsVerbsIdentitiesAndTheSixtyFifthHost) {
    EXPECT_EQ(call_error("taskPresentation:frobnicate", "{}"),
              "task_presentation:unknown_command: The task view could not complete this request.");
    auto extra = call_error("taskPresentation:open", R"({"hostId":"H","taskId":"t1","colour":"red"})");
    EXPECT_TRUE(extra.starts_with("invalid task presentation arguments: unknown field `colour`")) << extra;
    EXPECT_TRUE(call_error("taskPresentation:registerHost", R"({"hostId":"H"})")
                    .starts_with("invalid task presentation arguments: missing field"));
    EXPECT_EQ(call_error("taskPresentation:registerHost",
                         fmt::format(R"({{"hostId":"{}","surfaceId":"S","surfaceGeneration":"1"}})", std::string(513, 'h'))),
              presentation_error(code::invalid_identity));
    EXPECT_EQ(call_error("taskPresentation:registerHost", R"({"hostId":"a\tb","surfaceId":"S","surfaceGeneration":"1"})"),
              presentation_error(code::invalid_identity));
    for (int i = 0; i < 64; ++i) register_host(fmt::format("host-{}", i));
    EXPECT_EQ(call_error("taskPresentation:registerHost", R"({"hostId":"one-more","surfaceId":"S","surfaceGeneration":"1"})"),
              presentation_error(code::host_capacity));
    register_host("host-3");  // a known host still re-registers
    EXPECT_EQ(call_error("taskPresentation:snapshot", R"({"hostId":"nobody"})"), presentation_error(code::host_unavailable));
}

TEST_F(TaskPresentationTest, OpenPresentsTheTaskAndAcknowledgementSettlesIt) {
    register_host("H");
    auto snapshot = open("H", "t1");
    const auto& p = at(snapshot, "presentation");
    EXPECT_EQ(at(snapshot, "revision").as_int64(), 1);
    EXPECT_EQ(str(p, "phase"), "presenting");
    EXPECT_EQ(str(p, "mode"), "inspect");
    EXPECT_EQ(json::write(at(p, "allowedActions")), R"(["dismiss","refresh","continue"])");
    const auto& task = at(p, "task");
    EXPECT_EQ(str(task, "title"), "Task t1");
    EXPECT_EQ(str(task, "description"), "Fix the build");
    EXPECT_EQ(str(task, "projectName"), "One");
    EXPECT_EQ(str(task, "workspaceTitle"), "Main");
    EXPECT_EQ(str(task, "environmentId"), "local-native");
    EXPECT_EQ(str(task, "availability"), "available");
    EXPECT_EQ(str(at(task, "viewTask"), "id"), "t1");
    EXPECT_EQ(str(at(p, "conversation"), "unavailableReason"), no_saved_conversation_reason);

    // An acknowledgement of an older revision is stale and changes nothing.
    EXPECT_EQ(call_error("taskPresentation:acknowledge", acknowledgement(snapshot, "presented", 0)),
              presentation_error(code::stale_acknowledgement));
    EXPECT_EQ(call_error("taskPresentation:acknowledge", acknowledgement(snapshot, "maybe")),
              presentation_error(code::stale_acknowledgement));
    auto acknowledged = call_ok("taskPresentation:acknowledge", acknowledgement(snapshot, "presented"));
    EXPECT_EQ(at(acknowledged, "revision").as_int64(), 2);
    EXPECT_EQ(str(at(acknowledged, "presentation"), "phase"), "presented");
    auto outcome = await_request_outcome(str(p, "requestId"), str(p, "presentationId"));
    EXPECT_EQ(outcome.state, "opened");
    EXPECT_FALSE(outcome.error_code.has_value());

    auto dismissed = call_ok("taskPresentation:dismiss", intent(acknowledged));
    EXPECT_TRUE(at(dismissed, "presentation").is_null());
    EXPECT_EQ(call_error("taskPresentation:dismiss", intent(acknowledged)), presentation_error(code::stale_presentation));
}

TEST_F(TaskPresentationTest, AcknowledgementOutcomes) {
    // The window shows the task underneath: a presented acknowledgement is
    // "focused" and removes the overlay.
    register_host("F", R"(,"taskId":"t1")");
    auto focused = open("F", "t1");
    EXPECT_TRUE(at(at(focused, "presentation"), "focusUnderlying").as_bool());
    auto settled = call_ok("acknowledge", acknowledgement(focused, "presented"));
    EXPECT_TRUE(at(settled, "presentation").is_null());
    EXPECT_EQ(await_request_outcome(str(at(focused, "presentation"), "requestId"), "").state, "focused");

    // A failed render without a message.
    register_host("R");
    auto shown = open("R", "t1");
    auto failed = call_ok("acknowledge", acknowledgement(shown, "failed"));
    const auto& fp = at(failed, "presentation");
    EXPECT_EQ(str(fp, "phase"), "failed");
    EXPECT_EQ(json::write(at(fp, "error")), R"({"code":"renderer_failed","message":"The task view could not be displayed."})");
    EXPECT_EQ(json::write(at(fp, "allowedActions")), R"(["dismiss","refresh"])");
    EXPECT_EQ(str(at(fp, "task"), "availability"), "available");

    // The task moved to another workspace while it was displayed.
    register_host("M");
    auto moving = open("M", "t1");
    db.exec(R"(INSERT INTO Workspace (id, project_id, title) VALUES ('w2', 'p1', 'Other');
               INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b2', 'w2', 'task', 'B', CURRENT_TIMESTAMP);
               INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g2', 'b2', 'Todo', 0);
               UPDATE Task SET group_id = 'g2' WHERE id = 't1';)");
    auto moved = call_ok("acknowledge", acknowledgement(moving, "presented"));
    const auto& mp = at(moved, "presentation");
    EXPECT_EQ(str(at(mp, "error"), "code"), "task_moved");
    EXPECT_EQ(str(at(mp, "task"), "availability"), "unavailable");
    auto outcome = await_request_outcome(str(at(moving, "presentation"), "requestId"), "");
    EXPECT_EQ(outcome.state, "failed");
    EXPECT_EQ(outcome.error_code, "task_moved");
}

TEST_F(TaskPresentationTest, UnacknowledgedOpenTimesOutAndTheWorkerPublishesTheNextSnapshot) {
    detail::set_acknowledgement_timeout(300ms);
    register_host("T");
    std::mutex m;
    std::vector<std::string> snapshots;
    auto listener = runtime::event_emitter::emitter().add_listener([&](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel != snapshot_channel) return;
        std::lock_guard lock(m);
        snapshots.push_back(e.payload);
    });
    auto opened = open("T", "t1");
    const auto started = std::chrono::steady_clock::now();
    auto outcome = await_request_outcome(str(at(opened, "presentation"), "requestId"), "");
    EXPECT_EQ(outcome.state, "failed");
    EXPECT_EQ(outcome.error_code, "presentation_timeout");
    EXPECT_EQ(outcome.error_message, "The task view did not acknowledge presentation before the deadline.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    // The worker publishes revision 2 with no presentation.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(m);
            if (!snapshots.empty()) last = snapshots.back();
        }
        if (last.find(R"("revision":2)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    runtime::event_emitter::emitter().remove_listener(listener);
    auto snapshot = json::read(last);
    ASSERT_TRUE(snapshot.has_value()) << last;
    EXPECT_EQ(at(*snapshot, "revision").as_int64(), 2);
    EXPECT_TRUE(at(*snapshot, "presentation").is_null());
}

TEST_F(TaskPresentationTest, ReRegistrationAndIdempotentOpens) {
    register_host("H");
    auto first = open("H", "t1", R"(,"idempotencyKey":"k1")");
    const auto request = str(at(first, "presentation"), "requestId");
    // Same key, same task: a replay that creates no request.
    auto replay = open("H", "t1", R"(,"idempotencyKey":"k1")");
    EXPECT_EQ(str(at(replay, "presentation"), "requestId"), request);
    db.add_task("t2", "g1", 1);
    EXPECT_EQ(call_error("open", R"({"hostId":"H","taskId":"t2","idempotencyKey":"k1"})"),
              presentation_error(code::idempotency_conflict));
    // A new surface generation voids the pending open.
    auto re = call_ok("registerHost", R"({"hostId":"H","surfaceId":"S","surfaceGeneration":"2"})");
    EXPECT_EQ(at(re, "revision").as_int64(), 2);
    EXPECT_TRUE(at(re, "presentation").is_null());
    auto outcome = await_request_outcome(request, "");
    EXPECT_EQ(outcome.state, "cancelled");
    EXPECT_EQ(outcome.error_code, "origin_changed");
    EXPECT_EQ(outcome.error_message, "origin_changed");
    EXPECT_EQ(await_request_outcome("no-such-request", "").error_code, "request_expired");
    EXPECT_EQ(call_ok("unregisterHost", R"({"hostId":"H"})"), json::value(nullptr));
    EXPECT_EQ(call_error("snapshot", R"({"hostId":"H"})"), presentation_error(code::host_unavailable));
}

TEST_F(TaskPresentationTest, ResolutionRefusals) {
    register_host("H");
    // A caller restricted to another project cannot see the task.
    CommandCaller agent{.origin = "tool-call", .permitted_project_id = "p2"};
    EXPECT_EQ(call_error("open", R"({"hostId":"H","taskId":"t1"})", agent), presentation_error(code::permission_denied));
    EXPECT_EQ(call_error("open", R"({"hostId":"H","taskId":"t1","environmentId":"elsewhere"})"),
              presentation_error(code::environment_mismatch));
    EXPECT_EQ(call_error("open", R"({"hostId":"H","taskId":"missing"})"), presentation_error(code::task_not_found));
    EXPECT_EQ(call_error("resolveTask", R"({"includeHistory":false})"),
              "task_presentation:task_required: The task view could not complete this request.");
    db.exec("UPDATE Project SET archived = 1 WHERE id = 'p1'");
    EXPECT_EQ(call_error("resolveTask", R"({"taskId":"t1"})"), presentation_error(code::task_not_found));
    db.exec("UPDATE Project SET archived = 0, environment_kind = '  ssh ' WHERE id = 'p1'");
    auto remote = call_ok("resolveTask", R"({"taskId":"t1"})");
    EXPECT_FALSE(at(remote, "canContinue").as_bool());
    EXPECT_EQ(str(at(remote, "task"), "availability"), "unavailable");
    EXPECT_TRUE(at(at(remote, "task"), "environmentId").is_null());
    EXPECT_EQ(json::find(at(remote, "task"), "viewTask"), nullptr);
    EXPECT_EQ(str(at(remote, "conversation"), "unavailableReason"), remote_unavailable_reason);
}

TEST_F(TaskPresentationTest, ContinuationFlagFollowsSpecAndLaunchMode) {
    db.add_task("auto-blank", "g1", 1, "agent_launch_mode, core_task_spec_json", "'auto', '   '");
    db.add_task("auto-spec", "g1", 2, "agent_launch_mode, core_task_spec_json", "'auto', '{\"a\":1}'");
    EXPECT_TRUE(at(call_ok("resolveTask", R"({"taskId":"t1"})"), "canContinue").as_bool());
    EXPECT_FALSE(at(call_ok("resolveTask", R"({"taskId":"auto-blank"})"), "canContinue").as_bool());
    EXPECT_TRUE(at(call_ok("resolveTask", R"({"taskId":"auto-spec"})"), "canContinue").as_bool());
    // Without a backend to run it, continuing is unavailable.
    register_host("H");
    auto shown = open("H", "t1");
    EXPECT_EQ(call_error("continue", intent(shown)), presentation_error(code::execution_unavailable));
    auto refreshed = call_ok("refresh", intent(shown));
    EXPECT_EQ(at(refreshed, "revision").as_int64(), 2);
}

TEST_F(TaskPresentationTest, SearchBoundsItsQueryAndLimit) {
    EXPECT_EQ(call_error("search", fmt::format(R"({{"hostId":"H","query":"{}"}})", std::string(4097, 'q'))),
              presentation_error(code::query_too_long));
    EXPECT_EQ(call_error("searchTasks", R"({"limit":3})"), presentation_error(code::query_required));
    for (int i = 0; i < 40; ++i) db.add_task(fmt::format("s{}", i), "g1", i + 1, "description", "'needle'");
    struct Case {
        std::string limit;
        std::size_t most;
    } cases[] = {{"", 30}, {R"(,"limit":0)", 1}, {R"(,"limit":500)", 41}, {R"(,"limit":5)", 5}};
    for (const auto& c : cases) {
        auto found = call_ok("search", fmt::format(R"({{"hostId":"H","query":"Task"{}}})", c.limit));
        ASSERT_TRUE(found.is_array());
        EXPECT_LE(found.as_array().size(), c.most) << c.limit;
        EXPECT_GE(found.as_array().size(), 1u) << c.limit;
        for (const auto& task : found.as_array()) EXPECT_EQ(json::find(task, "viewTask"), nullptr);
    }
}

TEST_F(TaskPresentationTest, EventsQueueOneRefreshPerPresentingHost) {
    register_host("A");
    register_host("B");
    open("A", "t1");
    db.add_task("t2", "g1", 1);
    open("B", "t2");
    refresh_for_backend_event(std::string("local-native"), "workspace:dataChanged", json::object());
    refresh_for_backend_event(std::string("local-native"), "task:updated", *json::read(R"({"taskId":"t1"})"));
    EXPECT_EQ(detail::refresh_queue_size(), 2u);
    detail::reset_state();
    register_host("A");
    open("A", "t1");
    refresh_for_backend_event(std::string("other-env"), "workspace:dataChanged", json::object());
    refresh_for_backend_event(std::string("local-native"), "settings:changed", json::object());
    EXPECT_EQ(detail::refresh_queue_size(), 0u);
    refresh_for_domain_event(runtime::make_domain_event(
        "test", std::nullopt, {runtime::TaskMutationCommitted{.task_ids = {"t1"}, .mutation = "content_changed", .git_roots = {}}}));
    refresh_for_domain_event(runtime::make_domain_event(
        "test", std::nullopt, {runtime::TaskMutationCommitted{.task_ids = {"t1"}, .mutation = "content_changed", .git_roots = {}}}));
    EXPECT_EQ(detail::refresh_queue_size(), 1u);
}

}  // namespace
}  // namespace dovrel::domains::task_presentation
