#include "core/services/host_sleep_policy.hpp"

#include "base/json.hpp"
#include "core/runtime/event_emitter.hpp"

#include <limits>

namespace dovrel::services::host_sleep_policy {
namespace {

struct Policy {
    std::mutex mutex;
    HostSleepPolicyState state;
};

Policy& policy() {
    static Policy instance;
    return instance;
}

}  // namespace

LockedPolicyState lock_policy_state() {
    auto& p = policy();
    return LockedPolicyState{std::unique_lock(p.mutex), p.state};
}

std::optional<SleepBlockerCommand> evaluate_sleep_policy(HostSleepPolicyState& state, std::string_view reason,
                                                         bool force) {
    const bool block = (state.keep_awake_while_agents_running && !state.running_tasks.empty()) ||
                       (state.keep_awake_while_mobile_connected && state.mobile_devices > 0);
    const auto wanted = block ? SleepDecision::block : SleepDecision::release;
    if (!force && (!state.last_announced || *state.last_announced == wanted)) return std::nullopt;
    state.last_announced = wanted;
    if (state.command_generation < std::numeric_limits<std::uint64_t>::max()) ++state.command_generation;
    return SleepBlockerCommand{wanted, std::string(reason), state.command_generation};
}

void emit_sleep_blocker_command(const std::optional<SleepBlockerCommand>& command) {
    if (!command) return;
    json::object payload;
    payload["action"] = json::text_value(command->decision == SleepDecision::block ? block_sleep_action
                                                                                   : release_sleep_action);
    payload["reason"] = json::text_value(command->reason);
    payload["generation"] = command->generation;
    runtime::event_emitter::emit_retained(std::string(sleep_blocker_channel), sleep_blocker_key, json::write(payload));
}

void keep_awake_settings_updated(bool while_agents_running, bool while_mobile_connected, std::string_view reason) {
    std::optional<SleepBlockerCommand> command;
    {
        auto locked = lock_policy_state();
        locked.state.keep_awake_while_agents_running = while_agents_running;
        locked.state.keep_awake_while_mobile_connected = while_mobile_connected;
        command = evaluate_sleep_policy(locked.state, reason, false);
    }
    emit_sleep_blocker_command(command);
}

void release_for_shutdown() {
    std::optional<SleepBlockerCommand> command;
    {
        auto locked = lock_policy_state();
        locked.state.running_tasks.clear();
        locked.state.mobile_devices = 0;
        command = evaluate_sleep_policy(locked.state, shutdown_reason, false);
    }
    emit_sleep_blocker_command(command);
}

}  // namespace dovrel::services::host_sleep_policy
