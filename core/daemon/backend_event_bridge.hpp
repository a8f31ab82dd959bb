#pragma once
// The backend event bridge: one thread ("backend-event-bridge") that takes
// the events of the process-wide emitter, filters and enriches them, turns
// their payload text into JSON and publishes them on the backend event actor
// (retained when they were emitted under a key). Three channels take other
// roads: stale git status repository sets are dropped, network status
// updates go to Core API subscribers, and palette snapshots on the default
// daemon start the aggregate palette refresh instead.
//
// The forwarder that feeds the bridge never blocks an emitter: plain events
// are dropped (and counted) while 4096 wait; retained events are coalesced
// per (channel, key), the latest value replacing a waiting one.
//
// What later subsystems know (the active context projection, which
// repository sets are current, how environments publish, Core API
// subscribers, the palette refresh) comes in through `BackendEventBridgeHooks`;
// an empty hook has the neutral behaviour noted next to it.

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/thread.hpp"
#include "core/daemon/backend_event_actor.hpp"
#include "core/runtime/event_emitter.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr std::size_t bridge_queue_capacity = 4096;

// ------------------------------------------------------------ network status record

struct RawCoreCursor {
    std::string streamId;
    std::string epoch;     // unsigned 64-bit, decimal text
    std::string sequence;  // unsigned 64-bit, decimal text
};
DOVREL_RECORD(RawCoreCursor, (streamId, epoch, sequence), .closed = false, .positional = true)

struct NetworkStatusSnapshot {
    std::string status;
    bool online = false;
    std::string reason;
    std::int64_t checkedAt = 0;
    std::int64_t updatedAt = 0;
};
DOVREL_RECORD(NetworkStatusSnapshot, (status, online, reason, checkedAt, updatedAt), .closed = false, .positional = true)

struct CoreNetworkStatusBridgeRecord {
    std::string eventId;
    RawCoreCursor cursor;
    std::int64_t occurredAtMs = 0;
    NetworkStatusSnapshot snapshot;
};
DOVREL_RECORD(CoreNetworkStatusBridgeRecord, (eventId, cursor, occurredAtMs, snapshot), .closed = false,
              .positional = true)

// The record of a payload, or nothing when it does not decode (or its
// cursor numbers are not unsigned 64-bit decimal texts).
std::optional<CoreNetworkStatusBridgeRecord> decode_network_status_record(std::string_view payload);

// ------------------------------------------------------------ hooks

struct ActiveContextProjection {
    std::string projection_id;
    std::string project_id;
    std::string workspace_id;
    std::string scope;  // "workspace" or "project"
};

// A git status repository set as the currentness checks see it.
struct RepoSetFacts {
    std::string project_id;
    std::string workspace_id;
    std::string scope;
    std::uint64_t context_generation = 0;
};

struct BackendEventBridgeHooks {
    // The current active context projection. Empty: there is none, nothing
    // is enriched.
    std::function<std::optional<ActiveContextProjection>()> active_context_projection;

    // Currentness of a repository set, one check per kind of set. Empty:
    // the set counts as current.
    std::function<bool(std::string_view task_id, const RepoSetFacts&)> task_route_matches;
    std::function<bool(std::string_view projection_id, const RepoSetFacts&)> projection_is_current;
    std::function<bool(std::string_view environment_id, std::uint64_t route_generation, const RepoSetFacts&)>
        environment_route_matches;
    std::function<bool(const RepoSetFacts&)> active_context_matches;

    // Starts the aggregate palette refresh (default daemon). Empty: nothing
    // to start.
    std::function<void()> start_palette_aggregate_refresh;

    // Delivers a network status update to the Core API subscribers of
    // "networkStatusRuntime.updated". Empty: there are none.
    std::function<void(const CoreNetworkStatusBridgeRecord&)> deliver_network_status;

    // Publishes one event on the backend event actor, retained when `key` is
    // set (environments wrap events of secondary daemons here). Empty: a
    // plain `broadcast` or `broadcast_retained`.
    std::function<void(const std::string& channel, json::value payload, const std::optional<std::string>& key)> publish;
};

// ------------------------------------------------------------ the bridge

struct BridgeEvent {
    std::string channel;
    std::string payload;  // JSON text
    std::optional<std::string> retention_key;
};

class BackendEventBridge : public std::enable_shared_from_this<BackendEventBridge> {
public:
    // Starts the bridge thread. `daemon_role` is "default" or "secondary".
    // Error: "spawn backend event bridge".
    static std::expected<std::shared_ptr<BackendEventBridge>, std::string> start(BackendEventsHandle events,
                                                                                 std::string daemon_role,
                                                                                 BackendEventBridgeHooks hooks = {});
    ~BackendEventBridge();
    BackendEventBridge(const BackendEventBridge&) = delete;
    BackendEventBridge& operator=(const BackendEventBridge&) = delete;

    // Registers the forwarder as a keyed listener of `emitter` (which first
    // replays its retained events); returns the listener id.
    std::uint64_t attach(runtime::event_emitter::EventEmitter& emitter);

    // The forwarder: queues one emitted event; never waits.
    void forward(const runtime::event_emitter::EmittedEvent& event, const std::optional<std::string>& key);

    // Stops taking events; the thread handles what is queued, then ends.
    void stop();

    // Plain events dropped because the queue was full or the bridge had ended.
    std::uint64_t dropped_event_count() const;

    // One event's way, as the bridge thread runs it (public for tests).
    void process(BridgeEvent event);

private:
    BackendEventBridge(BackendEventsHandle events, std::string daemon_role, BackendEventBridgeHooks hooks);
    void run();
    std::optional<BridgeEvent> take();
    bool repo_set_is_current(const json::value& payload) const;
    void publish(const std::string& channel, json::value payload, const std::optional<std::string>& key);

    BackendEventsHandle events_;
    std::string daemon_role_;
    BackendEventBridgeHooks hooks_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::list<BridgeEvent> queue_;
    std::map<std::string, std::list<BridgeEvent>::iterator> retained_waiting_;  // channel '\0' key
    std::size_t plain_waiting_ = 0;
    bool stopped_ = false;
    std::uint64_t dropped_ = 0;
    thread::Thread thread_;
};

// ------------------------------------------------------------ start-up

struct BackendEventFanOut {
    BackendEventsHandle events;
    std::shared_ptr<BackendEventBridge> bridge;
};

// Starts the backend event actor and the bridge, and registers the bridge's
// forwarder with the process-wide emitter (which replays what it retains).
// Call it before anything emits. Errors: "spawn backend event actor",
// "spawn backend event bridge".
std::expected<BackendEventFanOut, std::string> start_backend_event_fan_out(std::string daemon_instance_id,
                                                                          std::string daemon_role,
                                                                          BackendEventBridgeHooks hooks = {});

}  // namespace dovrel::daemon
