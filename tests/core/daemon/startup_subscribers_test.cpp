// The start-up subscribers on an emitter of their own: their fixed order,
// the bridge's backlog, where each event goes, the deleted-workspace
// reconciliation, and that nothing holds a publisher without a bound.

#include "core/daemon/startup_subscribers.hpp"

#include "tests/core/daemon/state_test_support.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
namespace ev = subscriber_events;
using runtime::event_emitter::EventEmitter;

// Payloads a body received, in order, with a wait for a count.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;

    void add(std::string s) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(s));
        }
        changed.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return items.size() >= n; });
        return items;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex);
        return items;
    }
};

class GenerationMailbox final : public TaskRuntimeMailbox {
public:
    explicit GenerationMailbox(bool answer) : answer_(answer) {}
    std::expected<void, std::string> post(TaskRuntimeRequest, ReplySender<TaskRuntimeReply> reply) override {
        if (answer_) {
            reply.send(std::uint64_t{42});
        } else {
            held_.push_back(std::move(reply));  // never answered
        }
        return {};
    }

private:
    bool answer_;
    std::vector<ReplySender<TaskRuntimeReply>> held_;
};

struct Harness {
    explicit Harness(StartupSubscriberServices s = {}, bool actor_answers = true,
                     DaemonRole role = DaemonRole::default_role) {
        auto events = start_backend_event_actor("subscriber-test");
        EXPECT_TRUE(events.has_value());
        DaemonActorSet actors;
        actors.backend_events = *events;
        actors.task_runtime = TaskRuntimeActorHandle(std::make_shared<GenerationMailbox>(actor_answers),
                                                     std::chrono::seconds(30));
        state = testing::make_state(std::move(actors), role);
        services = std::move(s);
        services.bridge_hooks.publish = [this](const std::string& channel, json::value payload,
                                               const std::optional<std::string>&) {
            bridged.add(channel + " " + json::write(payload));
        };
    }
    void start() {
        auto s = StartupSubscribers::start(state, emitter, services);
        ASSERT_TRUE(s.has_value()) << s.error();
        subscribers = std::move(*s);
    }

    EventEmitter emitter;
    DaemonState state;
    StartupSubscriberServices services;
    Inbox bridged;
    std::shared_ptr<StartupSubscribers> subscribers;
};

TEST(StartupSubscribers, RegisterInTheirFixedOrderWithTheirWorkers) {
    Harness h;
    h.start();
    EXPECT_EQ(h.subscribers->subscriber_names(),
              (std::vector<std::string>{"backend_event_bridge_subscriber", "workspace_deletion_transition_subscriber",
                                        "resource_deletion_subscriber", "git_structural_reconcile_subscriber",
                                        "git_topology_refresh_subscriber", "terminal_lifecycle_event_subscriber",
                                        "worktree_event_subscriber", "task_input_dispatch_subscriber"}));
    EXPECT_EQ(h.subscribers->worker_names(),
              (std::vector<std::string>{"git-structural-reconciliation", "active-context-terminal-lifecycle",
                                        "git-topology-active-context-refresh", "terminal-group-mutated-lifecycle",
                                        "resident-terminal-deletion", "task-input-dispatch"}));
    EXPECT_FALSE(h.subscribers->reconciliation().ran);  // no database
}

TEST(StartupSubscribers, BridgeGetsTheRetainedBacklogInPublicationOrderFirst) {
    Harness h;
    h.emitter.emit_retained("zeta:state", "k1", "1");
    h.emitter.emit_retained("alpha:state", "k1", "2");
    h.emitter.emit_retained("zeta:state", "k2", "3");
    h.emitter.emit_retained("alpha:state", "k1", "4");  // rewritten: moves behind the others
    h.start();
    h.emitter.emit({"live:event", "5"});
    EXPECT_EQ(h.bridged.wait_for(4),
              (std::vector<std::string>{"zeta:state 1", "zeta:state 3", "alpha:state 4", "live:event 5"}));
}

