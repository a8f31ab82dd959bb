#pragma once
// The title side of task creation: the title job a new task with a
// placeholder title queues (`TaskTitleEnrichmentJob`, which also keeps the
// title as the user typed it), the title a draft takes from its description,
// and the wake-up of the worker that titles task-only tasks from their
// first message.

#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::task_title_enrichment {

inline constexpr std::string_view missing_inputs_message = "title jobs require task, workspace, and raw title";
inline constexpr std::string_view no_receipt_message = "title-job insert did not produce a receipt";
// The longest derived title, in characters.
inline constexpr std::size_t derived_title_limit = 80;

// A "queued" job for the task (nothing when it has one).
Result<void, db_lifecycle::DbError> enqueue_title_enrichment_job(sqlite::Connection& connection,
                                                                 std::string_view task_id,
                                                                 std::string_view workspace_id,
                                                                 std::string_view raw_title);

// The first non-blank line, trimmed, cut at a word boundary to
// `derived_title_limit` characters; none for a blank description.
std::optional<std::string> derive_title_from_description(std::string_view description);

// Wakes the worker that titles task-only tasks from their first message;
// nothing to wake until that worker runs in this daemon.
void wake_title_hook_worker();

}  // namespace dovrel::services::task_title_enrichment
