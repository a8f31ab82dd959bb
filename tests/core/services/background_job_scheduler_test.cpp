#include "core/services/background_job_scheduler.hpp"

#include "base/json.hpp"
#include "base/thread.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::services::background_job_scheduler {
namespace {

using namespace std::chrono_literals;
using background_jobs::AppRuntimeActorEndpoint;
using background_jobs::AppRuntimeActorLink;
using background_jobs::BackgroundActorUpdate;
using background_jobs::TicketState;
using dovrel::testing::for_each_case;
using K = BackgroundJobKind;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

BackgroundCapacityPolicy policy(std::uint64_t global, std::uint64_t queue_limit = 128) {
    BackgroundCapacityPolicy p;
    p.global_concurrency = global;
    p.queue_limit = queue_limit;
    return p;
}

BackgroundJob job(std::string id, K kind = K::resource_deletion_reconcile,
                  BackgroundPriority priority = BackgroundPriority::normal,
                  BackgroundLane lane = BackgroundLane::local_background, std::uint64_t generation = 0) {
    BackgroundJob j;
    j.job_id = std::move(id);
    j.kind = kind;
    j.priority = priority;
    j.lane = lane;
    j.generation = generation;
    j.ticket = std::make_shared<BackgroundJobTicket>();
    return j;
}

BackgroundJob active_job(std::string id) {
    return job(std::move(id), K::restore_terminals_active_workspace, BackgroundPriority::high,
               BackgroundLane::critical_local);
}

// Published statuses and the updates the app runtime actor received.
struct Recorder {
    std::mutex mutex;
    std::vector<json::object> events;
    std::vector<std::string> updates;
    int snapshots = 0;

    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string line = json::write(e.at("jobId")) + " " + json::write(e.at("status"));
            if (const auto* r = e.if_contains("reason")) line += " " + json::write(*r);
            out.push_back(line);
        }
        return out;
    }
    long count_updates(std::string_view name) {
        std::lock_guard lock(mutex);
        return std::count(updates.begin(), updates.end(), std::string(name));
    }
    bool has_status(const std::string& line) {
        auto all = statuses();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

// Runs each job until the test lets it finish (or it is cancelled), and
// records what it saw.
class GateRunner final : public BackgroundJobRunner {
public:
    std::function<std::optional<BackgroundJobOutcome>(const BackgroundJobContext&, int run)> outcome;
    std::set<std::string> ignore_cancel;

    std::optional<BackgroundJobOutcome> run(const BackgroundJobContext& ctx) override {
        int run_number;
        {
            std::unique_lock lock(mutex_);
            started_.push_back(ctx.job.job_id);
            tokens_.push_back(ctx.token);
            markers_[ctx.job.job_id].push_back(ctx.marker);
            run_number = ++runs_[ctx.job.job_id];
            changed_.notify_all();
            while (!(open_ || released_.contains(ctx.job.job_id) ||
                     (ctx.token->is_cancelled() && !ignore_cancel.contains(ctx.job.job_id)))) {
                changed_.wait_for(lock, 2ms);
            }
        }
        return outcome ? outcome(ctx, run_number) : std::nullopt;
    }

    void release(const std::string& id) {
        std::lock_guard lock(mutex_);
        released_.insert(id);
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_.size() >= n; });
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int runs(const std::string& id) {
        std::lock_guard lock(mutex_);
        return runs_[id];
    }
    std::vector<std::uint8_t> markers(const std::string& id) {
        std::lock_guard lock(mutex_);
        return markers_[id];
    }
    std::shared_ptr<BackgroundCancelToken> token(std::size_t start_index) {
        std::lock_guard lock(mutex_);
        return tokens_.at(start_index);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::set<std::string> released_;
    std::vector<std::string> started_;
    std::vector<std::shared_ptr<BackgroundCancelToken>> tokens_;
    std::map<std::string, std::vector<std::uint8_t>> markers_;
    std::map<std::string, int> runs_;
};

class SchedulerTest : public ::testing::Test {
protected:
    void make(BackgroundCapacityPolicy p, BackgroundSchedulerHooks hooks = {}, bool with_runner = true) {
        link = std::make_shared<AppRuntimeActorLink>();
        link->attach(AppRuntimeActorEndpoint{
            std::thread::id(), nullptr,
            [this](BackgroundActorUpdate update) -> std::expected<void, std::string> {
                std::lock_guard lock(rec.mutex);
                rec.updates.emplace_back(background_jobs::actor_update_name(update));
                return {};
            },
            [this] {
                std::lock_guard lock(rec.mutex);
                ++rec.snapshots;
            }});
        publisher = std::make_shared<BackgroundJobStatusPublisher>(
            [this](std::string_view, json::value payload) {
                std::lock_guard lock(rec.mutex);
                rec.events.push_back(payload.as_object());
            },
            nullptr, link);
        scheduler = BackgroundJobScheduler::create(std::move(p), publisher, with_runner ? runner : nullptr,
                                                   std::move(hooks));
    }

    void TearDown() override {
        runner->open();
        if (scheduler) scheduler->shutdown("test over");
    }

    Recorder rec;
    std::shared_ptr<GateRunner> runner = std::make_shared<GateRunner>();
    std::shared_ptr<AppRuntimeActorLink> link;
    std::shared_ptr<BackgroundJobStatusPublisher> publisher;
    std::shared_ptr<BackgroundJobScheduler> scheduler;
};

// ------------------------------------------------------------ dispatch

TEST_F(SchedulerTest, StartsNoMoreThanTheLaneAndGlobalLimitsAllow) {
    auto p = policy(4);
    p.lane_limits[static_cast<std::size_t>(BackgroundLane::local_background)] = 3;
    make(p);
    std::vector<BackgroundJob> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(job("job-" + std::to_string(i)));
    EXPECT_TRUE(scheduler->submit_jobs(jobs).empty());
    ASSERT_TRUE(runner->wait_started(3));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runner->started().size(), 3u);
    EXPECT_EQ(scheduler->lane_running(BackgroundLane::local_background), 3u);
    EXPECT_EQ(scheduler->pending_background_job_count(), 2u);

    // Another lane still fits under the global limit, which is then reached.
    scheduler->submit_jobs({job("net", K::agent_usage_refresh, BackgroundPriority::normal,
                                BackgroundLane::network_background)});
    ASSERT_TRUE(runner->wait_started(4));
    runner->release("job-0");
    ASSERT_TRUE(runner->wait_started(5));
    auto started = runner->started();
    std::sort(started.begin(), started.begin() + 3);  // the first three start together
    EXPECT_EQ(started, (std::vector<std::string>{"job-0", "job-1", "job-2", "net", "job-3"}));
    EXPECT_EQ(scheduler->running_count(), 4u);
}

