#pragma once
// The Core API adapter: one per daemon. It serves the typed Core API
// (`core.hello` ... `core.confirm`) for local clients on the daemon's RPC
// connections and for paired devices whose requests the mobile gateway
// hands over, keeps one session per connection (or device session), checks
// every request's authentication, and runs `core.capabilities`,
// `core.invoke` (under a deadline and the session's cancellation) and
// `core.subscribe` / `core.unsubscribe` (with replay of retained network
// status events from a client's cursor).
//
// Where the daemon plugs it in:
//
//   auto adapter = DOVREL_TRY(CoreApiAdapter::create(make_workspace_read_commands(service)));
//   rpc_dispatcher->set(DomainId::backend_events, make_core_api_domain_handler(adapter));  // RPC endpoint
//   connection_closed = [adapter](const DaemonState&, std::uint64_t id) { adapter->connection_closed(id); };
//   bridge_hooks.deliver_network_status = [adapter](const auto& r) { adapter->deliver_network_status(r); };
//
// Locks: the session table's before the subscription table's when both are
// held; the connection sink map alone; none is held across a command.

#include "core/core_api/invocation.hpp"
#include "core/core_api/pilot.hpp"
#include "core/core_api/registry.hpp"
#include "core/core_api/workspaces.hpp"
#include "core/daemon/backend_event_bridge.hpp"
#include "core/daemon/core_api_decode.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/daemon/domain_registry.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/transport.hpp"
#include "protocol/error.hpp"
#include "protocol/wire.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view core_event_method = "core.event";
inline constexpr std::string_view local_session_id = "local-daemon-session";
inline constexpr std::string_view local_client_id = "local-daemon-client";
inline constexpr std::string_view device_client_prefix = "paired-device:";
inline constexpr std::string_view workspace_read_capability = "workspace.read";

inline constexpr std::string_view negotiation_required_message = "protocol negotiation required";
inline constexpr std::string_view unauthenticated_message = "authenticated session required";
inline constexpr std::string_view command_not_found_message = "command not found";
inline constexpr std::string_view permission_denied_message = "permission denied";
inline constexpr std::string_view resync_required_message = "event replay requires a fresh snapshot";
inline constexpr std::string_view core_api_unavailable_message = "core API unavailable";
inline constexpr std::string_view hello_required_message = "core.hello is required";
inline constexpr std::string_view params_not_object_message = "params must be an object";

// Subscriptions one session may hold at once; `core.subscribe` past it is
// refused (`rate_limited`, "subscription limit reached", details
// `maxSubscriptionsPerSession`) until the session unsubscribes.
inline constexpr std::size_t max_subscriptions_per_session = 256;
inline constexpr std::string_view subscription_limit_message = "subscription limit reached";

// Core API requests of local connections that carry no valid client token
// (`core.hello`, and whatever is refused before authentication) queued or
// running at once: per connection and for all connections together, a small
// share of the lane's 1,024 places, so that authenticated sessions keep
// being served. Past either bound a request is answered at once
// (`rate_limited`, retryable, phase `queue`).
inline constexpr std::size_t max_unauthenticated_requests_per_connection = 64;
inline constexpr std::size_t max_unauthenticated_requests = 256;
inline constexpr std::string_view unauthenticated_admission_message = "too many unauthenticated requests";

// Whose session: a local connection (by id) or a paired device (by its
// device session token). Equal only when kind and value are.
struct CoreSessionKey {
    enum class Kind : std::uint8_t { local, device };
    Kind kind = Kind::local;
    std::uint64_t connection_id = 0;
    std::string device_token;

    static CoreSessionKey local(std::uint64_t connection_id) { return {Kind::local, connection_id, {}}; }
    static CoreSessionKey device(std::string token) { return {Kind::device, 0, std::move(token)}; }
    friend auto operator<=>(const CoreSessionKey&, const CoreSessionKey&) = default;
    friend bool operator==(const CoreSessionKey&, const CoreSessionKey&) = default;
};

// A notification for the session of `owner`.
struct CoreNotification {
    std::string method;  // "core.event" (or "core.capabilitiesChanged")
    json::value params;
};
using OwnedNotification = std::pair<CoreSessionKey, CoreNotification>;

struct CoreServeResult {
    CoreResponse response;
    std::vector<OwnedNotification> notifications;
};

struct CoreSubscription {
    std::string event;
    CoreSessionKey owner;
};

// The session contexts of the two kinds of client.
core_api::CoreSessionContext local_session_context();
core_api::CoreSessionContext device_session_context(std::string registered_key, std::string_view device_identity);

// `protocol_mismatch` "protocol negotiation required" with the expected
// version and hash.
protocol::CoreFailure negotiation_required_error(std::string_view protocol_version, std::string_view schema_hash);
protocol::CoreFailure unauthenticated_error();
protocol::CoreFailure subscription_limit_error();

class InvocationPool;

