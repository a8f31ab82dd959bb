#pragma once
// The task record: the 58 stored columns of a `Task` row, the 53-field
// record every task operation passes around, and the three JSON forms in
// which tasks leave the daemon:
//
//   snake_case  the record's field names ("task:created", "task:updated",
//               the replies of tasks:create and tasks:update)
//   camelCase   the same values under camelCase keys (every other task reply
//               of the `tasks` collection); `TaskWithEnvironment` adds three
//               optional members that are written only when present
//   interrupted 32 keys of an interrupted task and its workspace id
//
// Rows become records only through the batch hydration of
// task_external_source.hpp, which adds the two computed counts and the
// external source. Times stay text: stored as "%Y-%m-%d %H:%M:%S" (UTC) and
// written in ISO form (`shared::db_time::sqlite_datetime_to_iso`).

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/shared/db_time.hpp"
#include "core/shared/task_lifecycle_state.hpp"
#include "core/shared/task_status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::sqlite {
class Statement;
}

namespace dovrel::services::tasks {

using db_lifecycle::DbError;
template <class T>
using DbResult = Result<T, DbError>;

using shared::task_lifecycle_state::IntegrationState;
using shared::task_lifecycle_state::WorktreeState;
using shared::task_status::AgentStatus;

// ------------------------------------------------------------------ the row

// The 58 columns every reader selects, in this order:
//   X(column, kind) with kind one of text, opt_text, int32, opt_int32, time, opt_time.
#define DOVREL_TASK_ROW_COLUMNS(X)                                                                                    \
    X(id, text)                                                                                                        \
    X(group_id, text)                                                                                                  \
    X(title, text)                                                                                                     \
    X(description, text)                                                                                               \
    X(position, int32)                                                                                                 \
    X(agent_id, text)                                                                                                  \
    X(agent_model, text)                                                                                               \
    X(agent_reasoning_level, opt_text)                                                                                 \
    X(agent_settings_json, text)                                                                                       \
    X(agent_launch_mode, text)                                                                                         \
    X(title_pending, int32)                                                                                            \
    X(task_phase, text)                                                                                                \
    X(active_agent_session_id, opt_text)                                                                               \
    X(approved_plan_artifact_id, opt_text)                                                                             \
    X(conversation_id, opt_text)                                                                                       \
    X(agent_status, text)                                                                                              \
    X(agent_status_updated_at, opt_time)                                                                               \
    X(agent_last_error, opt_text)                                                                                      \
    X(core_task_spec_json, opt_text)                                                                                   \
    X(agent_last_error_kind, opt_text)                                                                                 \
    X(agent_last_error_retryable, opt_int32)                                                                           \
    X(agent_last_error_context_json, opt_text)                                                                         \
    X(worktree_branch, opt_text)                                                                                       \
    X(base_branch, opt_text)                                                                                           \
    X(base_commit, opt_text)                                                                                           \
    X(checkpoint_commit, opt_text)                                                                                     \
    X(pipeline_decisions, opt_text)                                                                                    \
    X(linear_issue_id, opt_text)                                                                                       \
    X(linear_issue_identifier, opt_text)                                                                               \
    X(linear_issue_url, opt_text)                                                                                      \
    X(external_source_kind, opt_text)                                                                                  \
    X(external_source_id, opt_text)                                                                                    \
    X(external_source_label, opt_text)                                                                                 \
    X(external_source_url, opt_text)                                                                                   \
    X(external_source_metadata_json, text)                                                                             \
    X(staged_attachments, opt_text)                                                                                    \
    X(last_accessed, opt_time)                                                                                         \
    X(deleted_at, opt_time)                                                                                            \
    X(deletion_state, opt_text)                                                                                        \
    X(deletion_job_id, opt_text)                                                                                       \
    X(deletion_error, opt_text)                                                                                        \
    X(deletion_requested_at, opt_time)                                                                                 \
    X(created_at, time)                                                                                                \
    X(updated_at, time)                                                                                                \
    X(worktree_state, text)                                                                                            \
    X(worktree_state_updated_at, opt_time)                                                                             \
    X(worktree_path, opt_text)                                                                                         \
    X(worktree_last_verified_at, opt_time)                                                                             \
    X(worktree_last_error, opt_text)                                                                                   \
    X(worktree_last_error_code, opt_text)                                                                              \
    X(integration_state, text)                                                                                         \
    X(integration_state_updated_at, opt_time)                                                                          \
    X(integration_last_error, opt_text)                                                                                \
    X(integration_last_error_code, opt_text)                                                                           \
    X(source_task_id, opt_text)                                                                                        \
    X(source_checkpoint_id, opt_text)                                                                                  \
    X(queue_auto_send_enabled, int32)                                                                                  \
    X(ui_state_json, opt_text)

namespace column_kind {
using text = std::string;
using opt_text = std::optional<std::string>;
using int32 = std::int32_t;
using opt_int32 = std::optional<std::int32_t>;
using time = std::string;
using opt_time = std::optional<std::string>;
}  // namespace column_kind

struct TaskRow {
#define DOVREL_TASK_ROW_MEMBER(name, kind) column_kind::kind name{};
    DOVREL_TASK_ROW_COLUMNS(DOVREL_TASK_ROW_MEMBER)
#undef DOVREL_TASK_ROW_MEMBER
    friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

inline constexpr std::size_t task_row_column_count = 58;

// "id, group_id, ..." — the 58 column names, each preceded by `prefix`
// ("t." for joined statements; "" for plain ones).
const std::string& task_columns_sql(std::string_view prefix = "");

// The next row of `statement`, read positionally from its first 58 columns;
// none at the end. A NULL in a column that is not optional, or a value of
// another type, is a serialization error naming the column.
DbResult<std::optional<TaskRow>> read_task_row(sqlite::Statement& statement);
// Every remaining row of `statement`, in order.
DbResult<std::vector<TaskRow>> load_task_rows(sqlite::Statement& statement);
// The current row of `statement` read by column name ("SELECT t.*" and
// friends); a missing column is an error.
DbResult<TaskRow> read_task_row_by_name(const sqlite::Statement& statement);

// --------------------------------------------------------------- the record

// Where a task came from in an outside tracker (see task_external_source.hpp).
struct TaskExternalSource {
    std::string kind{};
    std::string external_id{};
    std::string label{};
    std::optional<std::string> url{};
    json::object metadata{};
    friend bool operator==(const TaskExternalSource&, const TaskExternalSource&) = default;
};

// {"kind","externalId","label","url","metadata"}
json::value external_source_to_json_value(const TaskExternalSource& source);

struct Task {
    std::string id;
    std::string group_id;
    std::string title;
    std::string description;
    std::int32_t position = 0;
    std::string agent_id;
    std::string agent_model;
    std::optional<std::string> agent_reasoning_level;
    std::string agent_settings_json;
    std::string agent_launch_mode;
    bool title_pending = false;
    std::string task_phase;
    std::optional<std::string> active_agent_session_id;
    std::uint64_t prompt_queue_count = 0;
    std::uint64_t child_task_count = 0;
    std::optional<std::string> approved_plan_artifact_id;
    std::optional<std::string> conversation_id;
    AgentStatus agent_status = AgentStatus::idle;
    std::optional<std::string> agent_status_updated_at;
    std::optional<std::string> agent_last_error;
    std::optional<std::string> agent_last_error_kind;
    std::optional<bool> agent_last_error_retryable;
    std::optional<std::string> agent_last_error_context_json;
    std::optional<std::string> worktree_branch;
    std::optional<std::string> base_branch;
    std::optional<std::string> base_commit;
    WorktreeState worktree_state = WorktreeState::unmanaged;
    std::optional<std::string> worktree_state_updated_at;
    std::optional<std::string> worktree_path;  // bytes of a file-system path
    std::optional<std::string> worktree_last_verified_at;
    std::optional<std::string> worktree_last_error;
    std::optional<std::string> worktree_last_error_code;
    IntegrationState integration_state = IntegrationState::not_ready;
    std::optional<std::string> integration_state_updated_at;
    std::optional<std::string> integration_last_error;
    std::optional<std::string> integration_last_error_code;
    std::optional<std::string> checkpoint_commit;
    std::optional<std::string> source_task_id;
    std::optional<std::string> source_checkpoint_id;
    std::optional<std::string> pipeline_decisions;
    std::optional<std::string> linear_issue_id;
    std::optional<std::string> linear_issue_identifier;
    std::optional<std::string> linear_issue_url;
    std::optional<TaskExternalSource> external_source;
    std::optional<std::string> last_accessed;
    std::optional<std::string> ui_state_json;
    std::optional<std::string> deletion_state;
    std::optional<std::string> deletion_job_id;
    std::optional<std::string> deletion_error;
    std::optional<std::string> deletion_requested_at;
    std::optional<std::string> deleted_at;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const Task&, const Task&) = default;
};

inline constexpr std::size_t task_record_field_count = 53;

// A record plus the three members that only a cross-environment read sets.
struct TaskWithEnvironment {
    Task task{};
    std::optional<std::string> environment_id{};
    std::optional<std::string> origin_environment_id{};
    std::optional<std::vector<std::string>> environment_ids{};
};

// ------------------------------------------------------------- conversions

// "manual" (after trimming) stays "manual"; anything else, and none, is "auto".
std::string normalize_agent_launch_mode(const std::optional<std::string>& value);
std::string_view normalize_agent_launch_mode_view(std::string_view value);

// Absent or blank after trimming: none; otherwise the trimmed text.
std::optional<std::string> trim_to_option(const std::optional<std::string>& value);
std::optional<std::string> trim_to_option(std::string_view value);

// The canonical word of a status.
std::string agent_status_name(AgentStatus status);

// A row's columns carried into a record with the words parsed and the times
// in ISO form; the counts and the external source are left for the
// hydration to fill.
Task task_from_row(TaskRow&& row);

// ------------------------------------------------------------- JSON forms

enum class TaskKeys { snake_case, camel_case };

// The 53 fields in record order (keys never omitted; absent values null).
void write_task_json(std::string& out, const Task& task, TaskKeys keys);
std::string task_to_json_text(const Task& task, TaskKeys keys = TaskKeys::snake_case);
// The same as a JSON value; a list's values share `storage` (an arena for
// long replies).
json::object task_to_json_value(const Task& task, TaskKeys keys = TaskKeys::snake_case,
                                boost::json::storage_ptr storage = {});
json::array task_list_to_json_value(const std::vector<Task>& tasks, TaskKeys keys,
                                    boost::json::storage_ptr storage = {});

// camelCase form plus environmentId, originEnvironmentId and environmentIds
// when present.
void write_task_with_environment(std::string& out, const TaskWithEnvironment& task);
// A list in the camelCase form as a JSON array (no environment members).
void write_task_list_camel(std::string& out, const std::vector<Task>& tasks);
// A single optional task in the camelCase form, or null.
void write_optional_task_camel(std::string& out, const std::optional<Task>& task);

// The camelCase keys in record order; the first entry of each pair is the
// snake_case key.
const std::vector<std::pair<std::string_view, std::string_view>>& task_json_keys();

// -------------------------------------------------------- interrupted tasks

// A row of the interrupted-task statements ("SELECT t.*, b.workspace_id AS
// workspace_id ..."), read by name.
struct InterruptedTaskRow {
    std::string id;
    std::string group_id;
    std::string title;
    std::optional<std::string> description;
    std::int32_t position = 0;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_model;
    std::optional<std::string> conversation_id;
    std::string agent_status;
    std::optional<std::string> agent_status_updated_at;
    std::optional<std::string> agent_last_error;
    std::optional<std::string> agent_last_error_kind;
    std::optional<std::int32_t> agent_last_error_retryable;
    std::optional<std::string> agent_last_error_context_json;
    std::optional<std::string> worktree_branch;
    std::optional<std::string> base_branch;
    std::optional<std::string> base_commit;
    std::string worktree_state;
    std::optional<std::string> worktree_state_updated_at;
    std::optional<std::string> worktree_path;
    std::optional<std::string> worktree_last_verified_at;
    std::optional<std::string> worktree_last_error;
    std::optional<std::string> worktree_last_error_code;
    std::string integration_state;
    std::optional<std::string> integration_state_updated_at;
    std::optional<std::string> integration_last_error;
    std::optional<std::string> integration_last_error_code;
    std::optional<std::string> checkpoint_commit;
    std::optional<std::string> pipeline_decisions;
    std::optional<std::string> linear_issue_id;
    std::optional<std::string> linear_issue_identifier;
    std::optional<std::string> linear_issue_url;
    std::optional<std::string> last_accessed;
    std::optional<std::string> deleted_at;
    std::string created_at;
    std::string updated_at;
    std::string workspace_id;
};

DbResult<InterruptedTaskRow> read_interrupted_task_row(const sqlite::Statement& statement);
// Every remaining row of the statement, in order.
DbResult<std::vector<InterruptedTaskRow>> load_interrupted_task_rows(sqlite::Statement& statement);
// The rows as a JSON array in the interrupted-task form (words parsed, times
// in ISO form; no counts, no external source).
void write_interrupted_tasks(std::string& out, const std::vector<InterruptedTaskRow>& rows);

}  // namespace dovrel::services::tasks
