#include "core/domains/db/system_exploration.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"

namespace dovrel::domains::db {
namespace {

using services::db_lifecycle::DbError;
using dovrel::Result;
namespace args_ = settings_args;

constexpr std::string_view columns = "id, workspace_id, properties_json, active_thread_id, created_at, updated_at";

SystemExplorationRow row_from(const sqlite::Statement& s) {
    return SystemExplorationRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3),
                                s.column_text(4), s.column_text(5)};
}

// One row selected by `key_column` = `key`, or none.
Result<std::optional<SystemExplorationRow>, DbError> select_one(sqlite::Connection& connection,
                                                                std::string_view key_column, std::string_view key) {
    std::string sql = "SELECT ";
    sql.append(columns).append(" FROM SystemExploration WHERE ").append(key_column).append(" = ?1 LIMIT 1");
    auto select = connection.prepare(sql);
    if (!select) return std::unexpected(DbError::from_statement(select.error()));
    if (auto b = select->bind_text(1, key); !b) return std::unexpected(DbError::from_statement(b.error()));
    auto stepped = select->step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (!*stepped) return std::optional<SystemExplorationRow>();
    return std::optional<SystemExplorationRow>(row_from(*select));
}

json::value optional_json(const std::optional<SystemExplorationRow>& row) {
    return row ? system_exploration_json(*row) : json::value(nullptr);
}

std::expected<json::value, std::string> suggestions(const json::value& args) {
    auto view = args_::required_text(args, "view");
    if (!view) return std::unexpected(std::move(view.error()));
    json::array out;
    if (*view == exploration_view) {
        for (auto s : exploration_suggestions) out.push_back(json::text_value(s));
    }
    return out;
}

std::expected<json::value, std::string> should_seed_overview(const json::value& args) {
    auto properties = args_::required_text(args, "propertiesJson");
    if (!properties) return std::unexpected(std::move(properties.error()));
    const auto* count = json::find(args, "threadCount");
    if (count == nullptr || !(count->is_int64() || count->is_uint64())) {
        return std::unexpected(missing_field_error("threadCount"));
    }
    const bool no_threads = count->is_int64() ? count->get_int64() == 0 : count->get_uint64() == 0;
    if (!no_threads) return false;
    // Text that does not parse counts as an empty object.
    auto parsed = json::read(*properties);
    return !(parsed && json::find(*parsed, overview_seeded_key) != nullptr);
}

}  // namespace

json::value system_exploration_json(const SystemExplorationRow& row) {
    json::object o;
    o.reserve(6);
    o["id"] = json::text_value(row.id);
    o["workspace_id"] = json::text_value(row.workspace_id);
    o["properties_json"] = json::text_value(row.properties_json);
    o["activeThreadId"] = row.active_thread_id ? json::text_value(*row.active_thread_id) : json::value(nullptr);
    o["created_at"] = json::text_value(row.created_at);
    o["updated_at"] = json::text_value(row.updated_at);
    return o;
}

Result<std::optional<SystemExplorationRow>, DbError> find_system_exploration_by_workspace(
    sqlite::Connection& connection, std::string_view workspace_id) {
    return select_one(connection, "workspace_id", workspace_id);
}

Result<SystemExplorationRow, DbError> load_system_exploration(sqlite::Connection& connection, std::string_view id) {
    auto row = select_one(connection, "id", id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
        return std::unexpected(DbError{services::db_lifecycle::DbErrorKind::not_found,
                                       std::string(services::db_lifecycle::not_found_message)});
    }
    return std::move(**row);
}

std::expected<json::value, std::string> system_exploration_ensure(const json::value& args, const DatabasePool& database) {
    auto workspace_id = args_::required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto found = find_system_exploration_by_workspace(**c, *workspace_id);
    if (!found) return std::unexpected(args_::failure(found.error()));
    if (*found) return system_exploration_json(**found);

    const auto id = uuid::v4();
    auto insert = (*c)->prepare(
        "INSERT INTO SystemExploration (id, workspace_id, properties_json, updated_at) VALUES (?1, ?2, '{}', ?3)");
    if (!insert) return std::unexpected(args_::failure(insert.error()));
    sqlite::Result<void> step = insert->bind_text(1, id);
    if (step) step = insert->bind_text(2, *workspace_id);
    if (step) step = insert->bind_text(3, now_sql_datetime());
    if (step) step = insert->run();
    if (!step) return std::unexpected(args_::failure(step.error()));
    auto row = load_system_exploration(**c, id);
    if (!row) return std::unexpected(args_::failure(row.error()));
    return system_exploration_json(*row);
}

std::expected<json::value, std::string> system_exploration_get(const json::value& args, const DatabasePool& database) {
    auto workspace_id = args_::required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto found = find_system_exploration_by_workspace(**c, *workspace_id);
    if (!found) return std::unexpected(args_::failure(found.error()));
    return optional_json(*found);
}

std::expected<json::value, std::string> system_exploration_update_properties(const json::value& args,
                                                                           const DatabasePool& database) {
    auto workspace_id = args_::required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto text = args_::required_text(args, "changesetJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<SystemExplorationUpdate>(*text);
    if (!update) return std::unexpected(args_::failure(update.error()));

    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    const int assigned = changeset_size(*update);
    std::string sql = "UPDATE SystemExploration SET ";
    if (assigned > 0) sql.append(changeset_assignments(*update)).append(", ");
    sql.append("updated_at = ?")
        .append(std::to_string(assigned + 1))
        .append(" WHERE workspace_id = ?")
        .append(std::to_string(assigned + 2));
    auto statement = (*c)->prepare(sql);
    if (!statement) return std::unexpected(args_::failure(statement.error()));
    auto next = bind_changeset(*statement, *update);
    if (!next) return std::unexpected(args_::failure(next.error()));
    sqlite::Result<void> step = statement->bind_text(*next, now_sql_datetime());
    if (step) step = statement->bind_text(*next + 1, *workspace_id);
    if (step) step = statement->run();
    if (!step) return std::unexpected(args_::failure(step.error()));
    auto found = find_system_exploration_by_workspace(**c, *workspace_id);
    if (!found) return std::unexpected(args_::failure(found.error()));
    return optional_json(*found);
}

std::expected<json::value, std::string> handle_system_exploration_command(std::string_view method,
                                                                         const json::value& args,
                                                                         const DatabasePool& database) {
    if (method == "get") return system_exploration_get(args, database);
    if (method == "suggestions") return suggestions(args);
    if (method == "shouldSeedOverview") return should_seed_overview(args);
    if (method == "ensure") return system_exploration_ensure(args, database);
    if (method == "updateProperties") return system_exploration_update_properties(args, database);
    return std::unexpected(unknown_method_error("systemExploration", method));
}

}  // namespace dovrel::domains::db
