#pragma once
// Domain actor pools. Every request a client connection reads runs as a job
// on a worker of its endpoint's pool, never on the connection's reader
// thread. A pool is a fixed set of lanes; a lane is a bounded, preallocated
// job queue served by a fixed number of named workers
// ("daemon-domain-<lane>-worker-<i>", 4 MiB stacks). One process-wide
// watchdog reports jobs that run 10 s or more without touching them.
//
//   auto pool = build_domain_actor_pool(ids, executor);          // at start-up
//   auto lane = lane_for_request(id, method, params);            // per request
//   auto out = pool->submit(lane, std::move(job));               // never blocks
//   // out.status: accepted, route_missing (answer -32601 with
//   // route_missing_prefix + lane_name(lane)), queue_full (answer -32010
//   // queue_full_message); on refusal out.job hands the job back.
//
// `submit` neither blocks nor allocates, so it is safe from reader threads
// and from inside a running handler (a handler that needs another domain
// submits a job and returns; it never waits on a lane).

#include "core/daemon/domain_registry.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

// ------------------------------------------------------------ lanes

// 0..56: the lane of the domain id of the same value; 57..61: special lanes
// that keep fast reads from queueing behind slow commands.
enum class DomainLane : std::uint8_t {
    workspace_discovery = 57,
    workspace_navigation = 58,
    pr_presentation = 59,
    pr_validation = 60,
    pr_mutation = 61,
};

inline constexpr std::size_t domain_lane_count = 62;

constexpr DomainLane domain_lane(DomainId id) { return static_cast<DomainLane>(to_byte(id)); }
constexpr std::uint8_t to_byte(DomainLane lane) { return static_cast<std::uint8_t>(lane); }

// The lane's name: the canonical domain name for domain lanes,
// "workspace-discovery" ... "pr-mutation" for the special lanes.
std::string_view lane_name(DomainLane lane);

// Workers a lane of this kind gets (4 for filesystem, 3 for git, ...).
std::size_t lane_worker_count(DomainLane lane);

// The lane a request runs on, from its domain id, JSON-RPC method and params
// (`command`, and the action type at args.action.type).
DomainLane lane_for_request(DomainId id, std::string_view method, const json::value* params);
// The same from the parts already taken out of the params.
DomainLane lane_for_command(DomainId id, std::string_view method, std::optional<std::string_view> command,
                            std::string_view action_type);

// Core commands may declare an actor lane ("workspace_discovery" or
// "workspace_navigation") that `core.invoke` requests then run on. The Core
// API command registry installs its lookup once at start-up; without one,
// `core.invoke` stays on the backend-events lane. The lookup returns the
// declared lane text, or "" when the command is unknown or declares none.
using CoreCommandLaneLookup = std::string_view (*)(std::string_view command);
void set_core_command_lane_lookup(CoreCommandLaneLookup lookup);

// ------------------------------------------------------------ answers the router gives

inline constexpr int queue_full_code = -32010;
inline constexpr std::string_view queue_full_message = "Daemon busy: request queue is full";
inline constexpr int route_missing_code = -32601;
inline constexpr std::string_view route_missing_prefix = "Method not found for daemon domain: ";

// ------------------------------------------------------------ jobs

// A snapshot of a lane's counters, read without its lock (values may come
// from slightly different moments). `lane_name` points at static storage.
struct LaneStatistics {
    std::string_view lane_name;
    std::uint64_t queue_depth = 0;
    std::uint64_t active_workers = 0;
    std::uint64_t worker_count = 0;
    std::uint64_t queue_capacity = 0;
};

// What a worker knows when it starts a job.
struct JobStart {
    LaneStatistics lane;  // taken before this job counts as active
    std::size_t worker_index = 0;
    std::uint64_t queue_wait_ms = 0;
};

// One request on its way to a worker. The pool reads only `job_id` and
// `enqueued_at` (both stamped by `submit`); the transport derives from it to
// carry the connection's writer and whatever it logs, and gets the same
// object back in its executor.
class DomainJob {
public:
    DomainJob() = default;
    explicit DomainJob(RequestContext context) : context(std::move(context)) {}
    virtual ~DomainJob() = default;

    RequestContext context;
    DomainLane lane{};
    std::uint64_t job_id = 0;
    MonotonicInstant enqueued_at{};

    // In-process callers submit jobs that carry their own completion: such a
    // job runs itself on the worker instead of going to the pool's executor.
    virtual bool runs_itself() const { return false; }
    virtual void run(const JobStart&) {}
};

// Runs one job: the transport's request executor, which calls the request's
// handler and queues the answer on the job's connection. It owns the job.
using DomainJobExecutor = std::function<void(std::unique_ptr<DomainJob> job, const JobStart& start)>;

enum class SubmitStatus : std::uint8_t { accepted, route_missing, queue_full };
enum class QueueRejection : std::uint8_t { full, closed };

// "sending on a full channel" / "sending on a closed channel".
std::string_view queue_rejection_text(QueueRejection rejection);

