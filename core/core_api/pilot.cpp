#include "core/core_api/pilot.hpp"

namespace dovrel::core_api {

std::expected<void, CoreRegistryError> register_network_status_contracts(CoreRegistryBuilder& builder) {
    DOVREL_TRY((builder.command<NetworkStatusGetSnapshotParams, NetworkStatusGetSnapshotResult>(
        std::string(network_status_get_snapshot_command), std::string(network_status_namespace),
        new_read_contract(std::string(network_status_capability), 5000),
        [](CoreInvocationContext, NetworkStatusGetSnapshotParams) { return network_status_snapshot(); })));

    CoreEventContract updated;
    updated.requiredCapabilities = {std::string(network_status_capability)};
    updated.delivery = CoreEventDelivery::stateful;
    updated.snapshotMethod = std::string(network_status_get_snapshot_command);
    updated.streamIdentity = std::string(network_status_updated_event);
    updated.replayRetention = 32;
    updated.producerLifecycle = "runtime";
    updated.visibility = "authenticated";
    return builder.event<NetworkStatusUpdatedSelector, NetworkStatusSnapshot>(
        std::string(network_status_updated_event), std::string(network_status_namespace), std::move(updated));
}

CommandFuture<NetworkStatusGetSnapshotResult> network_status_snapshot() {
    protocol::CoreFailure f;
    f.message = "network status runtime unavailable";
    f.code = protocol::CoreErrorCode::unavailable;
    f.failurePhase = protocol::CoreFailurePhase::dependency;
    f.outcome = protocol::CoreOutcome::known_failed;
    f.retryable = true;
    return CommandFuture<NetworkStatusGetSnapshotResult>::ready(std::unexpected(std::move(f)));
}

}  // namespace dovrel::core_api