// The cancellation of one session: fired once, when the session ends. Every
// running invocation of the session watches a child of its signal and asks
// to be woken when it fires.
class CoreSessionSignal {
public:
    const core_api::CancellationSignal& signal() const { return signal_; }
    bool fired() const { return signal_.is_cancelled(); }
    // Cancels the signal, then runs every registered wake-up.
    void fire();
    // Runs `wake` when the signal fires (at once when it has fired already);
    // the id takes it back.
    std::uint64_t on_fire(std::function<void()> wake);
    void forget(std::uint64_t id);

private:
    core_api::CancellationSignal signal_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> wakers_;
};

class CoreApiAdapter {
public:
    // Builds the registry around `workspace_reads`, exports the contract and
    // creates the adapter; also tells the router which lane each command's
    // cost class runs on. The errors are the daemon's start-up messages.
    static std::expected<std::shared_ptr<CoreApiAdapter>, std::string> create(
        std::shared_ptr<const core_api::WorkspaceReadCommands> workspace_reads,
        core_api::NetworkStatusState& network_status = core_api::network_status_state());

    CoreApiAdapter(std::shared_ptr<const core_api::CoreCommandRegistry> registry, std::string schema_hash,
                   std::string policy_revision, core_api::NetworkStatusState& network_status);
    ~CoreApiAdapter();
    CoreApiAdapter(const CoreApiAdapter&) = delete;
    CoreApiAdapter& operator=(const CoreApiAdapter&) = delete;

    const std::string& protocol_version() const { return registry_->version(); }
    const std::string& schema_hash() const { return schema_hash_; }
    const std::string& policy_revision() const { return policy_revision_; }
    const core_api::CoreCommandRegistry& registry() const { return *registry_; }

    // A request of a local connection, as the Core API domain handler gets
    // it (JSON-RPC version already checked); blocks until it is answered.
    transport::JsonRpcResponse handle_local_core_request(const DaemonState& state, const RpcConnection& connection,
                                                         const json::value& request,
                                                         std::chrono::steady_clock::time_point received);

    // Admission on the reader thread, before a local Core API request is
    // queued: a request with the valid client token is not counted; any
    // other takes one place of its connection's and of the common budget
    // until its job is done, or is refused at once when either is full.
    std::expected<AdmissionTicket, transport::JsonRpcResponse> admit_local_request(
        const DaemonState& state, std::uint64_t connection_id, const transport::JsonRpcRequest& request);

    // The places those requests hold; one lock, held only to count.
    struct Admission {
        std::mutex mutex;
        std::size_t total = 0;
        std::unordered_map<std::uint64_t, std::size_t> by_connection;  // connections holding places
        bool take(std::uint64_t connection_id);
        void give_back(std::uint64_t connection_id);
    };

    // `core.hello` for key K: establishes the session, or ends it on a
    // version or hash mismatch.
    CoreResponse negotiate(const CoreSessionKey& key, const protocol::CoreHelloRequest& hello);

    // Every request kind but `core.hello` on an established session.
    CoreServeResult serve_core_request(const CoreSessionKey& key, const core_api::CoreSessionContext& context,
                                       const protocol::CoreRequestEnvelope& request,
                                       std::chrono::steady_clock::time_point received);

    // Ends the key's session (its running invocations end "request
    // cancelled") and drops its subscriptions.
    void end_session(const CoreSessionKey& key);
    bool session_established(const CoreSessionKey& key) const;

    // What the RPC endpoint's connection-closed callback does: ends the
    // connection's session and forgets its notification sink.
    void connection_closed(std::uint64_t connection_id);

    // The local connection that notifications of its session go to.
    void register_core_connection_sink(std::uint64_t connection_id, transport::ConnectionWriter writer);
    bool has_connection_sink(std::uint64_t connection_id) const;

    // Queues each notification on its local connection; device owners and
    // connections without a sink are skipped.
    void deliver_core_notifications(const std::vector<OwnedNotification>& notifications);

    // One `core.event` per subscription to "networkStatusRuntime.updated",
    // in ascending subscription id order.
    std::vector<OwnedNotification> live_event_notifications(const core_api::NetworkStatusHistoryEntry& entry) const;

    // The event bridge's network status update: the matching history entry
    // (or the record itself once the entry has left the history) to every
    // subscriber.
    void deliver_network_status(const CoreNetworkStatusBridgeRecord& record);
    void deliver_network_status(const core_api::NetworkStatusHistoryEntry& entry);

    std::vector<std::pair<std::string, CoreSubscription>> subscriptions() const;

private:
    struct CoreSession {
        std::string protocolVersion;
        std::string schemaHash;
        bool negotiated = false;
        std::shared_ptr<CoreSessionSignal> cancellation;
    };

    // The session's cancellation when the session is established.
    std::shared_ptr<CoreSessionSignal> established_session(const CoreSessionKey& key) const;
    bool established_locked(const CoreSessionKey& key) const;

