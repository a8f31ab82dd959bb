#include "base/text.hpp"
#include "core/daemon/core_api_adapter.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/core_api/export.hpp"
#include "core/daemon/backend_dispatch.hpp"
#include "core/daemon/client_token.hpp"
#include "core/daemon/domain_actor.hpp"
#include "core/daemon/lifecycle_signal.hpp"
#include "core/daemon/owner_watch.hpp"

#include <algorithm>

namespace dovrel::daemon {
namespace {

using protocol::CoreFailure;
namespace tr = transport;

constexpr std::string_view hello_method = "core.hello";
constexpr std::string_view network_status_domain_prefix = "unknown networkStatusRuntime command: ";

// The object a request is decoded from: exactly its four members, `params`
// an empty object when the request had none.
json::value decodable_request(const json::value& request) {
    json::object out;
    const auto* jsonrpc = json::find(request, "jsonrpc");
    out["jsonrpc"] = jsonrpc ? *jsonrpc : json::value(nullptr);
    const auto* id = json::find(request, "id");
    out["id"] = id ? *id : json::value(nullptr);
    const auto* method = json::find(request, "method");
    out["method"] = method ? *method : json::value(nullptr);
    const auto* params = tr::request::params(request);
    out["params"] = params ? *params : json::value(json::object());
    return out;
}

std::string_view method_of(const json::value& request) {
    const auto* m = json::find(request, "method");
    return m && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
}

// `core.hello` on key K, shared by both kinds of client; `hello_ok` tells a
// local caller to register its sink.
CoreResponse hello_step(CoreApiAdapter& adapter, const CoreSessionKey& key, const json::value& raw) {
    auto decoded = decode_core_request_envelope(raw);
    if (!decoded) return raw_request_failure_response(raw, protocol::invalid_request_with_message(decoded.error()));
    const auto* hello = std::get_if<protocol::CoreHelloRequest>(&decoded->value);
    if (!hello) {
        return core_failure(core_request_id(*decoded), protocol::invalid_request_with_message(hello_required_message));
    }
    return adapter.negotiate(key, *hello);
}

bool has_all(const record::TextSet& required, const record::TextSet& granted) {
    return std::ranges::all_of(required, [&](const std::string& c) { return granted.contains(c); });
}

}  // namespace

// ------------------------------------------------------------ contexts and errors

core_api::CoreSessionContext local_session_context() {
    return core_api::CoreSessionContext{
        .sessionId = std::string(local_session_id),
        .clientId = std::string(local_client_id),
        .capabilities = {std::string(core_api::network_status_capability), std::string(workspace_read_capability)},
    };
}

core_api::CoreSessionContext device_session_context(std::string registered_key, std::string_view device_identity) {
    return core_api::CoreSessionContext{
        .sessionId = std::move(registered_key),
        .clientId = std::string(device_client_prefix) + std::string(device_identity),
        .capabilities = {std::string(workspace_read_capability)},
    };
}

CoreFailure negotiation_required_error(std::string_view protocol_version, std::string_view schema_hash) {
    auto f = protocol::known_failure(negotiation_required_message, protocol::CoreErrorCode::protocol_mismatch,
                           protocol::CoreFailurePhase::transport);
    f.details =
        json::object{{"expectedProtocolVersion", json::text_value(protocol_version)}, {"expectedSchemaHash", json::text_value(schema_hash)}};
    return f;
}

CoreFailure subscription_limit_error() {
    auto f = protocol::known_failure(subscription_limit_message, protocol::CoreErrorCode::rate_limited,
                                     protocol::CoreFailurePhase::validation);
    f.details = json::object{{"maxSubscriptionsPerSession", max_subscriptions_per_session}};
    return f;
}

CoreFailure unauthenticated_error() {
    return protocol::known_failure(unauthenticated_message, protocol::CoreErrorCode::unauthenticated,
                         protocol::CoreFailurePhase::authorization);
}

// ------------------------------------------------------------ session signal

void CoreSessionSignal::fire() {
    signal_.cancel();
    std::map<std::uint64_t, std::function<void()>> wakers;
    {
        std::lock_guard lock(mutex_);
        wakers.swap(wakers_);
    }
    for (auto& [id, wake] : wakers) wake();
}

std::uint64_t CoreSessionSignal::on_fire(std::function<void()> wake) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++next_id_;
        if (!signal_.is_cancelled()) {
            wakers_.emplace(id, std::move(wake));
            return id;
        }
    }
    wake();
    return id;
}

