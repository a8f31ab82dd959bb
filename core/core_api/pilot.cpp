#include "base/text.hpp"
#include "core/core_api/pilot.hpp"

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/runtime/event_emitter.hpp"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace dovrel::core_api {
namespace {

// Probe bodies are small pages; a body past this size fails its target
// rather than growing without bound.
constexpr std::size_t max_probe_body_bytes = 1u << 20;

constexpr std::string_view default_connectivity_url = "https://www.google.com/generate_204";
constexpr std::string_view default_trace_url = "https://www.cloudflare.com/cdn-cgi/trace";

NetworkProbeTarget url_target(std::string_view url) {
    NetworkProbeTarget t;
    t.url = std::string(url);
    return t;
}

bool changed(const NetworkStatusSnapshot& a, const NetworkStatusSnapshot& b) {
    return a.online != b.online || a.status != b.status || a.reason != b.reason;
}

void emit_default(std::string channel, std::string payload) {
    runtime::event_emitter::emit(std::move(channel), std::move(payload));
}

// ------------------------------------------------------------ libcurl

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    bool keep = false;
    bool overflow = false;
    std::string body;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (!sink->keep) return n;
    if (sink->body.size() + n > max_probe_body_bytes) {
        sink->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body.append(data, n);
    return n;
}

class CurlProbeClient final : public NetworkProbeClient {
public:
    CurlProbeClient(CURL* handle, std::chrono::milliseconds timeout) : handle_(handle), timeout_(timeout) {}
    ~CurlProbeClient() override { curl_easy_cleanup(handle_); }
    CurlProbeClient(const CurlProbeClient&) = delete;
    CurlProbeClient& operator=(const CurlProbeClient&) = delete;

    std::expected<HttpProbeResponse, std::string> get(const std::string& url, bool read_body) override {
        curl_easy_reset(handle_);
        BodySink sink;
        sink.keep = read_body;
        char error[CURL_ERROR_SIZE] = {0};
        auto set = [&](auto option, auto value) { return curl_easy_setopt(handle_, option, value) == CURLE_OK; };
        const bool ok = set(CURLOPT_URL, url.c_str()) && set(CURLOPT_HTTPGET, 1L) && set(CURLOPT_NOSIGNAL, 1L) &&
                        set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count())) &&
                        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count())) &&
                        // The URLs come from the client: plain web requests only, never
                        // file:, scp: and the like, before or after a redirect.
                        set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
                        set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 5L) &&
                        set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
                        set(CURLOPT_WRITEFUNCTION, &write_body) && set(CURLOPT_WRITEDATA, &sink) &&
                        set(CURLOPT_ERRORBUFFER, error);
        if (!ok) return std::unexpected(std::string("the probe request could not be set up"));
        CURLcode rc = curl_easy_perform(handle_);
        if (rc != CURLE_OK) {
            if (sink.overflow) return std::unexpected(std::string("probe response body is too large"));
            return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        return HttpProbeResponse{.status = status, .body = std::move(sink.body)};
    }

private:
    CURL* handle_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

// ------------------------------------------------------------ records and registration

NetworkStatusSnapshot make_network_status_snapshot(bool online, std::string_view reason, std::uint64_t now_ms) {
    return NetworkStatusSnapshot{.status = online ? "online" : "offline",
                                 .online = online,
                                 .reason = std::string(reason),
                                 .checkedAt = now_ms,
                                 .updatedAt = now_ms};
}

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
    updated.replayRetention = network_status_history_capacity;
    updated.producerLifecycle = "runtime";
    updated.visibility = "authenticated";
    return builder.event<NetworkStatusUpdatedSelector, NetworkStatusSnapshot>(
        std::string(network_status_updated_event), std::string(network_status_namespace), std::move(updated));
}

// ------------------------------------------------------------ state

NetworkStatusState::NetworkStatusState() : NetworkStatusState(random::next_u64()) {}

NetworkStatusState::NetworkStatusState(std::uint64_t epoch) : epoch_(std::max<std::uint64_t>(epoch, 1)) {
    const auto now = time::unix_ms_now();
    snapshot_ = make_network_status_snapshot(true, network_reason_startup, now);
    history_.reserve(network_status_history_capacity);
}

NetworkStatusState::~NetworkStatusState() = default;

NetworkStatusReading NetworkStatusState::read() const {
    std::lock_guard lock(mutex_);
    return NetworkStatusReading{snapshot_, epoch_, latest_sequence_};
}

NetworkStatusHistory NetworkStatusState::history() const {
    std::lock_guard lock(mutex_);
    return NetworkStatusHistory{epoch_, latest_sequence_, history_};
}

