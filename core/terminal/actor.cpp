#include "core/terminal/actor.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/terminal/pty_process.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <variant>

namespace dovrel::terminal {

namespace {

using Clock = std::chrono::steady_clock;
using StopResult = std::expected<void, std::string>;

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Accepts every chunk and keeps nothing: the sink of sessions started while
// no data plane serves clients.
class DiscardingOutputSink final : public TerminalOutputSink {
public:
    PublishResult publish(std::string_view, std::string_view) override { return PublishResult::accepted; }
    void report_lost_output(std::string_view, std::string_view) override {}
};

template <class T>
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool dropped = false;
    bool abandoned = false;
    // For callers that do not wait: called once with the value, or with
    // none when the reply was dropped.
    std::function<void(std::optional<T>)> on_complete;
};

// The sending end of a one-shot reply; dropping it unsent tells the caller.
template <class T>
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
    Reply(Reply&& o) noexcept : slot_(std::move(o.slot_)) {}
    Reply& operator=(Reply&& o) noexcept {
        if (this != &o) {
            drop();
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    ~Reply() { drop(); }
    void send(T value) {
        if (!slot_) return;
        if (slot_->on_complete) {
            auto slot = std::move(slot_);
            slot->on_complete(std::move(value));
            return;
        }
        {
            std::lock_guard lock(slot_->mutex);
            slot_->value = std::move(value);
        }
        slot_->cv.notify_all();
        slot_.reset();
    }
    bool abandoned() const {
        if (!slot_) return true;
        std::lock_guard lock(slot_->mutex);
        return slot_->abandoned;
    }

private:
    void drop() {
        if (!slot_) return;
        if (slot_->on_complete) {
            auto slot = std::move(slot_);
            slot->on_complete(std::nullopt);
            return;
        }
        {
            std::lock_guard lock(slot_->mutex);
            slot_->dropped = true;
        }
        slot_->cv.notify_all();
        slot_.reset();
    }
    std::shared_ptr<ReplySlot<T>> slot_;
};

// A move-only job for the actor thread.
class Job {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Job>)
    Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()(TerminalActor& actor) { impl_->run(actor); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run(TerminalActor& actor) = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        void run(TerminalActor& actor) override { fn(actor); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

class Mailbox {
public:
    enum class PushError { full, closed };
    // Takes the job only when it is queued.
    std::expected<void, PushError> try_push(Job&& job) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::unexpected(PushError::closed);
            if (queue_.size() >= mailbox_capacity) return std::unexpected(PushError::full);
            queue_.push_back(std::move(job));
        }
        cv_.notify_all();
        return {};
    }
    // Waits for room; false once closed.
    bool push_blocking(Job job) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return closed_ || queue_.size() < mailbox_capacity; });
            if (closed_) return false;
            queue_.push_back(std::move(job));
        }
        cv_.notify_all();
        return true;
    }
    // None on timeout or once closed and empty; `closed` tells which.
    std::optional<Job> pop(std::optional<Clock::time_point> deadline, bool& closed) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return closed_ || !queue_.empty(); };
        if (deadline) cv_.wait_until(lock, *deadline, ready);
        else cv_.wait(lock, ready);
        closed = closed_ && queue_.empty();
        if (queue_.empty()) return std::nullopt;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        return job;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_, room_;
    std::deque<Job> queue_;
    bool closed_ = false;
};

// The unbounded event channel the IO side posts into.
class EventChannel {
public:
    void post(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    std::optional<Job> pop() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        return job;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool closed_ = false;
};

struct Runtime {
    std::int32_t pid = 0;
    ProcessIdentity identity;
    std::shared_ptr<ChildKiller> killer;
    std::shared_ptr<PtyMaster> master;
    std::optional<ShellIntegration> shell_integration;
    bool exit_handled = false;
    std::shared_ptr<ShellSignals> signals = std::make_shared<ShellSignals>();
};

struct StartOutcome {
    std::expected<SpawnedSession, std::string> result;
};

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto b = s->find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    auto e = s->find_last_not_of(" \t\r\n");
    return s->substr(b, e - b + 1);
}

}  // namespace

std::string_view state_name(TerminalSessionState state) {
    switch (state) {
        case TerminalSessionState::starting: return "starting";
        case TerminalSessionState::running: return "running";
        case TerminalSessionState::closing: return "closing";
        case TerminalSessionState::exited: return "exited";
    }
    return "exited";
}

void TerminalShutdownReport::merge(const TerminalShutdownReport& o) {
    sessions.insert(sessions.end(), o.sessions.begin(), o.sessions.end());
    stop_failures += o.stop_failures;
    killed += o.killed;
    escalated += o.escalated;
    survivors += o.survivors;
    survivor_pids.insert(survivor_pids.end(), o.survivor_pids.begin(), o.survivor_pids.end());
    survivor_session_ids.insert(survivor_session_ids.end(), o.survivor_session_ids.begin(), o.survivor_session_ids.end());
}

std::expected<void, std::string> tolerate_stop_drain_failure(const std::expected<void, std::string>& result,
                                                             const std::optional<TerminationResult>& outcome) {
    if (outcome && outcome->survivors > 0) {
        std::string survivors = "terminal process cleanup left " + std::to_string(outcome->survivors) + " surviving descendants";
        if (!result) return std::unexpected(result.error() + "; " + survivors);
        return std::unexpected(survivors);
    }
    if (result) return result;
    const auto& e = result.error();
    if (e == output_drain_failed_reset || e.starts_with(std::string(output_drain_failed_reset) + ":")) {
        log::warn("[terminal-stop-trace]", {{"event", "terminal_stop_output_drain_failure_tolerated"},
                                             {"error", json::text_value(e)}});
        return {};
    }
    return result;
}

// ------------------------------------------------------------ the actor

class TerminalActor {
public:
    TerminalActor(TerminalActorOptions options, std::shared_ptr<IoReactor> reactor, std::shared_ptr<ChildReaper> reaper,
                  std::shared_ptr<ProcessTerminator> terminator)
        : options_(std::move(options)),
          reactor_(std::move(reactor)),
          reaper_(std::move(reaper)),
          terminator_(std::move(terminator)),
          events_(std::make_shared<EventChannel>()) {}

    ~TerminalActor() {
        mailbox_.close();
        events_->close();
        if (actor_thread_.joinable()) actor_thread_.join();
        if (bridge_thread_.joinable()) bridge_thread_.join();
        std::map<std::string, thread::Thread> workers;
        {
            std::lock_guard lock(workers_mutex_);
            workers.swap(workers_);
        }
        for (auto& [id, t] : workers) {
            if (t.joinable()) t.join();
        }
    }