void CoreSessionSignal::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    wakers_.erase(id);
}

// ------------------------------------------------------------ the adapter

std::expected<std::shared_ptr<CoreApiAdapter>, std::string> CoreApiAdapter::create(
    std::shared_ptr<const core_api::WorkspaceReadCommands> workspace_reads,
    core_api::NetworkStatusState& network_status) {
    auto registry = core_api::build_core_registry(std::move(workspace_reads));
    if (!registry) {
        return std::unexpected("the compiled workspace registry must be internally complete: " +
                               registry.error().message());
    }
    auto manifest = core_api::export_application_manifest(*registry);
    if (!manifest)
        return std::unexpected("the compiled application manifest must serialize: " + manifest.error().message);
    set_core_command_lane_lookup(&core_command_lane);
    return std::make_shared<CoreApiAdapter>(std::make_shared<const core_api::CoreCommandRegistry>(std::move(*registry)),
                                            std::move(manifest->schemaHash), std::move(manifest->policyRevision),
                                            network_status);
}

bool CoreApiAdapter::established_locked(const CoreSessionKey& key) const {
    auto it = sessions_.find(key);
    return it != sessions_.end() && it->second.negotiated && it->second.protocolVersion == protocol_version() &&
           it->second.schemaHash == schema_hash_ && !it->second.cancellation->fired();
}

std::shared_ptr<CoreSessionSignal> CoreApiAdapter::established_session(const CoreSessionKey& key) const {
    std::lock_guard lock(sessions_mutex_);
    if (!established_locked(key)) return nullptr;
    return sessions_.at(key).cancellation;
}

bool CoreApiAdapter::session_established(const CoreSessionKey& key) const {
    return established_session(key) != nullptr;
}

CoreResponse CoreApiAdapter::negotiate(const CoreSessionKey& key, const protocol::CoreHelloRequest& hello) {
    const auto& id = hello.id.value;
    const auto& params = hello.params;
    if (params.protocolVersion != protocol_version() || params.schemaHash != schema_hash_) {
        end_session(key);
        auto f = negotiation_required_error(protocol_version(), schema_hash_);
        auto& details = f.details.as_object();
        details["receivedProtocolVersion"] = json::text_value(params.protocolVersion);
        details["receivedSchemaHash"] = json::text_value(params.schemaHash);
        return core_failure(id, f);
    }
    {
        std::lock_guard lock(sessions_mutex_);
        // A repeated hello keeps the session as it is: its signal and its
        // subscriptions stay.
        sessions_.try_emplace(
            key, CoreSession{protocol_version(), schema_hash_, true, std::make_shared<CoreSessionSignal>()});
    }
    protocol::CoreHelloResult result{protocol_version(), schema_hash_, {}};
    return core_success(id, record::to_json(result));
}

void CoreApiAdapter::end_session(const CoreSessionKey& key) {
    std::shared_ptr<CoreSessionSignal> cancellation;
    {
        std::lock_guard sessions(sessions_mutex_);
        if (auto it = sessions_.find(key); it != sessions_.end()) {
            cancellation = std::move(it->second.cancellation);
            sessions_.erase(it);
        }
        std::lock_guard subscriptions(subscriptions_mutex_);
        std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.owner == key; });
        subscription_counts_.erase(key);
    }
    if (cancellation) cancellation->fire();
}

void CoreApiAdapter::connection_closed(std::uint64_t connection_id) {
    end_session(CoreSessionKey::local(connection_id));
    std::lock_guard lock(sinks_mutex_);
    sinks_.erase(connection_id);
}

void CoreApiAdapter::register_core_connection_sink(std::uint64_t connection_id, tr::ConnectionWriter writer) {
    std::lock_guard lock(sinks_mutex_);
    sinks_.insert_or_assign(connection_id, std::move(writer));
}

bool CoreApiAdapter::has_connection_sink(std::uint64_t connection_id) const {
    std::lock_guard lock(sinks_mutex_);
    return sinks_.contains(connection_id);
}

