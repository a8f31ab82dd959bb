#pragma once
// The background job scheduler: one bounded queue of background jobs, each
// admitted job started on a thread of its own under the global and per-lane
// limits of the capacity policy, served by priority then arrival. A newer
// job with the same id supersedes an older one; a finished job may hand back
// follow-ups and a delayed retry; account sign-out stops everything until the
// old work has drained.
//
// Also here: the resource permits running jobs take for shared resources
// (served by priority then arrival, cancellable while waiting), and the
// worker pool that prepares the tasks of one restore run.
//
// Lock order: the scheduler lock and the limiter lock are never held
// together; a cancel token's and a job's metrics lock are leaves.

#include "base/thread.hpp"
#include "core/services/background_job_capacity.hpp"
#include "core/services/background_jobs.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace dovrel::services::background_job_scheduler {

using background_job_capacity::BackgroundCapacityPolicy;
using background_job_capacity::BackgroundLane;
using background_job_capacity::BackgroundPriority;
using background_job_capacity::BackgroundResource;
using background_jobs::BackgroundJob;
using background_jobs::BackgroundJobKind;
using background_jobs::BackgroundJobStatus;
using background_jobs::BackgroundJobStatusPublisher;
using background_jobs::BackgroundJobTicket;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view default_cancel_text = "background job cancelled";
inline constexpr std::string_view account_closing_reason = "account is closing";
inline constexpr std::string_view account_logout_reason = "account logout";
inline constexpr std::string_view still_stopping_error = "Background account work is still stopping";
inline constexpr std::string_view queue_full_prefix = "background job queue full: ";

// ------------------------------------------------------------ cancellation

class BackgroundCancelToken {
public:
    // Sets the flag and replaces the reason.
    void cancel(std::optional<std::string> reason = std::nullopt);
    bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    std::optional<std::string> reason() const;
    // The reason, or "background job cancelled" when none was given.
    std::string cancellation_text() const;

private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> reason_;
};

// What a job's permits cost it, reported in its status records.
class BackgroundJobMetrics {
public:
    void record_permit(BackgroundResource resource, std::uint64_t waited_ms);
    std::map<std::string, std::uint64_t> resource_wait_ms() const;
    std::map<std::string, std::uint64_t> resource_permits_acquired() const;
    // Copies both maps into the status.
    void fill(BackgroundJobStatus& status) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> wait_ms_;
    std::map<std::string, std::uint64_t> permits_;
};

// ------------------------------------------------------------ account workspace

// The account workspace a job started under.
struct AccountWorkspaceHandle {
    std::string workspace_id;
    std::uint64_t generation = 0;
    friend bool operator==(const AccountWorkspaceHandle&, const AccountWorkspaceHandle&) = default;
};

// The current account workspace, none, or why none can be used now
// ("Account workspace is closing", ...).
using AccountWorkspaceLookup = std::expected<std::optional<AccountWorkspaceHandle>, std::string>;

// ------------------------------------------------------------ jobs and runner

class BackgroundJobRunner;

// What the runner gets for one job.
struct BackgroundJobContext {
    BackgroundJob job;
    std::shared_ptr<BackgroundCancelToken> token;
    std::shared_ptr<BackgroundJobTicket> ticket;
    BackgroundCapacityPolicy policy;
    std::optional<AccountWorkspaceHandle> account_workspace;
    Clock::time_point enqueued_at;
    Clock::time_point dispatched_at;
    bool restricted = false;
    std::uint8_t marker = 0;  // 0, or the byte given with the retry that queued it
    std::shared_ptr<BackgroundJobRunner> runner;
    std::shared_ptr<BackgroundJobMetrics> metrics;

    std::uint64_t queue_wait_ms() const;
    std::uint64_t elapsed_ms() const;  // since the job was queued
    // A status of this job with its queue wait, elapsed time and metrics.
    BackgroundJobStatus status(std::string_view status, std::optional<std::string> reason = std::nullopt) const;
};

struct BackgroundJobRetry {
    BackgroundJob job;  // must carry the finished job's id
    std::chrono::milliseconds delay{0};
    std::uint8_t marker = 0;
};

struct BackgroundJobOutcome {
    std::vector<BackgroundJob> follow_ups;
    std::optional<BackgroundJobRetry> retry;
};

// Runs every background job by its kind; supplied by the app runtime actor.
class BackgroundJobRunner {
public:
    virtual ~BackgroundJobRunner() = default;
    virtual std::optional<BackgroundJobOutcome> run(const BackgroundJobContext& context) = 0;
};

