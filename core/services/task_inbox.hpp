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

// Emits "task-inbox:updated" with {reason, taskId, projectId, workspaceId}
// (absent ids as null) through the process-wide event emitter.
void publish_inbox_updated(const InboxUpdate& update);

}  // namespace dovrel::services::task_inbox
