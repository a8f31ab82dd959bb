#pragma once
// The palette snapshot refresh. Writes to the collections the command
// palette browses (projects, workspaces, tasks, task groups, terminals,
// resource deletion) schedule a refresh; requests coalesce, so a burst of
// writes costs one rebuild on one "palette-snapshot-refresh" thread, plus at
// most one more for the requests that arrived while it ran.
//
// The rebuild is the palette runtime's; until it is installed
// (`set_snapshot_rebuilder`) a run logs at debug that there is none. The
// counters tell how many refreshes were requested and how many ran.

#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::services::palette_runtime {

inline constexpr std::string_view refresh_thread_name = "palette-snapshot-refresh";
inline constexpr std::string_view spawn_failed_message = "failed to spawn palette snapshot refresh worker";
inline constexpr std::string_view schedule_failed_message = "failed to schedule palette snapshot refresh";

// Rebuilds and publishes the palette snapshot of a database.
using SnapshotRebuilder = std::function<std::expected<void, std::string>(
    const db_lifecycle::DatabasePool& database, const db_lifecycle::ActiveDatabaseConfig& config)>;
// Installs `rebuilder` and returns the one it replaces, so that a caller
// that swaps in its own for a while puts the previous one back.
SnapshotRebuilder set_snapshot_rebuilder(SnapshotRebuilder rebuilder);

// Installs a rebuilder for its lifetime and restores the previous one when it
// ends (tests).
class ScopedSnapshotRebuilder {
public:
    explicit ScopedSnapshotRebuilder(SnapshotRebuilder rebuilder);
    ~ScopedSnapshotRebuilder();
    ScopedSnapshotRebuilder(const ScopedSnapshotRebuilder&) = delete;
    ScopedSnapshotRebuilder& operator=(const ScopedSnapshotRebuilder&) = delete;

private:
    SnapshotRebuilder previous_;
};

// Schedules one refresh of `database`'s snapshot; returns at once. Without an
// active database configuration it logs `schedule_failed_message` and does
// nothing.
void schedule_snapshot_refresh(const db_lifecycle::DatabasePool& database);

// Joins the refresh thread; later requests do nothing. Shutdown calls it.
void stop_snapshot_refresh();

struct RefreshCounters {
    std::uint64_t requested = 0;
    std::uint64_t runs = 0;
};
RefreshCounters refresh_counters();
// Waits until every refresh scheduled before the call has run and none is
// pending or running (tests).
void wait_for_refresh_idle();

}  // namespace dovrel::services::palette_runtime