// ------------------------------------------------------------ admission

bool CoreApiAdapter::Admission::take(std::uint64_t connection_id) {
    std::lock_guard lock(mutex);
    auto& held = by_connection[connection_id];
    if (held >= max_unauthenticated_requests_per_connection || total >= max_unauthenticated_requests) {
        if (held == 0) by_connection.erase(connection_id);
        return false;
    }
    ++held;
    ++total;
    return true;
}

void CoreApiAdapter::Admission::give_back(std::uint64_t connection_id) {
    std::lock_guard lock(mutex);
    --total;
    if (auto it = by_connection.find(connection_id); it != by_connection.end() && --it->second == 0) {
        by_connection.erase(it);
    }
}

namespace {

struct AdmissionPlace {
    std::shared_ptr<CoreApiAdapter::Admission> admission;
    std::uint64_t connection_id = 0;
    ~AdmissionPlace() { admission->give_back(connection_id); }
};

}  // namespace

std::expected<AdmissionTicket, tr::JsonRpcResponse> CoreApiAdapter::admit_local_request(
    const DaemonState& state, std::uint64_t connection_id, const tr::JsonRpcRequest& request) {
    const std::optional<std::string> token = state ? state->client_token() : std::nullopt;
    if (token && !text::is_blank(*token) && client_token_matches(token, request.params())) return AdmissionTicket{};
    if (!admission_->take(connection_id)) {
        auto f = protocol::known_failure(unauthenticated_admission_message, protocol::CoreErrorCode::rate_limited,
                                         protocol::CoreFailurePhase::queue, true);
        f.details = json::object{{"maxPerConnection", max_unauthenticated_requests_per_connection},
                                 {"maxTotal", max_unauthenticated_requests}};
        return std::unexpected(
            core_response_to_transport(raw_request_failure_response(decodable_request(request.value()), f)));
    }
    return std::make_shared<AdmissionPlace>(admission_, connection_id);
}

RequestAdmission make_core_api_admission(std::shared_ptr<CoreApiAdapter> adapter) {
    return [adapter = std::move(adapter)](const DaemonState& state, std::uint64_t connection_id, DomainId domain,
                                          const tr::JsonRpcRequest& request)
               -> std::expected<AdmissionTicket, tr::JsonRpcResponse> {
        if (domain != DomainId::backend_events || !is_core_api_method(request.method())) return AdmissionTicket{};
        return adapter->admit_local_request(state, connection_id, request);
    };
}

// ------------------------------------------------------------ local requests

tr::JsonRpcResponse CoreApiAdapter::handle_local_core_request(const DaemonState& state, const RpcConnection& connection,
                                                              const json::value& request,
                                                              std::chrono::steady_clock::time_point received) {
    json::value raw = decodable_request(request);
    const auto key = CoreSessionKey::local(connection.id);

    if (method_of(raw) == hello_method) {
        auto answer = hello_step(*this, key, raw);
        if (is_success(answer)) register_core_connection_sink(connection.id, connection.writer);
        return core_response_to_transport(std::move(answer));
    }

    auto refuse = [&](const CoreFailure& f) {
        return core_response_to_transport(raw_request_failure_response(raw, f));
    };
    if (!session_established(key)) return refuse(negotiation_required_error(protocol_version(), schema_hash_));
    const std::optional<std::string> token = state ? state->client_token() : std::nullopt;
    if (!token || text::is_blank(*token)) return refuse(unauthenticated_error());
    auto& params = raw.as_object()["params"];
    if (!params.is_object()) return refuse(protocol::invalid_request_with_message(params_not_object_message));
    if (!client_token_matches(token, &params)) return refuse(unauthenticated_error());
    strip_client_token(&params);
    auto decoded = decode_core_request_envelope(raw);
    if (!decoded) return refuse(protocol::invalid_request_with_message(decoded.error()));

    register_core_connection_sink(connection.id, connection.writer);
    auto served = serve_core_request(key, local_session_context(), *decoded, received);
    deliver_core_notifications(served.notifications);
    return core_response_to_transport(std::move(served.response));
}

// ------------------------------------------------------------ serving

