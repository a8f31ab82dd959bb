#pragma once
// The control plane: the daemon's own `rpc.*` methods and the two protocol
// descriptors, answered inline on the connection's reader thread before a
// request reaches the router.

#include "base/record.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr int control_failure_code = -32001;

enum class ControlMethod : std::uint8_t {
    ping,
    identity,
    lifecycle_signal,
    owner_heartbeat,
    health_snapshot,
    terminal_resource_report,
    host_process_register,
    host_process_unregister,
    backend_protocol,
    terminal_protocol,
};

std::optional<ControlMethod> control_method_index(std::string_view method);
bool is_control_method(std::string_view method);

// Which control methods an endpoint answers: all on the RPC endpoint, only
// `rpc.identity` on the events endpoint, none on the terminal events endpoint.
enum class ControlScope : std::uint8_t { rpc, events, terminal };

// The control step of an endpoint: not handled (nullopt) or one response.
std::optional<transport::JsonRpcResponse> handle_control_request(ControlScope scope, const DaemonState& state,
                                                                 const transport::JsonRpcRequest& request);

struct OwnerHeartbeatInput {
    record::Omittable<std::uint64_t> observedAtMs;
};
DOVREL_RECORD(OwnerHeartbeatInput, (observedAtMs), .closed = false, .positional = true)

struct TerminalResourceReportInput {
    std::uint64_t electronMainRssBytes = 0;
    std::optional<std::uint64_t> rendererHeapBytes;
    std::uint64_t rendererFullXterms = 0;
    std::optional<std::uint64_t> rendererWorkerUtilizationMillis;
};
DOVREL_RECORD(TerminalResourceReportInput,
              (electronMainRssBytes, rendererHeapBytes, rendererFullXterms, rendererWorkerUtilizationMillis),
              .closed = false, .positional = true)

struct HostProcessRegisterInput {
    std::string resourceId;
    std::string resourceKind;
    std::uint32_t pid = 0;
};
DOVREL_RECORD(HostProcessRegisterInput, (resourceId, resourceKind, pid), .closed = false, .positional = true)

struct HostProcessUnregisterInput {
    std::string resourceId;
    std::uint32_t pid = 0;
};
DOVREL_RECORD(HostProcessUnregisterInput, (resourceId, pid), .closed = false, .positional = true)

inline constexpr std::string_view computer_use_helper_kind = "computer-use-helper";

// The fixed descriptors and the identity, as the control plane answers them.
json::object backend_protocol_descriptor();
json::object terminal_protocol_descriptor();
json::object daemon_identity(const DaemonState& state);

}  // namespace dovrel::daemon
