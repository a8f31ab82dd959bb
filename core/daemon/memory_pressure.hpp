#pragma once
// System memory pressure as the kernel reports it, turned into a small state
// machine with a generation counter that terminal start admission and the
// health snapshot read.
//
// On Linux the monitor thread ("system-memory-pressure") registers two PSI
// triggers on /proc/pressure/memory: "some" stalls for warning, "full"
// stalls for critical. A trigger fires at most once per window while the
// stall lasts, so a window without any trigger means the pressure is gone:
// the state then arms a recovery and returns to normal once nothing was
// elevated for the recovery delay. Without PSI the daemon runs without
// pressure observation and admission stays open.

#include "base/thread.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

enum class MemoryPressureLevel : std::uint8_t { normal, warning, critical, unknown };
enum class MemoryPressureSource : std::uint8_t { macos_dispatch, windows_low_memory_notification, linux_psi, unsupported };

std::string_view memory_pressure_level_name(MemoryPressureLevel level);     // "normal", ...
std::string_view memory_pressure_source_name(MemoryPressureSource source);  // "linux_psi", ...

inline constexpr std::uint64_t memory_pressure_recovery_delay_ms = 5000;
inline constexpr std::string_view memory_guard_channel = "runtime:memory-guard";
inline constexpr std::string_view memory_pressure_unavailable_warning =
    "Linux memory-pressure observation (PSI) is unavailable; admission remains fail-open";

struct MemoryPressureSnapshot {
    MemoryPressureLevel level = MemoryPressureLevel::unknown;
    MemoryPressureSource source = MemoryPressureSource::unsupported;
    std::uint64_t generation = 0;
    bool provider_healthy = false;
    bool observation_fresh = false;
    bool recovery_pending = false;
    std::uint64_t pressure_deferred_starts = 0;
    std::uint64_t last_transition_at_ms = 0;
    std::optional<std::uint64_t> last_stable_recovery_at_ms;
};

struct MemoryPressureTransition {
    MemoryPressureSnapshot previous;
    MemoryPressureSnapshot next;
    bool elevated = false;         // the new level is warning or critical
    bool eased = false;            // from critical down, or from warning to normal or unknown
    bool stable_recovery = false;  // back to normal after the recovery delay
};

// The daemon's memory pressure state. Every operation takes the current
// time in Unix milliseconds so that the rules can be exercised without
// waiting.
class MemoryPressureState {
public:
    // One observation of the provider.
    void observe(MemoryPressureLevel level, MemoryPressureSource source, std::uint64_t now_ms);
    // Completes a pending recovery whose delay has passed.
    void tick(std::uint64_t now_ms);
    // The monitor ended: unknown, provider unhealthy; later observations are ignored.
    void shut_down(std::uint64_t now_ms);
    // A terminal start deferred because of pressure.
    void count_deferred_start();

    MemoryPressureSnapshot snapshot() const;
    // The transitions since the last call, oldest first.
    std::vector<MemoryPressureTransition> take_transitions();

private:
    void transition(MemoryPressureLevel level, MemoryPressureSource source, bool healthy, std::uint64_t now_ms,
                    bool stable_recovery);  // under mutex_

    mutable std::mutex mutex_;
    MemoryPressureSnapshot state_;
    std::uint64_t recovery_deadline_ms_ = 0;
    std::uint64_t recovery_generation_ = 0;
    bool shut_down_ = false;
    std::vector<MemoryPressureTransition> transitions_;
};

// The monitor thread; stops and joins when destroyed.
class MemoryPressureMonitor {
public:
    // Registers the PSI triggers and starts the thread. The error names what
    // is missing; the caller logs the fail-open warning with it.
    static std::expected<std::unique_ptr<MemoryPressureMonitor>, std::string> start(
        std::shared_ptr<MemoryPressureState> state, std::string pressure_file = "/proc/pressure/memory");
    ~MemoryPressureMonitor();
    MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
    MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

    void stop();

private:
    MemoryPressureMonitor() = default;
    void run();

    std::shared_ptr<MemoryPressureState> state_;
    int warning_fd_ = -1;
    int critical_fd_ = -1;
    int stop_fd_ = -1;
    thread::Thread thread_;
};

// Logs each transition and publishes it as a "pressure" event on
// "runtime:memory-guard" through the process-wide emitter.
void publish_memory_pressure_transitions(MemoryPressureState& state);

}  // namespace dovrel::daemon
