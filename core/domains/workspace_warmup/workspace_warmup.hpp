#pragma once
// Workspace warm-up: when the desktop starts it wants its projects and the
// recently used workspaces on screen at once. A run reads them from the
// database once, on a thread of its own, and streams them on
// `workspaceWarmup:event`: "started", one "project" and one "workspaceList"
// per project, one "workspace" (with its board, groups and tasks) per
// recently used workspace, then "completed" with counts (or "failed").
//
//   {"domain":"system","command":"workspaceWarmup:start","args":{"activeProjectId":"p"}}
//     -> {"runId":"<uuid>","started":true}      answered before the run starts reading
//
// Events are published only while the database the run started on is still
// the active one: a run that outlives a database switch goes silent. Nothing
// is written.

#include "base/json.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/services/db_lifecycle.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::domains::workspace_warmup {

inline constexpr std::string_view start_command = "workspaceWarmup:start";
inline constexpr std::string_view event_channel = "workspaceWarmup:event";
// Eight hours of application use.
inline constexpr std::int64_t recency_window_seconds = 28800;
// Runs at once; a start past it is refused.
inline constexpr std::size_t max_running_warmups = 4;
inline constexpr std::string_view too_many_runs_message = "too many workspace warm-ups are running";

struct WorkspaceWarmupStartInput {
    std::optional<std::string> activeProjectId;
    std::optional<std::string> activeWorkspaceId;
    std::optional<bool> includeArchived;
};
// An object, or an array of at most three elements in that order.
std::expected<WorkspaceWarmupStartInput, std::string> decode_start_input(const json::value& params);

struct WarmupRun {
    std::string run_id;
    std::optional<std::string> active_project_id;
    std::optional<std::string> active_workspace_id;
    bool include_archived = false;
    services::db_lifecycle::DatabasePool pool;
    services::db_lifecycle::ActiveDatabaseConfig identity;
};

struct WarmupCandidate {
    std::string project_id;
    std::string workspace_id;
    std::optional<std::int64_t> workspace_last_accessed;  // Unix seconds
    std::optional<std::int64_t> project_last_accessed;
    std::optional<std::int64_t> workspace_created;
};

// "%Y-%m-%d %H:%M:%S" (UTC), else an RFC 3339 date-time; none when blank or
// unreadable. Unix seconds.
std::optional<std::int64_t> parse_warmup_timestamp(std::string_view text);

// One complete run: "started", the projects and workspaces, "completed" or
// "failed". Stops early (silently) when `stop` is requested.
void run_workspace_warmup(const WarmupRun& run, std::stop_token stop = {});
// The projects and workspaces of a run: (project count, workspace count).
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> warm_recent_workspaces(const WarmupRun& run,
                                                                                          std::stop_token stop = {});
// Publishes one event when the run's database is still the active one.
void publish_warmup_event(const WarmupRun& run, const json::object& payload);

// The `system` command: checks the active database, starts a run on its own
// thread and answers `runId` and `started` at once.
daemon::CommandReply start_workspace_warmup(std::string params_text);

// Waits until no run is left (tests, benchmarks and shutdown).
void wait_for_warmups();

}  // namespace dovrel::domains::workspace_warmup
