#include "core/domains/db/task_groups.hpp"

#include "base/record.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/deletion_starts.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"

#include <vector>

namespace dovrel::domains::db {

using settings_args::failure;
using settings_args::optional_bool;
using settings_args::optional_integer;
using settings_args::optional_text;
using settings_args::required_text;

DOVREL_RECORD(GroupPosition, (id, position), .closed = false)

namespace {

struct ReorderTaskGroupsArgs {
    std::vector<GroupPosition> groups;
};
DOVREL_RECORD(ReorderTaskGroupsArgs, (groups), .closed = false)

using services::db_lifecycle::DatabasePool;

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

DbResult group_reply(sqlite::Connection& c, TaskGroupRow row) {
    auto group = group_record_with_tasks(c, std::move(row));
    if (!group) return fail(group.error());
    return encode_task_group_record(group->group, std::move(group->tasks));
}

DbResult create_task_group(sqlite::Connection& c, const std::string& board_id, const std::string& title) {
    if (auto writable = ensure_board_workspace_writable(c, board_id); !writable) return fail(writable.error());
    auto next = first_text(c,
                           "SELECT COALESCE(MAX(position) + 1, 0) FROM TaskGroup WHERE board_id = ?1 AND deleted_at "
                           "IS NULL AND deletion_state IS NULL",
                           {board_id});
    if (!next) return fail(next.error());
    const auto position = static_cast<std::int32_t>(std::stoll(next->value_or("0")));
    auto row = insert_task_group(c, board_id, title, position);
    if (!row) return fail(row.error());
    return group_reply(c, std::move(*row));
}

DbResult update_task_group(sqlite::Connection& c, const std::string& board_id, const std::string& group_id,
                            const json::value& args) {
    struct Change {
        std::string_view column;
        SqlValue value;
    };
    const auto title = optional_text(args, "title");
    const auto context = optional_text(args, "taskGroupContext");
    const auto sequential = optional_bool(args, "sequential");
    const auto branch = optional_text(args, "worktreeBranch");
    const auto pipeline_status = optional_text(args, "pipelineStatus");
    const auto timeout = optional_integer(args, "autoDecideTimeout");
    std::vector<Change> set;
    if (title) set.push_back({"title", SqlValue(*title)});
    if (context) set.push_back({"task_group_context", SqlValue(*context)});
    if (sequential) set.push_back({"sequential", SqlValue(*sequential)});
    if (branch) set.push_back({"worktree_branch", SqlValue(*branch)});
    if (pipeline_status) set.push_back({"pipeline_status", SqlValue(*pipeline_status)});
    if (timeout) set.push_back({"auto_decide_timeout", SqlValue(static_cast<std::int32_t>(*timeout))});

    if (auto writable = ensure_board_workspace_writable(c, board_id); !writable) return fail(writable.error());
    auto exists = first_text(c, "SELECT id FROM TaskGroup WHERE id = ?1 AND board_id = ?2 LIMIT 1", {group_id, board_id});
    if (!exists) return fail(exists.error());
    if (!*exists) return nullptr;
    if (set.empty()) return fail(no_changes_error());

    std::string sql = "UPDATE TaskGroup SET ";
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += set[i].column;
        sql += " = ?" + std::to_string(i + 3);
    }
    sql += " WHERE id = ?1 AND board_id = ?2";
    auto statement = prepare_bound(c, sql, {group_id, board_id});
    if (!statement) return fail(statement.error());
    int index = 3;
    for (const Change& change : set) {
        if (auto bound = bind_values(*statement, {change.value}, index++); !bound) return fail(bound.error());
    }
    if (auto ran = statement->run(); !ran) return fail(statement_error(ran.error()));

    static const std::string read_sql =
        "SELECT " + std::string(task_group_columns) + " FROM TaskGroup WHERE id = ?1 LIMIT 1";
    auto read = prepare_bound(c, read_sql, {group_id});
    if (!read) return fail(read.error());
    auto row = step(*read);
    if (!row) return fail(row.error());
    if (!*row) return fail(not_found_error());
    return group_reply(c, read_task_group_row(*read));
}

DbResult reorder_task_groups(sqlite::Connection& c, const std::string& board_id,
                              const std::vector<GroupPosition>& groups) {
    if (auto writable = ensure_board_workspace_writable(c, board_id); !writable) return fail(writable.error());
    for (const GroupPosition& g : groups) {
        auto updated = execute(c, "UPDATE TaskGroup SET position = ?1 WHERE id = ?2 AND board_id = ?3",
                               {static_cast<std::int32_t>(g.position), g.id, board_id});
        if (!updated) return fail(updated.error());
    }
    auto detail = load_board_detail(c, board_id);
    if (!detail) return fail(detail.error());
    return encode_board_detail(std::move(*detail));
}

DbResult delete_task_group(sqlite::Connection& c, const std::string& board_id, const std::string& group_id) {
    auto start = start_task_group_deletion(c, board_id, group_id);
    if (!start) return fail(start.error());
    json::array ids;
    for (const std::string& id : start->task_ids) ids.emplace_back(json::text_value(id));
    return json::object{{"deletedTaskIds", std::move(ids)},
                        {"deletionJob", db_bridge::workspaces::encode_deletion_job(start->job)}};
}

}  // namespace

DbResult handle_task_groups_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method != "createTaskGroup" && method != "updateTaskGroup" && method != "reorderTaskGroups" &&
        method != "deleteTaskGroup") {
        return std::unexpected(unknown_method_error(task_groups_collection, method));
    }
    auto board_id = required_text(args, "boardId");
    if (!board_id) return std::unexpected(board_id.error());
    std::string second;
    std::vector<GroupPosition> positions;
    if (method != "reorderTaskGroups") {
        auto value = required_text(args, method == "createTaskGroup" ? "title" : "groupId");
        if (!value) return std::unexpected(value.error());
        second = std::move(*value);
    } else {
        auto decoded = record::from_json<ReorderTaskGroupsArgs>(args);
        if (!decoded) return std::unexpected(db_bridge::classify_error_message(decoded.error().message));
        positions = std::move(decoded->groups);
    }

    auto connection = database.get();
    if (!connection) return fail(connection.error());
    sqlite::Connection& c = **connection;
    if (method == "createTaskGroup") return create_task_group(c, *board_id, second);
    if (method == "updateTaskGroup") return update_task_group(c, *board_id, second, args);
    if (method == "deleteTaskGroup") return delete_task_group(c, *board_id, second);
    return reorder_task_groups(c, *board_id, positions);
}

}  // namespace dovrel::domains::db
