#pragma once
// The start of the resource deletion recovery sweep. After each destructive
// `db` command the dispatcher starts the sweep on a thread of its own
// ("resource-deletion-trigger"), so the deletion runner picks up the job the
// command recorded without the request waiting for it. The sweep pass itself
// is the deletion runner's; until one is installed a pass logs at debug that
// there is none.
//
// Threads are owned here and joined by `stop_recovery_sweep_threads` at
// shutdown. At most `max_sweep_threads` run at once; a start beyond that
// asks a running one for one more pass, so no request's sweep is lost.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::services::resource_deletion {

inline constexpr std::string_view sweep_thread_name = "resource-deletion-trigger";
inline constexpr std::string_view sweep_failed_message = "resource deletion recovery sweep failed";
inline constexpr std::size_t max_sweep_threads = 4;

// One reconcile pass over the resource deletion jobs; an error text on failure.
using RecoverySweep = std::function<std::expected<void, std::string>()>;

// Installs the deletion runner's pass (empty: none).
void set_recovery_sweep(RecoverySweep sweep);

// Runs one pass; a failure is logged with `sweep_failed_message`, not returned.
void run_recovery_sweep();

// Starts one pass on a "resource-deletion-trigger" thread (stack size from
// DOVREL_MIN_STACK, 2 MiB when unset) and returns at once. A thread that
// cannot be started is logged; nothing else happens.
void start_recovery_sweep_thread();

// Joins every sweep thread; later starts do nothing. Shutdown calls it.
void stop_recovery_sweep_threads();

struct SweepCounters {
    std::uint64_t requested = 0;  // calls of start_recovery_sweep_thread
    std::uint64_t threads_started = 0;
    std::uint64_t passes_run = 0;
};
SweepCounters sweep_counters();
// Waits until no sweep thread runs (tests).
void wait_for_sweeps_idle();

}  // namespace dovrel::services::resource_deletion
