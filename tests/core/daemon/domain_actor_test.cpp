#include "core/daemon/domain_actor.hpp"
#include "core/daemon/lane_queue.hpp"

#include "base/thread.hpp"
#include "core/daemon/diagnostics.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using namespace std::chrono_literals;

// A latch the test opens to let blocked jobs finish.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Collects what the executor saw, and lets a test wait for a number of jobs.
struct Recorder {
    struct Seen {
        DomainLane lane;
        std::uint64_t job_id;
        std::string thread_name;
        JobStart start;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;

    void add(const DomainJob& job, const JobStart& start) {
        std::lock_guard lock(m);
        seen.push_back({job.lane, job.job_id, thread::current_name(), start});
        cv.notify_all();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return seen.size() >= n; });
    }
};

std::shared_ptr<DomainActorPool> build(std::vector<DomainId> ids, DomainJobExecutor executor) {
    auto pool = build_domain_actor_pool(ids, std::move(executor));
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
    return pool ? *pool : nullptr;
}

std::unique_ptr<DomainJob> job() { return std::make_unique<DomainJob>(); }

json::value params(std::string_view command, std::optional<std::string_view> action_type = std::nullopt) {
    json::object p;
    p["command"] = json::value(boost::json::string_view(command));
    if (action_type) p["args"] = json::object{{"action", json::object{{"type", *action_type}}}};
    return p;
}

TEST(DomainLanes, RequestsGoToTheirLanes) {
    struct Case {
        std::string_view name;
        DomainId id;
        std::string_view method;
        std::optional<json::value> params;
        DomainLane expected;
    };
    auto lane = [](DomainId id) { return domain_lane(id); };
    for_each_case<Case>(
        {
            {"pr snapshot", DomainId::pr_runtime, "backend.invoke", params("getSnapshot"), DomainLane::pr_presentation},
            {"pr resolved file", DomainId::pr_runtime, "backend.invoke", params("loadResolvedFile"),
             DomainLane::pr_presentation},
            {"pr editor load", DomainId::pr_runtime, "backend.invoke", params("runConflictEditorAction", "loadFile"),
             DomainLane::pr_presentation},
            {"pr editor other", DomainId::pr_runtime, "backend.invoke", params("runConflictEditorAction", "save"),
             DomainLane::pr_mutation},
            {"pr freshness", DomainId::pr_runtime, "backend.invoke", params("validateConflictFreshness"),
             DomainLane::pr_validation},
            {"pr action validate", DomainId::pr_runtime, "backend.invoke",
             params("runConflictAction", "validateFreshness"), DomainLane::pr_validation},
            {"pr action without type", DomainId::pr_runtime, "backend.invoke", params("runConflictAction"),
             DomainLane::pr_mutation},
            {"pr other", DomainId::pr_runtime, "backend.invoke", params("merge"), DomainLane::pr_mutation},
            {"pr without command", DomainId::pr_runtime, "backend.invoke", std::nullopt, DomainLane::pr_mutation},
            {"pr command is case-sensitive", DomainId::pr_runtime, "backend.invoke", params("GetSnapshot"),
             DomainLane::pr_mutation},
            {"workspace listing", DomainId::workspace_mutation_runtime, "backend.invoke", params("listWorkspaces"),
             DomainLane::workspace_discovery},
            {"workspace by id", DomainId::workspace_mutation_runtime, "backend.invoke", params("getWorkspaceById"),
             DomainLane::workspace_navigation},
            {"workspace mutation", DomainId::workspace_mutation_runtime, "backend.invoke", params("renameWorkspace"),
             lane(DomainId::workspace_mutation_runtime)},
            {"workspace without command", DomainId::workspace_mutation_runtime, "backend.invoke", std::nullopt,
             lane(DomainId::workspace_mutation_runtime)},
            {"database stays on its lane", DomainId::database, "backend.invoke", params("listWorkspaces"),
             lane(DomainId::database)},
            {"core invoke without a command registry", DomainId::backend_events, "core.invoke",
             params("workspace.list"), lane(DomainId::backend_events)},
            {"git", DomainId::git, "git.status", std::nullopt, lane(DomainId::git)},
        },
        [](const Case& c) {
            const json::value* p = c.params ? &*c.params : nullptr;
            EXPECT_EQ(lane_for_request(c.id, c.method, p), c.expected);
        });
}