CoreServeResult CoreApiAdapter::serve_core_request(const CoreSessionKey& key,
                                                   const core_api::CoreSessionContext& context,
                                                   const protocol::CoreRequestEnvelope& request,
                                                   std::chrono::steady_clock::time_point received) {
    const std::string& id = core_request_id(request);
    auto cancellation = established_session(key);
    if (!cancellation) return {core_failure(id, negotiation_required_error(protocol_version(), schema_hash_)), {}};
    if (text::is_blank(context.sessionId) || text::is_blank(context.clientId)) return {core_failure(id, unauthenticated_error()), {}};

    if (std::holds_alternative<protocol::CoreCapabilitiesRequest>(request.value)) {
        return {capabilities(id, context), {}};
    }
    if (const auto* r = std::get_if<protocol::CoreInvokeRequest>(&request.value)) {
        return {invoke(id, context, r->params, received, cancellation), {}};
    }
    if (const auto* r = std::get_if<protocol::CoreSubscribeRequest>(&request.value)) {
        return subscribe(id, key, context, r->params);
    }
    if (const auto* r = std::get_if<protocol::CoreUnsubscribeRequest>(&request.value)) {
        return {unsubscribe(id, key, r->params), {}};
    }
    // Decoded but not served: core.authenticate, core.ping, core.cancel,
    // core.confirm.
    return {core_failure(id, protocol::known_failure(command_not_found_message, protocol::CoreErrorCode::not_found,
                                           protocol::CoreFailurePhase::validation)),
            {}};
}

CoreResponse CoreApiAdapter::capabilities(const std::string& id, const core_api::CoreSessionContext& context) const {
    protocol::CoreCapabilitiesResult result;
    result.policyRevision = policy_revision_;
    result.capabilityIds = context.capabilities;
    for (const auto& [command_id, command] : registry_->commands()) {
        if (has_all(command.contract.requiredCapabilities, context.capabilities)) result.commandIds.insert(command_id);
    }
    for (const auto& [event_id, event] : registry_->events()) {
        if (has_all(event.contract.requiredCapabilities, context.capabilities)) result.eventIds.insert(event_id);
    }
    return core_success(id, record::to_json(result));
}

RpcRequestHandler make_core_api_domain_handler(std::shared_ptr<CoreApiAdapter> adapter) {
    return
        [adapter = std::move(adapter)](const DaemonState& state, const DomainRouting&, const RpcConnection& connection,
                                       RequestContext& context) -> tr::JsonRpcResponse {
            return adapter->handle_local_core_request(state, connection, context.request, context.received_at);
        };
}

std::string_view core_command_lane(std::string_view command) {
    const auto* registration = core_api::routing_registry()->command(command);
    if (!registration) return {};
    const auto& cost = registration->contract.costClass;
    if (cost == "workspace_discovery" || cost == "workspace_navigation") return cost;
    return {};
}

std::shared_ptr<core_api::WorkspaceReadService> make_daemon_workspace_read_service(
    const DaemonState& state, std::shared_ptr<BackendDispatcher> backend) {
    core_api::WorkspaceReadServiceOptions options;
    options.daemon = [weak = std::weak_ptr<DaemonRuntimeState>(state),
                      backend = std::move(backend)]() -> std::optional<core_api::WorkspaceDaemonAccess> {
        auto daemon = weak.lock();
        if (!daemon || !backend) return std::nullopt;
        core_api::WorkspaceDaemonAccess access;
        access.secondary = daemon->role == DaemonRole::secondary;
        access.environment_id = daemon->environment_id;
        access.run_gated_request = [backend](std::string_view domain, std::string_view command,
                                             json::value args) -> std::expected<json::value, std::string> {
            RequestContext request{std::chrono::steady_clock::now(), nullptr, 0, domain_id_for_name(domain)};
            BackendInvokeParams params;
            params.domain = std::string(domain);
            params.command = std::string(command);
            params.args = std::move(args);
            return backend->run_gated_request(request, std::move(params));
        };
        return access;
    };
    return std::make_shared<core_api::WorkspaceReadService>(std::move(options));
}

// ------------------------------------------------------------ paired devices