TEST_F(SchedulerTest, ServesByPriorityThenArrival) {
    make(policy(1));
    scheduler->submit_jobs({job("blocker")});
    ASSERT_TRUE(runner->wait_started(1));
    scheduler->submit_jobs({job("n1"), job("n2"), job("h", K::resource_deletion_reconcile, BackgroundPriority::high),
                            job("l", K::resource_deletion_reconcile, BackgroundPriority::low)});
    runner->open();
    ASSERT_TRUE(eventually([&] { return runner->started().size() == 5; }));
    EXPECT_EQ(runner->started(), (std::vector<std::string>{"blocker", "h", "n1", "n2", "l"}));
}

TEST_F(SchedulerTest, RestrictedDispatchStartsOnlyActiveWorkspaceKinds) {
    make(policy(4));
    EXPECT_EQ(scheduler->enqueue_job(job("plain")), EnqueueResult::queued);
    EXPECT_EQ(scheduler->enqueue_job(active_job("active")), EnqueueResult::queued);
    auto started = scheduler->dispatch_jobs(true);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, 1u);
    ASSERT_TRUE(runner->wait_started(1));
    EXPECT_EQ(runner->started(), (std::vector<std::string>{"active"}));
    EXPECT_EQ(scheduler->pending_background_job_count(), 1u);
}

// ------------------------------------------------------------ same id