TEST(DomainLanes, CoreInvokeUsesTheLaneItsCommandDeclares) {
    set_core_command_lane_lookup([](std::string_view command) -> std::string_view {
        if (command == "workspace.list") return "workspace_discovery";
        if (command == "workspace.get") return "workspace_navigation";
        return "";
    });
    auto list = params("workspace.list"), get = params("workspace.get"), other = params("task.create");
    EXPECT_EQ(lane_for_request(DomainId::backend_events, "core.invoke", &list), DomainLane::workspace_discovery);
    EXPECT_EQ(lane_for_request(DomainId::backend_events, "core.invoke", &get), DomainLane::workspace_navigation);
    EXPECT_EQ(lane_for_request(DomainId::backend_events, "core.invoke", &other), domain_lane(DomainId::backend_events));
    EXPECT_EQ(lane_for_request(DomainId::backend_events, "core.subscribe", &list),
              domain_lane(DomainId::backend_events));
    set_core_command_lane_lookup(nullptr);
}

TEST(DomainLanes, NamesOfSpecialLanes) {
    EXPECT_EQ(lane_name(DomainLane::workspace_discovery), "workspace-discovery");
    EXPECT_EQ(lane_name(DomainLane::workspace_navigation), "workspace-navigation");
    EXPECT_EQ(lane_name(DomainLane::pr_presentation), "pr-presentation");
    EXPECT_EQ(lane_name(DomainLane::pr_validation), "pr-validation");
    EXPECT_EQ(lane_name(DomainLane::pr_mutation), "pr-mutation");
    EXPECT_EQ(lane_name(domain_lane(DomainId::filesystem)), "filesystem");
}

TEST(LaneQueue, ManyProducersAndConsumersPassEveryValueExactlyOnce) {
    LaneQueue<std::unique_ptr<std::uint64_t>> queue(64);
    constexpr std::uint64_t producers = 8, per_producer = 20000, consumers = 4;
    std::vector<std::atomic<int>> seen(producers * per_producer);
    std::vector<std::thread> threads;
    for (std::uint64_t c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            while (auto v = queue.pop()) seen[**v].fetch_add(1);
        });
    }
    std::vector<std::thread> producing;
    for (std::uint64_t p = 0; p < producers; ++p) {
        producing.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < per_producer; ++i) {
                auto v = std::make_unique<std::uint64_t>(p * per_producer + i);
                while (queue.try_push(v) != QueuePush::pushed) std::this_thread::yield();
                // Now and then let the consumers fall asleep.
                if (i % 4096 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& t : producing) t.join();
    queue.close(consumers);
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    auto late = std::make_unique<std::uint64_t>(0);
    EXPECT_EQ(queue.try_push(late), QueuePush::closed);
}

TEST(DomainActorPool, StartUpPoolsHaveTheirLanesWorkersAndCapacities) {
    auto noop = [](std::unique_ptr<DomainJob>, const JobStart&) {};
    auto total_workers = [](const DomainActorPool& pool) {
        std::uint64_t n = 0;
        for (auto lane : pool.lanes()) n += pool.lane_statistics(lane)->worker_count;
        return n;
    };

    std::vector<DomainId> rpc_ids;
    for (std::uint8_t i = 0; i <= 55; ++i) rpc_ids.push_back(static_cast<DomainId>(i));
    auto rpc = build(rpc_ids, noop);
    ASSERT_TRUE(rpc);
    EXPECT_EQ(rpc->lanes().size(), 61u);
    EXPECT_EQ(rpc->queue_capacity(), 1024u);
    EXPECT_EQ(total_workers(*rpc), 96u);
    EXPECT_EQ(rpc->lane_statistics(DomainLane::workspace_navigation)->worker_count, 8u);
    EXPECT_EQ(rpc->lane_statistics(domain_lane(DomainId::git))->worker_count, 3u);
    EXPECT_FALSE(rpc->has_lane(domain_lane(DomainId::unknown)));
    EXPECT_TRUE(std::ranges::is_sorted(rpc->lanes(), {}, [](DomainLane l) { return to_byte(l); }));

    auto events = build({DomainId::backend_events}, noop);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->lanes(), std::vector<DomainLane>{domain_lane(DomainId::backend_events)});
    EXPECT_EQ(events->queue_capacity(), 4096u);
    EXPECT_EQ(total_workers(*events), 2u);

    auto terminal = build({DomainId::terminal, DomainId::task_terminal, DomainId::backend_events}, noop);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->lanes().size(), 3u);
    EXPECT_EQ(terminal->queue_capacity(), 1365u);
    EXPECT_EQ(total_workers(*terminal), 8u);

    EXPECT_TRUE(domain_actor_watchdog_running());
}

