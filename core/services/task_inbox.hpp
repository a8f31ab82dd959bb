#pragma once
// The task inbox: the tasks whose agent waits for the user. The task
// service inserts and deletes the notifications (`TaskInboxNotification`)
// as agent statuses change; the `taskInbox` collection of the `db` domain
// lists them and records what the user did about them (a receipt in
// `TaskInboxReceipt`, the notification removed). Every change is announced
// on "task-inbox:updated" after it is stored, so that open inbox views
// reload.
//
//   db command                  arguments                       reply
//   taskInbox:list              none (null, {} or [])           {counts, groups}
//   taskInbox:markHandled       {taskId, kind, statusUpdatedAt, reason}  {ok: true}
//   taskInbox:markWorkspaceHandled {projectId, workspaceId}     {ok: true}
//   taskInbox:clear             none (null, {} or [])           {ok: true, clearedCount}

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::task_inbox {

inline constexpr std::string_view inbox_updated_channel = "task-inbox:updated";

// Why the inbox changed.
inline constexpr std::string_view reason_task_status_changed = "task_status_changed";
inline constexpr std::string_view reason_task_updated = "task_updated";
inline constexpr std::string_view reason_receipt_changed = "receipt_changed";

struct InboxUpdate {
    std::optional<std::string> task_id;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::string_view reason = reason_receipt_changed;
};

// ------------------------------------------------------------ the collection

enum class TaskInboxKind { needsInput };
enum class TaskInboxHandledReason { acknowledged, dismissed, opened_workspace };

struct MarkTaskInboxHandledInput {
    std::string taskId;
    TaskInboxKind kind = TaskInboxKind::needsInput;
    std::string statusUpdatedAt;
    TaskInboxHandledReason reason = TaskInboxHandledReason::acknowledged;
};

struct MarkWorkspaceTaskInboxHandledInput {
    std::string projectId;
    std::string workspaceId;
};

// One open notification of the listing, read by column name. The texts
// point into the statement's current row.
struct TaskInboxRow {
    std::string_view task_id;
    std::string_view project_id;
    std::string_view project_name;
    std::string_view project_path;
    std::string_view workspace_id;
    std::string_view workspace_title;
    std::string_view title;
    std::string_view agent_status;
    std::string_view kind;
    std::int32_t priority = 0;
    std::optional<std::string_view> status_updated_at;
    std::optional<std::string_view> conversation_id;
    std::string_view agent_id;
    std::string_view agent_model;
    std::optional<std::string_view> last_error;
    std::string_view created_at;
    std::string_view updated_at;
    std::optional<std::string_view> workspace_open_task_ids;
    std::optional<std::string_view> board_open_task_ids;
};

// Serves one `taskInbox` method with its decoded arguments on a pooled
// connection of `database`. Errors: the framed text of an argument,
// database or pool failure; "unknown taskInbox method: <method>".
std::expected<json::value, std::string> handle_task_inbox_command(std::string_view method, const json::value& args,
                                                                  const db_lifecycle::DatabasePool& database);

// The listing statement of "list" (no parameters).
const std::string& list_statement_sql();

// Emits "task-inbox:updated" with {reason, taskId, projectId, workspaceId}
// (absent ids as null) through the process-wide event emitter.
void publish_inbox_updated(const InboxUpdate& update);

}  // namespace dovrel::services::task_inbox
