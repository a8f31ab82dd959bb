// The trash and merge methods of the `boards` collection: a board goes into
// the trash with its groups and tasks untouched, comes back when its
// workspace and project are live, and is removed for good with them; a
// merge moves the live groups of one board to the end of another.

#include "core/domains/db/board_trash.hpp"

#include "core/domains/db/datetime.hpp"
#include "core/domains/db/deletion_jobs.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/services/agent_conversation_surfaces.hpp"
#include "core/services/resource_deletion.hpp"
#include "core/services/tasks.hpp"

#include <string>

namespace dovrel::domains::db {

namespace {

using settings_args::failure;

// All workspaces of the project, deleted or not.
constexpr std::string_view all_project_workspaces = "SELECT id FROM Workspace WHERE project_id = ?1";

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

const std::string& trash_scope_condition() {
    static const std::string sql = "workspace_id IN (" + std::string(all_project_workspaces) +
                                   ") AND board_type = 'task' AND deleted_at IS NOT NULL";
    return sql;
}

std::string json_ids(const std::vector<std::string>& ids) {
    json::array array;
    for (const std::string& id : ids) array.emplace_back(json::text_value(id));
    return json::write(array);
}

// The board's groups, their tasks and those tasks' terminal conversation
// bindings; each statement commits by itself.
Result<void, DbError> delete_board_contents(sqlite::Connection& c, const std::string& board_id) {
    auto groups = DOVREL_TRY(all_texts(c, "SELECT id FROM TaskGroup WHERE board_id = ?1", {board_id}));
    if (!groups.empty()) {
        const std::string group_ids = json_ids(groups);
        auto tasks = DOVREL_TRY(
            all_texts(c, "SELECT id FROM Task WHERE group_id IN (SELECT value FROM json_each(?1))", {group_ids}));
        for (const std::string& task_id : tasks) {
            auto removed = services::agent_conversation_surfaces::delete_surface_mappings(
                c, services::agent_conversation_surfaces::task_terminal_surface, task_id);
            if (!removed) return std::unexpected(query_error(removed.error().message));
        }
        DOVREL_TRY(execute(c, "DELETE FROM Task WHERE group_id IN (SELECT value FROM json_each(?1))", {group_ids}));
    }
    DOVREL_TRY(execute(c, "DELETE FROM TaskGroup WHERE board_id = ?1", {board_id}));
    return {};
}

// A deferred or immediate transaction around `body`, rolled back on failure.
template <class F>
DbResult in_transaction(sqlite::Connection& c, sqlite::TransactionKind kind, F&& body) {
    auto transaction = c.transaction(kind);
    if (!transaction) return fail(statement_error(transaction.error()));
    Result<json::value, DbError> result = body();
    if (!result) {
        (void)transaction->rollback();
        return fail(result.error());
    }
    if (auto committed = transaction->commit(); !committed) return fail(statement_error(committed.error()));
    return std::move(*result);
}

}  // namespace

const std::string& live_board_id_sql() {
    static const std::string sql =
        "SELECT id FROM Board WHERE id = ?2 AND workspace_id IN (SELECT id FROM Workspace WHERE project_id = ?1 AND "
        "deleted_at IS NULL) AND board_type = 'task' AND deleted_at IS NULL LIMIT 1";
    return sql;
}

Result<std::int64_t, DbError> trash_live_board(sqlite::Connection& c, std::string_view project_id,
                                               std::string_view board_id, std::string_view now) {
    return execute_cached(c,
                          "UPDATE Board SET deleted_at = ?3, updated_at = ?3 WHERE id = ?2 AND workspace_id IN (SELECT "
                          "id FROM Workspace WHERE project_id = ?1 AND deleted_at IS NULL) AND board_type = 'task' AND "
                          "deleted_at IS NULL",
                          {project_id, board_id, now});
}

DbResult delete_board(sqlite::Connection& c, std::string_view project_id, std::string_view board_id) {
    auto task_ids = services::resource_deletion::list_scope_task_ids(c, "board", board_id);
    if (!task_ids) return fail(query_error(std::move(task_ids.error())));
    auto changed = trash_live_board(c, project_id, board_id, now_sql_datetime());
    if (!changed) return fail(changed.error());
    if (*changed > 0) publish_resource_deletion_started("board", board_id, std::move(*task_ids));
    return nullptr;
}

Result<std::vector<BoardSummary>, DbError> list_board_trash(sqlite::Connection& c, std::string_view project_id) {
    static const std::string sql = "SELECT " + std::string(board_columns) + " FROM Board WHERE " +
                                   trash_scope_condition() +
                                   " AND julianday(deleted_at) > julianday('now', '-30 days') ORDER BY deleted_at DESC";
    std::vector<BoardSummary> summaries;
    {
        auto statement = DOVREL_TRY(prepare_bound(c, sql, {project_id}));
        while (DOVREL_TRY(step(statement))) {
            summaries.push_back(
                BoardSummary{.board = read_board_row(statement), .project_id = std::string(project_id), .counts = {}});
        }
    }
    for (BoardSummary& s : summaries) {
        auto groups = DOVREL_TRY(all_texts(c, "SELECT id FROM TaskGroup WHERE board_id = ?1", {s.board.id}));
        s.counts.groups = static_cast<std::int64_t>(groups.size());
        if (groups.empty()) continue;
        auto count = DOVREL_TRY(
            first_integer(c, "SELECT COUNT(*) FROM Task WHERE group_id IN (SELECT value FROM json_each(?1))",
                          {json_ids(groups)}));
        s.counts.tasks = count.value_or(0);
    }
    return summaries;
}

Result<json::array, DbError> list_board_trash_groups(sqlite::Connection& c, std::string_view board_id) {
    auto ids = services::tasks::list_trash_group_ids(c, board_id);
    if (!ids) return std::unexpected(ids.error());
    json::array out;
    if (ids->empty()) return out;
    static const std::string sql = "SELECT " + std::string(task_group_columns) +
                                   " FROM TaskGroup WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY "
                                   "deletion_requested_at DESC, deleted_at DESC";
    std::vector<TaskGroupRow> groups;
    {
        auto statement = DOVREL_TRY(prepare_bound(c, sql, {json_ids(*ids)}));
        while (DOVREL_TRY(step(statement))) groups.push_back(read_task_group_row(statement));
    }
    for (const TaskGroupRow& group : groups) {
        auto tasks = services::tasks::list_deleted_tasks_in_group(c, group.id);
        if (!tasks) return std::unexpected(tasks.error());
        out.emplace_back(encode_task_group_record(
            group, services::tasks::task_list_to_json_value(*tasks, services::tasks::TaskKeys::camel_case)));
    }
    return out;
}

DbResult restore_board(sqlite::Connection& c, std::string_view project_id, std::string_view board_id) {
    return in_transaction(c, sqlite::TransactionKind::deferred, [&]() -> Result<json::value, DbError> {
        auto statement = DOVREL_TRY(prepare_bound(
            c,
            "SELECT b.id AS id FROM Board b JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = "
            "w.project_id WHERE b.id = ?1 AND p.id = ?2 AND w.deleted_at IS NULL AND w.deletion_state IS NULL AND "
            "p.deleted_at IS NULL AND p.deletion_state IS NULL LIMIT 1",
            {board_id, project_id}));
        auto ancestor = DOVREL_TRY(services::tasks::first_id_row(statement));
        if (!ancestor) {
            return std::unexpected(query_error("board " + std::string(board_id) +
                                               " cannot be restored while an ancestor is unavailable"));
        }
        static const std::string restore_sql = "UPDATE Board SET deleted_at = NULL, updated_at = ?3 WHERE id = ?2 AND " +
                                               trash_scope_condition();
        auto changed = DOVREL_TRY(execute(c, restore_sql, {project_id, board_id, now_sql_datetime()}));
        if (changed == 0) return json::value(nullptr);
        return json::value(encode_board_detail(DOVREL_TRY(load_board_detail(c, board_id))));
    });
}

DbResult permanent_delete_board(sqlite::Connection& c, std::string_view project_id, std::string_view board_id) {
    static const std::string sql = "SELECT id FROM Board WHERE id = ?2 AND " + trash_scope_condition() + " LIMIT 1";
    auto id = first_text(c, sql, {project_id, board_id});
    if (!id) return fail(id.error());
    if (!*id) return nullptr;
    if (auto removed = delete_board_contents(c, **id); !removed) return fail(removed.error());
    if (auto gone = execute(c, "DELETE FROM Board WHERE id = ?1", {**id}); !gone) return fail(gone.error());
    return nullptr;
}

DbResult empty_board_trash(sqlite::Connection& c, std::string_view project_id) {
    static const std::string select_sql = "SELECT id FROM Board WHERE " + trash_scope_condition();
    static const std::string delete_sql = "DELETE FROM Board WHERE " + trash_scope_condition();
    auto boards = all_texts(c, select_sql, {project_id});
    if (!boards) return fail(boards.error());
    for (const std::string& board_id : *boards) {
        if (auto removed = delete_board_contents(c, board_id); !removed) return fail(removed.error());
    }
    if (auto gone = execute(c, delete_sql, {project_id}); !gone) return fail(gone.error());
    return nullptr;
}

DbResult merge_boards(sqlite::Connection& c, std::string_view project_id, std::string_view source_id,
                      std::string_view target_id) {
    // Merging a board into itself would renumber its groups and then trash
    // the board with everything on it.
    if (source_id == target_id) return std::unexpected(std::string(merge_into_itself_message));
    return in_transaction(c, sqlite::TransactionKind::immediate, [&]() -> Result<json::value, DbError> {
        // Every statement comes from the connection's cache: preparing them
        // again on each merge cost more than the moves themselves.
        for (std::string_view id : {source_id, target_id}) {
            if (!DOVREL_TRY(first_text_cached(c, live_board_id_sql(), {project_id, id}))) {
                return std::unexpected(not_found_error());
            }
        }
        auto top = DOVREL_TRY(first_integer_cached(c,
                                                   "SELECT MAX(position) FROM TaskGroup WHERE board_id = ?1 AND "
                                                   "deleted_at IS NULL AND deletion_state IS NULL",
                                                   {target_id}));
        std::int64_t next = top ? *top + 1 : 0;
        auto groups = DOVREL_TRY(all_texts_cached(c,
                                                  "SELECT id FROM TaskGroup WHERE board_id = ?1 AND deleted_at IS NULL "
                                                  "AND deletion_state IS NULL ORDER BY position ASC",
                                                  {source_id}));
        for (const std::string& group_id : groups) {
            // One statement for all the groups, from the connection's cache.
            auto move = DOVREL_TRY(prepare_cached_bound(c, "UPDATE TaskGroup SET board_id = ?1, position = ?2 WHERE id = ?3",
                                                        {target_id, next++, group_id}));
            if (auto ran = move->run(); !ran) return std::unexpected(statement_error(ran.error()));
        }
        DOVREL_TRY(trash_live_board(c, project_id, source_id, now_sql_datetime()));
        return json::value(encode_board_detail(DOVREL_TRY(load_board_detail(c, target_id))));
    });
}

}  // namespace dovrel::domains::db
