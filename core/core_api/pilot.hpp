#pragma once
// The network status runtime and its Core API command and event.
//
// A background loop tells whether the machine is online: each cycle first
// looks for a usable network interface, then asks a short list of HTTP
// endpoints whether they answer as expected. A snapshot that differs from
// the previous one (online flag, status or reason; never the times) is kept
// in a numbered history of 32 entries and published twice on the process
// event emitter: as the snapshot ("network-status:update", for the desktop)
// and as the record the event bridge turns into `core.event` notifications
// of `networkStatusRuntime.updated` ("core-bridge:network-status:update").
// `networkStatusRuntime.getSnapshot` answers the current snapshot with the
// cursor of the latest event, so a client reads and then subscribes from
// exactly that point.
//
//   auto& state = network_status_state();                   // process-wide
//   NetworkStatusConfig config = DOVREL_TRY(network_status_config_from_args(args));
//   start_network_status_runtime(state, std::move(config), hooks);  // once per state
//
// The HTTP client (libcurl, certificate checks on) and the interface list
// (getifaddrs) stay in pilot.cpp; tests put their own in through
// `NetworkStatusHooks`.

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/thread.hpp"
#include "core/core_api/registry.hpp"
#include "protocol/wire.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::core_api {

inline constexpr std::string_view network_status_namespace = "networkStatusRuntime";
inline constexpr std::string_view network_status_get_snapshot_command = "networkStatusRuntime.getSnapshot";
inline constexpr std::string_view network_status_updated_event = "networkStatusRuntime.updated";
inline constexpr std::string_view network_status_capability = "network_status.read";

// Channels of the process event emitter.
inline constexpr std::string_view network_status_update_channel = "network-status:update";
inline constexpr std::string_view network_status_bridge_channel = "core-bridge:network-status:update";

// Why a snapshot says what it says.
inline constexpr std::string_view network_reason_startup = "startup";
inline constexpr std::string_view network_reason_interface_unavailable = "interface_unavailable";
inline constexpr std::string_view network_reason_probe_failed = "probe_failed";
inline constexpr std::string_view network_reason_probe_succeeded = "probe_succeeded";

inline constexpr std::size_t network_status_history_capacity = 32;
inline constexpr std::chrono::milliseconds network_probe_timeout{3000};
inline constexpr std::chrono::milliseconds default_network_poll_interval{5000};
inline constexpr std::chrono::milliseconds minimum_network_poll_interval{1000};

// Whether the machine is online, as of `checkedAt` (Unix ms).
struct NetworkStatusSnapshot {
    std::string status;  // "online" or "offline"
    bool online = false;
    std::string reason;  // "startup", "interface_unavailable", "probe_failed", "probe_succeeded"
    std::uint64_t checkedAt = 0;
    std::uint64_t updatedAt = 0;
    friend bool operator==(const NetworkStatusSnapshot&, const NetworkStatusSnapshot&) = default;
};
DOVREL_RECORD(NetworkStatusSnapshot, (status, online, reason, checkedAt, updatedAt))

// A snapshot made now: `status` follows `online`, both times are `now_ms`.
NetworkStatusSnapshot make_network_status_snapshot(bool online, std::string_view reason, std::uint64_t now_ms);

struct NetworkStatusGetSnapshotParams {};
DOVREL_RECORD(NetworkStatusGetSnapshotParams, (), .positional = true)

// The current snapshot with the cursor of the latest published event.
struct NetworkStatusGetSnapshotResult {
    NetworkStatusSnapshot snapshot;
    protocol::CoreCursor cursor;
};
DOVREL_RECORD(NetworkStatusGetSnapshotResult, (snapshot, cursor))

struct NetworkStatusUpdatedSelector {};
DOVREL_RECORD(NetworkStatusUpdatedSelector, ())

// Adds `networkStatusRuntime.getSnapshot`, then `networkStatusRuntime.updated`.
std::expected<void, CoreRegistryError> register_network_status_contracts(CoreRegistryBuilder& builder);

// ------------------------------------------------------------ state and history

// One published change.
struct NetworkStatusHistoryEntry {
    std::string eventId;          // a new UUID version 7
    protocol::CoreCursor cursor;  // "networkStatusRuntime.updated", the epoch, the entry's sequence
    std::uint64_t occurredAtMs = 0;
    NetworkStatusSnapshot snapshot;
    friend bool operator==(const NetworkStatusHistoryEntry&, const NetworkStatusHistoryEntry&) = default;
};

// The payload of "core-bridge:network-status:update".
struct CoreNetworkStatusBridgeRecord {
    std::string eventId;
    protocol::CoreCursor cursor;
    std::uint64_t occurredAtMs = 0;
    NetworkStatusSnapshot snapshot;
};
DOVREL_RECORD(CoreNetworkStatusBridgeRecord, (eventId, cursor, occurredAtMs, snapshot))

struct NetworkStatusReading {
    NetworkStatusSnapshot snapshot;
    std::uint64_t epoch = 0;
    std::uint64_t latest_sequence = 0;
};

struct NetworkStatusHistory {
    std::uint64_t epoch = 0;
    std::uint64_t latest_sequence = 0;
    std::vector<NetworkStatusHistoryEntry> entries;  // oldest first
};

struct NetworkStatusConfig;
struct NetworkStatusHooks;

// The shared network status: the current snapshot, the stream's epoch (never
// 0, new with every process), the latest sequence and the last 32 changes.
// Every read and update takes its mutex briefly; nothing waits under it.
class NetworkStatusState {
public:
    // A random epoch.
    NetworkStatusState();
    // A given epoch (0 becomes 1).
    explicit NetworkStatusState(std::uint64_t epoch);
    ~NetworkStatusState();
    NetworkStatusState(const NetworkStatusState&) = delete;
    NetworkStatusState& operator=(const NetworkStatusState&) = delete;