TEST_F(SchedulerTest, QueuedJobsWithOneIdAreCancelledTogether) {
    make(policy(1));
    scheduler->submit_jobs({job("blocker")});
    ASSERT_TRUE(runner->wait_started(1));
    auto older = job("x", K::resource_deletion_reconcile, BackgroundPriority::normal,
                     BackgroundLane::local_background, 1);
    auto newer = job("x", K::resource_deletion_reconcile, BackgroundPriority::normal,
                     BackgroundLane::local_background, 2);
    scheduler->submit_jobs({older, newer});
    EXPECT_EQ(scheduler->pending_background_job_count(), 2u);
    EXPECT_EQ(scheduler->cancel_background_jobs({"x"}, "gone"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(scheduler->pending_background_job_count(), 0u);
    EXPECT_EQ(older.ticket->state(), TicketState::cancelled);
    EXPECT_EQ(newer.ticket->state(), TicketState::cancelled);
}

TEST_F(SchedulerTest, OnlyTheNewestRunningJobOfAnIdIsCancelledOrRetried) {
    make(policy(2));
    runner->outcome = [](const BackgroundJobContext& ctx, int run) -> std::optional<BackgroundJobOutcome> {
        if (run > 2) return std::nullopt;
        return BackgroundJobOutcome{{}, BackgroundJobRetry{ctx.job, 1h, 0}};
    };
    scheduler->submit_jobs({job("x", K::resource_deletion_reconcile, BackgroundPriority::normal,
                                BackgroundLane::local_background, 1)});
    ASSERT_TRUE(runner->wait_started(1));
    scheduler->submit_jobs({job("x", K::resource_deletion_reconcile, BackgroundPriority::normal,
                                BackgroundLane::local_background, 2)});
    ASSERT_TRUE(runner->wait_started(2));

    // The older job's retry is ignored: its token is no longer the id's.
    runner->ignore_cancel.insert("x");
    EXPECT_TRUE(scheduler->cancel_background_jobs({"x"}, "stop").empty());
    EXPECT_FALSE(runner->token(0)->is_cancelled());
    EXPECT_EQ(runner->token(1)->cancellation_text(), "stop");
}

TEST_F(SchedulerTest, OnlyTheNewestJobOfAnIdCanScheduleARetry) {
    make(policy(2));
    runner->outcome = [](const BackgroundJobContext& ctx, int) -> std::optional<BackgroundJobOutcome> {
        return BackgroundJobOutcome{{}, BackgroundJobRetry{ctx.job, 1h, 0}};
    };
    auto first = job("x", K::resource_deletion_reconcile, BackgroundPriority::normal, BackgroundLane::local_background, 1);
    scheduler->submit_jobs({first});
    ASSERT_TRUE(runner->wait_started(1));
    scheduler->submit_jobs({job("x", K::resource_deletion_reconcile, BackgroundPriority::normal,
                                BackgroundLane::local_background, 2)});
    ASSERT_TRUE(runner->wait_started(2));
    runner->release("x");  // both finish and ask for a retry
    // A job leaves the running count before its retry is scheduled.
    ASSERT_TRUE(eventually([&] {
        return scheduler->running_count() == 0 && scheduler->pending_background_job_count() >= 1;
    }, 20s));
    EXPECT_EQ(scheduler->pending_background_job_count(), 1u);
}

// ------------------------------------------------------------ queue limit

TEST_F(SchedulerTest, AFullQueueRefusesAndReportsTheJob) {
    make(policy(1, 128));
    runner->outcome = [](const BackgroundJobContext& ctx, int) -> std::optional<BackgroundJobOutcome> {
        if (!ctx.job.job_id.starts_with("retry-")) return std::nullopt;
        return BackgroundJobOutcome{{}, BackgroundJobRetry{ctx.job, 1h, 0}};
    };
    std::vector<BackgroundJob> retrying;
    for (int i = 0; i < 8; ++i) {
        retrying.push_back(job("retry-" + std::to_string(i)));
        runner->release("retry-" + std::to_string(i));
    }
    scheduler->submit_jobs(retrying);
    ASSERT_TRUE(eventually([&] {
        return scheduler->pending_background_job_count() == 8 && scheduler->running_count() == 0;
    }));
    scheduler->submit_jobs({job("blocker")});
    ASSERT_TRUE(runner->wait_started(9));
    std::vector<BackgroundJob> filler;
    for (int i = 0; i < 120; ++i) filler.push_back(job("queued-" + std::to_string(i)));
    EXPECT_TRUE(scheduler->submit_jobs(filler).empty());
    EXPECT_EQ(scheduler->pending_background_job_count(), 128u);

    auto plain = job("one-too-many", K::mcp_startup);
    auto active = active_job("active-too-many");
    auto failures = scheduler->submit_jobs({plain, active});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].text, "background job queue full: 128");
    EXPECT_EQ(failures[1].job.job_id, "active-too-many");
    EXPECT_EQ(plain.ticket->state(), TicketState::rejected);
    EXPECT_EQ(active.ticket->state(), TicketState::rejected);
    EXPECT_TRUE(rec.has_status(R"("mcp:startup" "dropped_queue_full" "background job queue full: 128")"));
    EXPECT_TRUE(rec.has_status(
        R"("restore:terminals-active-workspace" "dropped_queue_full" "background job queue full: 128")"));
    // Only the ordinary kind is marked with the actor and re-publishes the
    // start-up snapshot; the active-workspace kind stays the actor's own.
    EXPECT_EQ(rec.count_updates("background_mark_dropped_queue_full"), 1);
    EXPECT_EQ(rec.snapshots, 1);
}

