#pragma once
// Values that exist once per daemon process and are created the first time
// something asks for them; concurrent first callers wait for the one
// creator and every caller gets the same value.
//
//   const auto& id = startup_daemon_instance_id();   // the same text for the whole process
//   const auto& cache = simulator_availability_cache();
//   if (!cache) log(cache.error());  // "Could not schedule iOS Simulator availability cache reconciliation."
//
// The termination flag beside them lives in shutdown.hpp.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view instance_id_variable = "DOVREL_CORE_DAEMON_INSTANCE_ID";

// `raw` without Unicode white space at either end when it is valid UTF-8
// and something is left; otherwise a fresh version-4 UUID.
std::string daemon_instance_id_from(std::optional<std::string_view> raw);
// The daemon instance id of the start-up state: DOVREL_CORE_DAEMON_INSTANCE_ID
// read once, as above.
const std::string& startup_daemon_instance_id();

// An iOS Simulator device as the simulator back-end lists it.
struct SimulatorDevice {
    std::string udid;
    std::string name;
    std::string runtime;
    std::string state;
};

// What the reconciliation thread last learnt of the simulators.
class SimulatorAvailabilityCache {
public:
    void store(std::vector<SimulatorDevice> devices);
    std::vector<SimulatorDevice> devices() const;
    bool reconciled() const;
    // True once reconciled, false when `timeout` passed first.
    bool wait_reconciled(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SimulatorDevice> devices_;
    bool reconciled_ = false;
};

inline constexpr std::string_view simulator_cache_schedule_failure =
    "Could not schedule iOS Simulator availability cache reconciliation.";
using SimulatorCacheValue = std::expected<std::shared_ptr<SimulatorAvailabilityCache>, std::string>;

// Brings the cache up to date. This host has no simulators: the cache
// holds an empty device list.
void reconcile_simulator_availability_cache(SimulatorAvailabilityCache& cache);

// Starts `body` on a detached thread; an error when none could be started.
using DetachedSpawner = std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>;
// A new cache whose reconciliation runs on "simulator-availability-cache",
// or the scheduling failure text when the thread cannot start.
SimulatorCacheValue create_simulator_availability_cache(const DetachedSpawner& spawn);
// The process's cache, created on first use; a failure to start its thread
// stays for the rest of the process (no retry).
const SimulatorCacheValue& simulator_availability_cache();

}  // namespace dovrel::daemon
