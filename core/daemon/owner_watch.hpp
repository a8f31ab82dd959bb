#pragma once
// The owner watchers: the owner-death pipe and the owner process end the
// daemon at once through the emergency exit when the desktop owner is gone;
// the heartbeat watcher only observes whether the owner keeps its heartbeat
// lease and reports a lapse.

#include "base/record.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace dovrel::daemon {

// What the owner tells the daemon about the machine and itself.
enum class LifecycleSignalKind : std::uint8_t { suspend, resume, lock_screen, unlock_screen, shutdown, network_status };
DOVREL_TEXT_ENUM(LifecycleSignalKind, "suspend", "resume", "lock-screen", "unlock-screen", "shutdown", "network-status")

struct HeartbeatSettings {
    std::uint64_t check_interval_ms = 15000;
    std::uint64_t first_heartbeat_grace_ms = 120000;
    std::uint64_t heartbeat_lease_ms = 300000;
    std::uint32_t lapsed_checks_to_expire = 2;
    std::uint64_t stall_threshold_ms = 60000;  // max(4 × check interval, 60 s)
    std::uint64_t suspension_after_stall_ms = 120000;
};
inline constexpr HeartbeatSettings heartbeat_settings{};

// Status codes of the heartbeat watch.
enum class OwnerHeartbeatStatus : std::uint8_t { alive = 0, lapsed_once = 1, expired = 2, owner_suspended = 3, owner_shutting_down = 4 };

struct OwnerHeartbeatSnapshot {
    bool heartbeat_seen = false;
    std::uint64_t last_heartbeat_at_ms = 0;
    bool armed = false;
    std::uint64_t armed_at_ms = 0;
    std::optional<std::uint64_t> suspended_until_ms;
    std::optional<std::uint64_t> last_check_at_ms;
    std::uint32_t expired_checks = 0;
    bool owner_suspended = false;
    bool owner_shutting_down = false;
    OwnerHeartbeatStatus status = OwnerHeartbeatStatus::alive;
};

// The lease judged at `now` (read only): alive, lapsed_once (lapsed),
// owner_suspended or owner_shutting_down.
OwnerHeartbeatStatus judge_owner_lease(const OwnerHeartbeatSnapshot& s, std::uint64_t now_ms,
                                       const HeartbeatSettings& settings = heartbeat_settings);

class OwnerHeartbeatState {
public:
    void arm(std::uint64_t now_ms);
    void record_heartbeat(std::uint64_t t_ms);
    void record_lifecycle_signal(LifecycleSignalKind kind, std::uint64_t t_ms);
    OwnerHeartbeatSnapshot snapshot() const;
    // One check of the watcher at `now`; true when the lease has expired and
    // the watch ends.
    bool check(std::uint64_t now_ms, const HeartbeatSettings& settings = heartbeat_settings);

private:
    mutable std::mutex mutex_;
    OwnerHeartbeatSnapshot s_;
};

// The process-wide owner heartbeat state.
OwnerHeartbeatState& owner_heartbeat_state();

inline constexpr std::string_view owner_watch_status_watching = "watching";
inline constexpr std::string_view owner_watch_status_lost = "lost";

// "dovrel-daemon-owner-death-watch": reads the owner-death pipe until end of
// file or an error, then enters the emergency exit ("owner-pipe-closed").
std::expected<void, std::string> spawn_owner_death_watcher(DaemonState state, int fd);

// "dovrel-daemon-owner-process-watch": waits for the owner process to exit
// (a pidfd), then enters the emergency exit ("owner-process-exited"). An
// owner that is already gone ends the daemon at once.
std::expected<void, std::string> spawn_owner_process_watcher(DaemonState state, std::uint32_t owner_pid);

// "dovrel-daemon-owner-heartbeat-watch": arms the heartbeat state at
// `start_ms` and checks it every 15 s until the lease expires, then logs the
// lapse; the daemon keeps running.
std::expected<void, std::string> spawn_owner_heartbeat_watcher(std::uint64_t start_ms);

}  // namespace dovrel::daemon
