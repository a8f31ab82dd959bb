#include "core/services/pr_conflicts.hpp"

#include "base/uuid.hpp"
#include "core/shared/db_time.hpp"

namespace dovrel::services::pr_conflicts {
namespace {

constexpr std::string_view select_records =
    "SELECT id, project_id, pr_number, worktree_path, tmp_branch, head_ref, base_ref, status, created_at, "
    "updated_at, source_head_oid, source_base_oid, initial_resolution_fingerprint, has_user_activity, successor_id "
    "FROM ConflictWorktree ";

ConflictWorktreeRow record_from(const sqlite::Statement& s) {
    ConflictWorktreeRow row;
    row.id = s.column_text(0);
    row.project_id = s.column_text(1);
    row.pr_number = static_cast<std::int32_t>(s.column_int(2));
    row.worktree_path = s.column_text(3);
    row.tmp_branch = s.column_optional_text(4);
    row.head_ref = s.column_text(5);
    row.base_ref = s.column_text(6);
    row.status = s.column_text(7);
    row.created_at = s.column_text(8);
    row.updated_at = s.column_text(9);
    row.source_head_oid = s.column_optional_text(10);
    row.source_base_oid = s.column_optional_text(11);
    row.initial_resolution_fingerprint = s.column_optional_text(12);
    row.has_user_activity = s.column_int(13) != 0;
    row.successor_id = s.column_optional_text(14);
    return row;
}

DbError failed(const sqlite::Error& error) { return DbError::from_statement(error); }

// Every record of `select_records` + `tail`, with `bind` setting its
// parameters; at most `limit`.
template <class Bind>
Result<std::vector<ConflictWorktreeRow>, DbError> select(sqlite::Connection& connection, std::string_view tail,
                                                         Bind&& bind, std::size_t limit = SIZE_MAX) {
    std::string sql(select_records);
    sql.append(tail);
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(failed(statement.error()));
    if (auto bound = bind(*statement); !bound) return std::unexpected(failed(bound.error()));
    std::vector<ConflictWorktreeRow> rows;
    while (rows.size() < limit) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(failed(stepped.error()));
        if (!*stepped) break;
        rows.push_back(record_from(*statement));
    }
    return rows;
}

Result<std::optional<ConflictWorktreeRow>, DbError> find_active(sqlite::Connection& connection,
                                                                std::string_view project_id, std::int64_t pr_number) {
    auto rows = select(
        connection, "WHERE project_id = ?1 AND pr_number = ?2 AND status = ?3 LIMIT 1",
        [&](sqlite::Statement& s) {
            sqlite::Result<void> b = s.bind_text(1, project_id);
            if (b) b = s.bind_int(2, pr_number);
            if (b) b = s.bind_text(3, active_status);
            return b;
        },
        1);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<ConflictWorktreeRow>();
    return std::optional<ConflictWorktreeRow>(std::move(rows->front()));
}

}  // namespace

Result<ConflictWorktreeRow, DbError> upsert_conflict_worktree(sqlite::Connection& connection,
                                                              const ConflictWorktreeTarget& target) {
    return db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<ConflictWorktreeRow, DbError> {
        auto existing = find_active(c, target.project_id, target.pr_number);
        if (!existing) return std::unexpected(std::move(existing.error()));
        const auto now = shared::db_time::now_sql_datetime();
        const std::string id = *existing ? (*existing)->id : uuid::v4();
        auto statement = c.prepare(
            *existing ? "UPDATE ConflictWorktree SET worktree_path = ?2, tmp_branch = ?3, head_ref = ?4, base_ref = ?5, "
                        "updated_at = ?6 WHERE id = ?1"
                      : "INSERT INTO ConflictWorktree (id, project_id, pr_number, worktree_path, tmp_branch, head_ref, "
                        "base_ref, status, created_at, updated_at, source_head_oid, source_base_oid, "
                        "initial_resolution_fingerprint, has_user_activity, successor_id) "
                        "VALUES (?1, ?7, ?8, ?2, ?3, ?4, ?5, ?9, ?6, ?6, NULL, NULL, NULL, 0, NULL)");
        if (!statement) return std::unexpected(failed(statement.error()));
        sqlite::Result<void> step = statement->bind_text(1, id);
        if (step) step = statement->bind_text(2, target.worktree_path);
        if (step) step = statement->bind_optional_text(3, target.tmp_branch);
        if (step) step = statement->bind_text(4, target.head_ref);
        if (step) step = statement->bind_text(5, target.base_ref);
        if (step) step = statement->bind_text(6, now);
        if (step && !*existing) step = statement->bind_text(7, target.project_id);
        if (step && !*existing) step = statement->bind_int(8, target.pr_number);
        if (step && !*existing) step = statement->bind_text(9, active_status);
        if (step) step = statement->run();
        if (!step) return std::unexpected(failed(step.error()));
        auto rows = select(c, "WHERE id = ?1 LIMIT 1", [&](sqlite::Statement& s) { return s.bind_text(1, id); }, 1);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) {
            return std::unexpected(
                DbError{db_lifecycle::DbErrorKind::not_found, std::string(db_lifecycle::not_found_message)});
        }
        return std::move(rows->front());
    });
}

Result<std::optional<ConflictWorktreeRow>, DbError> find_active_conflict_worktree(sqlite::Connection& connection,
                                                                                  std::string_view project_id,
                                                                                  std::int64_t pr_number) {
    return find_active(connection, project_id, pr_number);
}

Result<std::vector<ConflictWorktreeRow>, DbError> find_all_active_conflict_worktrees(sqlite::Connection& connection) {
    return select(connection, "WHERE status = ?1", [](sqlite::Statement& s) { return s.bind_text(1, active_status); });
}

Result<void, DbError> complete_conflict_worktree(sqlite::Connection& connection, std::string_view id) {
    auto statement = connection.prepare("UPDATE ConflictWorktree SET status = ?1, updated_at = ?2 WHERE id = ?3");
    if (!statement) return std::unexpected(failed(statement.error()));
    sqlite::Result<void> step = statement->bind_text(1, completed_status);
    if (step) step = statement->bind_text(2, shared::db_time::now_sql_datetime());
    if (step) step = statement->bind_text(3, id);
    if (step) step = statement->run();
    if (!step) return std::unexpected(failed(step.error()));
    return {};
}

Result<std::int64_t, DbError> delete_conflict_worktree_record(sqlite::Connection& connection, std::string_view id) {
    auto statement = connection.prepare("DELETE FROM ConflictWorktree WHERE id = ?1");
    if (!statement) return std::unexpected(failed(statement.error()));
    sqlite::Result<void> step = statement->bind_text(1, id);
    if (step) step = statement->run();
    if (!step) return std::unexpected(failed(step.error()));
    return connection.changes();
}

}  // namespace dovrel::services::pr_conflicts