// The runner for a daemon whose job bodies are not there: every job is
// reported "skipped" with the reason below (or "cancelled" when it was
// cancelled before it got here); nothing claims to have run.
inline constexpr std::string_view missing_body_reason_prefix = "background job body is not available: ";

class MissingBodyJobRunner final : public BackgroundJobRunner {
public:
    explicit MissingBodyJobRunner(std::shared_ptr<const BackgroundJobStatusPublisher> publisher)
        : publisher_(std::move(publisher)) {}
    std::optional<BackgroundJobOutcome> run(const BackgroundJobContext& context) override;

private:
    std::shared_ptr<const BackgroundJobStatusPublisher> publisher_;
};

// ------------------------------------------------------------ resource permits

class BackgroundResourceLimiter;

// One permit of one resource; given back once, explicitly or when dropped.
class BackgroundResourcePermit {
public:
    BackgroundResourcePermit() = default;
    BackgroundResourcePermit(BackgroundResourcePermit&& other) noexcept;
    BackgroundResourcePermit& operator=(BackgroundResourcePermit&& other) noexcept;
    BackgroundResourcePermit(const BackgroundResourcePermit&) = delete;
    BackgroundResourcePermit& operator=(const BackgroundResourcePermit&) = delete;
    ~BackgroundResourcePermit() { release(); }

    BackgroundResource resource() const { return resource_; }
    bool released() const { return released_; }
    void release();

private:
    friend class BackgroundResourceLimiter;
    BackgroundResourcePermit(std::shared_ptr<BackgroundResourceLimiter> limiter, BackgroundResource resource)
        : limiter_(std::move(limiter)), resource_(resource), released_(false) {}

    std::shared_ptr<BackgroundResourceLimiter> limiter_;
    BackgroundResource resource_ = BackgroundResource::db;
    bool released_ = true;
};

struct AcquiredPermit {
    BackgroundResourcePermit permit;
    std::uint64_t waited_ms = 0;
};

// The permit counts of the shared resources, one per daemon.
class BackgroundResourceLimiter : public std::enable_shared_from_this<BackgroundResourceLimiter> {
public:
    using Limits = std::array<std::optional<std::uint64_t>, background_job_capacity::resource_count>;

    static std::shared_ptr<BackgroundResourceLimiter> create(const Limits& limits);

    // The resource's permit count, or the largest value when it has none.
    std::uint64_t permit_limit(BackgroundResource resource) const;

    // Waits for a permit: served by priority, then in order of arrival; a
    // waiter looks at `token` at least every 25 ms and stops waiting with its
    // cancellation text once it is cancelled.
    std::expected<AcquiredPermit, std::string> acquire(BackgroundResource resource, BackgroundPriority priority,
                                                       const BackgroundCancelToken& token);

    std::uint64_t in_use(BackgroundResource resource) const;
    std::size_t waiting() const;

    explicit BackgroundResourceLimiter(const Limits& limits) : limits_(limits) {}

private:
    friend class BackgroundResourcePermit;
    struct Waiter {
        std::uint64_t ticket;
        BackgroundResource resource;
        BackgroundPriority priority;
    };
    void release(BackgroundResource resource);
    bool is_first_in_line(const Waiter& me) const;
    void remove_waiter(std::uint64_t ticket);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::uint64_t, background_job_capacity::resource_count> in_use_{};
    std::vector<Waiter> waiters_;  // arrival order
    std::uint64_t next_ticket_ = 0;
};

// Takes a permit for the job of `context` and adds the wait to its metrics.
// Without a limiter in the job's policy every resource is unlimited.
std::expected<AcquiredPermit, std::string> acquire_background_permit(const BackgroundJobContext& context,
                                                                     BackgroundResource resource);
void release_background_permit(BackgroundResourcePermit& permit);

// ------------------------------------------------------------ scheduler

// Starts a named thread (thread::spawn in the daemon; tests make it fail).
using ThreadSpawner =
    std::function<std::expected<thread::Thread, std::error_code>(std::string name, std::function<void()> body)>;

struct BackgroundSchedulerHooks {
    // The current account workspace; unset: there is none.
    std::function<AccountWorkspaceLookup()> current_account_workspace;
    // Whether a job's account workspace is still the current one (not
    // closing, closed or of another generation); unset: always.
    std::function<bool(const AccountWorkspaceHandle&)> account_workspace_is_current;
    // Unset: thread::spawn with the default stack size.
    ThreadSpawner spawn_thread;
};

struct SubmitFailure {
    BackgroundJob job;
    std::string text;
};

struct SpawnFailure {
    BackgroundJob job;
    std::string error;
    std::uint64_t queue_wait_ms = 0;
    std::uint64_t elapsed_ms = 0;
};