std::optional<NetworkStatusHistoryEntry> NetworkStatusState::find_entry(std::string_view event_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : history_) {
        if (e.eventId == event_id) return e;
    }
    return std::nullopt;
}

std::optional<NetworkStatusHistoryEntry> NetworkStatusState::record(NetworkStatusSnapshot next) {
    // Made outside the lock: nothing here depends on the state.
    std::string event_id = uuid::v7();
    const auto occurred = time::unix_ms_now();
    std::lock_guard lock(mutex_);
    const bool is_change = changed(snapshot_, next);
    snapshot_ = std::move(next);
    if (!is_change) return std::nullopt;
    if (latest_sequence_ < std::numeric_limits<std::uint64_t>::max()) ++latest_sequence_;
    NetworkStatusHistoryEntry entry{
        .eventId = std::move(event_id),
        .cursor = protocol::CoreCursor{.streamId = std::string(network_status_updated_event),
                                       .epoch = {epoch_},
                                       .sequence = {latest_sequence_}},
        .occurredAtMs = occurred,
        .snapshot = snapshot_,
    };
    if (history_.size() >= network_status_history_capacity) history_.erase(history_.begin());
    history_.push_back(entry);
    return entry;
}

std::expected<bool, std::string> NetworkStatusState::start(NetworkStatusConfig config, NetworkStatusHooks hooks) {
    std::lock_guard lock(mutex_);
    if (started_) return false;
    auto t = thread::spawn("network-status-runtime",
                           [this, config = std::move(config), hooks = std::move(hooks)](std::stop_token stop) {
                               run_network_status_runtime(*this, config, hooks, stop);
                           });
    if (!t) return std::unexpected("failed to start the network status runtime: " + t.error().message());
    loop_ = std::move(*t);
    started_ = true;
    return true;
}

bool NetworkStatusState::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

NetworkStatusState& network_status_state() {
    // Never destroyed: its loop runs until the process ends.
    static NetworkStatusState* state = new NetworkStatusState();
    return *state;
}

NetworkStatusGetSnapshotResult network_status_snapshot_result(const NetworkStatusState& state) {
    auto reading = state.read();
    return NetworkStatusGetSnapshotResult{
        .snapshot = std::move(reading.snapshot),
        .cursor = protocol::CoreCursor{.streamId = std::string(network_status_updated_event),
                                       .epoch = {reading.epoch},
                                       .sequence = {reading.latest_sequence}},
    };
}

CommandFuture<NetworkStatusGetSnapshotResult> network_status_snapshot() {
    return CommandFuture<NetworkStatusGetSnapshotResult>::ready(network_status_snapshot_result(network_status_state()));
}

// ------------------------------------------------------------ configuration

std::vector<NetworkProbeTarget> default_network_probe_targets() {
    return {
        NetworkProbeTarget{.url = std::string(default_connectivity_url), .expected_status = 204, .body_contains = {}},
        NetworkProbeTarget{.url = std::string(default_trace_url), .expected_status = 200, .body_contains = "ip="},
    };
}

std::expected<NetworkStatusConfig, std::string> network_status_config_from_args(const json::value& args) {
    auto invalid = [](std::string_view what) {
        return std::unexpected("invalid networkStatusRuntime start arguments: " + std::string(what));
    };
    NetworkStatusConfig config;
    if (args.is_null()) {
        config.targets = default_network_probe_targets();
        return config;
    }
    const auto* o = args.if_object();
    if (!o) return invalid("expected an object");

    if (const auto* poll = o->if_contains("pollMs"); poll && !poll->is_null()) {
        std::uint64_t ms = 0;
        if (poll->is_uint64())
            ms = poll->get_uint64();
        else if (poll->is_int64() && poll->get_int64() >= 0)
            ms = static_cast<std::uint64_t>(poll->get_int64());
        else
            return invalid("`pollMs` must be an unsigned integer");
        const auto floor = static_cast<std::uint64_t>(minimum_network_poll_interval.count());
        // Far beyond any sensible interval; keeps the duration from overflowing.
        constexpr std::uint64_t ceiling = 24ull * 60 * 60 * 1000;
        config.poll_interval = std::chrono::milliseconds(std::clamp(ms, floor, ceiling));
    }

    if (const auto* urls = o->if_contains("probeUrls"); urls && !urls->is_null()) {
        const auto* a = urls->if_array();
        if (!a) return invalid("`probeUrls` must be an array of strings");
        for (const auto& u : *a) {
            const auto* s = u.if_string();
            if (!s) return invalid("`probeUrls` must be an array of strings");
            auto url = text::trim(std::string_view(s->data(), s->size()));
            if (!url.empty()) config.targets.push_back(url_target(url));
        }
    }
    if (config.targets.empty()) {
        if (const auto* url = o->if_contains("probeUrl"); url && !url->is_null()) {
            const auto* s = url->if_string();
            if (!s) return invalid("`probeUrl` must be a string");
            auto trimmed = text::trim(std::string_view(s->data(), s->size()));
            if (!trimmed.empty()) config.targets.push_back(url_target(trimmed));
        }
    }
    if (config.targets.empty()) config.targets = default_network_probe_targets();
    return config;
}

