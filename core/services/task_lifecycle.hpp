#pragma once
// Task creation and the update-time rules the task lifecycle owns: the
// creation of a task (insert plus its committed-mutation event), the merge
// of Linear columns with a task's current external source, and the core
// task spec's normal form.

#include "core/services/task_external_source.hpp"
#include "core/services/task_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::task_lifecycle {

using tasks::DbResult;

// Every field of a creation request, as the `tasks` collection decoded it.
struct CreateTaskInput {
    std::string workspace_id;
    std::string group_id;
    std::string title;
    std::optional<std::string> description{};
    std::optional<std::string> agent_id{};
    std::optional<std::string> agent_model{};
    std::optional<tasks::TaskExternalSource> external_source{};
    std::optional<std::string> linear_issue_id{};
    std::optional<std::string> linear_issue_identifier{};
    std::optional<std::string> linear_issue_url{};
    std::optional<std::string> creation_intent{};
    std::optional<bool> launch_immediately{};
    std::optional<std::string> source_task_id{};
    std::optional<std::string> source_checkpoint_id{};
    std::optional<std::string> core_task_spec_json{};
    std::optional<std::string> agent_launch_mode{};
    bool title_pending = false;
};

// A new id, the launch mode normalised, the external source normalised, the
// row inserted (one BEGIN IMMEDIATE transaction, at the end of the group);
// then the committed mutation (source "task_create", mutation "created").
// A draft intent puts the task in its drafting phase; a pending title queues
// its title job.
DbResult<tasks::Task> create_task(sqlite::Connection& connection, const CreateTaskInput& input, bool task_only);

// "a Linear issue cannot replace the task's existing external source" when
// a Linear id meets a source of another kind; none when the current source
// stays as it is; otherwise the columns to write.
Result<std::optional<task_external_source::TaskExternalSourceColumns>, std::string> merge_task_update_external_source(
    const tasks::TaskRow& current, const std::optional<std::string>& linear_issue_id,
    const std::optional<std::string>& linear_issue_identifier, const std::optional<std::string>& linear_issue_url);

// The text parsed as a core task spec (a JSON object) and written
// back compact; the parser's message otherwise.
Result<std::string, std::string> normalize_core_task_spec_json(std::string_view text);

}  // namespace dovrel::services::task_lifecycle

namespace dovrel::services::task_delegation {

inline constexpr std::string_view settings_not_object_message = "task agent settings must be a JSON object";

// Absent, null or blank: "{}"; otherwise a JSON object written back compact;
// the parser's message or `settings_not_object_message` otherwise.
Result<std::string, std::string> normalize_agent_settings_json(const std::optional<std::string>& text);

}  // namespace dovrel::services::task_delegation