TEST(StartupSubscribers, EachEventReachesItsWorker) {
    Inbox structural, active_context, group_mutated, task_input, resource, worktree;
    StartupSubscriberServices s;
    s.git_structural_reconciliation = [&](const std::string& p) { structural.add(p); };
    s.active_context_terminal_lifecycle = [&](const std::string& p) { active_context.add(p); };
    s.terminal_group_mutated = [&](const std::string& p) { group_mutated.add(p); };
    s.task_input_dispatch = [&](const std::string& p) { task_input.add(p); };
    s.resource_deletion = [&](const std::string& p) { resource.add(p); };
    s.worktree_event = [&](const std::string& p) { worktree.add(p); };
    Harness h(std::move(s));
    h.start();
    for (auto channel : {ev::git_structural_reconcile, ev::active_context_changed, ev::terminal_group_mutated,
                         ev::task_status_updated, ev::task_queue_updated, ev::task_input_dispatch_requested,
                         ev::resource_deletion_started, ev::worktree_event_queued, ev::workspace_data_changed}) {
        h.emitter.emit({std::string(channel), R"({"n":1})"});
    }
    EXPECT_EQ(structural.wait_for(1).size(), 1u);
    EXPECT_EQ(active_context.wait_for(1).size(), 1u);
    EXPECT_EQ(group_mutated.wait_for(1).size(), 1u);
    EXPECT_EQ(task_input.wait_for(3).size(), 3u);
    EXPECT_EQ(resource.now().size(), 1u);
    EXPECT_EQ(worktree.now().size(), 1u);
    // Everything but the structural request reaches clients.
    auto bridged = h.bridged.wait_for(8);
    EXPECT_EQ(bridged.size(), 8u);
    for (const auto& b : bridged) EXPECT_FALSE(b.starts_with(ev::git_structural_reconcile)) << b;
}

TEST(StartupSubscribers, DeletedWorkspaceLeavesTheTransitionState) {
    auto seed = [](WorkspaceTransitionState& t) {
        t.remembered_selections = {{"p1", "w1"}, {"p2", "w9"}};
        t.committed_active = WorkspaceTransitionRecord{"p1", "w1", {}};
        t.in_flight = WorkspaceTransitionRecord{"p1", "w2", {}};
        t.in_flight_bookkeeping = {json::object{{"step", 1}}};
        t.pending_follow_up = WorkspaceTransitionRecord{"p1", "w3", {}};
    };
    struct Case {
        std::string_view name;
        std::string payload;
        DaemonRole role;
        std::size_t remembered;
        bool active_kept;
        std::uint64_t generation;
        int finished;
    };
    for_each_case<Case>(
        {
            {"active workspace deleted", R"({"entity":"workspace","operation":"delete","projectId":"p1","workspaceId":"w1"})",
             DaemonRole::default_role, 1, false, 1, 1},
            {"other workspace deleted", R"({"entity":"workspace","operation":"delete","projectId":"p2","workspaceId":"w9"})",
             DaemonRole::default_role, 1, true, 0, 0},
            {"update", R"({"entity":"workspace","operation":"update","projectId":"p1","workspaceId":"w1"})",
             DaemonRole::default_role, 2, true, 0, 0},
            {"empty id", R"({"entity":"workspace","operation":"delete","projectId":"p1","workspaceId":""})",
             DaemonRole::default_role, 2, true, 0, 0},
            {"secondary daemon", R"({"entity":"workspace","operation":"delete","projectId":"p1","workspaceId":"w1"})",
             DaemonRole::secondary, 2, true, 0, 0},
            {"not json", "{oops", DaemonRole::default_role, 2, true, 0, 0},
        },
        [&](const Case& c) {
            int finished = 0;
            std::optional<DeletedWorkspaceTransition> handed;
            StartupSubscriberServices s;
            s.finish_deleted_workspace_transition = [&](const DaemonState&, const DeletedWorkspaceTransition& t) {
                ++finished;
                handed = t;
            };
            Harness h(std::move(s), true, c.role);
            h.state->with_workspace_transition(seed);
            h.start();
            testing::LogCapture log;
            h.emitter.emit({std::string(ev::workspace_data_changed), c.payload});
            h.state->with_workspace_transition([&](WorkspaceTransitionState& t) {
                EXPECT_EQ(t.remembered_selections.size(), c.remembered);
                EXPECT_EQ(t.committed_active.has_value(), c.active_kept);
                EXPECT_EQ(t.transition_generation, c.generation);
                EXPECT_EQ(t.selection_generation, c.generation);
                if (c.finished) {
                    EXPECT_FALSE(t.in_flight.has_value());
                    EXPECT_TRUE(t.in_flight_bookkeeping.empty());
                    EXPECT_FALSE(t.pending_follow_up.has_value());
                }
            });
            EXPECT_EQ(finished, c.finished);
            if (handed) {
                EXPECT_EQ(handed->removed_active->workspace_id, "w1");
                EXPECT_EQ(handed->handed_on_in_flight->workspace_id, "w2");
                EXPECT_EQ(handed->state.transition_generation, 1u);
            }
            const bool warned = log.text().find(invalid_workspace_event_warning) != std::string::npos;
            EXPECT_EQ(warned, c.name == "not json");
        });
}

