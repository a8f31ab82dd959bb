#include "core/daemon/task_runtime_actor.hpp"

#include "core/daemon/state_actor.hpp"

#include <atomic>

namespace dovrel::daemon {

namespace task_runtime_state {

std::expected<std::string, std::string> read_run(const TaskRuntimeState& s, std::string_view missing_text) {
    if (!s.restoration.active()) return std::unexpected(std::string(missing_text));
    return *s.restoration.run_id;
}

std::expected<std::string, std::string> release_startup_restoration_without_active_workspace(TaskRuntimeState& s) {
    auto& run = s.restoration;
    if (!run.active() || run.foreground_workspace_id || run.foreground_released) {
        return std::unexpected(std::string(empty_foreground_release_text));
    }
    run.foreground_released = true;
    return *run.run_id;
}

std::pair<std::optional<std::string>, std::uint64_t> recovery_fence(const TaskRuntimeState& s) {
    std::optional<std::string> run;
    if (s.restoration.active()) run = s.restoration.run_id;
    return {std::move(run), s.restoration.restoration_generation};
}

PresentationAckReply validate_task_restore_presentation_ack(const TaskRuntimeState& s, const PresentationAck& ack) {
    if (ack.registry_instance_id != s.registry_instance_id) return std::unexpected("stale_registry_instance");
    if (auto live = s.live_restores.find(ack.task_id); live != s.live_restores.end()) {
        const auto& entry = live->second;
        if (entry.restore_run_id != ack.restore_run_id) return std::unexpected("stale_restore_run");
        if (entry.terminal_session_id != ack.terminal_session_id) return std::unexpected("stale_terminal_session");
        if (!entry.runtime_live) return std::unexpected("runtime_not_ready");
        // A client cannot have parsed output the terminal never produced.
        if (ack.parsed_output_sequence > entry.sequence.latest_sequence) return std::unexpected("invalid_parsed_sequence");
        return AcceptedPresentationAck{ack.task_id, entry.restore_run_id, entry.terminal_session_id,
                                       ack.parsed_output_sequence, false};
    }
    auto pending = s.pending_presentations.find(ack.task_id);
    if (pending != s.pending_presentations.end() && pending->second.registry_instance_id == ack.registry_instance_id &&
        pending->second.restore_run_id == ack.restore_run_id &&
        pending->second.terminal_session_id == ack.terminal_session_id) {
        AcceptedPresentationAck accepted;
        accepted.matched_pending_presentation = true;
        return accepted;
    }
    return std::unexpected("pending_presentation_missing");
}

SettlementReply record_task_restore_event_settlement(TaskRuntimeState& s, const RestoreSettlement& settlement) {
    auto& run = s.restoration;
    const auto current = run.restoration_generation;
    if (settlement.restore_run_id) {
        const bool same_run = run.active() && *run.run_id == *settlement.restore_run_id;
        if (settlement.restoration_generation.value_or(current) != current || !same_run) {
            return {SettlementOutcome::stale, settlement.restoration_generation.value_or(current)};
        }
    }
    auto entry = run.plan.find(settlement.task_id);
    if (!run.active() || entry == run.plan.end()) return {SettlementOutcome::unknown_task, current};
    if (entry->second.state == TaskRestoreState::settled || entry->second.state == TaskRestoreState::failed) {
        return {SettlementOutcome::already_settled, current};
    }
    entry->second.state = settlement.succeeded ? TaskRestoreState::settled : TaskRestoreState::failed;
    run.revision = saturating_increment(run.revision);
    return {SettlementOutcome::applied, current};
}

RetryOutcome record_restore_retry(TaskRuntimeState& s, std::string_view task_id, std::uint64_t restoration_generation,
                                  std::string message) {
    auto& run = s.restoration;
    if (!run.active() || restoration_generation != run.restoration_generation) return RetryOutcome::stale;
    auto found = run.plan.find(std::string(task_id));
    if (found == run.plan.end()) {
        if (run.plan.size() >= task_runtime_max_entries) return RetryOutcome::full;
        found = run.plan.emplace(std::string(task_id), TaskRestorePlanEntry{}).first;
    }
    auto& entry = found->second;
    if (entry.state == TaskRestoreState::settled || entry.state == TaskRestoreState::failed) {
        return RetryOutcome::already_settled;
    }
    entry.state = TaskRestoreState::retrying;
    entry.message = std::move(message);
    run.revision = saturating_increment(run.revision);
    return RetryOutcome::marked;
}

void snapshot_after_existing_runtime_schedule_removal(TaskRuntimeState& s, const std::string& task_id) {
    if (auto it = s.scheduled_restores.find(task_id); it != s.scheduled_restores.end()) {
        s.scheduled_keys.erase(it->second.key);
    }
}

void finish_durable_task_launch_settlement_retry(TaskRuntimeState& s, const std::string& key) {
    s.settlement_retry_keys.erase(key);
}

void finalize_terminal_start_dispatch(TaskRuntimeState& s, const std::string& key, GenerationPair generation) {
    if (s.start_dispatches.empty()) return;
    auto it = s.start_dispatches.find(key);
    if (it == s.start_dispatches.end() || it->second.generation != generation) return;
    if (!it->second.status || it->second.status->load(std::memory_order_acquire) != 2) return;
    s.start_dispatches.erase(it);  // releases what the entry holds
}

std::expected<std::uint64_t, std::string> reserve_environment_task_recovery_epoch(TaskRuntimeState& s,
                                                                                   std::uint8_t phase) {
    if (phase != 2) {
        s.recovery_epoch = saturating_increment(s.recovery_epoch);
        s.open_task_phase_done = false;
        return s.recovery_epoch;
    }
    if (s.recovery_epoch == 0) {
        s.recovery_epoch = 1;
        s.open_task_phase_done = false;
        return std::unexpected(std::string(remaining_task_recovery_waiting_text));
    }
    if (s.open_task_phase_done) return s.recovery_epoch;
    return std::unexpected(std::string(remaining_task_recovery_waiting_text));
}

bool admission_origin_differs(const TaskRuntimeState& s, const std::string& task_id, std::uint32_t generation) {
    auto it = s.admission_origins.find(task_id);
    return it == s.admission_origins.end() || it->second != generation;
}

bool remove_non_live_task_restore_presentation(TaskRuntimeState& s, const std::string& task_id) {
    if (auto live = s.live_restores.find(task_id); live != s.live_restores.end() && live->second.runtime_live) {
        return false;
    }
    return s.pending_presentations.erase(task_id) > 0;
}

RestorationHealthSummary restoration_health(const TaskRuntimeState& s) {
    RestorationHealthSummary h;
    const auto& run = s.restoration;
    if (run.active()) h.run_id = run.run_id;
    h.restoration_generation = run.restoration_generation;
    h.revision = run.revision;
    h.foreground_released = run.foreground_released;
    for (const auto& [task, entry] : run.plan) {
        switch (entry.state) {
            case TaskRestoreState::pending: ++h.pending; break;
            case TaskRestoreState::retrying: ++h.retrying; break;
            case TaskRestoreState::settled: ++h.settled; break;
            case TaskRestoreState::failed: ++h.failed; break;
        }
    }
    return h;
}

StartupRestorationHealth startup_restoration_health(const TaskRuntimeState& s) {
    StartupRestorationHealth h;
    auto summary = restoration_health(s);
    h.run_id = summary.run_id;
    h.active_workspace_id = s.restoration.foreground_workspace_id;
    h.background_released = summary.foreground_released;
    h.foreground_pending = summary.pending + summary.retrying;
    h.foreground_settled = summary.settled;
    h.background_failed = summary.failed;
    h.retry_count = summary.retrying;
    h.active_context_generation = s.resident_terminal_active_generation;
    return h;
}

}  // namespace task_runtime_state

namespace {

namespace trs = task_runtime_state;
using Actor = StateActor<TaskRuntimeState>;

// The actor as the handle's mailbox: the three health requests by name,
// every other request as a body.
class ActorMailbox final : public TaskRuntimeMailbox {
public:
    explicit ActorMailbox(std::shared_ptr<Actor> actor) : actor_(std::move(actor)) {}

