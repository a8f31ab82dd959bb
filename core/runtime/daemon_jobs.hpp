#pragma once
// Daemon jobs: a request that starts long work (a git fetch, a GitHub
// command, a repository import) answers {"jobId": id} at once; the work runs
// on a thread of its own and reports what it does as "async:job:updated"
// events, each carrying a complete `DaemonJobRecord`. The last record of a
// job carries its outcome: "succeeded" (with the result), "failed" (with the
// error text) or "cancelled".
//
//   auto id = jobs.spawn_daemon_job("git:fetch", [](const JobProgress& progress, std::stop_token stop)
//                                                    -> DaemonJobResult {
//       progress(10, "Fetching from remote");
//       ...  // waits observe `stop`
//       return json::value("output");
//   });
//   if (!id) return busy_error(id.error().message);
//   return job_started_reply(*id);
//
// A body runs synchronously on its job's thread and observes cancellation
// through its stop token (stop callbacks, stoppable waits); a body that ends
// with a failure after a cancel request ends the job "cancelled", while a
// body that completed its work reports it as "succeeded" even when a cancel
// came too late to stop it. Nothing of a job survives a daemon restart.
//
// Records go out through the publisher given at construction (the daemon
// wires it to the process-wide event emitter as a plain event), so this
// library does not depend on the daemon.

#include "base/json.hpp"
#include "base/record.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace dovrel::runtime {

inline constexpr std::string_view async_job_updated_channel = "async:job:updated";
inline constexpr std::string_view job_panicked_prefix = "Async job panicked: ";
inline constexpr std::string_view job_unknown_panic = "unknown panic";
inline constexpr std::string_view job_cancelled_message = "Cancelled";
inline constexpr std::string_view no_active_job_prefix = "no active job with id: ";
inline constexpr std::string_view job_spawn_failed_prefix = "failed to spawn thread: ";

// ------------------------------------------------------------ records

enum class DaemonJobStatus : std::uint8_t { running, succeeded, failed, cancelled };
DOVREL_TEXT_ENUM(DaemonJobStatus, "running", "succeeded", "failed", "cancelled")

// The payload of every "async:job:updated" event; always all twelve keys.
struct DaemonJobRecord {
    std::string id;
    std::string type;
    DaemonJobStatus status = DaemonJobStatus::running;
    std::uint8_t progress = 0;
    std::optional<std::string> message;
    std::uint64_t createdAt = 0;
    std::uint64_t updatedAt = 0;
    std::uint64_t startedAt = 0;  // always equal to createdAt
    std::optional<std::uint64_t> finishedAt;
    json::value result;  // null unless succeeded
    std::optional<std::string> error;
    json::value meta;  // null unless a running record carries one
};
DOVREL_RECORD(DaemonJobRecord,
              (id, type, status, progress, message, createdAt, updatedAt, startedAt, finishedAt, result, error, meta))

// {"jobId": id}, the answer of a command that started a job.
json::value job_started_reply(std::string_view job_id);

// ------------------------------------------------------------ bodies

// Success with a JSON value, or failure with a text.
using DaemonJobResult = std::expected<json::value, std::string>;

// Publishes one plain event: the channel and the payload as JSON text.
using DaemonJobPublisher = std::function<void(std::string_view channel, std::string payload)>;

// A job's progress reporter. Every call publishes one running record, in
// call order; nothing is published once the job's final record is out.
class DaemonJobProgress {
public:
    void report(std::uint8_t progress, std::string_view message, json::value meta = nullptr) const;
    const std::string& job_id() const;
    const std::string& job_type() const;
    std::uint64_t created_at() const;