    std::expected<void, std::string> start_threads() {
        auto host = options_.host;
        auto probe = TerminalProbeService::start(
            2, &runtime_snapshot_probe, [host](const std::string& id, const TerminalRuntimeSnapshot& snap) {
                if (host) host->on_terminal_exit(id, {TerminalLifecycleNotice::Kind::runtime_changed, snap.shell_activity});
            });
        if (!probe) return std::unexpected(probe.error());
        probe_ = std::move(*probe);
        auto bridge = thread::spawn("terminal-actor-events", [this](std::stop_token) {
            while (auto job = events_->pop()) {
                if (!mailbox_.push_blocking(std::move(*job))) break;
            }
        });
        if (!bridge) return std::unexpected("spawn terminal actor event bridge: " + bridge.error().message());
        bridge_thread_ = std::move(*bridge);
        auto actor = thread::spawn("daemon-terminal-actor", [this](std::stop_token) { run(); });
        if (!actor) return std::unexpected("spawn terminal actor: " + actor.error().message());
        actor_thread_ = std::move(*actor);
        return {};
    }

    // ---------------------------------------------------------- shared with callers

    Mailbox mailbox_;
    mutable std::shared_mutex snapshots_mutex_;
    std::vector<TerminalSessionSnapshot> published_;
    mutable std::mutex hook_mutex_;
    TerminalStartHook hook_;
    TaskTerminalScopeHandler task_handler_;
    mutable std::mutex routes_mutex_;
    std::map<std::string, InputRoute> routes_;
    const std::shared_ptr<ProcessRegistry> registry_ = std::make_shared<ProcessRegistry>();
    TerminalActorOptions options_;
    std::shared_ptr<IoReactor> reactor_;
    std::shared_ptr<ChildReaper> reaper_;
    std::shared_ptr<ProcessTerminator> terminator_;

    // ---------------------------------------------------------- requests (actor thread)

    void start(TerminalStartParams params, Reply<std::expected<TerminalSessionSnapshot, std::string>> reply) {
        if (shutting_down_) return reply.send(std::unexpected(std::string(shutting_down_text)));
        TerminalStartHook hook;
        {
            std::lock_guard lock(hook_mutex_);
            hook = hook_;
        }
        if (hook) {
            if (auto refusal = hook(params.meta)) return reply.send(std::unexpected(*refusal));
        }
        if (params.session_id) {
            const auto& id = *params.session_id;
            if (in_flight_.contains(id)) return reply.send(std::unexpected("terminal start already in flight for session " + id));
            if (live_.contains(id)) return reply.send(std::unexpected("terminal session " + id + " already has an active runtime"));
        }
        std::string id = params.session_id ? *params.session_id : uuid::v4();
        auto now = wall_ms();
        TerminalSessionSnapshot snap;
        snap.session_id = id;
        snap.title = params.title;
        snap.kind = params.kind;
        snap.provider = params.provider;
        snap.meta = params.meta;
        snap.initial_cwd = params.plan.cwd;
        snap.created_at_ms = snap.updated_at_ms = now;
        snap.state = TerminalSessionState::starting;
        std::erase_if(exited_, [&](const auto& s) { return s.session_id == id; });
        live_[id] = snap;
        publish();
        register_resources(snap);
        notice(id, TerminalLifecycleNotice::Kind::state_changed, "starting");
        in_flight_.insert(id);
        flush_notices();
        auto worker_result = spawn_start_worker(id, std::move(params), std::move(reply));
        if (!worker_result) {
            in_flight_.erase(id);
            auto text = "failed to spawn terminal start worker: " + worker_result.error().second;
            mark_start_failed(id, text);
            flush_notices();
            complete_shutdown();
            worker_result.error().first.send(std::unexpected(text));
        }
    }

    void stop(const std::string& id, Reply<StopResult> reply) {
        log::info("[terminal-stop-trace]", {{"event", "terminal_actor_stop_received"},
                                            {"session_id", json::text_value(id)},
                                            {"has_runtime", runtimes_.contains(id)},
                                            {"pending_stop_reply_count", waiters_count(id)}});
        if (auto it = stop_waiters_.find(id); it != stop_waiters_.end() && !it->second.empty()) {
            if (it->second.size() >= max_stop_waiters_per_session) {
                reply.send(std::unexpected("too many stop requests are waiting for terminal session " + id));
                return;
            }
            it->second.push_back(std::move(reply));
            log::info("[terminal-stop-trace]", {{"event", "terminal_actor_stop_joined_pending"},
                                                {"session_id", json::text_value(id)},
                                                {"pending_stop_reply_count", it->second.size()}});
            return;
        }
        auto rt = runtimes_.find(id);
        if (rt != runtimes_.end()) {
            auto targets = registry_->stop_targets(id);
            stopping_.insert(id);
            if (options_.host) options_.host->publish_terminal_closing(id, true);
            set_state(id, TerminalSessionState::closing, false);
            auto begin = Clock::now();
            auto killed = rt->second.killer->kill();
            terminating_.insert(id);
            if (killed) {
                stop_waiters_[id].push_back(std::move(reply));
                deadlines_[id] = Clock::now() + options_.exit_completion_timeout;
                log::info("[terminal-stop-trace]",
                          {{"event", "terminal_runtime_stop_accepted"},
                           {"session_id", json::text_value(id)},
                           {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()},
                           {"waiting_for_io_completion", true}});
            } else {
                log::warn("[terminal-stop-trace]", {{"event", "terminal_runtime_stop_failed"},
                                                    {"session_id", json::text_value(id)},
                                                    {"error", json::text_value(killed.error())}});
                stopping_.erase(id);
                set_state(id, TerminalSessionState::running, true);
                kill_failed_[id] = std::pair{killed.error(), std::move(reply)};
            }
            submit_termination(id, std::move(targets));
            return;
        }
        if (auto h = find_exited(id)) {
            log::info("[terminal-stop-trace]", {{"event", "terminal_actor_stop_already_exited"}, {"session_id", json::text_value(id)}});
            return reply.send({});
        }
        log::warn("[terminal-stop-trace]", {{"event", "terminal_actor_stop_runtime_missing"}, {"session_id", json::text_value(id)}});
        reply.send(std::unexpected("terminal session " + id + " is not running"));
    }

    void shutdown_all(Reply<TerminalShutdownReport> reply) {
        shutting_down_ = true;
        if (shutdown_) {
            shutdown_->waiters.push_back(std::move(reply));
            return;
        }
        shutdown_.emplace();
        shutdown_->waiters.push_back(std::move(reply));
        complete_shutdown();
    }

    bool contains(const std::string& id) const { return live_.contains(id); }

    std::optional<TerminalSessionSnapshot> session_snapshot(const std::string& id) const {
        if (auto it = live_.find(id); it != live_.end()) return it->second;
        return find_exited(id);
    }

