#pragma once
// The task runtime actor: thread "dovrel-task-runtime-actor" (named
// "task-runtime" in request traces) owns the in-memory state of task
// restoration after a restart and of durable task launches. Everything else
// reaches that state through the requests below, each a one-shot body run on
// the actor's thread; refusals are ordinary replies.
//
//   auto actor = task_runtime_actor_handle(state);
//   auto run = release_startup_restoration_without_active_workspace(actor);
//   // run: the run id, or "startup restoration cannot release an empty foreground";
//   // run.error(): the actor call failed (queue full, timed out, ...)
//
// The bodies are also plain functions over `TaskRuntimeState` (namespace
// `task_runtime_state`), which the tests drive directly.

#include "core/daemon/daemon_actors.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view task_runtime_thread_name = "dovrel-task-runtime-actor";
inline constexpr std::size_t task_runtime_mailbox_capacity = 1024;
// Live restore entries, pending presentations, scheduled restores, start
// dispatches, retry keys and admission origins each hold at most this many.
inline constexpr std::size_t task_runtime_max_entries = 16384;

// Where one task stands in the active restoration run.
enum class TaskRestoreState : std::uint8_t { pending, retrying, settled, failed };

struct TaskRestorePlanEntry {
    TaskRestoreState state = TaskRestoreState::pending;
    std::optional<std::string> message;  // the last retry's reason
};

struct ActiveRestorationRun {
    std::optional<std::string> run_id;  // none or empty: no run is active
    std::uint64_t restoration_generation = 0;
    std::uint64_t revision = 0;
    std::optional<std::string> foreground_workspace_id;
    bool foreground_released = false;
    std::map<std::string, TaskRestorePlanEntry> plan;  // by task id
    bool active() const { return run_id && !run_id->empty(); }
};

// What a client's parser has consumed of a restored terminal's output.
struct ParsedOutputSequenceState {
    std::uint64_t latest_sequence = 0;  // the last sequence the terminal produced
};

struct LiveRestoreEntry {
    std::string restore_run_id;
    std::string terminal_session_id;
    bool runtime_live = false;
    ParsedOutputSequenceState sequence;
};

struct PendingPresentation {
    std::string registry_instance_id;
    std::string restore_run_id;
    std::string terminal_session_id;
};

struct ScheduledRestoreEntry {
    std::string key;  // its key among the scheduled keys
    std::string restore_run_id;
    std::optional<std::string> terminal_session_id;
    friend bool operator==(const ScheduledRestoreEntry&, const ScheduledRestoreEntry&) = default;
};

struct GenerationPair {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    friend bool operator==(const GenerationPair&, const GenerationPair&) = default;
};

// A terminal start in flight; status 2 means its start has finished.
struct StartDispatchEntry {
    GenerationPair generation;
    std::shared_ptr<std::atomic<std::uint8_t>> status;
    std::shared_ptr<void> held;  // released with the entry
};

struct TaskRuntimeState {
    std::string registry_instance_id;
    ActiveRestorationRun restoration;
    std::uint64_t recovery_epoch = 0;  // 0: none reserved
    bool open_task_phase_done = false;
    std::unordered_map<std::string, LiveRestoreEntry> live_restores;
    std::unordered_map<std::string, PendingPresentation> pending_presentations;
    std::map<std::string, ScheduledRestoreEntry> scheduled_restores;
    std::map<std::string, StartDispatchEntry> start_dispatches;
    std::set<std::string> settlement_retry_keys;
    std::set<std::string> scheduled_keys;
    std::unordered_map<std::string, std::uint32_t> admission_origins;
    GenerationPair launch_registry_fence;
    bool launch_registry_fenced = false;
    bool presentation_watchdog_running = false;
    std::uint64_t resident_terminal_active_generation = 0;
};

// ------------------------------------------------------------ bodies

inline constexpr std::string_view empty_foreground_release_text =
    "startup restoration cannot release an empty foreground";
inline constexpr std::string_view active_workspace_plan_unavailable_text =
    "active workspace restoration run is unavailable";
