#pragma once
// Writing tasks: the insert of a new task row, the general update of any
// subset of its columns, and the committed-mutation event every task write
// announces on the domain event hub after its COMMIT.
//
// Writes that decide on what they read take the write lock up front
// ("BEGIN IMMEDIATE"); writes of a task's agent fields first refuse while an
// agent switch of the task is unsettled. Events run only after the commit
// and never turn a committed change into a failure.

#include "core/services/task_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::tasks {

// ------------------------------------------------------------------ insert

struct NewTaskInput {
    std::string id;
    std::string group_id;
    std::string title;
    std::string description;
    std::optional<std::string> agent_id{};
    std::optional<std::string> agent_model{};
    std::optional<std::string> creation_intent{};  // "send", "plan", "draft", ...
    std::optional<std::string> source_task_id{};
    std::optional<std::string> source_checkpoint_id{};
    std::string agent_launch_mode = "auto";  // already normalised
    std::int32_t title_pending = 0;
    std::optional<std::string> core_task_spec_json{};
    std::optional<std::string> external_source_kind{};
    std::optional<std::string> external_source_id{};
    std::optional<std::string> external_source_label{};
    std::optional<std::string> external_source_url{};
    std::string external_source_metadata_json = "{}";
    std::optional<std::string> linear_issue_id{};
    std::optional<std::string> linear_issue_identifier{};
    std::optional<std::string> linear_issue_url{};
    std::string now{};  // "%Y-%m-%d %H:%M:%S"
    bool enter_drafting_phase = false;
    bool enqueue_title_job = false;
};

inline constexpr std::string_view checkpoint_mismatch_message =
    "Source task checkpoint does not belong to the provided source task.";

// One BEGIN IMMEDIATE transaction: the group must be live; the new task
// goes to the end of the group's live tasks. Answers the stored task,
// hydrated. The connection must not be inside a transaction.
DbResult<Task> insert_task(sqlite::Connection& connection, const NewTaskInput& input);

// ------------------------------------------------------------------ update

// Set-only entries: absent leaves the column; a value writes it.
// Three-state entries: absent leaves; a present none writes NULL; a value writes it.
template <class T>
using SetOnly = std::optional<T>;
template <class T>
using ThreeState = std::optional<std::optional<T>>;