TEST_F(SchedulerTest, FollowUpsGoPastTheQueueLimitButNotWithoutBound) {
    make(policy(1, 2));
    std::vector<BackgroundJob> follow_ups = {job("f1"), job("f2"), job("f3", K::mcp_runtime_reconcile)};
    runner->outcome = [&](const BackgroundJobContext& ctx, int) -> std::optional<BackgroundJobOutcome> {
        if (ctx.job.job_id != "parent") return std::nullopt;
        return BackgroundJobOutcome{follow_ups, std::nullopt};
    };
    scheduler->submit_jobs({job("parent")});
    ASSERT_TRUE(runner->wait_started(1));
    EXPECT_TRUE(scheduler->submit_jobs({job("q1"), job("q2")}).empty());
    EXPECT_EQ(scheduler->submit_jobs({job("q3")}).size(), 1u);  // the queue is full

    runner->release("parent");
    ASSERT_TRUE(eventually([&] { return follow_ups[2].ticket->state() == TicketState::rejected; }));
    EXPECT_NE(follow_ups[0].ticket->state(), TicketState::rejected);
    EXPECT_NE(follow_ups[1].ticket->state(), TicketState::rejected);
    EXPECT_TRUE(rec.has_status(R"("mcp:runtime-reconcile" "dropped_queue_full" "background job queue full: 4")"));

    runner->open();
    ASSERT_TRUE(eventually([&] { return runner->started().size() == 5; }));
    EXPECT_EQ(runner->started(), (std::vector<std::string>{"parent", "q1", "q2", "f1", "f2"}));
}

// ------------------------------------------------------------ retries

TEST_F(SchedulerTest, RetriesComeBackAfterTheirDelayWithTheirMarker) {
    make(policy(2));
    runner->open();
    std::mutex times_mutex;
    std::vector<Clock::time_point> times;
    runner->outcome = [&](const BackgroundJobContext& ctx, int run) -> std::optional<BackgroundJobOutcome> {
        if (ctx.job.job_id == "again") {
            std::lock_guard lock(times_mutex);
            times.push_back(Clock::now());
            if (run == 1) return BackgroundJobOutcome{{}, BackgroundJobRetry{ctx.job, 30ms, 7}};
        }
        if (ctx.job.job_id == "stray" && run == 1) {
            auto other = ctx.job;
            other.job_id = "elsewhere";
            return BackgroundJobOutcome{{}, BackgroundJobRetry{other, 1ms, 0}};
        }
        return std::nullopt;
    };
    auto again = job("again");
    scheduler->submit_jobs({again, job("stray")});
    ASSERT_TRUE(eventually([&] { return again.ticket->state() == TicketState::finished; }));
    EXPECT_EQ(runner->markers("again"), (std::vector<std::uint8_t>{0, 7}));
    {
        std::lock_guard lock(times_mutex);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_GE(times[1] - times[0], 30ms);
    }
    ASSERT_TRUE(eventually([&] {
        return scheduler->running_count() == 0 && scheduler->pending_background_job_count() == 0;
    }));
    EXPECT_EQ(runner->runs("stray"), 1);
    EXPECT_EQ(runner->runs("elsewhere"), 0);
}

// ------------------------------------------------------------ sign-out

TEST_F(SchedulerTest, SignOutStopsAllWorkUntilItHasDrained) {
    make(policy(1));
    runner->ignore_cancel.insert("running");
    auto queued = job("queued");
    scheduler->submit_jobs({job("running")});
    ASSERT_TRUE(runner->wait_started(1));
    scheduler->submit_jobs({queued});

    EXPECT_EQ(scheduler->cancel_all_background_jobs(account_logout_reason),
              (std::vector<std::string>{"queued", "running"}));
    EXPECT_EQ(queued.ticket->state(), TicketState::cancelled);
    EXPECT_EQ(runner->token(0)->cancellation_text(), "account logout");
    EXPECT_FALSE(scheduler->accepting());

    auto resumed = scheduler->resume_background_work();
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error(), "Background account work is still stopping");

    // Nothing submitted meanwhile survives into the next account, with a
    // ticket or without one.
    auto late = job("late");
    EXPECT_EQ(scheduler->enqueue_job(late), EnqueueResult::consumed);
    EXPECT_EQ(late.ticket->state(), TicketState::cancelled);
    auto ticketless = job("ticketless");
    ticketless.ticket.reset();
    EXPECT_EQ(scheduler->enqueue_job(ticketless), EnqueueResult::consumed);
    EXPECT_EQ(scheduler->pending_background_job_count(), 0u);

    runner->release("running");
    ASSERT_TRUE(eventually([&] { return scheduler->running_count() == 0; }));
    EXPECT_TRUE(scheduler->resume_background_work());
    EXPECT_TRUE(scheduler->accepting());
    runner->open();
    scheduler->submit_jobs({job("next account")});
    ASSERT_TRUE(runner->wait_started(2));
    EXPECT_EQ(runner->started().back(), "next account");
}

