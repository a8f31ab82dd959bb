#pragma once
// The arms of the `tasks` collection beyond records, lists and status: the
// trash and deletion requests, child-task delivery, the prompt queue with
// staged attachments and task settings, and task search. `dispatch_tasks`
// (tasks.hpp) finds them here by method name.

#include "core/domains/db/dispatcher.hpp"

#include <string_view>

namespace dovrel::domains::db {

using TaskRequest = DbResult (*)(const json::value& args, const DatabasePool& database);

// The arm of `method`, or none when it is not one of these.
TaskRequest find_task_request(std::string_view method);

// The families, each answering for its own methods (null otherwise).
TaskRequest find_task_queue_request(std::string_view method);
TaskRequest find_task_trash_request(std::string_view method);
TaskRequest find_task_child_request(std::string_view method);
TaskRequest find_task_search_request(std::string_view method);

}  // namespace dovrel::domains::db
