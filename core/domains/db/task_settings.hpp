#pragma once
// The task settings: the single `TaskSettings` row whose `id` is
// "singleton" (quick actions of the task view and their overrides, each a
// JSON document kept as text and never parsed here), and the collection
// `taskSettings` (`get`, `update`) that reads and changes it.

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

struct TaskSettingsRecord {
    std::string hiddenQuickActions;
    std::string quickActionOrder;
    std::string customQuickActions;
    std::string quickActionLabelOverrides;
    std::string quickActionSideOverrides;
    std::string commandPromptOverrides;
    std::string taskInputActionCounts;
    std::string createdAt;  // ISO form
    std::string updatedAt;
};

// The seven texts an update may carry; absent members leave their column.
struct TaskSettingsUpdate {
    std::optional<std::string> hidden_quick_actions;
    std::optional<std::string> quick_action_order;
    std::optional<std::string> custom_quick_actions;
    std::optional<std::string> quick_action_label_overrides;
    std::optional<std::string> quick_action_side_overrides;
    std::optional<std::string> command_prompt_overrides;
    std::optional<std::string> task_input_action_counts;
};

using services::db_lifecycle::DatabasePool;
using services::db_lifecycle::DbError;

// Creates the row with its defaults; leaves an existing row alone.
dovrel::Result<void, DbError> ensure_task_settings_row(sqlite::Connection& connection);
// The row as a record, created first when missing.
dovrel::Result<TaskSettingsRecord, DbError> load_task_settings(sqlite::Connection& connection);
// Ensures the row, sets the present members and `updated_at`, and answers
// the record.
dovrel::Result<TaskSettingsRecord, DbError> update_task_settings(const DatabasePool& database,
                                                                                 const TaskSettingsUpdate& update);
// The nine keys in record order, every value a string.
json::value encode_task_settings(const TaskSettingsRecord& record);

// The arms of collection `taskSettings`.
std::expected<json::value, std::string> handle_task_settings_command(std::string_view method, const json::value& args,
                                                                    const DatabasePool& database);

}  // namespace dovrel::domains::db