    std::optional<std::int32_t> session_pid(const std::string& id) const {
        if (auto it = runtimes_.find(id); it != runtimes_.end()) return it->second.pid;
        return std::nullopt;
    }

    StopResult resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) const {
        auto it = runtimes_.find(id);
        if (it == runtimes_.end()) return std::unexpected("terminal session " + id + " is not running");
        if (!it->second.master) return std::unexpected(std::string("terminal PTY master is unavailable"));
        return it->second.master->resize(rows, cols);
    }

    std::optional<TerminalSessionSnapshot> update_meta(const std::string& id, std::optional<OwnerMetadata> meta) {
        auto it = live_.find(id);
        if (it == live_.end()) return std::nullopt;
        it->second.meta = std::move(meta);
        it->second.updated_at_ms = wall_ms();
        register_resources(it->second);
        publish();
        return it->second;
    }

    std::optional<TerminalSessionSnapshot> update_provider(const std::string& id, std::string provider) {
        auto p = trimmed(provider);
        if (!p) return std::nullopt;
        auto it = live_.find(id);
        if (it == live_.end()) return std::nullopt;
        if (it->second.provider == *p) return it->second;
        it->second.provider = *p;
        it->second.updated_at_ms = wall_ms();
        register_resources(it->second);
        publish();
        return it->second;
    }

    bool remove_session(const std::string& id) {
        deadlines_.erase(id);
        bool removed = live_.erase(id) > 0;
        if (!removed) {
            auto before = exited_.size();
            std::erase_if(exited_, [&](const auto& s) { return s.session_id == id; });
            removed = exited_.size() != before;
        }
        bool had_runtime = drop_runtime(id);
        exit_records_.erase(id);
        stopping_.erase(id);
        stop_outcomes_.erase(id);
        if (auto it = stop_waiters_.find(id); it != stop_waiters_.end()) {
            for (auto& w : it->second) w.send(std::unexpected("terminal session " + id + " was removed before exit completed"));
            stop_waiters_.erase(it);
        }
        registry_->remove_session(id);
        if ((removed || had_runtime) && options_.io_observations) {
            options_.io_observations->post({TerminalIoObservation::Kind::session_removed, id});
        }
        if (removed) {
            publish();
            notice(id, TerminalLifecycleNotice::Kind::disposed, "removed");
        }
        return removed;
    }

    std::optional<RuntimeProbeInput> probe_input(const std::string& id) const {
        auto rt = runtimes_.find(id);
        if (rt == runtimes_.end()) return std::nullopt;
        RuntimeProbeInput in;
        in.session_id = id;
        if (auto it = live_.find(id); it != live_.end()) in.provider = it->second.provider;
        in.master = rt->second.master;
        in.shell_pid = rt->second.pid;
        in.signals = rt->second.signals;
        return in;
    }

    std::optional<TerminalRuntimeSnapshot> runtime_snapshot(const std::string& id) const {
        if (!runtimes_.contains(id)) return std::nullopt;
        return probe_->snapshot(id);
    }
    std::optional<TerminalRuntimeSnapshot> refresh_runtime_snapshot(const std::string& id) const {
        if (!runtimes_.contains(id)) return std::nullopt;
        probe_->request_probe(id, false);
        return probe_->snapshot(id);
    }
    bool schedule_burst(const std::string& id) const { return runtimes_.contains(id) && probe_->schedule_burst(id); }

    OwnershipSnapshot ownership_snapshot() const {
        OwnershipSnapshot out;
        auto records = registry_->sessions();
        out.revision = registry_->revision();
        std::map<std::string, OwnershipEntry> entries;
        auto fallback_text = [](const SessionProcesses& p, auto member) -> std::optional<std::string> {
            if (p.primary && (*p.primary).*member) return (*p.primary).*member;
            for (const auto& a : p.auxiliary) {
                if (a.*member) return a.*member;
            }
            return std::nullopt;
        };
        auto build = [&](const TerminalSessionSnapshot& s, const SessionProcesses& procs) {
            OwnershipEntry e;
            e.session_id = s.session_id;
            e.provider = trimmed(s.provider).value_or(fallback_text(procs, &ProcessRecord::provider).value_or(""));
            e.title = trimmed(s.title);
            if (s.meta) {
                e.workspace_id = trimmed(s.meta->workspace_id);
                e.project_id = trimmed(s.meta->project_id);
                e.task_id = trimmed(s.meta->task_id);
                if (s.meta->task_runtime) {
                    std::string k = *s.meta->task_runtime;
                    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    if (k == "agent" || k == "execution" || k == "terminal") e.kind = k;
                }
            }
            if (!e.task_id) e.task_id = fallback_text(procs, &ProcessRecord::task_id);
            if (runtimes_.contains(s.session_id)) e.runtime = probe_->snapshot(s.session_id);
            e.state = s.state;
            e.processes = procs;
            return e;
        };
        for (const auto& [id, s] : live_) {
            auto it = records.find(id);
            entries.emplace(id, build(s, it == records.end() ? SessionProcesses{} : it->second));
        }
        for (auto it = exited_.rbegin(); it != exited_.rend(); ++it) {
            auto rec = records.find(it->session_id);
            if (rec == records.end() || entries.contains(it->session_id)) continue;
            if (rec->second.auxiliary.empty() && rec->second.cleanup == CleanupState::none) continue;
            entries.emplace(it->session_id, build(*it, rec->second));
        }
        for (const auto& [id, rec] : records) {
            if (entries.contains(id)) continue;
            OwnershipEntry e;
            e.session_id = id;
            e.provider = fallback_text(rec, &ProcessRecord::provider).value_or("");
            e.task_id = fallback_text(rec, &ProcessRecord::task_id);
            e.processes = rec;
            entries.emplace(id, std::move(e));
        }
        for (auto& [id, e] : entries) out.entries.push_back(std::move(e));
        return out;
    }

    StopResult apply_shell_event(const std::string& id, const ShellIntegrationEvent& event) {
        auto rt = runtimes_.find(id);
        if (rt == runtimes_.end()) return std::unexpected("terminal session " + id + " is not running");
        apply_shell_integration_event(*rt->second.signals, event);
        probe_->request_probe(id, true);
        return {};
    }

    std::expected<bool, std::string> mark_submission(const std::string& id, const std::string& command,
                                                     std::optional<std::string> cwd) {
        auto rt = runtimes_.find(id);
        if (rt == runtimes_.end()) return std::unexpected("terminal session " + id + " is not running");
        bool marked = mark_command_prompt_submission(*rt->second.signals, command, std::move(cwd));
        if (marked) probe_->request_probe(id, true);
        return marked;
    }

    bool runtime_is_active(const std::string& id) const {
        if (!runtimes_.contains(id)) return false;
        if (!stopping_.contains(id)) return true;
        auto it = stop_outcomes_.find(id);
        return it != stop_outcomes_.end() && it->second.survivors > 0;
    }

    // ---------------------------------------------------------- events (actor thread)

    void child_exited(ChildExitReport report) {
        const auto id = report.session_id;
        log::info("[terminal-stop-trace]", {{"event", "service_child_exit_received"},
                                            {"session_id", json::text_value(id)},
                                            {"exit_code", report.exit_code ? json::value(*report.exit_code) : json::value(nullptr)},
                                            {"has_error", report.error.has_value()},
                                            {"has_runtime", runtimes_.contains(id)},
                                            {"pending_stop_reply_count", waiters_count(id)}});
        auto rt = runtimes_.find(id);
        if (rt == runtimes_.end() && report.exit_code) {
            // The output ended first and the session is finalised already:
            // its exit code still reaches the snapshot and the host.
            for (auto it = exited_.rbegin(); it != exited_.rend(); ++it) {
                if (it->session_id != id) continue;
                if (!it->exit_code) {
                    it->exit_code = report.exit_code;
                    notice(id, TerminalLifecycleNotice::Kind::state_changed, std::string(state_name(it->state)));
                    notices_.back().second.exit_code = static_cast<std::int32_t>(*report.exit_code);
                }
                break;
            }
        }
        if (rt == runtimes_.end()) {
            // Kept for the exit still to come.
            if (auto it = live_.find(id); it != live_.end() && report.exit_code) it->second.exit_code = report.exit_code;
            bool deferred = live_.contains(id) && in_flight_.contains(id);
            if (deferred) exit_records_[id] = std::move(report);
            log::info("[terminal-stop-trace]", {{"event", "service_child_exit_deferred_or_ignored"},
                                                {"session_id", json::text_value(id)},
                                                {"deferred", deferred}});
            return;
        }
        if (stopping_.contains(id)) {
            if (options_.host) options_.host->publish_terminal_closing(id, false);
            set_state(id, TerminalSessionState::closing, false);
        }
        if (auto it = live_.find(id); it != live_.end() && report.exit_code) it->second.exit_code = report.exit_code;
        exit_records_[id] = report;
        if (rt->second.exit_handled) return;
        rt->second.exit_handled = true;
        registry_->release_primary(id);
        probe_->record_exit(id, report.exit_code ? std::optional<std::int32_t>(static_cast<std::int32_t>(*report.exit_code))
                                                 : std::nullopt);
        probe_->request_probe(id, true);
        if (auto drained = reactor_->request_drain(id); !drained) {
            // The IO session has ended already; its completion is on its way
            // (every IO session reports once), or the deadline ends the wait.
            log::info("[terminal-stop-trace]", {{"event", "service_output_drain_start_failed"},
                                                {"session_id", json::text_value(id)},
                                                {"error", json::text_value(drained.error())}});
        } else {
            log::info("[terminal-stop-trace]", {{"event", "service_waiting_for_io_completion"}, {"session_id", json::text_value(id)}});
        }
        deadlines_[id] = Clock::now() + options_.exit_completion_timeout;
    }

    void io_completed(const std::string& id, IoOutcome outcome) {
        StopResult result = outcome.error ? StopResult(std::unexpected(*outcome.error)) : StopResult();
        if (outcome.error && (runtimes_.contains(id) || in_flight_.contains(id))) {
            notice(id, TerminalLifecycleNotice::Kind::output_drain_failed, std::string(output_drain_failed));
        }
        if (!runtimes_.contains(id)) {
            // A start still in flight: finalised as soon as it completes.
            if (in_flight_.contains(id)) early_io_[id] = result;
            return;
        }
        deadlines_.erase(id);
        log::info("[terminal-stop-trace]", {{"event", "service_io_completed_received"},
                                            {"session_id", json::text_value(id)},
                                            {"has_error", outcome.error.has_value()},
                                            {"pending_stop_reply_count", waiters_count(id)}});
        finalize(id, std::move(result));
    }

    void termination_done(const std::string& id, TerminationResult result) {
        terminating_.erase(id);
        if (auto it = kill_failed_.find(id); it != kill_failed_.end()) {
            auto [error, reply] = std::move(it->second);
            kill_failed_.erase(it);
            reply.send(tolerate_stop_drain_failure(std::unexpected(error), result));
            return;
        }
        if (runtimes_.contains(id) || pending_finalize_.contains(id)) stop_outcomes_[id] = result;
        if (auto it = pending_finalize_.find(id); it != pending_finalize_.end()) {
            auto drain = std::move(it->second);
            pending_finalize_.erase(it);
            finalize(id, std::move(drain));
        }
    }

    void sweep_done(TerminationResult result) {
        if (!shutdown_) return;
        auto& report = shutdown_->report;
        report.killed += result.killed;
        report.escalated += result.escalated;
        report.survivors += result.survivors;
        report.survivor_pids.insert(report.survivor_pids.end(), result.survivor_pids.begin(), result.survivor_pids.end());
        report.survivor_session_ids.insert(report.survivor_session_ids.end(), result.survivor_sessions.begin(),
                                           result.survivor_sessions.end());
        flush_notices();
        auto pending = std::move(*shutdown_);
        shutdown_.reset();
        for (auto& w : pending.waiters) w.send(pending.report);
    }

    void apply_start_result(const std::string& id, std::expected<SpawnedSession, std::string> result,
                            Reply<std::expected<TerminalSessionSnapshot, std::string>> reply) {
        std::expected<TerminalSessionSnapshot, std::string> answer = std::unexpected(std::string());
        if (result) {
            {
                std::lock_guard lock(routes_mutex_);
                routes_[id] = InputRoute{result->pid};
            }
            Runtime rt{result->pid, result->identity, result->killer, result->master, result->shell_integration, false};
            auto signals = rt.signals;
            runtimes_[id] = std::move(rt);
            RuntimeProbeInput probe_input;
            probe_input.session_id = id;
            probe_input.master = result->master;
            probe_input.shell_pid = result->pid;
            probe_input.signals = signals;
            if (auto it = live_.find(id); it != live_.end()) {
                it->second.pid = result->pid;
                probe_input.provider = it->second.provider;
            }
            probe_->register_entry(std::move(probe_input));
            auto kept = exit_records_.extract(id);
            if (kept.empty()) {
                set_state(id, TerminalSessionState::running, true);
            } else {
                child_exited(std::move(kept.mapped()));
            }
            if (auto it = live_.find(id); it != live_.end()) answer = it->second;
            if (auto early = early_io_.extract(id); !early.empty()) {
                deadlines_.erase(id);
                finalize(id, std::move(early.mapped()));
            }
        } else {
            exit_records_.erase(id);
            early_io_.erase(id);
            mark_start_failed(id, result.error());
            answer = std::unexpected(result.error());
        }
        in_flight_.erase(id);
        join_worker(id);
        if (shutting_down_ && shutdown_ && result) {
            if (!shutdown_->sweeping) {
                stop_all_now();
            } else {
                auto r = forced_stop(id);
                shutdown_->report.sessions.push_back(id);
                if (!r) ++shutdown_->report.stop_failures;
            }
            flush_notices();
            complete_shutdown();
            reply.send(std::unexpected(std::string(start_cancelled_text)));
            return;
        }
        if (shutting_down_) complete_shutdown();
        if (result && reply.abandoned()) {
            auto targets = registry_->stop_targets(id);
            auto r = forced_stop(id);
            if (!r) {
                log::warn("failed to stop terminal after start caller disappeared",
                          {{"terminal_session_id", json::text_value(id)}, {"error", json::text_value(r.error())}});
            }
            submit_termination(std::string(), std::move(targets));
        }
        reply.send(std::move(answer));
    }

    // ---------------------------------------------------------- the loop

    void run() {
        for (;;) {
            check_deadlines();
            std::optional<Clock::time_point> wake;
            for (const auto& [id, at] : deadlines_) {
                if (!wake || at < *wake) wake = at;
            }
            bool closed = false;
            auto job = mailbox_.pop(wake, closed);
            if (closed) break;
            if (!job) continue;
            (*job)(*this);
            flush_notices();
        }
    }

    void post_event(Job job) { events_->post(std::move(job)); }
    std::shared_ptr<EventChannel> events() const { return events_; }