TEST(DomainActorPool, NamedWorkersRunJobsWithPerLaneJobIds) {
    Recorder rec;
    EXPECT_FALSE(current_worker_lane());
    std::vector<std::optional<DomainLane>> worker_lanes;
    std::mutex m;
    auto pool = build({DomainId::git, DomainId::workspace_mutation_runtime},
                      [&](std::unique_ptr<DomainJob> j, const JobStart& s) {
                          {
                              std::lock_guard lock(m);
                              worker_lanes.push_back(current_worker_lane());
                          }
                          rec.add(*j, s);
                      });
    ASSERT_TRUE(pool);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pool->submit(domain_lane(DomainId::git), job()).status, SubmitStatus::accepted);
    ASSERT_EQ(pool->submit(DomainLane::workspace_navigation, job()).status, SubmitStatus::accepted);
    ASSERT_TRUE(rec.wait_for(4));

    std::set<std::uint64_t> git_ids;
    for (const auto& s : rec.seen) {
        if (s.lane == domain_lane(DomainId::git)) {
            git_ids.insert(s.job_id);
            EXPECT_TRUE(s.thread_name.starts_with("daemon-domain-git-worker-")) << s.thread_name;
        } else {
            EXPECT_EQ(s.job_id, 1u);  // every lane counts from 1
            EXPECT_TRUE(s.thread_name.starts_with("daemon-domain-workspace-navigation-worker-")) << s.thread_name;
        }
        EXPECT_EQ(s.start.lane.worker_count, s.lane == DomainLane::workspace_navigation ? 8u : 3u);
    }
    EXPECT_EQ(git_ids, (std::set<std::uint64_t>{1, 2, 3}));
    for (const auto& l : worker_lanes) EXPECT_TRUE(l.has_value());
}

TEST(DomainActorPool, FullLaneRefusesAtOnceAndHandsTheJobBack) {
    Gate gate;
    Recorder rec;
    // Four one-worker lanes: capacity 4096 / 4 = 1024.
    auto pool = build({DomainId::auth, DomainId::app_session_runtime, DomainId::browser_session_runtime,
                       DomainId::network_status_runtime},
                      [&](std::unique_ptr<DomainJob> j, const JobStart& s) {
                          if (j->job_id == 1) gate.wait();
                          rec.add(*j, s);
                      });
    ASSERT_TRUE(pool);
    const auto lane = domain_lane(DomainId::auth);
    ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::accepted);
    // Wait until the single worker holds job 1, so the queue is empty.
    for (int i = 0; i < 1000 && pool->lane_statistics(lane)->active_workers == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool->lane_statistics(lane)->active_workers, 1u);

    for (int i = 0; i < 1024; ++i) ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::accepted) << i;
    auto refused = pool->submit(lane, job());
    EXPECT_EQ(refused.status, SubmitStatus::queue_full);
    EXPECT_EQ(refused.rejection, QueueRejection::full);
    EXPECT_EQ(queue_rejection_text(refused.rejection), "sending on a full channel");
    ASSERT_TRUE(refused.job);
    EXPECT_EQ(refused.job->job_id, 1026u);  // the refused submission still took an id
    EXPECT_EQ(refused.lane.queue_depth, 1024u);
    EXPECT_EQ(refused.lane.queue_capacity, 1024u);
    EXPECT_EQ(refused.lane.lane_name, "auth");

    // Other lanes are unaffected.
    EXPECT_EQ(pool->submit(domain_lane(DomainId::app_session_runtime), job()).status, SubmitStatus::accepted);

    gate.open();
    ASSERT_TRUE(rec.wait_for(1026));
    EXPECT_EQ(pool->lane_statistics(lane)->queue_depth, 0u);
}

TEST(DomainActorPool, LaneThePoolLacksIsRouteMissing) {
    auto pool = build({DomainId::backend_events}, [](std::unique_ptr<DomainJob>, const JobStart&) {});
    ASSERT_TRUE(pool);
    auto out = pool->submit(DomainLane::workspace_discovery, job());
    EXPECT_EQ(out.status, SubmitStatus::route_missing);
    ASSERT_TRUE(out.job);
    EXPECT_EQ(out.job->job_id, 0u);  // no id taken
    EXPECT_EQ(pool->submit(domain_lane(DomainId::git), job()).status, SubmitStatus::route_missing);
}