struct SubmitOutcome {
    SubmitStatus status = SubmitStatus::accepted;
    QueueRejection rejection = QueueRejection::full;  // meaningful for queue_full
    LaneStatistics lane;                              // empty name for route_missing
    std::unique_ptr<DomainJob> job;                   // handed back unless accepted
};

// ------------------------------------------------------------ lane monitor

// A job a worker is running, as the watchdog sees it.
struct RunningJob {
    std::uint64_t queue_wait_ms = 0;
    std::size_t worker_index = 0;
    std::uint64_t last_slow_report_ms = 0;  // running time at the last report; 0 before it
    MonotonicInstant started_at{};
};

// Counters of one lane, shared by the pool, the lane's workers and the
// watchdog.
struct LaneMonitor {
    LaneMonitor(std::string_view name, std::uint64_t capacity, std::uint64_t workers)
        : lane_name(name), queue_capacity(capacity), worker_count(workers) {}

    const std::string_view lane_name;
    const std::uint64_t queue_capacity;
    const std::uint64_t worker_count;
    std::atomic<std::uint64_t> queue_depth{0};
    std::atomic<std::uint64_t> active_workers{0};
    std::atomic<std::uint64_t> next_job_id{1};

    std::mutex running_mutex;  // held only to insert, remove or scan
    std::map<std::uint64_t, RunningJob> running;

    LaneStatistics statistics() const;
};

// ------------------------------------------------------------ pools

class DomainActorPool {
public:
    DomainActorPool(const DomainActorPool&) = delete;
    DomainActorPool& operator=(const DomainActorPool&) = delete;
    // Closes every lane; workers finish the jobs already queued, then end and
    // are joined.
    ~DomainActorPool();

    // Puts the job on the lane without waiting. Stamps the job id (1, 2, 3 ...
    // per lane) and the enqueue instant.
    SubmitOutcome submit(DomainLane lane, std::unique_ptr<DomainJob> job);

    bool has_lane(DomainLane lane) const;
    std::vector<DomainLane> lanes() const;  // ascending
    std::uint64_t queue_capacity() const { return queue_capacity_; }
    std::optional<LaneStatistics> lane_statistics(DomainLane lane) const;

    // Stops accepting jobs (later submits are refused as closed); queued jobs
    // still run.
    void close();

    struct Lane;  // one lane's queue, monitor and workers (defined in the source)

private:
    friend std::expected<std::shared_ptr<DomainActorPool>, std::string> build_domain_actor_pool(
        std::span<const DomainId> ids, DomainJobExecutor executor);
    DomainActorPool() = default;

    std::uint64_t queue_capacity_ = 0;
    std::array<std::int16_t, domain_lane_count> index_{};  // lane byte -> position in lanes_, -1 when absent
    std::vector<std::shared_ptr<Lane>> lanes_;  // workers share their lane
};

// Builds a pool from domain ids (in order) plus the special lanes they imply,
// starts every worker and, once per process, the watchdog. Fails with
// "spawn daemon domain actor worker" / "spawn daemon domain actor watchdog"
// when a thread cannot start.
std::expected<std::shared_ptr<DomainActorPool>, std::string> build_domain_actor_pool(std::span<const DomainId> ids,
                                                                                     DomainJobExecutor executor);

// Queue capacity of every lane of a pool with `lane_count` lanes.
std::uint64_t lane_queue_capacity(std::size_t lane_count);

// The lane the calling thread works for, when it is a domain actor worker.
std::optional<DomainLane> current_worker_lane();

// ------------------------------------------------------------ watchdog and diagnostics

// One report of a job running for 10 s or more (and again per further 10 s).
struct SlowJobReport {
    std::string_view lane_name;
    std::uint64_t job_id = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t queue_wait_ms = 0;
    std::size_t worker_index = 0;
    std::uint64_t worker_count = 0;
    std::uint64_t queue_capacity = 0;
};

inline constexpr std::uint64_t slow_job_threshold_ms = 10'000;

// One watchdog pass over the given lanes at instant `now`: reports each
// slow job due for a report and records the report in its entry.
std::vector<SlowJobReport> scan_slow_jobs(std::span<const std::shared_ptr<LaneMonitor>> monitors,
                                          MonotonicInstant now);

// The monitors of every live lane created so far, in creation order.
std::vector<std::shared_ptr<LaneMonitor>> watched_lane_monitors();

// Whether the watchdog thread runs (it starts with the first pool).
bool domain_actor_watchdog_running();

// The domain actor events ("domain_actor.job_started", ".queue_full",
// ".job_slow") are built only when DOVREL_DAEMON_RPC_DIAGNOSTICS is exactly
// "1" or "true" (read once), and go to the daemon event recorder (source
// kind 5, debug level, category "daemon_transport").
bool rpc_diagnostics_flag(const char* value);
bool domain_actor_diagnostics_enabled();

}  // namespace dovrel::daemon