// ------------------------------------------------------------ interfaces

std::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        InterfaceAddress a;
        a.name = i->ifa_name ? i->ifa_name : "";
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.family = i->ifa_addr->sa_family;
        if (a.family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::memcpy(a.bytes.data(), &in->sin_addr, 4);
        } else if (a.family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

bool has_usable_interface(std::span<const InterfaceAddress> addresses) {
    for (const auto& a : addresses) {
        if (a.loopback) continue;
        if (a.family == AF_INET) {
            const bool unspecified = a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
            if (a.bytes[0] != 127 && !unspecified) return true;
        } else if (a.family == AF_INET6) {
            bool zero_prefix = true;
            for (std::size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && a.bytes[i] == 0;
            const bool unspecified = zero_prefix && a.bytes[15] == 0;
            const bool loopback = zero_prefix && a.bytes[15] == 1;
            if (!unspecified && !loopback) return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ probes

std::expected<std::unique_ptr<NetworkProbeClient>, std::string> make_http_probe_client(
    std::chrono::milliseconds timeout) {
    init_curl_once();
    CURL* handle = curl_easy_init();
    if (!handle) return std::unexpected(std::string("failed to create the HTTP client"));
    return std::make_unique<CurlProbeClient>(handle, timeout);
}

bool probe_target(NetworkProbeClient& client, const NetworkProbeTarget& target) {
    auto response = client.get(target.url, target.body_contains.has_value());
    if (!response) return false;
    if (target.expected_status) {
        if (response->status != *target.expected_status) return false;
    } else if (response->status < 200 || response->status > 399) {
        return false;
    }
    if (target.body_contains && response->body.find(*target.body_contains) == std::string::npos) return false;
    return true;
}

NetworkStatusSnapshot probe_network_status(const NetworkStatusConfig& config, NetworkProbeClient* client,
                                           const NetworkStatusHooks& hooks) {
    auto addresses = hooks.interfaces ? hooks.interfaces() : list_interface_addresses();
    if (!addresses || !has_usable_interface(*addresses)) {
        return make_network_status_snapshot(false, network_reason_interface_unavailable, time::unix_ms_now());
    }
    bool online = false;
    if (client) {
        for (const auto& target : config.targets) {
            if (probe_target(*client, target)) {
                online = true;
                break;
            }
        }
    }
    return make_network_status_snapshot(online, online ? network_reason_probe_succeeded : network_reason_probe_failed,
                                        time::unix_ms_now());
}

std::optional<NetworkStatusHistoryEntry> run_network_status_cycle(NetworkStatusState& state,
                                                                  const NetworkStatusConfig& config,
                                                                  NetworkProbeClient* client,
                                                                  const NetworkStatusHooks& hooks) {
    auto entry = state.record(probe_network_status(config, client, hooks));
    if (!entry) return std::nullopt;
    if (hooks.on_change) hooks.on_change(entry->snapshot);
    const auto& emit = hooks.emit ? hooks.emit : std::function<void(std::string, std::string)>(&emit_default);
    emit(std::string(network_status_update_channel), record::to_text(entry->snapshot));
    CoreNetworkStatusBridgeRecord bridge{entry->eventId, entry->cursor, entry->occurredAtMs, entry->snapshot};
    emit(std::string(network_status_bridge_channel), record::to_text(bridge));
    return entry;
}

void run_network_status_runtime(NetworkStatusState& state, const NetworkStatusConfig& config,
                                const NetworkStatusHooks& hooks, std::stop_token stop) {
    auto built = hooks.make_client ? hooks.make_client() : make_http_probe_client();
    std::unique_ptr<NetworkProbeClient> client;
    if (built) {
        client = std::move(*built);
    } else {
        log::warn("network status probes cannot run; reporting offline", {{"error", json::text_value(built.error())}});
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        run_network_status_cycle(state, config, client.get(), hooks);
        std::unique_lock lock(mutex);
        cv.wait_for(lock, stop, config.poll_interval, [] { return false; });
    }
}

}  // namespace dovrel::core_api