inline constexpr std::string_view startup_run_not_active_text = "startup restoration run is not active";
inline constexpr std::string_view active_task_run_unavailable_text = "active task restoration run is unavailable";
inline constexpr std::string_view restoration_plan_deferred_code = "workspace-restoration-plan-deferred";
inline constexpr std::string_view remaining_task_recovery_waiting_text =
    "workspace-restoration-plan-deferred: environment remaining-task recovery is waiting for its open-task phase";

struct PresentationAck {
    std::string registry_instance_id;
    std::string task_id;
    std::string restore_run_id;
    std::string terminal_session_id;
    std::uint64_t parsed_output_sequence = 0;
};

// An accepted acknowledgement: the ids and the sequence of a live entry, or
// none of them when it matched a pending presentation.
struct AcceptedPresentationAck {
    std::optional<std::string> task_id;
    std::optional<std::string> restore_run_id;
    std::optional<std::string> terminal_session_id;
    std::optional<std::uint64_t> parsed_output_sequence;
    bool matched_pending_presentation = false;
};
// Error: "stale_registry_instance", "stale_restore_run", "stale_terminal_session",
// "runtime_not_ready", "invalid_parsed_sequence" or "pending_presentation_missing".
using PresentationAckReply = std::expected<AcceptedPresentationAck, std::string>;

struct RestoreSettlement {
    std::string task_id;
    std::optional<std::string> restore_run_id;
    std::optional<std::uint64_t> restoration_generation;
    bool succeeded = true;
};
enum class SettlementOutcome : std::uint8_t { applied, stale, already_settled, unknown_task };
struct SettlementReply {
    SettlementOutcome outcome = SettlementOutcome::applied;
    std::uint64_t restoration_generation = 0;
};

// `full`: the task is not in the run's plan and the plan holds its maximum.
enum class RetryOutcome : std::uint8_t { marked, stale, already_settled, full };

// Health of the active restoration run for trace output.
struct RestorationHealthSummary {
    std::optional<std::string> run_id;
    std::uint64_t restoration_generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t pending = 0;
    std::uint64_t retrying = 0;
    std::uint64_t settled = 0;
    std::uint64_t failed = 0;
    bool foreground_released = false;
};

namespace task_runtime_state {

std::expected<std::string, std::string> read_run(const TaskRuntimeState& s, std::string_view missing_text);
std::expected<std::string, std::string> release_startup_restoration_without_active_workspace(TaskRuntimeState& s);
std::pair<std::optional<std::string>, std::uint64_t> recovery_fence(const TaskRuntimeState& s);
PresentationAckReply validate_task_restore_presentation_ack(const TaskRuntimeState& s, const PresentationAck& ack);
SettlementReply record_task_restore_event_settlement(TaskRuntimeState& s, const RestoreSettlement& settlement);
RetryOutcome record_restore_retry(TaskRuntimeState& s, std::string_view task_id, std::uint64_t restoration_generation,
                                  std::string message);
void snapshot_after_existing_runtime_schedule_removal(TaskRuntimeState& s, const std::string& task_id);
void finish_durable_task_launch_settlement_retry(TaskRuntimeState& s, const std::string& key);
void finalize_terminal_start_dispatch(TaskRuntimeState& s, const std::string& key, GenerationPair generation);
// Phase 2 is the remaining-task phase; any other value the open-task phase.
std::expected<std::uint64_t, std::string> reserve_environment_task_recovery_epoch(TaskRuntimeState& s,
                                                                                   std::uint8_t phase);
bool admission_origin_differs(const TaskRuntimeState& s, const std::string& task_id, std::uint32_t generation);
bool remove_non_live_task_restore_presentation(TaskRuntimeState& s, const std::string& task_id);
RestorationHealthSummary restoration_health(const TaskRuntimeState& s);
StartupRestorationHealth startup_restoration_health(const TaskRuntimeState& s);

}  // namespace task_runtime_state

// ------------------------------------------------------------ requests
// Each waits at most the handle's reply timeout; the outer error is the
// actor call's failure, the inner value the body's reply.

template <class T>
using TaskRuntimeResult = std::expected<T, ActorCallError>;