// ------------------------------------------------------------ account workspace

TEST_F(SchedulerTest, AClosingAccountCancelsJobsInsteadOfStartingThem) {
    std::atomic<bool> closing{true};
    std::atomic<std::uint64_t> generation{1};
    BackgroundSchedulerHooks hooks;
    hooks.current_account_workspace = [&]() -> AccountWorkspaceLookup {
        if (closing) return std::unexpected(std::string("Account workspace is closing"));
        return AccountWorkspaceHandle{"account", generation};
    };
    hooks.account_workspace_is_current = [&](const AccountWorkspaceHandle& h) { return h.generation == generation; };
    make(policy(1), hooks);

    auto refused = job("refused");
    EXPECT_TRUE(scheduler->submit_jobs({refused}).empty());
    EXPECT_EQ(refused.ticket->state(), TicketState::cancelled);
    EXPECT_EQ(scheduler->running_count(), 0u);
    EXPECT_TRUE(runner->started().empty());

    // Follow-ups of a job whose account workspace went away are dropped.
    closing = false;
    auto child = job("child");
    runner->outcome = [&](const BackgroundJobContext& ctx, int) -> std::optional<BackgroundJobOutcome> {
        if (ctx.job.job_id != "parent") return std::nullopt;
        generation = 2;
        return BackgroundJobOutcome{{child}, std::nullopt};
    };
    runner->open();
    auto parent = job("parent");
    scheduler->submit_jobs({parent});
    ASSERT_TRUE(eventually([&] { return parent.ticket->state() == TicketState::finished; }));
    ASSERT_TRUE(eventually([&] { return scheduler->running_count() == 0; }));
    EXPECT_EQ(scheduler->pending_background_job_count(), 0u);
    EXPECT_EQ(child.ticket->state(), TicketState::submitted);
    EXPECT_EQ(runner->runs("child"), 0);
}

// ------------------------------------------------------------ thread start failures

TEST_F(SchedulerTest, AJobWhoseThreadCannotStartIsReportedOrKeptForItsRetry) {
    std::atomic<bool> fail_jobs{false};
    BackgroundSchedulerHooks hooks;
    hooks.spawn_thread = [&](std::string name, std::function<void()> body)
        -> std::expected<thread::Thread, std::error_code> {
        if (fail_jobs && !name.starts_with("background-retry-")) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return thread::spawn(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
    };
    make(policy(2), hooks);
    const std::string error = std::make_error_code(std::errc::resource_unavailable_try_again).message();

    fail_jobs = true;
    auto plain = job("plain", K::github_cli_status_scan);
    auto failures = scheduler->submit_jobs({plain});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text, error);
    EXPECT_EQ(plain.ticket->state(), TicketState::rejected);
    EXPECT_TRUE(rec.has_status("\"github:cli-status-scan\" \"failed\" \"" + error + "\""));
    EXPECT_EQ(rec.count_updates("background_mark_schedule_failed"), 1);

    auto active = active_job("active");
    EXPECT_EQ(scheduler->submit_jobs({active}).size(), 1u);
    EXPECT_EQ(active.ticket->state(), TicketState::rejected);
    EXPECT_EQ(rec.count_updates("background_mark_schedule_failed"), 1);
    EXPECT_EQ(scheduler->running_count(), 0u);

    // A retry (its ticket already started) goes back to the queue.
    fail_jobs = false;
    runner->open();
    runner->outcome = [&](const BackgroundJobContext& ctx, int run) -> std::optional<BackgroundJobOutcome> {
        if (run != 1) return std::nullopt;
        fail_jobs = true;
        return BackgroundJobOutcome{{}, BackgroundJobRetry{ctx.job, 5ms, 0}};
    };
    auto again = job("again", K::agent_model_refresh);
    scheduler->submit_jobs({again});
    ASSERT_TRUE(eventually([&] { return rec.has_status("\"agent:model-refresh\" \"failed\" \"" + error + "\""); }));
    EXPECT_EQ(scheduler->pending_background_job_count(), 1u);
    EXPECT_EQ(again.ticket->state(), TicketState::started);
    fail_jobs = false;
    ASSERT_TRUE(scheduler->dispatch_jobs(false));
    ASSERT_TRUE(eventually([&] { return again.ticket->state() == TicketState::finished; }));
    EXPECT_EQ(runner->runs("again"), 2);
}