private:
    void check_deadlines() {
        auto now = Clock::now();
        std::vector<std::string> expired;
        for (const auto& [id, at] : deadlines_) {
            if (at <= now) expired.push_back(id);
        }
        for (const auto& id : expired) {
            deadlines_.erase(id);
            // Whether or not anyone waits for it, a session whose drain did
            // not finish in time is finalised as a drain failure.
            log::warn("[terminal-stop-trace]", {{"event", "service_exit_completion_timed_out"}, {"session_id", json::text_value(id)}});
            if (runtimes_.contains(id)) reactor_->remove_session_async(id);
            notice(id, TerminalLifecycleNotice::Kind::output_drain_failed, std::string(output_drain_failed));
            std::string error(output_drain_failed_reset);
            if (auto it = exit_records_.find(id); it != exit_records_.end() && it->second.error) error += ":" + *it->second.error;
            finalize(id, std::unexpected(error));
        }
    }

    std::size_t waiters_count(const std::string& id) const {
        auto it = stop_waiters_.find(id);
        return it == stop_waiters_.end() ? 0 : it->second.size();
    }

    std::optional<TerminalSessionSnapshot> find_exited(const std::string& id) const {
        for (auto it = exited_.rbegin(); it != exited_.rend(); ++it) {
            if (it->session_id == id) return *it;
        }
        return std::nullopt;
    }

    void notice(const std::string& id, TerminalLifecycleNotice::Kind kind, std::string text) {
        notices_.emplace_back(id, TerminalLifecycleNotice{kind, std::move(text)});
    }

    void flush_notices() {
        auto pending = std::move(notices_);
        notices_.clear();
        if (!options_.host) return;
        for (const auto& [id, n] : pending) options_.host->on_terminal_exit(id, n);
    }

    void register_resources(const TerminalSessionSnapshot& s) {
        if (!options_.host) return;
        TerminalResourceMetadata m;
        m.session_id = s.session_id;
        if (s.meta) {
            m.project_id = trimmed(s.meta->project_id);
            m.workspace_id = trimmed(s.meta->workspace_id);
            m.task_id = trimmed(s.meta->task_id);
        }
        m.provider = trimmed(s.provider);
        options_.host->register_terminal_resources(m);
    }

    void publish() {
        std::vector<TerminalSessionSnapshot> list;
        for (const auto& [id, s] : live_) list.push_back(s);
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.created_at_ms < b.created_at_ms; });
        std::unique_lock lock(snapshots_mutex_);
        published_ = std::move(list);
    }

    // Sets a live session's state; true when it changed.
    bool set_state(const std::string& id, TerminalSessionState state, bool with_notice) {
        auto it = live_.find(id);
        if (it == live_.end() || it->second.state == state) return false;
        it->second.updated_at_ms = wall_ms();
        std::optional<std::int32_t> exit_code;
        if (state == TerminalSessionState::exited) {
            it->second.state = state;
            if (it->second.exit_code) exit_code = static_cast<std::int32_t>(*it->second.exit_code);
            exited_.push_back(std::move(it->second));
            live_.erase(it);
            while (exited_.size() > exited_history_bound) {
                notice(exited_.front().session_id, TerminalLifecycleNotice::Kind::disposed, "evicted");
                exited_.pop_front();
            }
        } else {
            it->second.state = state;
        }
        publish();
        if (with_notice) {
            notice(id, TerminalLifecycleNotice::Kind::state_changed, std::string(state_name(state)));
            notices_.back().second.exit_code = exit_code;
        }
        return true;
    }

    void mark_start_failed(const std::string& id, const std::string& text) {
        set_state(id, TerminalSessionState::exited, false);
        notice(id, TerminalLifecycleNotice::Kind::start_failed, text);
        notice(id, TerminalLifecycleNotice::Kind::state_changed, "exited");
    }

    // Drops the runtime and everything registered for it; true when there was
    // one. With `await_exit_code`, a child whose exit is not reported yet
    // keeps its report: the output of a finished process often ends before
    // the process is reaped, and its exit code then still reaches the session.
    bool drop_runtime(const std::string& id, bool await_exit_code = false) {
        auto node = runtimes_.extract(id);
        {
            std::lock_guard lock(routes_mutex_);
            routes_.erase(id);
        }
        probe_->remove_entry(id);
        if (node.empty()) return false;
        reactor_->remove_session_async(id);
        if (!await_exit_code || node.mapped().exit_handled) reaper_->forget_child(id);
        return true;
    }

    void submit_termination(std::string id, std::vector<TerminationTarget> targets) {
        auto events = events_;
        auto done = [events, id](TerminationResult r) {
            events->post([id, r = std::move(r)](TerminalActor& a) mutable {
                if (!id.empty()) a.termination_done(id, std::move(r));
            });
        };
        if (auto r = terminator_->submit(std::move(targets), options_.stop_grace, done); !r) {
            log::warn("terminal process termination refused", {{"session_id", json::text_value(id)},
                                                              {"error", json::text_value(r.error())}});
            done(TerminationResult{});
        }
    }

    void finalize(const std::string& id, StopResult drain) {
        if (terminating_.contains(id)) {
            pending_finalize_[id] = std::move(drain);
            return;
        }
        if (auto rec = exit_records_.find(id); rec != exit_records_.end() && rec->second.exit_code) {
            if (auto it = live_.find(id); it != live_.end()) it->second.exit_code = rec->second.exit_code;
        }
        exit_records_.erase(id);
        stopping_.erase(id);
        std::optional<TerminationResult> outcome;
        if (auto node = stop_outcomes_.extract(id); !node.empty()) outcome = std::move(node.mapped());
        bool had_runtime = drop_runtime(id, true);
        registry_->remove_session(id);
        if (!set_state(id, TerminalSessionState::exited, true) && had_runtime) publish();
        auto result = outcome ? tolerate_stop_drain_failure(drain, outcome) : drain;
        std::size_t count = 0;
        if (auto it = stop_waiters_.find(id); it != stop_waiters_.end()) {
            count = it->second.size();
            for (auto& w : it->second) w.send(result);
            stop_waiters_.erase(it);
        }
        log::info("[terminal-stop-trace]", {{"event", "service_stop_finalized"},
                                            {"session_id", json::text_value(id)},
                                            {"pending_stop_reply_count", count},
                                            {"completion_ok", result.has_value()}});
    }

    StopResult forced_stop(const std::string& id) {
        auto rt = runtimes_.find(id);
        if (rt == runtimes_.end()) {
            if (find_exited(id)) return {};
            if (live_.contains(id)) {
                set_state(id, TerminalSessionState::exited, true);
                return std::unexpected("terminal session " + id + " is not running");
            }
            return std::unexpected("terminal session " + id + " is not running");
        }
        if (options_.host) options_.host->publish_terminal_closing(id, true);
        auto killed = rt->second.killer->kill();
        drop_runtime(id);
        registry_->remove_session(id);
        if (options_.io_observations) options_.io_observations->post({TerminalIoObservation::Kind::session_removed, id});
        set_state(id, TerminalSessionState::exited, true);
        return killed;
    }

    void stop_all_now() {
        auto& report = shutdown_->report;
        std::set<std::string> ids;
        for (const auto& [id, rt] : runtimes_) ids.insert(id);
        for (const auto& [id, s] : live_) ids.insert(id);
        for (const auto& id : ids) {
            auto r = forced_stop(id);
            exit_records_.erase(id);
            stopping_.erase(id);
            stop_outcomes_.erase(id);
            pending_finalize_.erase(id);
            set_state(id, TerminalSessionState::exited, true);
            if (auto it = stop_waiters_.find(id); it != stop_waiters_.end()) {
                for (auto& w : it->second) w.send(r);
                stop_waiters_.erase(it);
            }
            report.sessions.push_back(id);
            if (!r) ++report.stop_failures;
        }
        deadlines_.clear();
    }

    void complete_shutdown() {
        if (!shutdown_ || shutdown_->sweeping || !in_flight_.empty()) return;
        auto targets = registry_->sweep_targets();
        stop_all_now();
        shutdown_->sweeping = true;
        auto events = events_;
        auto done = [events](TerminationResult r) {
            events->post([r = std::move(r)](TerminalActor& a) mutable { a.sweep_done(std::move(r)); });
        };
        if (auto r = terminator_->submit(std::move(targets), options_.stop_grace, done); !r) done(TerminationResult{});
    }

    using StartReply = Reply<std::expected<TerminalSessionSnapshot, std::string>>;

    std::expected<void, std::pair<StartReply, std::string>> spawn_start_worker(const std::string& id,
                                                                              TerminalStartParams params,
                                                                              StartReply reply) {
        auto events = events_;
        SpawnServices services;
        services.reactor = reactor_;
        services.reaper = reaper_;
        services.registry = registry_;
        services.sink = options_.sink_factory ? options_.sink_factory(id) : nullptr;
        if (!services.sink) services.sink = std::make_shared<DiscardingOutputSink>();
        services.input_queue_capacity = options_.input_queue_capacity;
        services.on_io_complete = [events](const std::string& sid, IoOutcome outcome) {
            events->post([sid, outcome = std::move(outcome)](TerminalActor& a) mutable { a.io_completed(sid, std::move(outcome)); });
        };
        services.on_child_exit = [events](ChildExitReport report) {
            events->post([report = std::move(report)](TerminalActor& a) mutable { a.child_exited(std::move(report)); });
        };
        // The reply travels with the worker; should the thread not start it
        // comes back to the caller here.
        auto shared_reply = std::make_shared<StartReply>(std::move(reply));
        auto body = [this, id, params = std::move(params), services = std::move(services), shared_reply](std::stop_token) mutable {
            SpawnRequest request{id, std::move(params.plan), params.rows, params.cols};
            auto result = spawn_terminal_process(std::move(request), services);
            auto reservation = std::move(params.reservation);
            std::optional<SpawnedSession> spawned;
            if (result) spawned = *result;
            auto reply_holder = shared_reply;
            bool delivered = mailbox_.push_blocking([id, result = std::move(result), reply_holder](TerminalActor& a) mutable {
                a.apply_start_result(id, std::move(result), std::move(*reply_holder));
            });
            if (reservation) reservation->release();
            if (!delivered) {
                if (spawned) {
                    (void)spawned->killer->kill();
                    auto targets = registry_->stop_targets(id);
                    ProcessTerminator::terminate_now(std::move(targets), stop_grace);
                    registry_->release_primary(id);
                    reactor_->remove_session_async(id);
                }
                shared_reply->send(std::unexpected(std::string("terminal actor stopped before start completion")));
            }
        };
        std::string name = "terminal-start-" + id;
        auto t = thread::spawn(name, std::move(body));
        if (!t) return std::unexpected(std::pair{std::move(*shared_reply), t.error().message()});
        std::lock_guard lock(workers_mutex_);
        workers_[id] = std::move(*t);
        return {};
    }

    void join_worker(const std::string& id) {
        thread::Thread t;
        {
            std::lock_guard lock(workers_mutex_);
            auto it = workers_.find(id);
            if (it == workers_.end()) return;
            t = std::move(it->second);
            workers_.erase(it);
        }
        if (t.joinable()) t.join();
    }

    struct PendingShutdown {
        std::vector<Reply<TerminalShutdownReport>> waiters;
        TerminalShutdownReport report;
        bool sweeping = false;
    };

    std::shared_ptr<EventChannel> events_;
    std::shared_ptr<TerminalProbeService> probe_;
    thread::Thread actor_thread_;
    thread::Thread bridge_thread_;
    std::mutex workers_mutex_;
    std::map<std::string, thread::Thread> workers_;

    // Actor thread only.
    std::map<std::string, TerminalSessionSnapshot> live_;
    std::deque<TerminalSessionSnapshot> exited_;
    std::map<std::string, Runtime> runtimes_;
    std::map<std::string, ChildExitReport> exit_records_;
    std::set<std::string> stopping_;
    std::map<std::string, TerminationResult> stop_outcomes_;
    std::map<std::string, std::vector<Reply<StopResult>>> stop_waiters_;
    std::map<std::string, Clock::time_point> deadlines_;
    std::set<std::string> in_flight_;
    std::map<std::string, StopResult> early_io_;
    std::set<std::string> terminating_;
    std::map<std::string, StopResult> pending_finalize_;
    std::map<std::string, std::pair<std::string, Reply<StopResult>>> kill_failed_;
    bool shutting_down_ = false;
    std::optional<PendingShutdown> shutdown_;
    std::vector<std::pair<std::string, TerminalLifecycleNotice>> notices_;
};