    struct State;
    explicit DaemonJobProgress(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// What ordinary bodies report through: progress and message, never meta.
class JobProgress {
public:
    explicit JobProgress(DaemonJobProgress reporter) : reporter_(std::move(reporter)) {}
    void operator()(std::uint8_t progress, std::string_view message) const { reporter_.report(progress, message); }

private:
    DaemonJobProgress reporter_;
};

// The shared cancel state of a cooperative job: 0 running and accepting
// cancellation, 1 cancellation requested; other values belong to the body.
using CooperativeCancelFlag = std::shared_ptr<std::atomic<std::uint8_t>>;
inline constexpr std::uint8_t cooperative_running = 0;
inline constexpr std::uint8_t cooperative_cancel_requested = 1;

using DaemonJobBody = std::move_only_function<DaemonJobResult(const JobProgress&, std::stop_token)>;
using CooperativeDaemonJobBody =
    std::move_only_function<DaemonJobResult(const DaemonJobProgress&, CooperativeCancelFlag)>;

// ------------------------------------------------------------ the runtime

enum class DaemonJobErrorKind {
    busy,           // too many jobs running, overall or of the kind
    spawn_failed,   // the job's thread could not be started
    not_found,      // "no active job with id: <id>"
    type_mismatch,  // "job type '<type>' did not match expected '<expected>'"
};

struct DaemonJobError {
    DaemonJobErrorKind kind;
    std::string message;
};

// Caps on running jobs; a start past them is refused with a busy error.
struct DaemonJobLimits {
    std::size_t max_running = 128;
    std::size_t max_running_per_kind = 32;
};

// The kind a job type counts against: the job type itself, except that all
// GitHub command jobs share "github:command" and all workspace environment
// runs share "workspace-env".
std::string daemon_job_kind_key(std::string_view job_type);

// Starts `body` on a new thread named `name` that nobody joins.
using DaemonJobThreadStarter =
    std::function<std::expected<void, std::error_code>(std::string name, std::function<void()> body)>;

struct DaemonJobRuntimeConfig {
    DaemonJobPublisher publish;
    DaemonJobLimits limits;
    DaemonJobThreadStarter start_thread;        // empty: a detached named thread
    std::function<std::uint64_t()> clock;       // Unix milliseconds; empty: the wall clock
    std::chrono::milliseconds shutdown_grace{2000};  // how long destruction waits for cancelled jobs
};

// The registry of running jobs and the runner of their bodies. One per
// process in the daemon; every operation may be called from any thread.
class DaemonJobRuntime {
public:
    explicit DaemonJobRuntime(DaemonJobRuntimeConfig config);
    // Cancels every running job and waits up to `shutdown_grace` for them.
    ~DaemonJobRuntime();
    DaemonJobRuntime(const DaemonJobRuntime&) = delete;
    DaemonJobRuntime& operator=(const DaemonJobRuntime&) = delete;

    // Starts an ordinary job and returns its id (a lower-case v4 UUID) at
    // once. No record is published at start.
    std::expected<std::string, DaemonJobError> spawn_daemon_job(std::string job_type, DaemonJobBody body);
    // Starts a cooperative job: its body watches its cancel flag itself and
    // its result is taken unchanged.
    std::expected<std::string, DaemonJobError> spawn_cooperative_daemon_job(std::string job_type,
                                                                            CooperativeDaemonJobBody body);

    // Requests cancellation. Ordinary jobs: true (also when requested
    // before). Cooperative jobs: true when the flag is (now) 1, false when
    // the body set it to another value. The job stays registered until its
    // runner ends.
    std::expected<bool, DaemonJobError> cancel_daemon_job(std::string_view job_id,
                                                           std::optional<std::string_view> expected_type = std::nullopt);

    std::size_t running_jobs() const;
    // Waits until no job is registered; false on timeout.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// ------------------------------------------------------------ redaction

// Replaces credentials in URLs ("https://user:secret@host" becomes
// "https://[REDACTED]@host") and access tokens ("ghp_...", "github_pat_...",
// "Authorization: Bearer ...") with "[REDACTED]".
std::string redact_credentials(std::string_view text);
// The same for every string in a JSON value (keys are kept).
json::value redact_credentials(const json::value& value);
// Jobs whose results and errors carry git or gh output ("git:", "github:").
bool job_carries_tool_output(std::string_view job_type);

// ------------------------------------------------------------ job kinds

// One kind of daemon job: the command that starts it, its job type and the
// texts its body reports (start at `start_progress`, completion at 100,
// before the final "succeeded" record).
struct DaemonJobKind {
    std::string_view job_type;  // for the GitHub command kind and environment runs, the prefix
    std::string_view domain;
    std::string_view command;  // empty where a rule matches the command
    std::uint8_t start_progress = 10;
    std::string_view start_message;       // empty: reported by the body
    std::string_view completion_message;  // empty: reported by the body
    std::string_view mutation_label;      // the git mutation guard's label; empty: no guard
    bool cooperative = false;
};

namespace job_kinds {
// clang-format off
inline constexpr DaemonJobKind git_fetch{"git:fetch", "git", "fetchAsync:start", 10, "Fetching from remote", "Fetch complete", "fetch"};
inline constexpr DaemonJobKind git_pull{"git:pull", "git", "pullAsync:start", 10, "Pulling from remote", "Pull complete", ""};
inline constexpr DaemonJobKind git_create_branch{"git:createBranch", "git", "createBranchAsync:start", 10, "Creating branch", "Branch created", "branch"};
inline constexpr DaemonJobKind git_switch_branch{"git:switchBranch", "git", "switchBranchAsync:start", 10, "Switching branch", "Branch switched", "branch"};
inline constexpr DaemonJobKind git_stash_push{"git:stashPush", "git", "stashPushAsync:start", 10, "Stashing changes", "Stash pushed", "stash"};
inline constexpr DaemonJobKind git_stash_pop{"git:stashPop", "git", "stashPopAsync:start", 10, "Popping stash", "Stash popped", "stash"};
inline constexpr DaemonJobKind git_stash_apply{"git:stashApply", "git", "stashApplyAsync:start", 10, "Applying stash", "Stash applied", "stash"};
inline constexpr DaemonJobKind git_stash_drop{"git:stashDrop", "git", "stashDropAsync:start", 10, "Dropping stash entry", "Stash dropped", "stash"};
inline constexpr DaemonJobKind git_show_commit_stat{"git:showCommitStat", "git", "showCommitStatAsync:start", 10, "Loading commit stats", "Commit stats loaded", ""};
inline constexpr DaemonJobKind git_discover_repos{"git:discoverRepos", "git", "discoverReposAsync:start", 10, "Discovering repositories", "Discovery complete", ""};
inline constexpr DaemonJobKind git_generate_commit_message{"git:generateCommitMessage", "git", "generateCommitMessageAsync:start", 10, "Reading staged changes", "Commit message generated", ""};
inline constexpr DaemonJobKind github_command{"github:", "github", "", 10, "Running GitHub command", "GitHub command completed", ""};
inline constexpr DaemonJobKind github_clone_import_repository{"github:cloneImportRepository", "github", "cloneImportRepositoryAsync:start", 0, "", "", "", true};
inline constexpr DaemonJobKind agent_fn_enrich_task{"agentFn:enrichTask", "agentFn", "enrichTaskAsync:start", 10, "Preparing task enrichment", "Task enriched", ""};
inline constexpr DaemonJobKind agent_fn_draft_assist{"agentFn:draftAssist", "agentFn", "draftAssistAsync:start", 45, "Generating draft", "Draft generated", ""};
inline constexpr DaemonJobKind worktree_prune{"worktree:prune", "worktree", "pruneAsync:start", 10, "Pruning orphaned worktrees", "Orphaned worktrees pruned", ""};
inline constexpr DaemonJobKind workspace_worktree_reconcile_project{"workspaceWorktree:reconcileProject", "worktree", "reconcileProjectAsync:start", 10, "Reconciling workspace worktrees", "Workspace worktrees reconciled", ""};
inline constexpr DaemonJobKind workspace_environment_run{"workspace-env:", "workspaceEnvironment", "", 0, "", "", ""};
// clang-format on

// Further texts of the kinds.
inline constexpr std::string_view pull_up_to_date_message = "Already up to date";
inline constexpr std::string_view pull_needs_attention_message = "Pull needs attention";
inline constexpr std::string_view commit_message_resolving_agent = "Resolving default coding agent";  // at 35
inline constexpr std::string_view commit_message_generating = "Generating commit message";             // at 55
inline constexpr std::string_view github_job_cancelled = "Job cancelled";
inline constexpr std::string_view enrich_task_busy = "Task enrichment is temporarily busy.";
inline constexpr std::string_view stash_drop_missing_index = "missing required field: index";
inline constexpr std::string_view async_start_suffix = "Async:start";
}  // namespace job_kinds

// All eighteen kinds.
std::span<const DaemonJobKind* const> daemon_job_kinds();

// The kind a command of a domain starts, or nothing. GitHub commands follow
// `github_job_for_command`; workspace environment runs are started by their
// run, not by a command name.
const DaemonJobKind* find_daemon_job_kind(std::string_view domain, std::string_view command);

struct GithubJobStart {
    std::string job_type;  // "github:" + the command without "Async:start"
    bool cooperative = false;  // the repository import
};
// "cloneImportRepositoryAsync:start" starts the cooperative import; any other
// "<name>Async:start" the GitHub command job "github:<name>"; anything else
// no job.
std::optional<GithubJobStart> github_job_for_command(std::string_view command);

// "workspace-env:" + the run id.
std::string workspace_environment_job_type(std::string_view run_id);

// ---- the git body pattern

// Held while a git operation mutates a repository; released when dropped.
using GitMutationGuard = std::shared_ptr<void>;
using AcquireGitMutationGuard = std::function<std::expected<GitMutationGuard, std::string>(std::string_view label)>;

struct GitJobCompletion {
    std::string message;  // the completion report
    json::value result;
};
using GitJobOperation = std::move_only_function<std::expected<GitJobCompletion, std::string>(std::stop_token)>;

// Reports the start, stops with "Cancelled" when already cancelled, takes
// the kind's mutation guard (if it has a label), runs the operation,
// reports its completion message at 100 and succeeds with its result. The
// guard is released when the body ends, however it ends.
DaemonJobBody git_job_body(const DaemonJobKind& kind, AcquireGitMutationGuard acquire_guard, GitJobOperation operation);

// The completion text of a pull by the phase of its recovery view.
std::string_view pull_completion_message(std::string_view phase);

inline constexpr std::string_view branch_blocked_needs_confirmation = "blocked_needs_confirmation";

struct BranchOutcome {
    std::string outcome;  // "created", "switched", "blocked_needs_confirmation", ...
    std::optional<std::string> current_branch;
    std::uint64_t change_count = 0;
};
// {"outcome", "currentBranch", "changeCount"}
json::value branch_outcome_json(const BranchOutcome& outcome);

// Whether a branch job asks for a full status refresh of the repository
// before it reports completion: a blocked create with checkout requested
// (or unspecified), or a blocked switch.
bool branch_job_requests_status_refresh(const DaemonJobKind& kind, std::optional<bool> checkout,
                                        std::string_view outcome);

// ---- the GitHub command body

// Runs the GitHub command by name with the request's arguments; its output text.
using GithubCommandRunner = std::move_only_function<std::expected<std::string, std::string>(std::stop_token)>;
DaemonJobBody github_command_job_body(GithubCommandRunner run);

// ---- the task enrichment body

struct TaskEnrichment {
    std::string title;
    std::string description;
};
struct TaskEnrichmentError {
    bool busy = false;
    std::string user_message;  // used unless busy
};
using TaskEnricher = std::move_only_function<std::expected<TaskEnrichment, TaskEnrichmentError>(std::stop_token)>;
DaemonJobBody enrich_task_job_body(TaskEnricher enrich);

}  // namespace dovrel::runtime