TEST(DomainActorPool, JobCanSubmitToItsOwnBusyLaneWithoutDeadlock) {
    Recorder rec;
    std::weak_ptr<DomainActorPool> weak;
    auto pool = build({DomainId::auth}, [&](std::unique_ptr<DomainJob> j, const JobStart& s) {
        if (j->job_id == 1) {
            // A handler that needs another request on its own one-worker lane
            // queues it and returns; it never waits for it.
            if (auto p = weak.lock()) {
                EXPECT_EQ(p->submit(domain_lane(DomainId::auth), job()).status, SubmitStatus::accepted);
            }
        }
        rec.add(*j, s);
    });
    ASSERT_TRUE(pool);
    weak = pool;
    ASSERT_EQ(pool->submit(domain_lane(DomainId::auth), job()).status, SubmitStatus::accepted);
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.seen[1].job_id, 2u);
}

TEST(DomainActorPool, JobThatThrowsDoesNotEndItsWorker) {
    Recorder rec;
    auto pool = build({DomainId::auth}, [&](std::unique_ptr<DomainJob> j, const JobStart& s) {
        if (j->job_id == 1) throw std::runtime_error("handler fault");
        rec.add(*j, s);
    });
    ASSERT_TRUE(pool);
    const auto lane = domain_lane(DomainId::auth);
    ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::accepted);
    ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::accepted);
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.seen[0].job_id, 2u);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool->lane_statistics(lane)->active_workers, 0u);
}

TEST(DomainActorPool, ReleasingThePoolRunsQueuedJobsThenEndsItsWorkers) {
    Gate gate;
    std::atomic<int> ran{0};
    auto pool = build({DomainId::auth}, [&](std::unique_ptr<DomainJob> j, const JobStart&) {
        if (j->job_id == 1) gate.wait();
        ran.fetch_add(1);
    });
    ASSERT_TRUE(pool);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(pool->submit(domain_lane(DomainId::auth), job()).status, SubmitStatus::accepted);
    pool->close();
    EXPECT_EQ(pool->submit(domain_lane(DomainId::auth), job()).rejection, QueueRejection::closed);
    gate.open();
    pool.reset();  // joins the worker
    EXPECT_EQ(ran.load(), 6);
}

