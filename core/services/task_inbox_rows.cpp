#include "core/services/task_inbox_rows.hpp"

#include "core/sqlite/connection.hpp"

#include <initializer_list>

namespace dovrel::services::task_inbox {
namespace {

using db_lifecycle::DbError;

Result<void, DbError> run(sqlite::Connection& connection, std::string_view sql,
                          std::initializer_list<std::string_view> binds) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    int index = 0;
    for (std::string_view value : binds) {
        if (auto bound = statement->bind_text(++index, value); !bound) {
            return std::unexpected(DbError::from_statement(bound.error()));
        }
    }
    if (auto ran = statement->run(); !ran) return std::unexpected(DbError::from_statement(ran.error()));
    return {};
}

}  // namespace

Result<void, DbError> clear_task_inbox_notifications(sqlite::Connection& connection, std::string_view task_id) {
    return run(connection, "DELETE FROM TaskInboxNotification WHERE task_id = ?1", {task_id});
}

Result<void, DbError> insert_inbox_notification(sqlite::Connection& connection, std::string_view task_id,
                                                std::string_view inbox_kind, std::string_view status_updated_at) {
    return run(connection,
               "INSERT INTO TaskInboxNotification (task_id, inbox_kind, status_updated_at) VALUES (?1, ?2, ?3) "
               "ON CONFLICT DO NOTHING",
               {task_id, inbox_kind, status_updated_at});
}

Result<void, DbError> mark_task_accessed(sqlite::Connection& connection, std::string_view task_id,
                                         std::string_view time) {
    return run(connection, "UPDATE Task SET last_accessed = ?2 WHERE id = ?1 AND deleted_at IS NULL", {task_id, time});
}

}  // namespace dovrel::services::task_inbox