    NetworkStatusReading read() const;
    NetworkStatusHistory history() const;
    std::optional<NetworkStatusHistoryEntry> find_entry(std::string_view event_id) const;

    // Replaces the current snapshot. When it differs from the previous one
    // (online flag, status or reason) the latest sequence moves on by one
    // (staying at its maximum once there) and a history entry is appended
    // (dropping the oldest past 32); that entry is returned.
    std::optional<NetworkStatusHistoryEntry> record(NetworkStatusSnapshot next);

    // Starts the probe loop on its own thread the first time; later calls
    // start nothing and return false. The loop runs until this state is
    // destroyed (the process-wide one: for the rest of the process).
    std::expected<bool, std::string> start(NetworkStatusConfig config, NetworkStatusHooks hooks);
    bool started() const;

private:
    mutable std::mutex mutex_;
    NetworkStatusSnapshot snapshot_;
    std::uint64_t epoch_ = 1;
    std::uint64_t latest_sequence_ = 0;
    std::vector<NetworkStatusHistoryEntry> history_;
    bool started_ = false;
    thread::Thread loop_;  // last: stopped and joined first
};

// The process-wide state, created on first use; it is never destroyed.
NetworkStatusState& network_status_state();

// The result of `networkStatusRuntime.getSnapshot` from the process-wide
// state (creating it does not start the loop).
CommandFuture<NetworkStatusGetSnapshotResult> network_status_snapshot();
NetworkStatusGetSnapshotResult network_status_snapshot_result(const NetworkStatusState& state);

// ------------------------------------------------------------ probing

struct NetworkProbeTarget {
    std::string url;
    std::optional<long> expected_status;       // else any status from 200 to 399
    std::optional<std::string> body_contains;  // the body must contain this text
    friend bool operator==(const NetworkProbeTarget&, const NetworkProbeTarget&) = default;
};

struct NetworkStatusConfig {
    std::vector<NetworkProbeTarget> targets;
    std::chrono::milliseconds poll_interval = default_network_poll_interval;
};

// The two targets used when the client names none: a connectivity check that
// answers 204, and a trace page whose body carries "ip=".
std::vector<NetworkProbeTarget> default_network_probe_targets();

// The configuration of the domain's `start` command from its arguments
// (null or an object with the optional members `pollMs`, `probeUrls` and
// `probeUrl`): every non-blank trimmed `probeUrls` entry, else a non-blank
// trimmed `probeUrl`, else the defaults; `pollMs` raised to 1000, 5000 when
// absent. A member of the wrong type is an error naming it.
std::expected<NetworkStatusConfig, std::string> network_status_config_from_args(const json::value& args);

// One address of one interface.
struct InterfaceAddress {
    std::string name;
    bool loopback = false;                 // the interface carries the loopback flag
    int family = 0;                        // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
};

// The machine's interface addresses (getifaddrs); entries without an IPv4 or
// IPv6 address are left out.
std::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses();

// True when some interface without the loopback flag has an IPv4 address
// other than 0.0.0.0 and 127.x.x.x, or an IPv6 address other than :: and ::1.
bool has_usable_interface(std::span<const InterfaceAddress> addresses);

struct HttpProbeResponse {
    long status = 0;   // of the final response, after redirects
    std::string body;  // read only when asked for
};

// A blocking HTTP client for the probes; one request at a time.
class NetworkProbeClient {
public:
    virtual ~NetworkProbeClient() = default;
    // GET `url`; the error says why no response was had.
    virtual std::expected<HttpProbeResponse, std::string> get(const std::string& url, bool read_body) = 0;
};

// The libcurl client: http and https only (redirects too), certificate and
// host name checks on, at most `timeout` per request including the body.
std::expected<std::unique_ptr<NetworkProbeClient>, std::string> make_http_probe_client(
    std::chrono::milliseconds timeout = network_probe_timeout);

// Whether one target answers as expected.
bool probe_target(NetworkProbeClient& client, const NetworkProbeTarget& target);

// What a cycle uses besides the configuration; an empty member takes the
// real facility.
struct NetworkStatusHooks {
    // The interface addresses. Empty: `list_interface_addresses`.
    std::function<std::expected<std::vector<InterfaceAddress>, std::string>()> interfaces;
    // Builds the HTTP client once, before the first cycle. Empty:
    // `make_http_probe_client`.
    std::function<std::expected<std::unique_ptr<NetworkProbeClient>, std::string>()> make_client;
    // Publishes one emission. Empty: the process event emitter.
    std::function<void(std::string channel, std::string payload)> emit;
    // Told of every change, before the emissions (the daemon treats it as a
    // "network-status" lifecycle signal, which may schedule a recovery).
    std::function<void(const NetworkStatusSnapshot&)> on_change;
};

// One cycle's snapshot: interfaces, then the targets in order until one
// answers. `client` null: the client could not be built ("probe_failed").
NetworkStatusSnapshot probe_network_status(const NetworkStatusConfig& config, NetworkProbeClient* client,
                                           const NetworkStatusHooks& hooks);

// One whole cycle: probe, record, and on a change tell `on_change` and make
// both emissions. Returns the new history entry when the snapshot changed.
std::optional<NetworkStatusHistoryEntry> run_network_status_cycle(NetworkStatusState& state,
                                                                  const NetworkStatusConfig& config,
                                                                  NetworkProbeClient* client,
                                                                  const NetworkStatusHooks& hooks);

// The loop: builds the client, then one cycle per poll interval until
// `stop` is requested.
void run_network_status_runtime(NetworkStatusState& state, const NetworkStatusConfig& config,
                                const NetworkStatusHooks& hooks, std::stop_token stop);

}  // namespace dovrel::core_api