    CoreResponse capabilities(const std::string& id, const core_api::CoreSessionContext& context) const;
    CoreResponse invoke(const std::string& id, const core_api::CoreSessionContext& context,
                        const protocol::CoreInvokeParams& params, std::chrono::steady_clock::time_point received,
                        const std::shared_ptr<CoreSessionSignal>& cancellation);
    CoreServeResult subscribe(const std::string& id, const CoreSessionKey& key,
                              const core_api::CoreSessionContext& context, const protocol::CoreSubscribeParams& params);
    CoreResponse unsubscribe(const std::string& id, const CoreSessionKey& key,
                             const protocol::CoreUnsubscribeParams& params);

    void forget_subscription_locked(const CoreSessionKey& key);  // subscriptions_mutex_ held

    std::shared_ptr<const core_api::CoreCommandRegistry> registry_;
    std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();  // shared with its tickets
    std::string schema_hash_;
    std::string policy_revision_;
    core_api::NetworkStatusState& network_status_;
    std::unique_ptr<InvocationPool> invocations_;

    mutable std::mutex sessions_mutex_;  // before subscriptions_mutex_
    std::map<CoreSessionKey, CoreSession> sessions_;
    mutable std::mutex subscriptions_mutex_;
    std::map<std::string, CoreSubscription> subscriptions_;
    std::map<CoreSessionKey, std::size_t> subscription_counts_;  // under subscriptions_mutex_
    mutable std::mutex sinks_mutex_;
    std::unordered_map<std::uint64_t, transport::ConnectionWriter> sinks_;
};

// The handler of `DomainId` 2 on the RPC endpoint: every Core API request of
// a connection goes to the adapter.
RpcRequestHandler make_core_api_domain_handler(std::shared_ptr<CoreApiAdapter> adapter);

// The RPC endpoint's admission: Core API requests go through
// `admit_local_request`; every other request is let through uncounted.
RequestAdmission make_core_api_admission(std::shared_ptr<CoreApiAdapter> adapter);

// The daemon's workspace read service: one list read and eight get reads at
// a time; it reaches the daemon state through a weak handle and runs its
// `workspaceMutationRuntime` requests through `backend`'s gated path.
std::shared_ptr<core_api::WorkspaceReadService> make_daemon_workspace_read_service(
    const DaemonState& state, std::shared_ptr<BackendDispatcher> backend);

// The lane a `core.invoke` of `command` runs on: its cost class when that
// names a lane ("workspace_discovery", "workspace_navigation"), else "".
std::string_view core_command_lane(std::string_view command);

// ------------------------------------------------------------ paired devices

// What the gateway passes with each Core API request of a paired device.
struct DeviceConnection {
    std::string session_token;    // the session key
    std::string registered_key;   // the key the device is registered under (the session id)
    std::string device_identity;  // the client id is "paired-device:" followed by it
};

// What the adapter needs of the mobile gateway.
class CoreDeviceGateway {
public:
    virtual ~CoreDeviceGateway() = default;
    // The adapter the gateway was given; null: none.
    virtual std::shared_ptr<CoreApiAdapter> core_api_adapter() const = 0;
    // Nothing when the device session is valid, else the refusal.
    virtual std::optional<protocol::CoreFailure> validate_device_session(const DeviceConnection& device) = 0;
    // Whether the device is still in the gateway's device registry (read
    // under the registry's lock).
    virtual bool device_registered(const DeviceConnection& device) = 0;
    // Sends one JSON-RPC answer on the device's connection.
    virtual void send_core_response(const DeviceConnection& device, const json::value& response) = 0;
};

// A Core API request of a paired device: validated against the gateway
// before and after it is served; answered through the gateway (or not at
// all when the device is no longer registered).
void handle_device_core_request(CoreDeviceGateway& gateway, const DeviceConnection& device, const json::value& request);

// What `end_device_core_session` does when the gateway ends a device session.
void end_device_core_session(CoreApiAdapter& adapter, std::string_view device_session_token);

// ------------------------------------------------------------ the networkStatusRuntime domain

// The `networkStatusRuntime` domain: "start" (configures and starts the
// probe loop once; later calls start nothing) and "getSnapshot"; both answer
// the current snapshot. A change is handed to the daemon's lifecycle gate
// as a "network-status" signal.
// A change as a "network-status" lifecycle signal of the daemon, which may
// schedule a recovery once the network is back; the default `on_change` of
// the domain's loop.
std::function<void(const core_api::NetworkStatusSnapshot&)> network_status_lifecycle_signal(const DaemonState& state);

CommandReply handle_network_status_command(const DaemonState& state, core_api::NetworkStatusState& network_status,
                                           std::string_view command, std::string_view params,
                                           core_api::NetworkStatusHooks hooks = {});
std::shared_ptr<DomainHandler> make_network_status_domain_handler(DaemonState state);

}  // namespace dovrel::daemon