TEST(StartupSubscribers, ResidentTerminalDeletionCarriesTheActorsGeneration) {
    Inbox cleaned;
    StartupSubscriberServices s;
    s.cleanup_deleted_resident_terminal = [&](const std::string& p) -> std::expected<void, std::string> {
        cleaned.add(p);
        return {};
    };
    Harness h(s);
    h.start();
    testing::LogCapture log;
    h.emitter.emit({std::string(ev::resident_terminal_deleted), "[]"});
    h.emitter.emit({std::string(ev::resident_terminal_deleted), R"({"z":1,"activeContextGeneration":3,"id":"t"})"});
    EXPECT_EQ(cleaned.wait_for(1), (std::vector<std::string>{R"({"activeContextGeneration":42,"id":"t","z":1})"}));
    auto text = log.text();
    EXPECT_NE(text.find(resident_generation_warning), std::string::npos);
    EXPECT_NE(text.find(resident_payload_not_object), std::string::npos);
}

TEST(StartupSubscribers, AnActorThatDoesNotAnswerHoldsThePublisherOnlyBriefly) {
    Inbox cleaned;
    StartupSubscriberServices s;
    s.cleanup_deleted_resident_terminal = [&](const std::string& p) -> std::expected<void, std::string> {
        cleaned.add(p);
        return {};
    };
    Harness h(s, /*actor_answers=*/false);
    h.start();
    testing::LogCapture log;
    auto begin = std::chrono::steady_clock::now();
    h.emitter.emit({std::string(ev::resident_terminal_deleted), R"({"id":"t"})"});
    auto held = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(held, subscriber_actor_reply_timeout);
    EXPECT_LT(held, subscriber_actor_reply_timeout + std::chrono::seconds(2));
    EXPECT_TRUE(cleaned.now().empty());
    EXPECT_NE(log.text().find("actor call timed out for task-runtime.resident_terminal_active_generation"),
              std::string::npos);
}

TEST(StartupSubscribers, TopologyWorkerSeesOnlyTheLatestCurrentRequest) {
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    Inbox refreshed;
    StartupSubscriberServices s;
    s.current_active_context = [] { return ActiveContext{"p1", "w1", "workspace"}; };
    s.refresh_git_topology_for_active_context = [&](const std::string& p) {
        refreshed.add(p);
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return open; });
    };
    Harness h(std::move(s));
    h.start();
    auto request = [](int n, std::string_view workspace) {
        return R"({"n":)" + std::to_string(n) + R"(,"current":{"projectId":"p1","workspaceId":")" +
               std::string(workspace) + R"(","scope":"workspace"}})";
    };
    h.emitter.emit({std::string(ev::git_topology_refresh), request(1, "w1")});
    ASSERT_EQ(refreshed.wait_for(1).size(), 1u);  // the worker is busy with the first
    for (int n = 2; n <= 4; ++n) h.emitter.emit({std::string(ev::git_topology_refresh), request(n, "w1")});
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    EXPECT_EQ(refreshed.wait_for(2), (std::vector<std::string>{request(1, "w1"), request(4, "w1")}));
    // A request for another workspace than the active one is stale.
    testing::LogCapture log;
    h.emitter.emit({std::string(ev::git_topology_refresh), request(5, "other")});
    for (int i = 0; i < 200 && log.text().find("stale_git_topology_refresh_ignored") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(log.text().find("stale_git_topology_refresh_ignored"), std::string::npos);
    EXPECT_EQ(refreshed.now().size(), 2u);
}

TEST(StartupSubscribers, AFullQueueDropsAndCountsUnlessTheFallbackTakesIt) {
    for (bool with_fallback : {false, true}) {
        SCOPED_TRACE(with_fallback ? "with fallback" : "without fallback");
        std::mutex gate_mutex;
        std::condition_variable gate_cv;
        bool open = false;
        Inbox started, fallback;
        StartupSubscriberServices s;
        s.git_structural_reconciliation = [&](const std::string& p) {
            started.add(p);
            std::unique_lock lock(gate_mutex);
            gate_cv.wait(lock, [&] { return open; });
        };
        if (with_fallback) {
            s.git_structural_fallback = [&](const std::string& p) {
                fallback.add(p);
                return true;
            };
        }
        Harness h(std::move(s));
        h.start();
        h.emitter.emit({std::string(ev::git_structural_reconcile), "first"});
        ASSERT_EQ(started.wait_for(1).size(), 1u);
        for (std::size_t i = 0; i < git_structural_queue_capacity + 3; ++i) {
            h.emitter.emit({std::string(ev::git_structural_reconcile), std::to_string(i)});
        }
        EXPECT_EQ(h.subscribers->dropped_events("git-structural-reconciliation"), with_fallback ? 0u : 3u);
        EXPECT_EQ(fallback.now().size(), with_fallback ? 3u : 0u);
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate_cv.notify_all();
        EXPECT_EQ(started.wait_for(git_structural_queue_capacity + 1).size(), git_structural_queue_capacity + 1);
    }
}

}  // namespace
}  // namespace dovrel::daemon
