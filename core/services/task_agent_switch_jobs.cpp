#include "core/services/task_agent_switch_jobs.hpp"

#include "core/sqlite/connection.hpp"

#include <fmt/format.h>

namespace dovrel::services::task_agent_switch_jobs {

std::string switch_in_progress_message(std::string_view task_id) {
    return fmt::format("{}: an agent switch of task {} is in progress", switch_in_progress_code, task_id);
}

Result<void, db_lifecycle::DbError> ensure_no_switch_in_progress(sqlite::Connection& connection,
                                                                 std::string_view task_id) {
    using db_lifecycle::DbError;
    auto statement =
        connection.prepare("SELECT 1 FROM TaskAgentSwitchJob WHERE task_id = ?1 AND settled_at IS NULL LIMIT 1");
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    if (auto bound = statement->bind_text(1, task_id); !bound) {
        return std::unexpected(DbError::from_statement(bound.error()));
    }
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (*stepped) return std::unexpected(db_lifecycle::transaction_abort_error(switch_in_progress_message(task_id)));
    return {};
}

}  // namespace dovrel::services::task_agent_switch_jobs
