#pragma once
// The task inbox rows that agent status changes write: a task's pending
// notifications (`TaskInboxNotification`) and its last-access time.

#include "core/services/db_lifecycle.hpp"

#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::task_inbox {

// DELETE FROM TaskInboxNotification WHERE task_id = ?
Result<void, db_lifecycle::DbError> clear_task_inbox_notifications(sqlite::Connection& connection,
                                                                   std::string_view task_id);
// One notification; a repeated (task, kind, time) adds nothing.
Result<void, db_lifecycle::DbError> insert_inbox_notification(sqlite::Connection& connection, std::string_view task_id,
                                                              std::string_view inbox_kind,
                                                              std::string_view status_updated_at);
// The handled receipt of one "needsInput" occurrence (its status time);
// handling it again overwrites time and reason.
Result<void, db_lifecycle::DbError> record_inbox_receipt(sqlite::Connection& connection, std::string_view task_id,
                                                         std::string_view status_updated_at,
                                                         std::string_view handled_at, std::string_view reason);
// UPDATE Task SET last_accessed = time WHERE the task is not in the trash.
Result<void, db_lifecycle::DbError> mark_task_accessed(sqlite::Connection& connection, std::string_view task_id,
                                                       std::string_view time);

}  // namespace dovrel::services::task_inbox