// ------------------------------------------------------------ app runtime actor

// A stand-in for the app runtime actor: one thread serving a queue.
class MiniActor {
public:
    MiniActor() {
        auto t = thread::spawn("mini-actor", [this](std::stop_token stop) {
            {
                std::lock_guard lock(mutex_);
                id_ = std::this_thread::get_id();
            }
            changed_.notify_all();
            for (;;) {
                std::function<void()> work;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
                    if (queue_.empty()) return;
                    work = std::move(queue_.front());
                    queue_.pop_front();
                }
                work();
            }
        });
        thread_ = std::move(*t);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return id_ != std::thread::id(); });
    }
    ~MiniActor() {
        {
            std::lock_guard lock(mutex_);
            thread_.request_stop();
        }
        changed_.notify_all();
        thread_.join();
    }
    std::thread::id id() {
        std::lock_guard lock(mutex_);
        return id_;
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        changed_.notify_all();
    }
    // Waits for the actor to run `work`; gives up after two seconds.
    std::expected<void, std::string> call(std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        post([work = std::move(work), done] {
            work();
            done->set_value();
        });
        if (future.wait_for(2s) != std::future_status::ready) return std::unexpected(std::string("actor call timed out"));
        return {};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::thread::id id_;
    thread::Thread thread_;
};

TEST_F(SchedulerTest, UpdatesFromTheActorsOwnThreadAreAppliedThereAndThen) {
    make(policy(1, 1));
    MiniActor actor;
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string line) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(std::move(line));
    };
    link->attach(AppRuntimeActorEndpoint{
        actor.id(),
        [&](const BackgroundActorUpdate& u) { note("inline " + std::string(background_jobs::actor_update_name(u))); },
        [&](BackgroundActorUpdate u) {
            std::string name(background_jobs::actor_update_name(u));
            return actor.call([&, name] { note("queued " + name); });
        },
        nullptr});

    scheduler->submit_jobs({job("blocker")});
    ASSERT_TRUE(runner->wait_started(1));
    scheduler->submit_jobs({job("fills the queue")});
    seen.clear();

    // The actor's own start-up submission meets a full queue.
    std::promise<std::size_t> from_actor;
    actor.post([&] { from_actor.set_value(scheduler->submit_jobs({job("from actor", K::mcp_startup)}).size()); });
    auto result = from_actor.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1u);
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"inline background_mark_dropped_queue_full",
                                                  "inline background_startup_prerequisite_event"}));
        seen.clear();
    }

    // Any other thread waits for the actor through its queue.
    EXPECT_EQ(scheduler->submit_jobs({job("from elsewhere", K::mcp_startup)}).size(), 1u);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"queued background_mark_dropped_queue_full",
                                              "queued background_startup_prerequisite_event"}));
}

// ------------------------------------------------------------ missing bodies

TEST_F(SchedulerTest, JobsWithoutABodyAreReportedSkippedNotDone) {
    make(policy(2), {}, /*with_runner=*/false);
    auto j = job("mcp", K::mcp_startup);
    scheduler->submit_jobs({j});
    ASSERT_TRUE(eventually([&] { return j.ticket->state() == TicketState::finished; }));
    ASSERT_TRUE(eventually([&] { return !rec.statuses().empty(); }));
    EXPECT_EQ(rec.statuses(), (std::vector<std::string>{
                                  R"("mcp:startup" "skipped" "background job body is not available: mcp:startup")"}));
}

TEST(BackgroundJobSystem, StartsWithTheGivenPolicyAndPublishesThroughTheEmitter) {
    std::mutex m;
    std::vector<std::string> published;
    background_job_capacity::ComputedCapacityPolicy capacity;
    capacity.policy = policy(3, 16);
    capacity.policy.resource_limits[static_cast<std::size_t>(BackgroundResource::db)] = 2;
    auto system = start_background_jobs(BackgroundJobSystemOptions{
        [&](std::string_view channel, json::value payload) {
            std::lock_guard lock(m);
            published.push_back(std::string(channel) + " " + json::write(payload.at("status")));
        },
        nullptr, {}, nullptr, capacity});
    EXPECT_EQ(system.catalogue.size(), 44u);
    EXPECT_EQ(system.capacity.policy.scheduler_state, system.scheduler);
    ASSERT_TRUE(system.capacity.policy.resource_limiter);
    EXPECT_EQ(system.capacity.policy.resource_limiter->permit_limit(BackgroundResource::db), 2u);
    EXPECT_FALSE(system.actor->attached());

    auto j = job("warmup", K::skills_projection_warmup);
    system.scheduler->submit_jobs({j});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return !published.empty();
    }));
    system.scheduler->shutdown("test over");
    EXPECT_EQ(published, (std::vector<std::string>{"background_job:event \"skipped\""}));
}