void handle_device_core_request(CoreDeviceGateway& gateway, const DeviceConnection& device,
                                const json::value& request) {
    if (auto refusal = gateway.validate_device_session(device)) {
        gateway.send_core_response(device, core_response_to_json(raw_request_failure_response(request, *refusal)));
        return;
    }
    if (!gateway.device_registered(device)) return;
    auto adapter = gateway.core_api_adapter();
    if (!adapter) {
        auto f = protocol::known_failure(core_api_unavailable_message, protocol::CoreErrorCode::unavailable,
                               protocol::CoreFailurePhase::dependency, true);
        gateway.send_core_response(device, core_response_to_json(raw_request_failure_response(request, f)));
        return;
    }

    const auto key = CoreSessionKey::device(device.session_token);
    auto context = device_session_context(device.registered_key, device.device_identity);
    CoreResponse answer;
    if (method_of(request) == hello_method) {
        answer = hello_step(*adapter, key, request);
    } else if (!adapter->session_established(key)) {
        answer = raw_request_failure_response(
            request, negotiation_required_error(adapter->protocol_version(), adapter->schema_hash()));
    } else if (text::is_blank(device.session_token) || text::is_blank(context.sessionId) ||
               text::is_blank(context.clientId)) {
        answer = raw_request_failure_response(request, unauthenticated_error());
    } else if (auto decoded = decode_core_request_envelope(request); !decoded) {
        answer = raw_request_failure_response(request, protocol::invalid_request_with_message(decoded.error()));
    } else {
        // Device sessions receive no notifications: what serving produced is
        // dropped.
        answer = adapter->serve_core_request(key, context, *decoded, std::chrono::steady_clock::now()).response;
    }

    if (auto refusal = gateway.validate_device_session(device)) {
        adapter->end_session(key);
        answer = raw_request_failure_response(request, *refusal);
    }
    gateway.send_core_response(device, core_response_to_json(answer));
}

void end_device_core_session(CoreApiAdapter& adapter, std::string_view device_session_token) {
    adapter.end_session(CoreSessionKey::device(std::string(device_session_token)));
}

// ------------------------------------------------------------ the networkStatusRuntime domain

std::function<void(const core_api::NetworkStatusSnapshot&)> network_status_lifecycle_signal(const DaemonState& state) {
    return [weak = std::weak_ptr<DaemonRuntimeState>(state)](const core_api::NetworkStatusSnapshot& snapshot) {
        LifecycleSignalInput signal;
        signal.kind = LifecycleSignalKind::network_status;
        signal.isOnline = snapshot.online;
        signal.observedAtMs = snapshot.checkedAt;
        if (auto daemon = weak.lock()) handle_lifecycle_signal(daemon, signal);
    };
}

CommandReply handle_network_status_command(const DaemonState& state, core_api::NetworkStatusState& network_status,
                                           std::string_view command, std::string_view params,
                                           core_api::NetworkStatusHooks hooks) {
    if (command == "start") {
        // Only the first start reads its arguments; later ones start nothing.
        if (!network_status.started()) {
            json::value args = nullptr;
            if (!text::is_blank(params)) {
                auto parsed = json::read(params);
                if (!parsed) {
                    return std::unexpected(
                        DomainHandlerError{"invalid networkStatusRuntime start arguments: " + parsed.error().message(),
                                           HandlerErrorStatus::InvalidArg});
                }
                args = std::move(*parsed);
            }
            auto config = core_api::network_status_config_from_args(args);
            if (!config) return std::unexpected(DomainHandlerError{config.error(), HandlerErrorStatus::InvalidArg});
            if (!hooks.on_change) hooks.on_change = network_status_lifecycle_signal(state);
            if (auto started = network_status.start(std::move(*config), std::move(hooks)); !started) {
                return std::unexpected(DomainHandlerError{started.error(), HandlerErrorStatus::GenericFailure});
            }
        }
        return record::to_text(network_status.read().snapshot);
    }
    if (command == "getSnapshot") return record::to_text(network_status.read().snapshot);
    return std::unexpected(DomainHandlerError{std::string(network_status_domain_prefix) + std::string(command),
                                              HandlerErrorStatus::GenericFailure});
}

std::shared_ptr<DomainHandler> make_network_status_domain_handler(DaemonState state) {
    return make_sync_command_adapter([state = std::move(state)](std::string command, std::string params) {
        return handle_network_status_command(state, core_api::network_status_state(), command, params);
    });
}

}  // namespace dovrel::daemon
