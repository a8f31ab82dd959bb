// The tasks of a board's groups, read with the task record reader and
// hydrated into their camelCase reply form.

#include "core/domains/db/board_rows.hpp"

#include "core/services/task_external_source.hpp"
#include "core/services/task_record.hpp"

namespace dovrel::domains::db {

// The unary "+" keeps the planner off the index of `deletion_state`, which
// would walk every live task of the database; the group index finds the
// groups' tasks already in order.
const std::string& group_tasks_sql() {
    static const std::string sql =
        "SELECT " + services::tasks::task_columns_sql("t.") +
        " FROM Task t JOIN TaskGroup g ON g.id = t.group_id WHERE t.group_id IN (SELECT value FROM json_each(?1)) "
        "AND t.deleted_at IS NULL AND +t.deletion_state IS NULL AND g.deletion_state IS NULL AND t.id NOT IN "
        "(SELECT child_task_id FROM TaskDelegation) ORDER BY t.group_id ASC, t.position ASC";
    return sql;
}

Result<std::vector<GroupTask>, DbError> load_group_tasks(sqlite::Connection& connection,
                                                         const std::vector<std::string>& group_ids) {
    std::vector<GroupTask> out;
    if (group_ids.empty()) return out;
    json::array ids;
    ids.reserve(group_ids.size());
    for (const std::string& id : group_ids) ids.emplace_back(json::text_value(id));
    auto statement = DOVREL_TRY(prepare_cached_bound(connection, group_tasks_sql(), {json::write(ids)}));
    auto rows = DOVREL_TRY(services::tasks::load_task_rows(*statement));
    auto tasks = DOVREL_TRY(services::task_external_source::hydrate_task_records(connection, std::move(rows)));
    out.reserve(tasks.size());
    for (services::tasks::Task& task : tasks) {
        json::object record = services::tasks::task_to_json_value(task, services::tasks::TaskKeys::camel_case);
        out.push_back(GroupTask{.group_id = std::move(task.group_id), .record = std::move(record)});
    }
    return out;
}

}  // namespace dovrel::domains::db
