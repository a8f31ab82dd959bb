#include "core/daemon/control.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/daemon/client_token.hpp"
#include "core/daemon/health.hpp"
#include "core/daemon/host_process.hpp"
#include "core/daemon/lifecycle_signal.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/text.hpp"

#include <unistd.h>

#include <array>

namespace dovrel::daemon {

namespace tr = transport;

namespace {

constexpr std::array<std::string_view, 10> control_methods = {
    "rpc.ping",
    "rpc.identity",
    "rpc.lifecycleSignal",
    "rpc.ownerHeartbeat",
    "rpc.healthSnapshot",
    "terminal.resourceReport",
    "rpc.hostProcessRegister",
    "rpc.hostProcessUnregister",
    "backend.protocol",
    "terminal.protocol",
};

constexpr std::array<std::string_view, 81> terminal_methods = {
    "terminal.restoreStartupSessions", "terminal.createTaskAndStart", "terminal.listTaskLaunchJobs",
    "terminal.promoteTaskLaunch", "terminal.notifyTaskLaunchRendererReady", "terminal.getTaskRestoreRegistrySnapshot",
    "terminal.taskOpened", "terminal.taskClosed", "terminal.taskVisibilityLease",
    "terminal.taskTerminal.restorePresentationReady", "terminal.taskTerminal.setInputDraftState",
    "terminal.taskTerminal.start", "terminal.taskTerminal.submitPrompt", "terminal.taskTerminal.steer",
    "terminal.taskTerminal.sendTerminalInput", "terminal.taskTerminal.resize", "terminal.taskTerminal.terminate",
    "terminal.taskTerminal.kill", "terminal.start", "terminal.startSession", "terminal.listSessions",
    "terminal.resolveBinding", "terminal.listAgentRuntimeSessions", "terminal.getSessionInfo", "terminal.write",
    "terminal.listEnvironmentTerminals", "terminal.createEnvironmentShell", "terminal.createEnvironmentProcess",
    "terminal.updateEnvironmentProcess", "terminal.renameEnvironmentTerminal", "terminal.reorderEnvironmentTerminals",
    "terminal.runEnvironmentProcess", "terminal.stopEnvironmentProcess", "terminal.deleteEnvironmentTerminal",
    "terminal.changeEnvironmentShellDirectory", "terminal.updateEnvironmentTerminalCwd",
    "terminal.resolveEnvironmentTerminalStatuses", "terminal.environmentTerminalClientReady",
    "terminal.loadEnvironmentTerminalSnapshot", "terminal.storeEnvironmentTerminalSnapshot",
    "terminal.getForegroundProcess", "terminal.sessionListeningPorts", "terminal.resize", "terminal.kill",
    "terminal.shutdownAllSessions", "terminal.getPtyCapacity", "terminal.touchViewed", "terminal.touchActivity",
    "terminal.setMeta", "terminal.setPresentationState", "terminal.captureOutputBarrier", "terminal.initTaskDb",
    "terminal.closeTaskDb", "terminal.sessionsForWorkspace", "terminal.sessionsForProject",
    "terminal.activatePanelBackgroundJobs", "terminal.allocateTaskEnv", "terminal.releaseTaskEnv",
    "terminal.getTaskEnv", "terminal.buildTaskEnvVars", "terminal.cleanupTaskEnv", "terminal.cleanupAllTaskEnvs",
    "terminal.listTaskEnvs", "terminal.applyTaskStatusIntent", "terminal.terminateTaskSession",
    "terminal.stopAllAgentRuntimeSessions", "terminal.stopAgentRuntimeSession",
    "terminal.stopAgentRuntimeSessionsByScope", "terminal.startTaskAgentSwitch", "terminal.getTaskAgentSwitch",
    "terminal.getLatestTaskAgentSwitch", "terminal.resumeTaskAgentSwitch", "terminal.cancelTaskAgentSwitch",
    "terminal.acknowledgeTaskAgentSwitch", "terminal.lifecycleSnapshot", "terminal.lifecycleAck",
    "terminal.lifecycleSubscribe", "terminal.lifecycleUnsubscribe", "terminal.updateSenderIds", "terminal.subscribe",
    "terminal.unsubscribe",
};

json::array text_array(std::initializer_list<std::string_view> items) {
    json::array a;
    for (auto s : items) a.emplace_back(boost::json::string_view(s.data(), s.size()));
    return a;
}

json::value optional_text(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

json::object accepted() { return json::object{{"accepted", true}}; }

// The outcome of one control method: a result, or the failure text answered
// with -32001.
using Outcome = std::expected<json::value, std::string>;

template <class T>
std::expected<T, std::string> decode_params(const tr::JsonRpcRequest& request) {
    const json::value* params = request.params();
    auto decoded = record::from_json<T>(params ? *params : json::value(nullptr));
    if (!decoded) return std::unexpected(decoded.error().message);
    return std::move(*decoded);
}

std::expected<std::string, std::string> validate_host_process_field(std::string_view name, std::string_view value) {
    auto t = trim(value);
    if (t.empty() || t.size() > 128) return std::unexpected(std::string(name) + " must contain between 1 and 128 bytes");
    return std::string(t);
}

Outcome host_process_register(const DaemonState&, const tr::JsonRpcRequest& request) {
    auto input = decode_params<HostProcessRegisterInput>(request);
    if (!input) return std::unexpected(input.error());
    HostProcessOwnerScope scope;
    if (trim(input->resourceKind) != computer_use_helper_kind) {
        auto workspace = current_account_workspace();
        if (!workspace) return std::unexpected(workspace.error());
        scope = *workspace;
    }
    auto& registry = host_process_registry();
    if (registry.closed()) return std::unexpected(std::string(host_registration_closed_message));
    auto resource_id = validate_host_process_field("resourceId", input->resourceId);
    if (!resource_id) return std::unexpected(resource_id.error());
    auto resource_kind = validate_host_process_field("resourceKind", input->resourceKind);
    if (!resource_kind) return std::unexpected(resource_kind.error());
    if (input->pid == 0 || input->pid == static_cast<std::uint32_t>(::getpid())) {
        return std::unexpected(std::string("host process pid is invalid"));
    }
    if (input->pid == 1) return std::unexpected("refusing invalid process ID " + std::to_string(input->pid));
    // A full registry refuses before any descriptor is opened.
    if (auto room = registry.has_room(*resource_id); !room) return std::unexpected(room.error());
    auto identity = probe_process_identity(input->pid);
    if (!identity) return std::unexpected(identity.error());
    auto tree = capture_process_tree(*identity);
    if (!tree) return std::unexpected(tree.error());
    HostProcessEntry entry{*resource_id, *resource_kind, input->pid, *identity, std::move(*tree), std::move(scope)};
    if (auto inserted = registry.insert(std::move(entry)); !inserted) return std::unexpected(inserted.error());
    return accepted();
}

Outcome host_process_unregister(const DaemonState&, const tr::JsonRpcRequest& request) {
    auto input = decode_params<HostProcessUnregisterInput>(request);
    if (!input) return std::unexpected(input.error());
    auto resource_id = validate_host_process_field("resourceId", input->resourceId);
    if (!resource_id) return std::unexpected(resource_id.error());
    auto& registry = host_process_registry();
    auto entry = registry.find(*resource_id);
    if (!entry || entry->pid != input->pid) return accepted();
    auto probe = probe_host_process(entry->identity);
    switch (probe.outcome) {
        case HostProcessProbe::running: registry.remove_if_pid(*resource_id, input->pid); break;
        case HostProcessProbe::exited_unreaped:
        case HostProcessProbe::gone:
        case HostProcessProbe::pid_reused:
            // What is left of the tree is ended through its pidfds, so a
            // process that took over the pid is never touched.
            if (terminate_process_tree(entry->tree)) registry.remove_if_pid(*resource_id, input->pid);
            break;
        case HostProcessProbe::failed:
            log::warn("host process probe failed; keeping its registration",
                      {{"resource_id", json::value(*resource_id)}, {"error", json::value(probe.error)}});
            break;
    }
    return accepted();
}

Outcome run_method(ControlMethod method, const DaemonState& state, const tr::JsonRpcRequest& request) {
    switch (method) {
        case ControlMethod::ping: return json::value(json::object{{"pong", true}});
        case ControlMethod::identity: return json::value(daemon_identity(state));
        case ControlMethod::lifecycle_signal: {
            auto input = decode_params<LifecycleSignalInput>(request);
            if (!input) return std::unexpected(input.error());
            handle_lifecycle_signal(state, *input);
            return json::value(accepted());
        }
        case ControlMethod::owner_heartbeat: {
            auto input = decode_params<OwnerHeartbeatInput>(request);
            if (!input) return std::unexpected(input.error());
            auto now = time::unix_ms_now();
            owner_heartbeat_state().record_heartbeat(clamp_client_time(input->observedAtMs, now));
            return json::value(accepted());
        }
        case ControlMethod::health_snapshot:
            return json::value(serialize_health_snapshot(build_health_snapshot(state)));
        case ControlMethod::terminal_resource_report: {
            auto input = decode_params<TerminalResourceReportInput>(request);
            if (!input) return std::unexpected(input.error());
            state->store_renderer_report(RendererResourceReport{input->electronMainRssBytes, input->rendererHeapBytes,
                                                                input->rendererFullXterms,
                                                                input->rendererWorkerUtilizationMillis,
                                                                std::chrono::steady_clock::now()});
            return json::value(accepted());
        }
        case ControlMethod::host_process_register: return host_process_register(state, request);
        case ControlMethod::host_process_unregister: return host_process_unregister(state, request);
        case ControlMethod::backend_protocol: return json::value(backend_protocol_descriptor());
        case ControlMethod::terminal_protocol: return json::value(terminal_protocol_descriptor());
    }
    return std::unexpected(std::string("unknown control method"));
}

bool needs_token(ControlMethod m) {
    auto i = static_cast<int>(m);
    return i >= 1 && i <= 7;
}

}  // namespace

std::optional<ControlMethod> control_method_index(std::string_view method) {
    for (std::size_t i = 0; i < control_methods.size(); ++i) {
        if (control_methods[i] == method) return static_cast<ControlMethod>(i);
    }
    return std::nullopt;
}

bool is_control_method(std::string_view method) { return control_method_index(method).has_value(); }

std::optional<tr::JsonRpcResponse> handle_control_request(ControlScope scope, const DaemonState& state,
                                                          const tr::JsonRpcRequest& request) {
    auto method = control_method_index(request.method());
    if (!method) return std::nullopt;
    if (scope == ControlScope::terminal) return std::nullopt;
    if (scope == ControlScope::events && *method != ControlMethod::identity) return std::nullopt;
    auto id = request.id_or_null();
    if (request.jsonrpc() != "2.0") {
        return tr::jsonrpc_error_response(std::move(id), invalid_version_code, std::string(invalid_version_message));
    }
    if (needs_token(*method) && !client_token_matches(state ? state->client_token() : std::nullopt, request.params())) {
        return tr::jsonrpc_error_response(std::move(id), unauthorized_code, std::string(unauthorized_message));
    }
    if (!state) return tr::jsonrpc_error_response(std::move(id), control_failure_code, "daemon state is unavailable");
    auto outcome = run_method(*method, state, request);
    if (!outcome) return tr::jsonrpc_error_response(std::move(id), control_failure_code, std::move(outcome.error()));
    return tr::jsonrpc_result_response(std::move(id), std::move(*outcome));
}

json::object backend_protocol_descriptor() {
    return json::object{{"transport", "ndjson-jsonrpc-over-stream"},
                        {"methods", text_array({"backend.invoke", "backend.subscribe", "backend.unsubscribe"})},
                        {"notifications", text_array({"backend.event"})},
                        {"status", "alpha"}};
}

json::object terminal_protocol_descriptor() {
    json::array methods;
    methods.reserve(terminal_methods.size());
    for (auto m : terminal_methods) methods.emplace_back(boost::json::string_view(m.data(), m.size()));
    return json::object{{"transport", "ndjson-jsonrpc-over-stream"},
                        {"methods", std::move(methods)},
                        {"notifications", text_array({"terminal.lifecycle"})},
                        {"terminalDataVersion", 4},
                        {"terminalLifecycleVersion", 1},
                        {"chatStreamVersion", 4},
                        {"terminalInputVersion", 1},
                        {"terminalInputProvenance", true},
                        {"status", "alpha"}};
}

json::object daemon_identity(const DaemonState& handle) {
    const auto& state = *handle;
    auto owner = state.owner_record();
    json::object o;
    o["pid"] = static_cast<std::uint32_t>(::getpid());
    o["instanceId"] = state.daemon_instance_id.empty() ? json::value(nullptr) : json::value(state.daemon_instance_id);
    o["socketPath"] = optional_text(state.socket_path);
    o["environmentId"] = state.environment_id;
    o["daemonRole"] = daemon_role_name(state.role);
    o["protocolVersion"] = state.protocol_version;
    o["runtimeGenerationId"] = optional_text(state.runtime_generation_id);
    o["runtimeProfile"] = state.runtime_profile.to_json();
    o["ownerPid"] = owner.owner_pid ? json::value(*owner.owner_pid) : json::value(nullptr);
    o["ownerInstanceId"] = optional_text(owner.owner_instance_id);
    o["ownerMode"] = optional_text(owner.owner_mode);
    o["ownerDeathFdStatus"] = optional_text(owner.owner_death_fd_status);
    o["ownerProcessWatchStatus"] = optional_text(owner.owner_process_watch_status);
    o["ownerHealth"] = serialize_health_snapshot(build_health_snapshot(handle));
    return o;
}

}  // namespace dovrel::daemon
