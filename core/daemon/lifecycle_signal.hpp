#pragma once
// What the owner tells the daemon about the machine and itself
// (`rpc.lifecycleSignal`): a lifecycle recovery after the machine comes
// back, the one shutdown job, and updates of the owner heartbeat state.

#include "base/record.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/shutdown.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dovrel::daemon {

struct LifecycleSignalInput {
    LifecycleSignalKind kind = LifecycleSignalKind::suspend;
    std::optional<std::string> source;
    std::optional<ShutdownTrigger> trigger;
    std::optional<bool> isOnline;
    std::optional<std::uint64_t> observedAtMs;
    std::optional<std::uint64_t> hostDeadlineMs;
};
DOVREL_RECORD(LifecycleSignalInput, (kind, source, trigger, isOnline, observedAtMs, hostDeadlineMs), .closed = false,
              .positional = true)

enum class LifecycleRecoveryReason : std::uint8_t { resume, unlock_screen, network_online };
DOVREL_TEXT_ENUM(LifecycleRecoveryReason, "resume", "unlock-screen", "network-online")

inline constexpr std::uint64_t long_screen_lock_ms = 60000;
inline constexpr std::uint64_t recovery_spacing_ms = 120001;

// The process-wide gate that decides recoveries and the shutdown.
struct LifecycleRecoveryGate {
    std::optional<std::uint64_t> locked_at_ms;
    std::optional<std::uint64_t> last_recovery_at_ms;
    bool shutdown_requested = false;
    std::optional<bool> last_online;
};

// What one signal decided.
struct LifecycleDecision {
    std::optional<LifecycleRecoveryReason> recovery;
    std::optional<ShutdownRequest> shutdown;
};

// Applies a signal at time `t` to the gate (pure; the caller holds the lock).
LifecycleDecision decide_lifecycle_signal(LifecycleRecoveryGate& gate, const LifecycleSignalInput& input,
                                          std::uint64_t t);

// A client-supplied time, kept within five minutes of the daemon's clock so
// that a wrong clock on the other side cannot stretch or cut short the
// heartbeat and recovery windows.
std::uint64_t clamp_client_time(std::optional<std::uint64_t> client_ms, std::uint64_t now_ms);
inline constexpr std::uint64_t client_clock_tolerance_ms = 5 * 60 * 1000;

// Applies one decoded signal: the gate, then a recovery or the shutdown job,
// then (suspend, resume, shutdown) the owner heartbeat state. Never fails.
void handle_lifecycle_signal(const DaemonState& state, const LifecycleSignalInput& input);

// The recovery run after the machine comes back; the subsystems that
// recover install it. Runs on "dovrel-daemon-lifecycle-recovery-<reason>".
// Recoveries of one reason coalesce: while one runs, any number of further
// requests of that reason make it run once more when it ends, on the same
// thread (no thread per signal); requests within a short quiet time after a
// run join the same burst, and each burst writes one log line
// ("daemon lifecycle recovery", with its signal and run counts).
using LifecycleRecoveryHandler = std::function<void(const DaemonState&, LifecycleRecoveryReason)>;
void set_lifecycle_recovery_handler(LifecycleRecoveryHandler handler);
void schedule_lifecycle_recovery(const DaemonState& state, LifecycleRecoveryReason reason);

// A copy of the process-wide gate (for tests and diagnostics).
LifecycleRecoveryGate lifecycle_recovery_gate_snapshot();

}  // namespace dovrel::daemon