// ------------------------------------------------------------ resource permits

BackgroundResourceLimiter::Limits limits_with(BackgroundResource r, std::uint64_t n) {
    BackgroundResourceLimiter::Limits limits{};
    limits[static_cast<std::size_t>(r)] = n;
    return limits;
}

TEST(BackgroundResourcePermits, ServeWaitersByPriorityThenArrival) {
    struct Case {
        std::string_view name;
        BackgroundPriority first, second;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"later high goes first", BackgroundPriority::normal, BackgroundPriority::high, "BA"},
            {"equal priority by ticket", BackgroundPriority::normal, BackgroundPriority::normal, "AB"},
            {"low waits for normal", BackgroundPriority::low, BackgroundPriority::normal, "BA"},
        },
        [](const Case& c) {
            auto limiter = BackgroundResourceLimiter::create(limits_with(BackgroundResource::db, 2));
            BackgroundCancelToken token;
            auto held1 = limiter->acquire(BackgroundResource::db, BackgroundPriority::high, token);
            auto held2 = limiter->acquire(BackgroundResource::db, BackgroundPriority::high, token);
            ASSERT_TRUE(held1 && held2);

            std::mutex m;
            std::string order;
            auto waiter = [&](char name, BackgroundPriority priority) {
                return *thread::spawn(std::string("waiter-") + name, [&, name, priority](std::stop_token) {
                    auto permit = limiter->acquire(BackgroundResource::db, priority, token);
                    ASSERT_TRUE(permit);
                    std::lock_guard lock(m);
                    order += name;
                });  // the permit goes back when the thread ends
            };
            auto a = waiter('A', c.first);
            ASSERT_TRUE(eventually([&] { return limiter->waiting() == 1; }));
            auto b = waiter('B', c.second);
            ASSERT_TRUE(eventually([&] { return limiter->waiting() == 2; }));

            held1->permit.release();
            a.join();
            b.join();
            EXPECT_EQ(order, c.expected);
            EXPECT_EQ(limiter->in_use(BackgroundResource::db), 1u);
        });
}

TEST(BackgroundResourcePermits, ACancelledWaiterStopsWaitingAndLeavesNoTrace) {
    auto limiter = BackgroundResourceLimiter::create(limits_with(BackgroundResource::db, 1));
    BackgroundCancelToken never;
    auto held = limiter->acquire(BackgroundResource::db, BackgroundPriority::high, never);
    ASSERT_TRUE(held);

    BackgroundCancelToken token;
    std::expected<AcquiredPermit, std::string> result;
    auto waiter = thread::spawn("cancelled-waiter", [&](std::stop_token) {
        result = limiter->acquire(BackgroundResource::db, BackgroundPriority::normal, token);
    });
    ASSERT_TRUE(eventually([&] { return limiter->waiting() == 1; }));
    const auto cancelled_at = Clock::now();
    token.cancel("account logout");
    waiter->join();
    EXPECT_LT(Clock::now() - cancelled_at, 1s);  // it polls every 25 ms
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "account logout");
    EXPECT_EQ(limiter->waiting(), 0u);

    BackgroundCancelToken no_reason;
    no_reason.cancel();
    auto refused = limiter->acquire(BackgroundResource::db, BackgroundPriority::high, no_reason);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "background job cancelled");
}

TEST(BackgroundResourcePermits, AreGivenBackOnceAndCountedInTheJobsStatus) {
    auto limiter = BackgroundResourceLimiter::create(limits_with(BackgroundResource::db, 1));
    BackgroundCancelToken token;

    // A resource without a count never blocks.
    EXPECT_EQ(limiter->permit_limit(BackgroundResource::network), std::numeric_limits<std::uint64_t>::max());
    std::vector<AcquiredPermit> many;
    for (int i = 0; i < 50; ++i) many.push_back(*limiter->acquire(BackgroundResource::network, BackgroundPriority::low, token));
    EXPECT_EQ(limiter->in_use(BackgroundResource::network), 50u);
    many.clear();
    EXPECT_EQ(limiter->in_use(BackgroundResource::network), 0u);

    // Explicit release, then the drop, give back one permit.
    auto first = limiter->acquire(BackgroundResource::db, BackgroundPriority::normal, token);
    ASSERT_TRUE(first);
    release_background_permit(first->permit);
    auto second = limiter->acquire(BackgroundResource::db, BackgroundPriority::normal, token);
    ASSERT_TRUE(second);
    release_background_permit(first->permit);
    { auto moved = std::move(first->permit); }
    EXPECT_EQ(limiter->in_use(BackgroundResource::db), 1u);
    second->permit.release();

    BackgroundJobContext context;
    context.job.kind = K::task_restore_active_workspace;
    context.policy.resource_limiter = limiter;
    context.token = std::make_shared<BackgroundCancelToken>();
    context.metrics = std::make_shared<BackgroundJobMetrics>();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(acquire_background_permit(context, BackgroundResource::db));
    auto status = context.status("completed").to_json();
    EXPECT_EQ(json::write(status.at("resourcePermitsAcquired")), R"({"db":2})");
    EXPECT_TRUE(status.at("resourceWaitMs").as_object().contains("db"));
}