    std::expected<void, std::string> post(TaskRuntimeRequest request, ReplySender<TaskRuntimeReply> reply) override {
        auto shared = std::make_shared<ReplySender<TaskRuntimeReply>>(std::move(reply));
        return actor_->post([request, shared](TaskRuntimeState& s) {
            switch (request) {
                case TaskRuntimeRequest::startup_restoration_health_snapshot:
                    shared->send(trs::startup_restoration_health(s));
                    return;
                case TaskRuntimeRequest::task_launch_registry_health: shared->send(TaskLaunchRegistryHealth{}); return;
                case TaskRuntimeRequest::resident_terminal_active_generation:
                    shared->send(s.resident_terminal_active_generation);
                    return;
            }
        });
    }
    std::expected<void, std::string> post_body(std::function<void(TaskRuntimeState&)> body) override {
        return actor_->post(std::move(body));
    }

private:
    std::shared_ptr<Actor> actor_;
};

template <class T>
TaskRuntimeResult<T> run(const TaskRuntimeActorHandle& a, std::string_view operation,
                         std::function<T(TaskRuntimeState&)> body) {
    return a.request<T>(operation, std::move(body));
}

TaskRuntimeResult<std::expected<std::string, std::string>> read_run(const TaskRuntimeActorHandle& a,
                                                                    std::string_view operation,
                                                                    std::string_view missing_text) {
    return run<std::expected<std::string, std::string>>(
        a, operation, [missing_text](TaskRuntimeState& s) { return trs::read_run(s, missing_text); });
}

}  // namespace

TaskRuntimeResult<std::expected<std::string, std::string>> read_active_workspace_plan_run(const TaskRuntimeActorHandle& a) {
    return read_run(a, "read_active_workspace_plan_run", active_workspace_plan_unavailable_text);
}
TaskRuntimeResult<std::expected<std::string, std::string>> read_active_workspace_restoration_run(
    const TaskRuntimeActorHandle& a) {
    return read_run(a, "read_active_workspace_restoration_run", startup_run_not_active_text);
}
TaskRuntimeResult<std::expected<std::string, std::string>> read_startup_workspace_restoration_run(
    const TaskRuntimeActorHandle& a) {
    return read_run(a, "read_startup_workspace_restoration_run", startup_run_not_active_text);
}
TaskRuntimeResult<std::expected<std::string, std::string>> read_active_task_workspace_restoration_run(
    const TaskRuntimeActorHandle& a) {
    return read_run(a, "read_active_task_workspace_restoration_run", active_task_run_unavailable_text);
}

TaskRuntimeResult<std::optional<std::string>> background_startup_restore_run_current(const TaskRuntimeActorHandle& a) {
    return run<std::optional<std::string>>(a, "background_startup_restore_run_current",
                                           [](TaskRuntimeState& s) { return trs::recovery_fence(s).first; });
}

TaskRuntimeResult<std::expected<std::string, std::string>> release_startup_restoration_without_active_workspace(
    const TaskRuntimeActorHandle& a) {
    return run<std::expected<std::string, std::string>>(
        a, "release_startup_restoration_without_active_workspace",
        [](TaskRuntimeState& s) { return trs::release_startup_restoration_without_active_workspace(s); });
}

TaskRuntimeResult<std::pair<std::optional<std::string>, std::uint64_t>> read_active_workspace_task_recovery_fence(
    const TaskRuntimeActorHandle& a) {
    return run<std::pair<std::optional<std::string>, std::uint64_t>>(
        a, "read_active_workspace_task_recovery_fence", [](TaskRuntimeState& s) { return trs::recovery_fence(s); });
}

TaskRuntimeResult<std::pair<std::optional<std::string>, std::uint64_t>> read_environment_task_recovery_context(
    const TaskRuntimeActorHandle& a) {
    return run<std::pair<std::optional<std::string>, std::uint64_t>>(
        a, "read_environment_task_recovery_context", [](TaskRuntimeState& s) { return trs::recovery_fence(s); });
}

TaskRuntimeResult<PresentationAckReply> validate_task_restore_presentation_ack(const TaskRuntimeActorHandle& a,
                                                                               PresentationAck ack) {
    return run<PresentationAckReply>(a, "validate_task_restore_presentation_ack", [ack = std::move(ack)](TaskRuntimeState& s) {
        return trs::validate_task_restore_presentation_ack(s, ack);
    });
}

TaskRuntimeResult<SettlementReply> record_task_restore_event_settlement(const TaskRuntimeActorHandle& a,
                                                                        RestoreSettlement settlement) {
    return run<SettlementReply>(a, "record_task_restore_event_settlement",
                                [settlement = std::move(settlement)](TaskRuntimeState& s) {
                                    return trs::record_task_restore_event_settlement(s, settlement);
                                });
}

TaskRuntimeResult<RetryOutcome> record_ordinary_terminal_retry(const TaskRuntimeActorHandle& a, std::string task_id,
                                                               std::uint64_t restoration_generation, std::string message) {
    return run<RetryOutcome>(a, "record_ordinary_terminal_retry",
                             [task_id = std::move(task_id), restoration_generation,
                              message = std::move(message)](TaskRuntimeState& s) {
                                 return trs::record_restore_retry(s, task_id, restoration_generation, message);
                             });
}

TaskRuntimeResult<RetryOutcome> record_task_restore_event_retry(const TaskRuntimeActorHandle& a, std::string task_id,
                                                                std::uint64_t restoration_generation,
                                                                std::string message) {
    return run<RetryOutcome>(a, "record_task_restore_event_retry",
                             [task_id = std::move(task_id), restoration_generation,
                              message = std::move(message)](TaskRuntimeState& s) {
                                 return trs::record_restore_retry(s, task_id, restoration_generation, message);
                             });
}

TaskRuntimeResult<std::optional<ScheduledRestoreEntry>> read_scheduled_task_restore_for_existing_runtime(
    const TaskRuntimeActorHandle& a, std::string task_id) {
    return run<std::optional<ScheduledRestoreEntry>>(
        a, "read_scheduled_task_restore_for_existing_runtime",
        [task_id = std::move(task_id)](TaskRuntimeState& s) -> std::optional<ScheduledRestoreEntry> {
            auto it = s.scheduled_restores.find(task_id);
            if (it == s.scheduled_restores.end()) return std::nullopt;
            return it->second;
        });
}

TaskRuntimeResult<bool> snapshot_after_existing_runtime_schedule_removal(const TaskRuntimeActorHandle& a,
                                                                         std::string task_id) {
    return run<bool>(a, "snapshot_after_existing_runtime_schedule_removal", [task_id = std::move(task_id)](TaskRuntimeState& s) {
        trs::snapshot_after_existing_runtime_schedule_removal(s, task_id);
        return true;
    });
}

TaskRuntimeResult<bool> finish_durable_task_launch_settlement_retry(const TaskRuntimeActorHandle& a, std::string key) {
    return run<bool>(a, "finish_durable_task_launch_settlement_retry", [key = std::move(key)](TaskRuntimeState& s) {
        trs::finish_durable_task_launch_settlement_retry(s, key);
        return true;
    });
}

TaskRuntimeResult<bool> finalize_terminal_start_dispatch(const TaskRuntimeActorHandle& a, std::string key,
                                                         GenerationPair generation) {
    return run<bool>(a, "finalize_terminal_start_dispatch", [key = std::move(key), generation](TaskRuntimeState& s) {
        trs::finalize_terminal_start_dispatch(s, key, generation);
        return true;
    });
}

TaskRuntimeResult<std::expected<std::uint64_t, std::string>> reserve_environment_task_recovery_epoch(
    const TaskRuntimeActorHandle& a, std::uint8_t phase) {
    return run<std::expected<std::uint64_t, std::string>>(
        a, "reserve_environment_task_recovery_epoch",
        [phase](TaskRuntimeState& s) { return trs::reserve_environment_task_recovery_epoch(s, phase); });
}

TaskRuntimeResult<bool> resolve_durable_launch_admission_origin(const TaskRuntimeActorHandle& a, std::string task_id,
                                                                std::uint32_t generation, bool flag) {
    return run<bool>(a, "resolve_durable_launch_admission_origin",
                     [task_id = std::move(task_id), generation, flag](TaskRuntimeState& s) {
                         return trs::admission_origin_differs(s, task_id, generation) && flag;
                     });
}

TaskRuntimeResult<bool> fresh_task_launch_admission_origin(const TaskRuntimeActorHandle& a, std::string task_id,
                                                           std::uint32_t generation) {
    return run<bool>(a, "fresh_task_launch_admission_origin", [task_id = std::move(task_id), generation](TaskRuntimeState& s) {
        return trs::admission_origin_differs(s, task_id, generation);
    });
}

TaskRuntimeResult<bool> remove_non_live_task_restore_presentation(const TaskRuntimeActorHandle& a, std::string task_id) {
    return run<bool>(a, "remove_non_live_task_restore_presentation", [task_id = std::move(task_id)](TaskRuntimeState& s) {
        return trs::remove_non_live_task_restore_presentation(s, task_id);
    });
}

namespace {
TaskRuntimeResult<bool> clear_watchdog(const TaskRuntimeActorHandle& a, std::string_view operation) {
    return run<bool>(a, operation, [](TaskRuntimeState& s) {
        s.presentation_watchdog_running = false;
        return true;
    });
}
TaskRuntimeResult<GenerationPair> take_fence(const TaskRuntimeActorHandle& a, std::string_view operation) {
    return run<GenerationPair>(a, operation, [](TaskRuntimeState& s) {
        s.launch_registry_fence.first = saturating_increment(s.launch_registry_fence.first);
        s.launch_registry_fenced = true;
        return s.launch_registry_fence;
    });
}
TaskRuntimeResult<bool> release_fence(const TaskRuntimeActorHandle& a, std::string_view operation) {
    return run<bool>(a, operation, [](TaskRuntimeState& s) {
        if (s.launch_registry_fenced) s.launch_registry_fence.second = s.launch_registry_fence.first;
        s.launch_registry_fenced = false;
        return true;
    });
}
}  // namespace

TaskRuntimeResult<bool> abort_task_restore_presentation_watchdog_worker(const TaskRuntimeActorHandle& a) {
    return clear_watchdog(a, "abort_task_restore_presentation_watchdog_worker");
}
TaskRuntimeResult<bool> abort_task_restore_presentation_watchdog_worker_after_spawn_failure(
    const TaskRuntimeActorHandle& a) {
    return clear_watchdog(a, "abort_task_restore_presentation_watchdog_worker_after_spawn_failure");
}
TaskRuntimeResult<GenerationPair> begin_read_only_task_launch_snapshot_hydration(const TaskRuntimeActorHandle& a) {
    return take_fence(a, "begin_read_only_task_launch_snapshot_hydration");
}
TaskRuntimeResult<GenerationPair> task_launch_registry_reconcile_fence(const TaskRuntimeActorHandle& a) {
    return take_fence(a, "task_launch_registry_reconcile_fence");
}
TaskRuntimeResult<bool> finish_read_only_task_launch_snapshot_hydration_after_load_failure(
    const TaskRuntimeActorHandle& a) {
    return release_fence(a, "finish_read_only_task_launch_snapshot_hydration_after_load_failure");
}
TaskRuntimeResult<bool> finish_task_launch_registry_reconcile_after_startup_failure(const TaskRuntimeActorHandle& a) {
    return release_fence(a, "finish_task_launch_registry_reconcile_after_startup_failure");
}
TaskRuntimeResult<bool> finish_task_launch_registry_reconcile_after_hydration_load_failure(
    const TaskRuntimeActorHandle& a) {
    return release_fence(a, "finish_task_launch_registry_reconcile_after_hydration_load_failure");
}

TaskRuntimeResult<RestorationHealthSummary> workspace_restoration_health_for_trace(const TaskRuntimeActorHandle& a) {
    return run<RestorationHealthSummary>(a, "workspace_restoration_health_for_trace",
                                         [](TaskRuntimeState& s) { return trs::restoration_health(s); });
}

std::expected<TaskRuntimeActor, std::string> start_task_runtime_actor(TaskRuntimeState state,
                                                                     std::size_t mailbox_capacity) {
    auto actor = start_state_actor<TaskRuntimeState>(std::string(task_runtime_thread_name), task_runtime_actor_name,
                                                     mailbox_capacity, std::move(state));
    if (!actor) return std::unexpected(actor.error());
    TaskRuntimeActor out;
    out.handle = TaskRuntimeActorHandle(std::make_shared<ActorMailbox>(*actor), (*actor)->reply_timeout());
    out.close = [weak = std::weak_ptr<Actor>(*actor)] {
        if (auto a = weak.lock()) a->close();
    };
    return out;
}

}  // namespace dovrel::daemon
