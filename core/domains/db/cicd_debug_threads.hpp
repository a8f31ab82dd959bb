#pragma once
// CI/CD debug threads: the record of one conversation about one failed run
// of a project, one per (configuration, run id), and the collection
// `cicdConfig` that serves them to the desktop ("debugThreads:list", "get",
// "getByRun", "create", "update", "delete"). The CI assistant creates,
// finds and deletes its threads with the same operations
// (cicd_assistant.hpp, `delete_cicd_debug_thread`). Rows answer with their
// snake_case column names and stored times.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/domains/db/sql_rows.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

struct CiCdDebugThreadRow {
    std::string id;
    std::string config_id;
    std::int64_t run_id = 0;
    std::optional<std::int32_t> run_number;
    std::string workflow_name;
    std::string branch;
    std::string head_sha;
    std::string conclusion;
    std::string agent_id;
    std::string agent_model;
    std::int32_t message_count = 0;
    bool resolved = false;
    std::string title;
    std::string error_context;
    std::string created_at;
    std::string updated_at;
};
DOVREL_RECORD(CiCdDebugThreadRow,
              (id, config_id, run_id, run_number, workflow_name, branch, head_sha, conclusion, agent_id, agent_model,
               message_count, resolved, title, error_context, created_at, updated_at))

// The patch of "debugThreads:update", read from the argument object itself
// under snake_case keys; absent and null leave a column.
struct CiCdDebugThreadUpdate {
    std::optional<std::int32_t> run_number;
    std::optional<std::string> conclusion;
    std::optional<std::int32_t> message_count;
    std::optional<bool> resolved;
    std::optional<std::string> title;
    std::optional<std::string> error_context;
};
DOVREL_RECORD(CiCdDebugThreadUpdate, (run_number, conclusion, message_count, resolved, title, error_context),
              .closed = false, .positional = true)

// The thread with that id, or none.
DbResultOf<std::optional<CiCdDebugThreadRow>> get_cicd_debug_thread(sqlite::Connection& connection,
                                                                    std::string_view id);
// Deletes the thread with that id (its messages go with it); the number of
// rows deleted, 0 for an unknown id.
DbResultOf<std::int64_t> delete_cicd_debug_thread(sqlite::Connection& connection, std::string_view id);

// The arms of collection `cicdConfig`.
std::expected<json::value, std::string> handle_cicd_config_command(
    std::string_view method, const json::value& args, const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
