#pragma once
// The start of the resource deletion recovery sweep. After each destructive
// `db` command the dispatcher starts the sweep on a thread of its own
// ("resource-deletion-trigger"), so the deletion runner picks up the job the
// command recorded without the request waiting for it. The sweep pass itself
// is the deletion runner's; until one is installed a pass logs at debug that
// there is none.
//
// Threads are owned here and joined by `stop_recovery_sweep_threads` at
// shutdown. At most `max_sweep_threads` run at once; a start beyond that
// asks a running one for one more pass, so no request's sweep is lost.

#include "core/db_bridge/workspaces.hpp"
#include "core/sqlite/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace dovrel::services::resource_deletion {

inline constexpr std::string_view sweep_thread_name = "resource-deletion-trigger";
inline constexpr std::string_view sweep_failed_message = "resource deletion recovery sweep failed";
inline constexpr std::size_t max_sweep_threads = 4;

// One reconcile pass over the resource deletion jobs; an error text on failure.
using RecoverySweep = std::function<std::expected<void, std::string>()>;

// Installs the deletion runner's pass (empty: none).
void set_recovery_sweep(RecoverySweep sweep);

// Runs one pass; a failure is logged with `sweep_failed_message`, not returned.
void run_recovery_sweep();

// Starts one pass on a "resource-deletion-trigger" thread (stack size from
// DOVREL_MIN_STACK, 2 MiB when unset) and returns at once. A thread that
// cannot be started is logged; nothing else happens.
void start_recovery_sweep_thread();

// Joins every sweep thread; later starts do nothing. Shutdown calls it.
void stop_recovery_sweep_threads();

// ------------------------------------------------------------ jobs

// The deletion runner's reconcile of one job (the step its sweep runs per
// job), inside the caller's immediate transaction; an error text on
// failure.
using JobReconcile = std::function<std::expected<void, std::string>(sqlite::Connection&, std::string_view job_id)>;

// Installs the runner's per-job reconcile (empty: none).
void set_job_reconcile(JobReconcile reconcile);

// Under "BEGIN IMMEDIATE": when the job exists and a reconcile is installed,
// runs it; commits, or rolls back and answers its error. Without a runner
// there is nothing to bring up to date and the job is left as it is.
std::expected<void, std::string> reconcile_job_in_transaction(sqlite::Connection& connection,
                                                              std::string_view job_id);

inline constexpr std::string_view job_columns =
    "id, scope_type, scope_id, project_id, workspace_id, mode, state, phase, requested_by, error, created_at, "
    "updated_at, started_at, finished_at";

// The job row with its target counts (all, "succeeded", "failed"); a missing
// job is none.
sqlite::Result<std::optional<db_bridge::workspaces::DeletionJobWithProgress>> load_job_with_progress(
    sqlite::Connection& connection, std::string_view job_id);

// The ids of every task under the scope ("task", "task_group", "board",
// "workspace", "project"), deleted or not, in id order; another scope type
// fails with "unsupported deletion cancellation scope: <type>".
std::expected<std::vector<std::string>, std::string> list_scope_task_ids(sqlite::Connection& connection,
                                                                         std::string_view scope_type,
                                                                         std::string_view scope_id);
// A pending "task_runtime" target ("task:<id>:runtime") per task the job
// does not target yet.
sqlite::Result<void> ensure_task_runtime_targets(sqlite::Connection& connection, std::string_view job_id,
                                                 const std::vector<std::string>& task_ids);
// A pending "scope_sessions" target ("<type>:<id>:sessions").
sqlite::Result<void> add_scope_sessions_target(sqlite::Connection& connection, std::string_view job_id,
                                               std::string_view scope_type, std::string_view scope_id);

struct SweepCounters {
    std::uint64_t requested = 0;  // calls of start_recovery_sweep_thread
    std::uint64_t threads_started = 0;
    std::uint64_t passes_run = 0;
};
SweepCounters sweep_counters();
// Waits until no sweep thread runs (tests).
void wait_for_sweeps_idle();

}  // namespace dovrel::services::resource_deletion