enum class EnqueueResult : std::uint8_t {
    queued,
    consumed,    // ticket already claimed, or not accepting: dropped silently
    queue_full,  // refused; the ticket is rejected
};

// The name of a job's thread: "background-" and the kind's name with every
// ':' replaced by '-'.
std::string job_thread_name(BackgroundJobKind kind);
std::string retry_thread_name(std::string_view job_id);

// How far follow-ups may go past the queue limit: queued plus delayed may
// reach twice the limit through follow-ups, and no further.
std::uint64_t follow_up_queue_limit(const BackgroundCapacityPolicy& policy);

class BackgroundJobScheduler : public std::enable_shared_from_this<BackgroundJobScheduler> {
public:
    // Accepting work, with an empty queue and a resource limiter holding the
    // policy's permit counts.
    static std::shared_ptr<BackgroundJobScheduler> create(BackgroundCapacityPolicy policy,
                                                          std::shared_ptr<const BackgroundJobStatusPublisher> publisher,
                                                          std::shared_ptr<BackgroundJobRunner> runner,
                                                          BackgroundSchedulerHooks hooks = {});
    ~BackgroundJobScheduler();
    BackgroundJobScheduler(const BackgroundJobScheduler&) = delete;
    BackgroundJobScheduler& operator=(const BackgroundJobScheduler&) = delete;

    // The policy with its limiter and scheduler handles filled in.
    BackgroundCapacityPolicy policy();
    const std::shared_ptr<BackgroundResourceLimiter>& resource_limiter() const { return limiter_; }
    const BackgroundJobStatusPublisher& publisher() const { return *publisher_; }

    // Queues the jobs and dispatches. Jobs refused for a full queue, and a
    // job whose thread could not be started, are reported (to the app
    // runtime actor and as status records) and returned with their texts.
    std::vector<SubmitFailure> submit_jobs(std::vector<BackgroundJob> jobs);
    EnqueueResult enqueue_job(BackgroundJob job);

    // Starts as many queued jobs as the limits allow; `restricted` starts
    // only the active-workspace kinds. Returns the number started or the
    // first job whose thread could not be started.
    std::expected<std::size_t, SpawnFailure> dispatch_jobs(bool restricted);

    // Account sign-out: stops accepting, drops queued and delayed jobs and
    // cancels every known job. Returns the ids affected.
    std::vector<std::string> cancel_all_background_jobs(std::string_view reason);
    // Cancels the jobs with these ids; returns the ids removed from the
    // queue and from the delayed retries.
    std::vector<std::string> cancel_background_jobs(const std::set<std::string>& job_ids, std::string_view reason);
    // Accepts work again once nothing runs, waits or is queued.
    std::expected<void, std::string> resume_background_work();

    std::uint64_t pending_background_job_count() const;  // queued plus delayed
    std::uint64_t running_count() const;
    std::uint64_t lane_running(BackgroundLane lane) const;
    bool accepting() const;

    // Calls the waker installed by the last submission. True when not
    // accepting or when a waker was called.
    bool wake_scheduler();

    // Daemon exit: cancels everything with `reason` and joins every thread
    // the scheduler started. Not to be called from a job thread.
    void shutdown(std::string_view reason);

    BackgroundJobScheduler(BackgroundCapacityPolicy policy, std::shared_ptr<const BackgroundJobStatusPublisher> publisher,
                           std::shared_ptr<BackgroundJobRunner> runner, BackgroundSchedulerHooks hooks);

private:
    struct QueuedJob {
        BackgroundJob job;
        std::shared_ptr<BackgroundCancelToken> token;
        Clock::time_point enqueued_at;
        std::uint64_t sequence = 0;
        std::uint8_t marker = 0;
    };
    struct DelayedRetry {
        QueuedJob queued;
        Clock::time_point due_at;
    };
    class OwnedThreads;

    std::uint64_t take_sequence();                         // under mutex_
    std::uint64_t pending_locked() const;                  // under mutex_
    EnqueueResult enqueue(BackgroundJob& job);
    void release_slot(const std::string& job_id, BackgroundLane lane,
                      const std::shared_ptr<BackgroundCancelToken>& token, bool keep_retry);
    void forget_token(const std::string& job_id, const std::shared_ptr<BackgroundCancelToken>& token);  // under mutex_
    std::expected<void, std::string> start_thread(std::string name, std::function<void()> body);
    void run_job(BackgroundJobContext context);
    void queue_follow_ups(const BackgroundJobContext& context, std::vector<BackgroundJob> follow_ups);
    void schedule_retry(const BackgroundJobContext& context, BackgroundJobRetry retry);
    void run_delayed_retry(const std::string& job_id, std::uint64_t sequence, bool restricted);
    bool promote_retry(const std::string& job_id, std::uint64_t sequence);
    void report_queue_full(const BackgroundJob& job, const std::string& text);
    void report_spawn_failure(const SpawnFailure& failure);
    void dispatch_and_report(bool restricted);

