#pragma once
// The `tasks` collection of the `db` domain: "tasks:<method>" with its JSON
// arguments. Each request decodes its arguments, reads them in the order of
// the method table, takes one pooled connection for the whole request and
// answers a JSON value: tasks in the camelCase form (the snake_case form for
// `create` and `update`), `null` for a task that is not there, arrays in
// query order.
//
// Failures: argument errors ("missing required field: taskId", "unknown
// tasks method: foo") and the texts the collection builds itself go to the
// caller as they are; database failures, typed-record decoding failures and
// the refusals raised inside a transaction go through the database error
// classification. Events of a method are published after its commit and
// never turn its reply into a failure.

#include "core/domains/db/dispatcher.hpp"

#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view task_updated_channel = "task:updated";

// Every method of the collection's table is served: records, lists and
// status here, the rest through `find_task_request` (task_requests.hpp).
DbResult dispatch_tasks(std::string_view method, std::string_view args_text, const DatabasePool& database);

}  // namespace dovrel::domains::db
