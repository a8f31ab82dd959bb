#include "core/domains/db/task_settings.hpp"

#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"

#include <array>
#include <utility>

namespace dovrel::domains::db {
namespace {

using dovrel::Result;

// Update members: the column and the request key, in record order.
struct Member {
    std::string_view column;
    std::string_view key;
    std::optional<std::string> TaskSettingsUpdate::*field;
};
constexpr std::array<Member, 7> members{{
    {"hidden_quick_actions", "hiddenQuickActions", &TaskSettingsUpdate::hidden_quick_actions},
    {"quick_action_order", "quickActionOrder", &TaskSettingsUpdate::quick_action_order},
    {"custom_quick_actions", "customQuickActions", &TaskSettingsUpdate::custom_quick_actions},
    {"quick_action_label_overrides", "quickActionLabelOverrides", &TaskSettingsUpdate::quick_action_label_overrides},
    {"quick_action_side_overrides", "quickActionSideOverrides", &TaskSettingsUpdate::quick_action_side_overrides},
    {"command_prompt_overrides", "commandPromptOverrides", &TaskSettingsUpdate::command_prompt_overrides},
    {"task_input_action_counts", "taskInputActionCounts", &TaskSettingsUpdate::task_input_action_counts},
}};

constexpr std::string_view select_sql =
    "SELECT id, hidden_quick_actions, quick_action_order, custom_quick_actions, quick_action_label_overrides, "
    "quick_action_side_overrides, command_prompt_overrides, task_input_action_counts, created_at, updated_at "
    "FROM TaskSettings WHERE id = 'singleton' LIMIT 1";

Result<std::optional<TaskSettingsRecord>, DbError> select_record(sqlite::Connection& connection) {
    auto select = connection.prepare(select_sql);
    if (!select) return std::unexpected(DbError::from_statement(select.error()));
    auto stepped = select->step();
    if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
    if (!*stepped) return std::optional<TaskSettingsRecord>();
    return std::optional<TaskSettingsRecord>(TaskSettingsRecord{
        select->column_text(1), select->column_text(2), select->column_text(3), select->column_text(4),
        select->column_text(5), select->column_text(6), select->column_text(7),
        sqlite_datetime_to_iso(select->column_text(8)), sqlite_datetime_to_iso(select->column_text(9))});
}

}  // namespace

Result<void, DbError> ensure_task_settings_row(sqlite::Connection& connection) {
    if (auto r = connection.exec("INSERT INTO TaskSettings (id, updated_at) VALUES ('singleton', datetime('now')) "
                                 "ON CONFLICT DO NOTHING");
        !r) {
        return std::unexpected(DbError::from_statement(r.error()));
    }
    return {};
}

Result<TaskSettingsRecord, DbError> load_task_settings(sqlite::Connection& connection) {
    auto found = select_record(connection);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    if (auto ensured = ensure_task_settings_row(connection); !ensured) return std::unexpected(std::move(ensured.error()));
    found = select_record(connection);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        return std::unexpected(DbError{services::db_lifecycle::DbErrorKind::not_found,
                                       std::string(services::db_lifecycle::not_found_message)});
    }
    return std::move(**found);
}

Result<TaskSettingsRecord, DbError> update_task_settings(const DatabasePool& database, const TaskSettingsUpdate& update) {
    auto c = database.get();
    if (!c) return std::unexpected(std::move(c.error()));
    if (auto ensured = ensure_task_settings_row(**c); !ensured) return std::unexpected(std::move(ensured.error()));
    std::string sql = "UPDATE TaskSettings SET ";
    int index = 1;
    for (const auto& m : members) {
        if (!(update.*m.field)) continue;
        sql.append(m.column).append(" = ?").append(std::to_string(index++)).append(", ");
    }
    sql.append("updated_at = ?").append(std::to_string(index)).append(" WHERE id = 'singleton'");
    auto statement = (*c)->prepare(sql);
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    index = 1;
    sqlite::Result<void> step;
    for (const auto& m : members) {
        if (step && (update.*m.field)) step = statement->bind_text(index++, *(update.*m.field));
    }
    if (step) step = statement->bind_text(index, now_sql_datetime());
    if (step) step = statement->run();
    if (!step) return std::unexpected(DbError::from_statement(step.error()));
    return load_task_settings(**c);
}

json::value encode_task_settings(const TaskSettingsRecord& r) {
    json::object o;
    o.reserve(9);
    o["hiddenQuickActions"] = json::text_value(r.hiddenQuickActions);
    o["quickActionOrder"] = json::text_value(r.quickActionOrder);
    o["customQuickActions"] = json::text_value(r.customQuickActions);
    o["quickActionLabelOverrides"] = json::text_value(r.quickActionLabelOverrides);
    o["quickActionSideOverrides"] = json::text_value(r.quickActionSideOverrides);
    o["commandPromptOverrides"] = json::text_value(r.commandPromptOverrides);
    o["taskInputActionCounts"] = json::text_value(r.taskInputActionCounts);
    o["createdAt"] = json::text_value(r.createdAt);
    o["updatedAt"] = json::text_value(r.updatedAt);
    return o;
}

std::expected<json::value, std::string> handle_task_settings_command(std::string_view method, const json::value& args,
                                                                    const DatabasePool& database) {
    if (method == "get") {
        auto c = database.get();
        if (!c) return std::unexpected(settings_args::failure(c.error()));
        auto record = load_task_settings(**c);
        if (!record) return std::unexpected(settings_args::failure(record.error()));
        return encode_task_settings(*record);
    }
    if (method == "update") {
        TaskSettingsUpdate update;
        for (const auto& m : members) update.*m.field = settings_args::optional_text(args, m.key);
        auto record = update_task_settings(database, update);
        if (!record) return std::unexpected(settings_args::failure(record.error()));
        return encode_task_settings(*record);
    }
    return std::unexpected(unknown_method_error("taskSettings", method));
}

}  // namespace dovrel::domains::db