// ------------------------------------------------------------ the handle

template <class R, class F>
std::expected<R, std::string> TerminalActorHandle::call(std::string_view operation, F&& fn,
                                                        std::chrono::milliseconds timeout) const {
    const std::string op = "terminal." + std::string(operation);
    if (!actor_) return std::unexpected("actor call disconnected for " + op + ": actor queue disconnected");
    auto slot = std::make_shared<ReplySlot<R>>();
    auto pushed = actor_->mailbox_.try_push([fn = std::forward<F>(fn), reply = Reply<R>(slot)](TerminalActor& a) mutable {
        fn(a, std::move(reply));
    });
    if (!pushed) {
        if (pushed.error() == Mailbox::PushError::full) return std::unexpected("actor call queue full for " + op + ": queue full");
        return std::unexpected("actor call disconnected for " + op + ": actor queue disconnected");
    }
    auto begin = Clock::now();
    std::unique_lock lock(slot->mutex);
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->value.has_value() || slot->dropped; })) {
        slot->abandoned = true;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
        return std::unexpected("actor call timed out for " + op + " after " + std::to_string(ms) + "ms");
    }
    if (!slot->value) return std::unexpected("actor call disconnected for " + op + ": actor reply channel disconnected");
    return std::move(*slot->value);
}

std::expected<TerminalSessionSnapshot, std::string> TerminalActorHandle::start_session(TerminalStartParams params) const {
    using R = std::expected<TerminalSessionSnapshot, std::string>;
    auto r = call<R>("start", [params = std::move(params)](TerminalActor& a, Reply<R> reply) mutable {
        a.start(std::move(params), std::move(reply));
    }, reply_timeout_);
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

std::expected<void, std::string> TerminalActorHandle::stop_session(const std::string& id) const {
    auto r = call<StopResult>("stop", [id](TerminalActor& a, Reply<StopResult> reply) { a.stop(id, std::move(reply)); },
                              reply_timeout_);
    if (!r) return std::unexpected(r.error());
    return *r;
}

void TerminalActorHandle::stop_session_async(const std::string& id,
                                             std::function<void(std::expected<void, std::string>)> done) const {
    const std::string op = "terminal.stop";
    if (!actor_) return done(std::unexpected("actor call disconnected for " + op + ": actor queue disconnected"));
    auto slot = std::make_shared<ReplySlot<StopResult>>();
    slot->on_complete = [done, op](std::optional<StopResult> r) {
        if (!r) return done(std::unexpected("actor call disconnected for " + op + ": actor reply channel disconnected"));
        done(std::move(*r));
    };
    Job job([id, reply = Reply<StopResult>(slot)](TerminalActor& a) mutable { a.stop(id, std::move(reply)); });
    auto pushed = actor_->mailbox_.try_push(std::move(job));
    if (!pushed) {
        slot->on_complete = nullptr;
        if (pushed.error() == Mailbox::PushError::full) return done(std::unexpected("actor call queue full for " + op + ": queue full"));
        return done(std::unexpected("actor call disconnected for " + op + ": actor queue disconnected"));
    }
}

std::expected<bool, std::string> TerminalActorHandle::contains_session(const std::string& id) const {
    return call<bool>("contains", [id](TerminalActor& a, Reply<bool> reply) { reply.send(a.contains(id)); },
                      reply_timeout_);
}

std::expected<std::optional<TerminalSessionSnapshot>, std::string> TerminalActorHandle::session_snapshot(
    const std::string& id) const {
    using R = std::optional<TerminalSessionSnapshot>;
    return call<R>("session_snapshot", [id](TerminalActor& a, Reply<R> reply) { reply.send(a.session_snapshot(id)); },
                   reply_timeout_);
}

std::expected<std::optional<std::int32_t>, std::string> TerminalActorHandle::session_pid(const std::string& id) const {
    using R = std::optional<std::int32_t>;
    return call<R>("session_pid", [id](TerminalActor& a, Reply<R> reply) { reply.send(a.session_pid(id)); }, reply_timeout_);
}

std::expected<void, std::string> TerminalActorHandle::resize_session(const std::string& id, std::uint16_t cols,
                                                                     std::uint16_t rows) const {
    auto r = call<StopResult>("resize", [id, cols, rows](TerminalActor& a, Reply<StopResult> reply) {
        reply.send(a.resize(id, cols, rows));
    }, reply_timeout_);
    if (!r) return std::unexpected(r.error());
    return *r;
}

std::expected<std::optional<TerminalSessionSnapshot>, std::string> TerminalActorHandle::update_meta(
    const std::string& id, std::optional<OwnerMetadata> meta) const {
    using R = std::optional<TerminalSessionSnapshot>;
    return call<R>("update_meta", [id, meta = std::move(meta)](TerminalActor& a, Reply<R> reply) mutable {
        reply.send(a.update_meta(id, std::move(meta)));
    }, reply_timeout_);
}

std::expected<std::optional<TerminalSessionSnapshot>, std::string> TerminalActorHandle::update_provider(
    const std::string& id, std::string provider) const {
    using R = std::optional<TerminalSessionSnapshot>;
    return call<R>("update_provider", [id, provider = std::move(provider)](TerminalActor& a, Reply<R> reply) mutable {
        reply.send(a.update_provider(id, std::move(provider)));
    }, reply_timeout_);
}

std::expected<bool, std::string> TerminalActorHandle::remove_session(const std::string& id) const {
    return call<bool>("remove_session", [id](TerminalActor& a, Reply<bool> reply) { reply.send(a.remove_session(id)); },
                      reply_timeout_);
}

std::expected<bool, std::string> TerminalActorHandle::runtime_is_active(const std::string& id) const {
    return call<bool>("runtime_is_active", [id](TerminalActor& a, Reply<bool> reply) { reply.send(a.runtime_is_active(id)); },
                      reply_timeout_);
}

std::expected<std::optional<TerminalRuntimeSnapshot>, std::string> TerminalActorHandle::runtime_snapshot(
    const std::string& id) const {
    using R = std::optional<TerminalRuntimeSnapshot>;
    return call<R>("runtime_snapshot", [id](TerminalActor& a, Reply<R> reply) { reply.send(a.runtime_snapshot(id)); },
                   reply_timeout_);
}

std::expected<std::optional<TerminalRuntimeSnapshot>, std::string> TerminalActorHandle::refresh_runtime_snapshot(
    const std::string& id) const {
    using R = std::optional<TerminalRuntimeSnapshot>;
    return call<R>("refresh_runtime_snapshot",
                   [id](TerminalActor& a, Reply<R> reply) { reply.send(a.refresh_runtime_snapshot(id)); }, reply_timeout_);
}

std::expected<bool, std::string> TerminalActorHandle::schedule_runtime_probe_burst(const std::string& id) const {
    return call<bool>("schedule_runtime_probe_burst",
                      [id](TerminalActor& a, Reply<bool> reply) { reply.send(a.schedule_burst(id)); }, reply_timeout_);
}

std::expected<void, std::string> TerminalActorHandle::apply_shell_integration_event(const std::string& id,
                                                                                    ShellIntegrationEvent event) const {
    auto r = call<StopResult>("apply_shell_integration_event", [id, event = std::move(event)](TerminalActor& a, Reply<StopResult> reply) {
        reply.send(a.apply_shell_event(id, event));
    }, reply_timeout_);
    if (!r) return std::unexpected(r.error());
    return *r;
}

std::expected<bool, std::string> TerminalActorHandle::mark_command_prompt_submission(const std::string& id,
                                                                                     std::string command,
                                                                                     std::optional<std::string> cwd) const {
    using R = std::expected<bool, std::string>;
    auto r = call<R>("mark_command_prompt_submission",
                     [id, command = std::move(command), cwd = std::move(cwd)](TerminalActor& a, Reply<R> reply) mutable {
                         reply.send(a.mark_submission(id, command, std::move(cwd)));
                     }, reply_timeout_);
    if (!r) return std::unexpected(r.error());
    return *r;
}

std::expected<OwnershipSnapshot, std::string> TerminalActorHandle::agent_process_ownership_snapshot() const {
    return call<OwnershipSnapshot>("agent_process_ownership_snapshot", [](TerminalActor& a, Reply<OwnershipSnapshot> reply) {
        reply.send(a.ownership_snapshot());
    }, reply_timeout_);
}

std::expected<void, std::string> terminate_terminal_scope(const TerminalActorHandle& handle, std::string_view scope,
                                                          std::string_view id) {
    auto list = handle.read_session_snapshots();
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> errors;
    for (const auto& s : *list) {
        if (!s.meta) continue;
        const auto& m = *s.meta;
        bool match = (scope == "task" && m.task_id == id) || (scope == "workspace" && m.workspace_id == id) ||
                     (scope == "project" && !m.workspace_id && m.project_id == id);
        if (!match) continue;
        if (auto r = handle.stop_session(s.session_id); !r) errors.push_back(s.session_id + ": " + r.error());
    }
    if (scope == "task") {
        auto handler = handle.task_terminal_handler();
        if (!handler) errors.emplace_back("task terminal scope termination handler is not installed");
        else if (auto r = handler(std::string(id)); !r) errors.push_back(r.error());
    }
    if (errors.empty()) return {};
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    return std::unexpected("failed to stop terminal sessions for " + std::string(scope) + ":" + std::string(id) + ": " + joined);
}

std::expected<std::optional<RuntimeProbeInput>, std::string> TerminalActorHandle::probe_input(const std::string& id) const {
    using R = std::optional<RuntimeProbeInput>;
    return call<R>("probe_input", [id](TerminalActor& a, Reply<R> reply) { reply.send(a.probe_input(id)); },
                   reply_timeout_);
}

std::expected<TerminalShutdownReport, std::string> TerminalActorHandle::shutdown_all(std::chrono::milliseconds timeout) const {
    return call<TerminalShutdownReport>(
        "shutdown_all", [](TerminalActor& a, Reply<TerminalShutdownReport> reply) { a.shutdown_all(std::move(reply)); }, timeout);
}

std::expected<std::vector<TerminalSessionSnapshot>, std::string> TerminalActorHandle::read_session_snapshots() const {
    if (!actor_) return std::unexpected(std::string("terminal session snapshot lock poisoned"));
    std::shared_lock lock(actor_->snapshots_mutex_);
    return actor_->published_;
}

std::expected<void, std::string> TerminalActorHandle::send_input(const std::string& id, std::string bytes,
                                                                 std::shared_ptr<void> lease) const {
    if (!actor_) return std::unexpected("terminal session " + id + " is not running");
    {
        std::lock_guard lock(actor_->routes_mutex_);
        if (!actor_->routes_.contains(id)) return std::unexpected("terminal session " + id + " is not running");
    }
    return actor_->reactor_->send_input(id, std::move(bytes), std::move(lease));
}

std::map<std::string, InputRoute> TerminalActorHandle::input_routes() const {
    if (!actor_) return {};
    std::lock_guard lock(actor_->routes_mutex_);
    return actor_->routes_;
}

void TerminalActorHandle::set_task_terminal_handler(TaskTerminalScopeHandler handler) const {
    if (!actor_) return;
    std::lock_guard lock(actor_->hook_mutex_);
    actor_->task_handler_ = std::move(handler);
}

TaskTerminalScopeHandler TerminalActorHandle::task_terminal_handler() const {
    if (!actor_) return nullptr;
    std::lock_guard lock(actor_->hook_mutex_);
    return actor_->task_handler_;
}

void TerminalActorHandle::set_start_hook(TerminalStartHook hook) const {
    if (!actor_) return;
    std::lock_guard lock(actor_->hook_mutex_);
    actor_->hook_ = std::move(hook);
}

std::shared_ptr<ProcessRegistry> TerminalActorHandle::registry() const {
    return actor_ ? actor_->registry_ : nullptr;
}

std::expected<TerminalActorHandle, std::string> spawn_terminal_actor(TerminalActorOptions options,
                                                                     std::shared_ptr<IoReactor> reactor,
                                                                     std::shared_ptr<ChildReaper> reaper,
                                                                     std::shared_ptr<ProcessTerminator> terminator) {
    auto actor = std::make_shared<TerminalActor>(std::move(options), std::move(reactor), std::move(reaper),
                                                 std::move(terminator));
    if (auto r = actor->start_threads(); !r) return std::unexpected(r.error());
    TerminalActorHandle handle;
    handle.actor_ = std::move(actor);
    return handle;
}

}  // namespace dovrel::terminal