// X(column, kind) in the order the UPDATE names them.
#define DOVREL_TASK_UPDATE_COLUMNS(X)                                                                                  \
    X(group_id, SetOnly<std::string>)                                                                                  \
    X(title, SetOnly<std::string>)                                                                                     \
    X(description, SetOnly<std::string>)                                                                               \
    X(position, SetOnly<std::int32_t>)                                                                                 \
    X(agent_id, SetOnly<std::string>)                                                                                  \
    X(agent_model, SetOnly<std::string>)                                                                               \
    X(agent_reasoning_level, ThreeState<std::string>)                                                                  \
    X(agent_settings_json, SetOnly<std::string>)                                                                       \
    X(agent_launch_mode, SetOnly<std::string>)                                                                         \
    X(title_pending, SetOnly<std::int32_t>)                                                                            \
    X(conversation_id, ThreeState<std::string>)                                                                        \
    X(agent_status, SetOnly<std::string>)                                                                              \
    X(agent_status_updated_at, ThreeState<std::string>)                                                                \
    X(agent_last_error, ThreeState<std::string>)                                                                       \
    X(core_task_spec_json, ThreeState<std::string>)                                                                    \
    X(agent_last_error_kind, ThreeState<std::string>)                                                                  \
    X(agent_last_error_retryable, ThreeState<bool>)                                                                    \
    X(agent_last_error_context_json, ThreeState<std::string>)                                                          \
    X(worktree_branch, ThreeState<std::string>)                                                                        \
    X(base_branch, ThreeState<std::string>)                                                                            \
    X(base_commit, ThreeState<std::string>)                                                                            \
    X(worktree_state, SetOnly<std::string>)                                                                            \
    X(worktree_state_updated_at, ThreeState<std::string>)                                                              \
    X(worktree_path, ThreeState<std::string>)                                                                          \
    X(worktree_last_verified_at, ThreeState<std::string>)                                                              \
    X(worktree_last_error, ThreeState<std::string>)                                                                    \
    X(worktree_last_error_code, ThreeState<std::string>)                                                               \
    X(integration_state, SetOnly<std::string>)                                                                         \
    X(integration_state_updated_at, ThreeState<std::string>)                                                           \
    X(integration_last_error, ThreeState<std::string>)                                                                 \
    X(integration_last_error_code, ThreeState<std::string>)                                                            \
    X(checkpoint_commit, ThreeState<std::string>)                                                                      \
    X(source_task_id, ThreeState<std::string>)                                                                         \
    X(source_checkpoint_id, ThreeState<std::string>)                                                                   \
    X(pipeline_decisions, ThreeState<std::string>)                                                                     \
    X(linear_issue_id, ThreeState<std::string>)                                                                        \
    X(linear_issue_identifier, ThreeState<std::string>)                                                                \
    X(linear_issue_url, ThreeState<std::string>)                                                                       \
    X(external_source_kind, ThreeState<std::string>)                                                                   \
    X(external_source_id, ThreeState<std::string>)                                                                     \
    X(external_source_label, ThreeState<std::string>)                                                                  \
    X(external_source_url, ThreeState<std::string>)                                                                    \
    X(external_source_metadata_json, SetOnly<std::string>)                                                             \
    X(last_accessed, ThreeState<std::string>)                                                                          \
    X(deleted_at, ThreeState<std::string>)                                                                             \
    X(deletion_state, ThreeState<std::string>)                                                                         \
    X(deletion_job_id, ThreeState<std::string>)                                                                        \
    X(deletion_error, ThreeState<std::string>)                                                                         \
    X(deletion_requested_at, ThreeState<std::string>)                                                                  \
    X(queue_auto_send_enabled, SetOnly<std::int32_t>)                                                                  \
    X(ui_state_json, ThreeState<std::string>)                                                                          \
    X(task_phase, SetOnly<std::string>)                                                                                \
    X(active_agent_session_id, ThreeState<std::string>)                                                                \
    X(approved_plan_artifact_id, ThreeState<std::string>)

struct TaskUpdateFields {
#define DOVREL_TASK_UPDATE_MEMBER(name, kind) kind name{};
    DOVREL_TASK_UPDATE_COLUMNS(DOVREL_TASK_UPDATE_MEMBER)
#undef DOVREL_TASK_UPDATE_MEMBER

    // Carries a column of the agent (the update then runs in a transaction
    // behind the switch guard).
    bool is_agent_update() const;
};

struct AppliedTaskUpdate {
    Task task;
    bool content_changed = false;     // title or description written
    bool visibility_changed = false;  // deleted_at written
};

// On the given connection, inside or outside a transaction. None (and
// nothing written) when the task does not exist.
DbResult<std::optional<AppliedTaskUpdate>> apply_task_update(sqlite::Connection& connection, std::string_view task_id,
                                                             TaskUpdateFields fields);

// A plain update runs on the connection as is; an agent update runs in one
// BEGIN IMMEDIATE transaction behind the switch guard. After the change, one
// committed mutation per flag ("content_changed", then "visibility_changed").
DbResult<std::optional<Task>> update_task(sqlite::Connection& connection, std::string_view task_id,
                                          TaskUpdateFields fields);

// A draft's title from its description when the draft still has its
// placeholder title; none otherwise.
std::optional<std::string> derive_draft_title(const TaskRow& current, const TaskUpdateFields& fields);

// --------------------------------------------------------- mutation events

struct TaskMutationCommit {
    std::string source;  // "task_create", "task_update", ...
    std::vector<std::string> task_ids;
    std::string mutation;  // "created", "content_changed", "visibility_changed", ...
    std::vector<std::string> git_roots;
};

// Ids and roots trimmed, blanks dropped, sorted, deduplicated; a single id is
// the correlation id. Returns the names of the subscribers that failed.
std::vector<std::string> publish_task_mutation_committed(TaskMutationCommit commit);

// The ready worktree checkout directory of the task's workspace, or nothing.
// Never fails.
std::vector<std::string> task_git_roots(sqlite::Connection& connection, std::string_view task_id);

}  // namespace dovrel::services::tasks
