#include "core/services/task_lifecycle.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/services/task_writes.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/db_time.hpp"

#include <fmt/format.h>

namespace dovrel::services::task_lifecycle {

DbResult<tasks::Task> create_task(sqlite::Connection& connection, const CreateTaskInput& input, bool task_only) {
    auto normalized = task_external_source::normalize_external_source(
        input.external_source, input.linear_issue_id, input.linear_issue_identifier, input.linear_issue_url);
    if (!normalized) return std::unexpected(db_lifecycle::transaction_abort_error(normalized.error()));
    const auto columns =
        *normalized ? (*normalized)->columns : task_external_source::default_external_source_columns();

    tasks::NewTaskInput row{.id = uuid::v4(),
                            .group_id = input.group_id,
                            .title = input.title,
                            .description = input.description.value_or("")};
    row.agent_id = input.agent_id;
    row.agent_model = input.agent_model;
    row.creation_intent = input.creation_intent;
    row.source_task_id = input.source_task_id;
    row.source_checkpoint_id = input.source_checkpoint_id;
    row.agent_launch_mode = tasks::normalize_agent_launch_mode(task_only ? std::nullopt : input.agent_launch_mode);
    row.title_pending = (!task_only && input.title_pending) ? 1 : 0;
    row.core_task_spec_json = input.core_task_spec_json;
    row.external_source_kind = columns.kind;
    row.external_source_id = columns.id;
    row.external_source_label = columns.label;
    row.external_source_url = columns.url;
    row.external_source_metadata_json = columns.metadata_json;
    row.linear_issue_id = columns.linear_issue_id;
    row.linear_issue_identifier = columns.linear_issue_identifier;
    row.linear_issue_url = columns.linear_issue_url;
    row.now = shared::db_time::now_sql_datetime();
    row.enter_drafting_phase = input.creation_intent && text::trim(*input.creation_intent) == "draft";
    row.enqueue_title_job = row.title_pending != 0;

    auto task = DOVREL_TRY(tasks::insert_task(connection, row));
    tasks::publish_task_mutation_committed({.source = "task_create",
                                            .task_ids = {task.id},
                                            .mutation = "created",
                                            .git_roots = tasks::task_git_roots(connection, task.id)});
    return task;
}

Result<std::optional<task_external_source::TaskExternalSourceColumns>, std::string> merge_task_update_external_source(
    const tasks::TaskRow& current, const std::optional<std::string>& linear_issue_id,
    const std::optional<std::string>& linear_issue_identifier, const std::optional<std::string>& linear_issue_url) {
    using Out = std::optional<task_external_source::TaskExternalSourceColumns>;
    const auto current_kind = tasks::trim_to_option(current.external_source_kind);
    const bool other_kind = current_kind && *current_kind != "linear_issue";
    if (tasks::trim_to_option(linear_issue_id) && other_kind) {
        return std::unexpected(std::string("a Linear issue cannot replace the task's existing external source"));
    }
    auto normalized =
        task_external_source::normalize_external_source(std::nullopt, linear_issue_id, linear_issue_identifier, linear_issue_url);
    if (!normalized) return std::unexpected(normalized.error());
    if (*normalized) return Out((*normalized)->columns);
    // No Linear identity left: a Linear source goes with it; another kind stays.
    if (other_kind) return Out();
    return Out(task_external_source::default_external_source_columns());
}

Result<std::string, std::string> normalize_core_task_spec_json(std::string_view text) {
    auto parsed = json::read(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    if (!parsed->is_object()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct TaskCoreSpec", json::describe_unexpected(*parsed)));
    }
    return json::write(*parsed);
}

}  // namespace dovrel::services::task_lifecycle

namespace dovrel::services::task_delegation {

Result<std::string, std::string> normalize_agent_settings_json(const std::optional<std::string>& text) {
    if (!text || text::is_blank(*text)) return std::string("{}");
    auto parsed = json::read(*text);
    if (!parsed) return std::unexpected(parsed.error().message());
    if (!parsed->is_object()) return std::unexpected(std::string(settings_not_object_message));
    return json::write(*parsed);
}

}  // namespace dovrel::services::task_delegation