    const BackgroundCapacityPolicy policy_;  // without handles
    const std::shared_ptr<const BackgroundJobStatusPublisher> publisher_;
    const std::shared_ptr<BackgroundJobRunner> runner_;
    const BackgroundSchedulerHooks hooks_;
    const std::shared_ptr<BackgroundResourceLimiter> limiter_;
    std::unique_ptr<OwnedThreads> threads_;

    mutable std::mutex mutex_;
    std::condition_variable retry_changed_;
    bool accepting_ = true;
    bool shut_down_ = false;
    std::function<void()> waker_;
    std::deque<QueuedJob> queue_;
    std::map<std::string, DelayedRetry> delayed_;
    std::map<std::string, std::shared_ptr<BackgroundCancelToken>> tokens_;
    std::uint64_t running_ = 0;
    std::map<BackgroundLane, std::uint64_t> lane_running_;
    std::uint64_t next_sequence_ = 0;
};

// ------------------------------------------------------------ start

// What the daemon's background machinery is made of, created once when the
// app runtime actor starts.
struct BackgroundJobSystem {
    background_job_capacity::ComputedCapacityPolicy capacity;
    std::shared_ptr<background_jobs::AppRuntimeActorLink> actor;
    std::shared_ptr<const BackgroundJobStatusPublisher> publisher;
    std::shared_ptr<BackgroundJobScheduler> scheduler;
    std::vector<background_jobs::BackgroundJobDefinition> catalogue;
};

struct BackgroundJobSystemOptions {
    // The process-wide event emitter.
    background_jobs::PublishEvent publish;
    // The active-context projection; unset: none is ever set.
    background_jobs::ReadActiveContextProjection read_projection;
    BackgroundSchedulerHooks hooks;
    // Unset: a MissingBodyJobRunner on the system's publisher.
    std::shared_ptr<BackgroundJobRunner> runner;
    // Unset: the daemon's policy (computed from the machine and logged once).
    std::optional<background_job_capacity::ComputedCapacityPolicy> capacity;
};

// Computes the policy, creates the actor link, the status publisher and the
// scheduler (accepting, empty queue, limiter with the policy's permits) and
// builds the job catalogue.
BackgroundJobSystem start_background_jobs(BackgroundJobSystemOptions options);

// ------------------------------------------------------------ task restore preparation

inline constexpr std::string_view restore_worker_spawn_failure_prefix = "failed to spawn task restore prepare worker: ";
inline constexpr std::string_view restore_worker_panic_prefix = "task restore prepare worker panicked: ";

// One task's preparation: 0 or 1 task prepared, or an error text.
using TaskRestorePrepareResult = std::expected<std::uint64_t, std::string>;

// How many workers prepare `item_count` items: 1 outside a background job;
// inside one, the smaller of the job's global concurrency and the
// "taskRestorePrepare" permit count, at least 1 and at most the items.
std::size_t task_restore_prepare_width(const BackgroundJobContext* context, std::size_t item_count);

// Prepares items 0 to item_count - 1 on a pool of short-lived worker threads
// ("task-restore-prepare-worker-N") taking items in order from one queue.
// When a worker cannot be started the calling thread prepares what is left.
// Returns the number prepared, or every error text joined with "; ".
std::expected<std::uint64_t, std::string> run_task_restore_prepare_workers(
    const BackgroundJobContext* context, std::size_t item_count,
    const std::function<TaskRestorePrepareResult(std::size_t index)>& prepare_at, const ThreadSpawner& spawn = {});

// The pool over owned items. `prepare(context, item)` prepares one task and,
// inside a background job, takes its own "taskRestorePrepare" permit.
template <class Item, class Prepare>
std::expected<std::uint64_t, std::string> spawn_task_restore_prepare_worker(const BackgroundJobContext* context,
                                                                            std::vector<Item> items, Prepare&& prepare,
                                                                            const ThreadSpawner& spawn = {}) {
    // Each index is taken exactly once, so moving the item out is safe.
    return run_task_restore_prepare_workers(
        context, items.size(),
        [&](std::size_t index) -> TaskRestorePrepareResult { return prepare(context, std::move(items[index])); },
        spawn);
}

}  // namespace dovrel::services::background_job_scheduler
