#pragma once
// Whether the host computer should be kept awake, and the announcement of
// that decision. Sleep is held off while agent tasks run or while a mobile
// device is connected, each governed by a keep-awake setting. The decision is
// a function of one process-wide state behind one mutex; a writer changes the
// state and evaluates under the lock, and publishes the resulting command
// (if any) after releasing it, retained on "host-power:sleep-blocker" under
// the key "current". Until a forced evaluation (the start-up reconciliation)
// has announced a decision, evaluations announce nothing.
//
// Writers in this build: the settings update (reason "settings-updated").

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dovrel::services::host_sleep_policy {

inline constexpr std::string_view sleep_blocker_channel = "host-power:sleep-blocker";
inline constexpr std::string_view sleep_blocker_key = "current";
inline constexpr std::string_view block_sleep_action = "block-sleep";
inline constexpr std::string_view release_sleep_action = "release-sleep";
inline constexpr std::string_view settings_updated_reason = "settings-updated";
inline constexpr std::string_view shutdown_reason = "shutdown";

enum class SleepDecision : std::uint8_t { block, release };

struct HostSleepPolicyState {
    bool keep_awake_while_agents_running = true;
    bool keep_awake_while_mobile_connected = true;
    std::set<std::string> running_tasks;
    std::size_t mobile_devices = 0;  // connected or within their grace period
    std::optional<SleepDecision> last_announced;
    std::uint64_t command_generation = 0;
};

struct SleepBlockerCommand {
    SleepDecision decision = SleepDecision::release;
    std::string reason;
    std::uint64_t generation = 0;
};

struct LockedPolicyState {
    std::unique_lock<std::mutex> lock;
    HostSleepPolicyState& state;
};

// The state under its lock.
LockedPolicyState lock_policy_state();

// The wanted decision; a command when `force` is set or when a decision was
// announced before and the wanted one differs (the generation advances,
// saturating).
std::optional<SleepBlockerCommand> evaluate_sleep_policy(HostSleepPolicyState& state, std::string_view reason,
                                                         bool force);

// Publishes {"action", "reason", "generation"}; none publishes nothing.
void emit_sleep_blocker_command(const std::optional<SleepBlockerCommand>& command);

// The keep-awake settings changed: stores both, evaluates with `reason`
// and publishes the command after the lock is released.
void keep_awake_settings_updated(bool while_agents_running, bool while_mobile_connected,
                                 std::string_view reason = settings_updated_reason);

// The daemon stops: nothing keeps the host awake any more. Publishes a
// release only when the last announced decision blocked sleep.
void release_for_shutdown();

}  // namespace dovrel::services::host_sleep_policy
