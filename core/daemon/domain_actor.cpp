#include "core/daemon/domain_actor.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/daemon/diagnostics.hpp"
#include "core/daemon/lane_queue.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace dovrel::daemon {
namespace {

constexpr std::size_t worker_stack_size = 4u << 20;
constexpr std::uint8_t domain_actor_event_source = 5;
constexpr std::string_view domain_actor_event_category = "daemon_transport";

constexpr std::string_view special_lane_names[] = {
    "workspace-discovery", "workspace-navigation", "pr-presentation", "pr-validation", "pr-mutation",
};

std::atomic<CoreCommandLaneLookup> core_command_lane_lookup{nullptr};

// What a domain actor worker thread knows about itself.
struct WorkerIdentity {
    const DomainActorPool* pool = nullptr;
    DomainLane lane{};
};
thread_local WorkerIdentity current_worker;

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void record_domain_actor_event(std::string_view name, json::object fields) {
    fields.emplace("event", json::value(boost::json::string_view(name.data(), name.size())));
    record_daemon_event(DaemonEvent{
        .source_kind = domain_actor_event_source,
        .level = log::Level::debug,
        .name = std::string(name),
        .category = std::string(domain_actor_event_category),
        .fields = std::move(fields),
    });
}

json::value text_value(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

void add_lane_fields(json::object& o, const LaneStatistics& s) {
    o["queueDepth"] = s.queue_depth;
    o["activeWorkers"] = s.active_workers;
    o["workerCount"] = s.worker_count;
    o["queueCapacity"] = s.queue_capacity;
}

// Counters never go below zero.
void saturating_decrement(std::atomic<std::uint64_t>& counter) {
    auto v = counter.load(std::memory_order_relaxed);
    while (v > 0 && !counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
}

// ------------------------------------------------------------ watchdog

constexpr auto watchdog_period = std::chrono::seconds(5);

struct WatchList {
    std::mutex mutex;
    std::vector<std::weak_ptr<LaneMonitor>> monitors;
    bool started = false;
};

WatchList& watch_list() {
    static WatchList* list = new WatchList;  // lives until the process ends; the watchdog reads it
    return *list;
}

void emit_slow_job(const SlowJobReport& r) {
    json::object o;
    o["domain"] = text_value(r.lane_name);
    o["jobId"] = r.job_id;
    o["elapsedMs"] = r.elapsed_ms;
    o["queueWaitMs"] = r.queue_wait_ms;
    o["workerIndex"] = static_cast<std::uint64_t>(r.worker_index);
    o["workerCount"] = r.worker_count;
    o["queueCapacity"] = r.queue_capacity;
    record_domain_actor_event("domain_actor.job_slow", std::move(o));
}

void watchdog_loop(std::stop_token) {
    for (;;) {
        std::this_thread::sleep_for(watchdog_period);
        auto monitors = watched_lane_monitors();
        auto reports = scan_slow_jobs(monitors, std::chrono::steady_clock::now());
        if (domain_actor_diagnostics_enabled()) {
            for (const auto& r : reports) emit_slow_job(r);
        }
    }
}

// Starts the watchdog once per process; later calls find it started.
std::expected<void, std::string> ensure_watchdog() {
    auto& list = watch_list();
    std::lock_guard lock(list.mutex);
    if (list.started) return {};
    auto t = thread::spawn("daemon-domain-watchdog", watchdog_loop);
    if (!t) return std::unexpected(std::string("spawn daemon domain actor watchdog"));
    t->detach();  // runs until the process ends
    list.started = true;
    return {};
}

void watch(const std::shared_ptr<LaneMonitor>& monitor) {
    auto& list = watch_list();
    std::lock_guard lock(list.mutex);
    std::erase_if(list.monitors, [](const auto& w) { return w.expired(); });
    list.monitors.push_back(monitor);
}

}  // namespace

// ------------------------------------------------------------ lanes

std::string_view lane_name(DomainLane lane) {
    auto v = to_byte(lane);
    if (v < domain_id_count) return domain_name(static_cast<DomainId>(v));
    if (v < domain_lane_count) return special_lane_names[v - domain_id_count];
    return "invalid-lane";
}

std::size_t lane_worker_count(DomainLane lane) {
    switch (lane) {
        case DomainLane::workspace_discovery: return 1;
        case DomainLane::workspace_navigation: return 8;
        case DomainLane::pr_presentation: return 4;
        case DomainLane::pr_validation: return 2;
        case DomainLane::pr_mutation: return 4;
        default: break;
    }
    switch (static_cast<DomainId>(to_byte(lane))) {
        case DomainId::task_terminal:
        case DomainId::filesystem:
        case DomainId::agent:
        case DomainId::remote_fs: return 4;
        case DomainId::git:
        case DomainId::database:
        case DomainId::remote_git: return 3;
        case DomainId::terminal:
        case DomainId::backend_events:
        case DomainId::system: return 2;
        default: return 1;
    }
}

void set_core_command_lane_lookup(CoreCommandLaneLookup lookup) {
    core_command_lane_lookup.store(lookup, std::memory_order_release);
}

DomainLane lane_for_request(DomainId id, std::string_view method, const json::value* params) {
    std::optional<std::string_view> command;
    std::string_view action_type;
    if (params) {
        if (const auto* c = json::find(*params, "command"); c && c->is_string()) command = std::string_view(c->get_string());
        const json::value* v = json::find(*params, "args");
        v = v ? json::find(*v, "action") : nullptr;
        v = v ? json::find(*v, "type") : nullptr;
        if (v && v->is_string()) action_type = std::string_view(v->get_string());
    }
    return lane_for_command(id, method, command, action_type);
}

DomainLane lane_for_command(DomainId id, std::string_view method, std::optional<std::string_view> command,
                            std::string_view action_type) {
    switch (id) {
        case DomainId::backend_events: {
            if (method != "core.invoke" || !command) break;
            auto lookup = core_command_lane_lookup.load(std::memory_order_acquire);
            if (!lookup) break;
            auto declared = lookup(*command);
            if (declared == "workspace_discovery") return DomainLane::workspace_discovery;
            if (declared == "workspace_navigation") return DomainLane::workspace_navigation;
            break;
        }
        case DomainId::pr_runtime: {
            if (!command) return DomainLane::pr_mutation;
            const auto& c = *command;
            if (c == "getSnapshot" || c == "openDetail" || c == "retryDetailFiles" || c == "loadResolvedFile" ||
                c == "restoreConflictResolution") {
                return DomainLane::pr_presentation;
            }
            if (c == "runConflictEditorAction") {
                return action_type == "loadFile" ? DomainLane::pr_presentation : DomainLane::pr_mutation;
            }
            if (c == "validateConflictFreshness") return DomainLane::pr_validation;
            if (c == "runConflictAction") {
                return action_type == "validateFreshness" ? DomainLane::pr_validation : DomainLane::pr_mutation;
            }
            return DomainLane::pr_mutation;
        }
        case DomainId::workspace_mutation_runtime: {
            if (!command) break;
            const auto& c = *command;
            if (c == "listWorkspaces" || c == "getWorkspace" || c == "findWorkspaceFallbackCandidates") {
                return DomainLane::workspace_discovery;
            }
            if (c == "getWorkspaceById" || c == "getWorkspaceLaunchMetadata" || c == "getWorkspaceOperationalSnapshot" ||
                c == "checkWorkspaceLaunchReadiness") {
                return DomainLane::workspace_navigation;
            }
            break;
        }
        default: break;
    }
    return domain_lane(id);
}

std::string_view queue_rejection_text(QueueRejection rejection) {
    return rejection == QueueRejection::full ? "sending on a full channel" : "sending on a closed channel";
}

std::uint64_t lane_queue_capacity(std::size_t lane_count) {
    return std::max<std::uint64_t>(1024, 4096 / std::max<std::size_t>(lane_count, 1));
}

LaneStatistics LaneMonitor::statistics() const {
    return LaneStatistics{
        .lane_name = lane_name,
        .queue_depth = queue_depth.load(std::memory_order_relaxed),
        .active_workers = active_workers.load(std::memory_order_relaxed),
        .worker_count = worker_count,
        .queue_capacity = queue_capacity,
    };
}

std::optional<DomainLane> current_worker_lane() {
    if (!current_worker.pool) return std::nullopt;
    return current_worker.lane;
}

// ------------------------------------------------------------ pool

struct DomainActorPool::Lane {
    Lane(DomainLane lane, std::shared_ptr<LaneMonitor> m, std::size_t capacity)
        : value(lane), monitor(std::move(m)), queue(capacity) {}

    DomainLane value;
    std::shared_ptr<LaneMonitor> monitor;
    LaneQueue<std::unique_ptr<DomainJob>> queue;
    std::vector<thread::Thread> workers;
};

namespace {

void run_one_job(DomainActorPool::Lane& lane, std::unique_ptr<DomainJob> job, std::size_t worker_index,
                 const DomainJobExecutor& executor) {
    auto& monitor = *lane.monitor;
    auto now = std::chrono::steady_clock::now();
    const auto job_id = job->job_id;
    JobStart start;
    start.worker_index = worker_index;
    start.queue_wait_ms = whole_ms(now - job->enqueued_at);

    saturating_decrement(monitor.queue_depth);
    start.lane = monitor.statistics();
    monitor.active_workers.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(monitor.running_mutex);
        monitor.running.insert_or_assign(job_id, RunningJob{
                                                     .queue_wait_ms = start.queue_wait_ms,
                                                     .worker_index = worker_index,
                                                     .last_slow_report_ms = 0,
                                                     .started_at = now,
                                                 });
    }
    if (domain_actor_diagnostics_enabled()) {
        json::object o;
        o["domain"] = text_value(monitor.lane_name);
        o["jobId"] = job_id;
        o["workerIndex"] = static_cast<std::uint64_t>(worker_index);
        o["queueWaitMs"] = start.queue_wait_ms;
        add_lane_fields(o, start.lane);
        record_domain_actor_event("domain_actor.job_started", std::move(o));
    }

    // The executor answers the request itself; an exception that escapes it
    // must not take the worker (and with it the lane) down.
    try {
        if (job->runs_itself()) {
            job->run(start);
        } else {
            executor(std::move(job), start);
        }
    } catch (const std::exception& e) {
        log::error("domain actor job ended abnormally",
                   {{"domain", text_value(monitor.lane_name)}, {"jobId", job_id}, {"error", text_value(e.what())}});
    } catch (...) {
        log::error("domain actor job ended abnormally",
                   {{"domain", text_value(monitor.lane_name)}, {"jobId", job_id}, {"error", "<unknown>"}});
    }

    {
        std::lock_guard lock(monitor.running_mutex);
        monitor.running.erase(job_id);
    }
    saturating_decrement(monitor.active_workers);
}

void worker_loop(const DomainActorPool* pool, std::shared_ptr<DomainActorPool::Lane> lane, std::size_t worker_index,
                 DomainJobExecutor executor) {
    current_worker = WorkerIdentity{pool, lane->value};
    while (auto job = lane->queue.pop()) {
        run_one_job(*lane, std::move(*job), worker_index, executor);
    }
    current_worker = {};
}

}  // namespace

std::expected<std::shared_ptr<DomainActorPool>, std::string> build_domain_actor_pool(std::span<const DomainId> ids,
                                                                                     DomainJobExecutor executor) {
    std::vector<DomainLane> lane_list;
    for (auto id : ids) lane_list.push_back(domain_lane(id));
    auto contains = [&](DomainId id) { return std::ranges::find(ids, id) != ids.end(); };
    if (contains(DomainId::workspace_mutation_runtime) || contains(DomainId::database)) {
        lane_list.push_back(DomainLane::workspace_discovery);
    }
    if (contains(DomainId::workspace_mutation_runtime)) lane_list.push_back(DomainLane::workspace_navigation);
    if (contains(DomainId::pr_runtime)) {
        lane_list.push_back(DomainLane::pr_presentation);
        lane_list.push_back(DomainLane::pr_validation);
        lane_list.push_back(DomainLane::pr_mutation);
    }

    std::shared_ptr<DomainActorPool> pool(new DomainActorPool());
    pool->index_.fill(-1);
    pool->queue_capacity_ = lane_queue_capacity(lane_list.size());

    for (auto lane_value : lane_list) {
        if (pool->index_[to_byte(lane_value)] >= 0) continue;  // an id given twice gets one lane
        const auto workers = lane_worker_count(lane_value);
        auto monitor = std::make_shared<LaneMonitor>(lane_name(lane_value), pool->queue_capacity_, workers);
        auto lane = std::make_shared<DomainActorPool::Lane>(lane_value, monitor, pool->queue_capacity_);

        if (auto started = ensure_watchdog(); !started) return std::unexpected(started.error());
        watch(monitor);

        for (std::size_t i = 0; i < workers; ++i) {
            std::string name = "daemon-domain-" + std::string(monitor->lane_name) + "-worker-" + std::to_string(i);
            auto t = thread::spawn(
                std::move(name),
                [p = pool.get(), lane, i, executor](std::stop_token) { worker_loop(p, lane, i, executor); },
                worker_stack_size);
            if (!t) {
                log::error("failed to start a domain actor worker",
                           {{"domain", text_value(monitor->lane_name)}, {"error", text_value(t.error().message())}});
                lane->queue.close(lane->workers.size());
                pool->lanes_.push_back(std::move(lane));  // joined with the rest when the pool goes
                return std::unexpected(std::string("spawn daemon domain actor worker"));
            }
            lane->workers.push_back(std::move(*t));
        }
        pool->index_[to_byte(lane_value)] = static_cast<std::int16_t>(pool->lanes_.size());
        pool->lanes_.push_back(std::move(lane));
    }
    // Keep the map ordered by lane value: domain lanes first, then special lanes.
    std::ranges::sort(pool->lanes_, {}, [](const auto& l) { return to_byte(l->value); });
    for (std::size_t i = 0; i < pool->lanes_.size(); ++i) {
        pool->index_[to_byte(pool->lanes_[i]->value)] = static_cast<std::int16_t>(i);
    }
    return pool;
}

DomainActorPool::~DomainActorPool() {
    close();
    // The last reference may go on one of our own workers; joining itself
    // detaches it, and it finishes its loop on its own (it shares the lane,
    // which outlives the pool).
    for (auto& lane : lanes_) {
        for (auto& worker : lane->workers) worker.join();
    }
}

void DomainActorPool::close() {
    for (auto& lane : lanes_) lane->queue.close(lane->workers.size());
}

SubmitOutcome DomainActorPool::submit(DomainLane lane_value, std::unique_ptr<DomainJob> job) {
    SubmitOutcome out;
    const auto v = to_byte(lane_value);
    if (v >= domain_lane_count || index_[v] < 0) {
        out.status = SubmitStatus::route_missing;
        out.job = std::move(job);
        return out;
    }
    auto& lane = *lanes_[static_cast<std::size_t>(index_[v])];
    auto& monitor = *lane.monitor;
    job->lane = lane_value;
    job->job_id = monitor.next_job_id.fetch_add(1, std::memory_order_relaxed);
    job->enqueued_at = std::chrono::steady_clock::now();
    const auto job_id = job->job_id;

    // Count the job before it becomes visible, so a fast worker never sees
    // the depth go below zero.
    monitor.queue_depth.fetch_add(1, std::memory_order_relaxed);
    auto pushed = lane.queue.try_push(job);
    if (pushed == QueuePush::pushed) {
        out.status = SubmitStatus::accepted;
        out.lane = monitor.statistics();
        return out;
    }
    saturating_decrement(monitor.queue_depth);
    out.status = SubmitStatus::queue_full;
    out.rejection = pushed == QueuePush::full ? QueueRejection::full : QueueRejection::closed;
    out.lane = monitor.statistics();
    out.job = std::move(job);
    if (domain_actor_diagnostics_enabled()) {
        json::object o;
        o["domain"] = text_value(monitor.lane_name);
        o["jobId"] = job_id;
        add_lane_fields(o, out.lane);
        o["error"] = text_value(queue_rejection_text(out.rejection));
        record_domain_actor_event("domain_actor.queue_full", std::move(o));
    }
    return out;
}

bool DomainActorPool::has_lane(DomainLane lane) const {
    auto v = to_byte(lane);
    return v < domain_lane_count && index_[v] >= 0;
}

std::vector<DomainLane> DomainActorPool::lanes() const {
    std::vector<DomainLane> out;
    out.reserve(lanes_.size());
    for (const auto& l : lanes_) out.push_back(l->value);
    return out;
}

std::optional<LaneStatistics> DomainActorPool::lane_statistics(DomainLane lane) const {
    if (!has_lane(lane)) return std::nullopt;
    return lanes_[static_cast<std::size_t>(index_[to_byte(lane)])]->monitor->statistics();
}

// ------------------------------------------------------------ watchdog

std::vector<SlowJobReport> scan_slow_jobs(std::span<const std::shared_ptr<LaneMonitor>> monitors,
                                          MonotonicInstant now) {
    std::vector<SlowJobReport> reports;
    for (const auto& m : monitors) {
        if (!m) continue;
        std::lock_guard lock(m->running_mutex);
        for (auto& [job_id, job] : m->running) {
            const auto elapsed = whole_ms(now - job.started_at);
            if (elapsed < slow_job_threshold_ms) continue;
            const auto since_report = elapsed > job.last_slow_report_ms ? elapsed - job.last_slow_report_ms : 0;
            if (since_report < slow_job_threshold_ms) continue;
            job.last_slow_report_ms = elapsed;
            reports.push_back(SlowJobReport{
                .lane_name = m->lane_name,
                .job_id = job_id,
                .elapsed_ms = elapsed,
                .queue_wait_ms = job.queue_wait_ms,
                .worker_index = job.worker_index,
                .worker_count = m->worker_count,
                .queue_capacity = m->queue_capacity,
            });
        }
    }
    return reports;
}

std::vector<std::shared_ptr<LaneMonitor>> watched_lane_monitors() {
    auto& list = watch_list();
    std::vector<std::shared_ptr<LaneMonitor>> out;
    std::lock_guard lock(list.mutex);
    out.reserve(list.monitors.size());
    for (const auto& w : list.monitors) {
        if (auto m = w.lock()) out.push_back(std::move(m));
    }
    return out;
}

bool domain_actor_watchdog_running() {
    auto& list = watch_list();
    std::lock_guard lock(list.mutex);
    return list.started;
}

// ------------------------------------------------------------ diagnostics

bool rpc_diagnostics_flag(const char* value) {
    if (!value) return false;
    std::string_view v(value);
    return v == "1" || v == "true";
}

bool domain_actor_diagnostics_enabled() {
    static const bool enabled = rpc_diagnostics_flag(std::getenv("DOVREL_DAEMON_RPC_DIAGNOSTICS"));
    return enabled;
}

}  // namespace dovrel::daemon