TaskRuntimeResult<std::expected<std::string, std::string>> read_active_workspace_plan_run(const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::expected<std::string, std::string>> read_active_workspace_restoration_run(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::expected<std::string, std::string>> read_startup_workspace_restoration_run(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::expected<std::string, std::string>> read_active_task_workspace_restoration_run(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::optional<std::string>> background_startup_restore_run_current(const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::expected<std::string, std::string>> release_startup_restoration_without_active_workspace(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::pair<std::optional<std::string>, std::uint64_t>> read_active_workspace_task_recovery_fence(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<std::pair<std::optional<std::string>, std::uint64_t>> read_environment_task_recovery_context(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<PresentationAckReply> validate_task_restore_presentation_ack(const TaskRuntimeActorHandle& a,
                                                                               PresentationAck ack);
TaskRuntimeResult<SettlementReply> record_task_restore_event_settlement(const TaskRuntimeActorHandle& a,
                                                                        RestoreSettlement settlement);
TaskRuntimeResult<RetryOutcome> record_ordinary_terminal_retry(const TaskRuntimeActorHandle& a, std::string task_id,
                                                               std::uint64_t restoration_generation, std::string message);
TaskRuntimeResult<RetryOutcome> record_task_restore_event_retry(const TaskRuntimeActorHandle& a, std::string task_id,
                                                                std::uint64_t restoration_generation,
                                                                std::string message);
TaskRuntimeResult<std::optional<ScheduledRestoreEntry>> read_scheduled_task_restore_for_existing_runtime(
    const TaskRuntimeActorHandle& a, std::string task_id);
TaskRuntimeResult<bool> snapshot_after_existing_runtime_schedule_removal(const TaskRuntimeActorHandle& a,
                                                                         std::string task_id);
TaskRuntimeResult<bool> finish_durable_task_launch_settlement_retry(const TaskRuntimeActorHandle& a, std::string key);
TaskRuntimeResult<bool> finalize_terminal_start_dispatch(const TaskRuntimeActorHandle& a, std::string key,
                                                         GenerationPair generation);
TaskRuntimeResult<std::expected<std::uint64_t, std::string>> reserve_environment_task_recovery_epoch(
    const TaskRuntimeActorHandle& a, std::uint8_t phase);
TaskRuntimeResult<bool> resolve_durable_launch_admission_origin(const TaskRuntimeActorHandle& a, std::string task_id,
                                                                std::uint32_t generation, bool flag);
TaskRuntimeResult<bool> fresh_task_launch_admission_origin(const TaskRuntimeActorHandle& a, std::string task_id,
                                                           std::uint32_t generation);
TaskRuntimeResult<bool> remove_non_live_task_restore_presentation(const TaskRuntimeActorHandle& a, std::string task_id);
TaskRuntimeResult<bool> abort_task_restore_presentation_watchdog_worker(const TaskRuntimeActorHandle& a);
TaskRuntimeResult<bool> abort_task_restore_presentation_watchdog_worker_after_spawn_failure(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<GenerationPair> begin_read_only_task_launch_snapshot_hydration(const TaskRuntimeActorHandle& a);
TaskRuntimeResult<GenerationPair> task_launch_registry_reconcile_fence(const TaskRuntimeActorHandle& a);
TaskRuntimeResult<bool> finish_read_only_task_launch_snapshot_hydration_after_load_failure(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<bool> finish_task_launch_registry_reconcile_after_startup_failure(const TaskRuntimeActorHandle& a);
TaskRuntimeResult<bool> finish_task_launch_registry_reconcile_after_hydration_load_failure(
    const TaskRuntimeActorHandle& a);
TaskRuntimeResult<RestorationHealthSummary> workspace_restoration_health_for_trace(const TaskRuntimeActorHandle& a);

// Starts the actor over `state` and returns its handle. Error:
// "spawn task-runtime actor: <reason>".
struct TaskRuntimeActor {
    TaskRuntimeActorHandle handle;
    std::function<void()> close;  // stops taking requests; the thread ends after the queued ones
};
std::expected<TaskRuntimeActor, std::string> start_task_runtime_actor(
    TaskRuntimeState state = {}, std::size_t mailbox_capacity = task_runtime_mailbox_capacity);

}  // namespace dovrel::daemon
