#pragma once
// The CI assistant's storage of its debug threads: create one for a run and
// find the one of a run, on a connection the caller took from the pool.
// Deleting is `domains::db::delete_cicd_debug_thread`. The `cicdConfig`
// requests "debugThreads:create" and "debugThreads:getByRun" run these same
// operations.

#include "core/domains/db/cicd_debug_threads.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::cicd_assistant {

using domains::db::CiCdDebugThreadRow;
using domains::db::DbResultOf;

// A new thread; absent texts are stored empty, an absent run number NULL.
struct NewDebugThread {
    std::string project_id;
    std::int64_t run_id = 0;
    std::optional<std::int32_t> run_number;
    std::optional<std::string> workflow_name;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> conclusion;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_model;
    std::optional<std::string> title;
    std::optional<std::string> error_context;
};

// Ensures the project's CI/CD configuration, inserts the thread and stamps
// both times with one "now"; the stored row. Fails on the foreign key for an
// unknown project and on the unique index when the run has a thread.
DbResultOf<CiCdDebugThreadRow> create_debug_thread(sqlite::Connection& connection, const NewDebugThread& thread);

// The thread of that run in the project, or none (also when the project has
// no configuration; none is created).
DbResultOf<std::optional<CiCdDebugThreadRow>> find_debug_thread_by_run(sqlite::Connection& connection,
                                                                       std::string_view project_id,
                                                                       std::int64_t run_id);

}  // namespace dovrel::services::cicd_assistant