// ------------------------------------------------------------ task restore preparation

TEST(TaskRestorePrepareWorkers, OutsideAJobOneWorkerPreparesEverythingInOrder) {
    std::mutex m;
    std::vector<int> order;
    std::set<std::string> names;
    std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto result = spawn_task_restore_prepare_worker(nullptr, items, [&](const BackgroundJobContext* ctx, int item)
                                                        -> TaskRestorePrepareResult {
        EXPECT_EQ(ctx, nullptr);
        std::lock_guard lock(m);
        order.push_back(item);
        names.insert(thread::current_name());
        return 1;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 10u);
    EXPECT_EQ(order, items);
    EXPECT_EQ(names, (std::set<std::string>{"task-restore-prepare-worker-0"}));

    bool called = false;
    auto none = run_task_restore_prepare_workers(nullptr, 0, [&](std::size_t) -> TaskRestorePrepareResult {
        called = true;
        return 1;
    });
    EXPECT_EQ(none, 0u);
    EXPECT_FALSE(called);
}

TEST(TaskRestorePrepareWorkers, InsideAJobTheWidthFollowsTheLimits) {
    BackgroundJobContext context;
    context.policy.global_concurrency = 12;
    context.policy.resource_limiter =
        BackgroundResourceLimiter::create(limits_with(BackgroundResource::task_restore_prepare, 2));
    EXPECT_EQ(task_restore_prepare_width(&context, 10), 2u);
    EXPECT_EQ(task_restore_prepare_width(&context, 1), 1u);
    EXPECT_EQ(task_restore_prepare_width(nullptr, 10), 1u);
    BackgroundJobContext unlimited;
    unlimited.policy.global_concurrency = 3;
    EXPECT_EQ(task_restore_prepare_width(&unlimited, 10), 3u);

    // Both workers take part: each waits for the other on its first item.
    std::mutex m;
    std::condition_variable arrived;
    std::set<std::string> names;
    auto result = run_task_restore_prepare_workers(&context, 10, [&](std::size_t) -> TaskRestorePrepareResult {
        std::unique_lock lock(m);
        names.insert(thread::current_name());
        arrived.notify_all();
        arrived.wait_for(lock, 5s, [&] { return names.size() >= 2; });
        return 1;
    });
    EXPECT_EQ(result, 10u);
    EXPECT_EQ(names, (std::set<std::string>{"task-restore-prepare-worker-0", "task-restore-prepare-worker-1"}));
}

TEST(TaskRestorePrepareWorkers, TheCallerPreparesWhatNoWorkerCouldTake) {
    BackgroundJobContext context;
    context.policy.global_concurrency = 4;
    ThreadSpawner failing = [](std::string, std::function<void()>) -> std::expected<thread::Thread, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::set<std::thread::id> threads;
    auto result = run_task_restore_prepare_workers(
        &context, 6,
        [&](std::size_t) -> TaskRestorePrepareResult {
            threads.insert(std::this_thread::get_id());
            return 1;
        },
        failing);
    EXPECT_EQ(result, 6u);
    EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(TaskRestorePrepareWorkers, ErrorsAreJoinedIntoOneText) {
    auto failing = run_task_restore_prepare_workers(nullptr, 4, [](std::size_t i) -> TaskRestorePrepareResult {
        if (i % 2) return std::unexpected("item " + std::to_string(i) + " failed");
        return 1;
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error(), "item 1 failed; item 3 failed");

    auto throwing = run_task_restore_prepare_workers(nullptr, 3, [](std::size_t i) -> TaskRestorePrepareResult {
        if (i == 1) throw std::runtime_error("boom");
        return 1;
    });
    ASSERT_FALSE(throwing);
    EXPECT_EQ(throwing.error(), "task restore prepare worker panicked: boom");
}

}  // namespace
}  // namespace dovrel::services::background_job_scheduler