TEST(DomainActorPool, LastReferenceReleasedByItsOwnJobDoesNotDeadlock) {
    // Shared with the workers, which outlive the pool here: the worker that
    // drops the last reference cannot join itself and ends on its own.
    struct State {
        Gate gate;
        std::shared_ptr<DomainActorPool> holder;
        std::promise<void> released;
    };
    auto state = std::make_shared<State>();
    auto released = state->released.get_future();
    auto pool = build({DomainId::auth, DomainId::git}, [state](std::unique_ptr<DomainJob>, const JobStart&) {
        state->gate.wait();
        state->holder.reset();  // the last reference goes while this job runs on its worker
        state->released.set_value();
    });
    ASSERT_TRUE(pool);
    state->holder = pool;
    ASSERT_EQ(pool->submit(domain_lane(DomainId::auth), job()).status, SubmitStatus::accepted);
    pool.reset();
    std::weak_ptr<State> weak = state;
    state->gate.open();
    state.reset();
    EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
    // Every worker has ended once nothing holds the executor any more.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}

TEST(DomainActorWatchdog, ReportsSlowJobsEveryTenSecondsWithoutTouchingThem) {
    Gate gate;
    Recorder rec;
    auto pool = build({DomainId::auth, DomainId::git}, [&](std::unique_ptr<DomainJob> j, const JobStart& s) {
        gate.wait();
        rec.add(*j, s);
    });
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->submit(domain_lane(DomainId::auth), job()).status, SubmitStatus::accepted);
    ASSERT_EQ(pool->submit(domain_lane(DomainId::git), job()).status, SubmitStatus::accepted);

    auto monitors = watched_lane_monitors();
    ASSERT_EQ(monitors.size(), 2u);  // the lanes of this pool are the only live ones
    auto started_at = [&](std::size_t i) {
        for (int n = 0; n < 1000; ++n) {
            {
                std::lock_guard lock(monitors[i]->running_mutex);
                if (!monitors[i]->running.empty()) return monitors[i]->running.begin()->second.started_at;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "job never started";
        return MonotonicInstant{};
    };
    const std::size_t auth_index = monitors[0]->lane_name == "auth" ? 0 : 1;
    std::vector<std::shared_ptr<LaneMonitor>> auth{monitors[auth_index]};
    const auto auth_start = started_at(auth_index);
    const auto later_start = std::max(started_at(0), started_at(1));
    auto at = [&](int ms) { return auth_start + std::chrono::milliseconds(ms); };
    EXPECT_TRUE(scan_slow_jobs(auth, at(9'900)).empty());
    auto first = scan_slow_jobs(auth, at(10'000));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].lane_name, "auth");
    EXPECT_EQ(first[0].job_id, 1u);
    EXPECT_EQ(first[0].elapsed_ms, 10'000u);
    EXPECT_EQ(first[0].worker_count, 1u);
    EXPECT_TRUE(scan_slow_jobs(auth, at(15'000)).empty());
    EXPECT_TRUE(scan_slow_jobs(auth, at(19'999)).empty());
    auto second = scan_slow_jobs(auth, at(20'000));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].elapsed_ms, 20'000u);

    // Same job id on two lanes: reported separately, each with its lane.
    auto both = scan_slow_jobs(monitors, later_start + 40s);
    ASSERT_EQ(both.size(), 2u);
    std::set<std::string_view> lanes{both[0].lane_name, both[1].lane_name};
    EXPECT_EQ(lanes, (std::set<std::string_view>{"auth", "git"}));
    EXPECT_EQ(both[0].job_id, both[1].job_id);

    gate.open();  // the jobs were never touched: both still complete
    ASSERT_TRUE(rec.wait_for(2));
}

TEST(DomainActorDiagnostics, FlagAcceptsExactlyOneOrTrue) {
    EXPECT_TRUE(rpc_diagnostics_flag("1"));
    EXPECT_TRUE(rpc_diagnostics_flag("true"));
    for (const char* v : {"TRUE", "yes", "0", "", " 1"}) EXPECT_FALSE(rpc_diagnostics_flag(v)) << v;
    EXPECT_FALSE(rpc_diagnostics_flag(nullptr));
}

// Run twice by ctest: without DOVREL_DAEMON_RPC_DIAGNOSTICS and with it set to "1".
TEST(DomainActorDiagnostics, EventsAreRecordedOnlyWhenEnabled) {
    std::mutex m;
    std::vector<DaemonEvent> events;
    set_daemon_event_recorder([&](const DaemonEvent& e) {
        std::lock_guard lock(m);
        if (e.category == "daemon_transport") events.push_back(e);
    });
    Gate gate;
    Recorder rec;
    auto pool = build({DomainId::auth, DomainId::app_session_runtime, DomainId::browser_session_runtime,
                       DomainId::network_status_runtime},
                      [&](std::unique_ptr<DomainJob> j, const JobStart& s) {
                          if (j->job_id == 1) gate.wait();
                          rec.add(*j, s);
                      });
    ASSERT_TRUE(pool);
    const auto lane = domain_lane(DomainId::auth);
    ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::accepted);
    for (int i = 0; i < 1000 && pool->lane_statistics(lane)->active_workers == 0; ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::accepted);
    ASSERT_EQ(pool->submit(lane, job()).status, SubmitStatus::queue_full);
    gate.open();
    pool.reset();
    set_daemon_event_recorder({});

    std::size_t started = 0, full = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.source_kind, 5);
        EXPECT_EQ(e.level, log::Level::debug);
        EXPECT_EQ(json::find(e.fields, "event")->as_string(), e.name);
        if (e.name == "domain_actor.job_started") ++started;
        if (e.name == "domain_actor.queue_full") {
            ++full;
            EXPECT_EQ(json::find(e.fields, "error")->as_string(), "sending on a full channel");
            EXPECT_EQ(json::find(e.fields, "domain")->as_string(), "auth");
        }
    }
    if (domain_actor_diagnostics_enabled()) {
        EXPECT_EQ(started, 1025u);
        EXPECT_EQ(full, 1u);
    } else {
        EXPECT_TRUE(events.empty());
    }
}

}  // namespace
}  // namespace dovrel::daemon
