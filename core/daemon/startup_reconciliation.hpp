#pragma once
// The two start-up duties of the default daemon that touch the database
// directly.
//
// Database acquisition runs inside the state bootstrap, right after the
// pool is open: it proves the pool usable, points the seeded agent registry
// at this daemon's environment and writes the default daemon's own
// `DaemonEnvironment` row.
//
// Start-up reconciliation runs in the event-subscriber phase: it repairs
// execution-phase tasks left running without an agent session record, loads
// the tasks whose agent sessions were live when the daemon last stopped,
// registers the agent terminals still running with the runtime lifecycle
// manager, and registers and announces the remaining execution-phase tasks so
// that task restoration can bring their terminals back. The same candidate
// query serves task restoration later, scoped to a project and workspace or
// to one task.

#include "core/daemon/daemon_actors.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view reconciliation_log_target = "dovrel_core_daemon::runtime_lifecycle_adapter";

// ------------------------------------------------------------ database acquisition

// The machine's host name: COMPUTERNAME or HOSTNAME (trimmed), else the
// kernel's host name, else "local".
std::string host_name_from_environment(const EnvLookup& env);

// Proves the pool usable and prepares its rows for this daemon. Errors:
// "failed to acquire daemon database: ...", "failed to reconcile agent
// registry environment: ...", "failed to prepare default daemon environment
// registry: ...".
std::expected<void, std::string> acquire_daemon_database(const services::db_lifecycle::DatabasePool& pool,
                                                         DaemonRole role, std::string_view environment_id,
                                                         std::string_view host_name);

// ------------------------------------------------------------ restoration candidates

enum class TaskPhase : std::uint8_t { drafting, planning, execution };
std::string_view task_phase_name(TaskPhase phase);
// "drafting", "planning" or "execution"; otherwise "invalid task phase: <text>".
std::expected<TaskPhase, std::string> parse_task_phase(std::string_view text);

// A JSON list of texts, each trimmed, blanks dropped, each kept once in the
// order first seen; anything that is not such a list gives an empty list.
std::vector<std::string> dedup_trimmed_string_list(std::string_view json_text);

// One task whose agent session was live when the daemon last stopped.
struct ActiveTaskRestorationCandidate {
    std::string task_id;
    std::string task_agent_session_id;
    TaskPhase task_phase = TaskPhase::execution;
    TaskPhase task_agent_session_phase = TaskPhase::execution;
    std::string task_title;
    std::string project_id;
    std::string workspace_id;
    std::string group_id;
    std::string agent_id;
    std::string agent_model;
    std::string conversation_id;  // the provider session a restore resumes
    std::string agent_status;
    std::string workspace_mode;
    std::string project_path;
    std::string workspace_path;  // the working path: the ready worktree of an isolated workspace
    std::string task_recency;
    std::string workspace_last_accessed;
    std::vector<std::string> workspace_open_task_ids;
};

// What the repair learns of a provider conversation.
enum class ProviderSessionClass : std::uint8_t { user, utility, undecided };
using ProviderSessionClassifier = std::function<std::expected<ProviderSessionClass, std::string>(
    sqlite::Connection& connection, std::string_view agent_id, std::string_view conversation_id,
    const std::vector<std::string>& working_paths)>;

// The classification the database already holds (`UtilityProviderConversation`):
// "user_confirmed_session" is the user's, the two utility classes are not;
// without a stored row the conversation is undecided.
std::expected<ProviderSessionClass, std::string> stored_provider_session_class(
    sqlite::Connection& connection, std::string_view agent_id, std::string_view conversation_id,
    const std::vector<std::string>& working_paths);

struct RestorationScope {
    // Given together or not at all.
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_id;
    // Gives session-less execution-phase tasks with a user conversation an
    // agent session before the read; runs inside the caller's transaction.
    bool repair = false;
};

// The ordered candidates: workspace last access (newest first), project last
// access (newest first), workspace creation (oldest first), workspace id,
// task recency (newest first), session status ('running', 'needs_input',
// 'starting', then the rest), task id. Errors: "active task restoration
// requires project and workspace ids", "task/session phase mismatch: ...",
// the classifier's and the database's texts. An undecided conversation is
// left without a session.
std::expected<std::vector<ActiveTaskRestorationCandidate>, std::string> load_active_task_restorations(
    sqlite::Connection& connection, const RestorationScope& scope,
    const ProviderSessionClassifier& classify = &stored_provider_session_class);

// ------------------------------------------------------------ start-up reconciliation

// The live agent terminals of tasks, from the terminal and task terminal
// actors; empty when this daemon runs no terminals.
std::expected<std::vector<LiveTaskTerminal>, std::string> inspect_live_task_terminals(const DaemonState& state);

struct StartupReconciliationReport {
    bool ran = false;  // false: no database, or it could not be read
    std::size_t candidates = 0;
    std::size_t live_registered = 0;
    std::size_t restored_registered = 0;  // registered with kind 3 and announced
    std::size_t mismatched = 0;
};

// Runs once, in the event-subscriber phase. Failures are logged as warnings
// and never stop the daemon.
StartupReconciliationReport run_startup_reconciliation(
    const DaemonState& state, const ProviderSessionClassifier& classify = &stored_provider_session_class);

}  // namespace dovrel::daemon
