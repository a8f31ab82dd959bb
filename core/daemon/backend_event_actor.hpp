#pragma once
// The backend event actor: the one thread ("dovrel-backend-event-actor")
// that turns published events into `backend.event` notifications. It alone
// owns the subscriptions (which connection listens to which channel), the
// retained store (the last value per key of state channels, at most 64 keys
// per channel, least recently written evicted first) and the sequence of
// retained events (from 1, shared by all channels). Each event is serialised
// once and the same text goes to every subscribed connection.
//
// Publishers hold a `BackendEventsHandle`:
//
//   events.broadcast("task:updated", payload);                  // waits for the actor
//   events.broadcast_retained("codingTime:snapshot", "current", payload);
//   events.try_broadcast("gitStatus:progress", payload);        // never waits
//
// No operation waits on a subscriber's connection: best-effort notifications
// are dropped (and counted per channel kind) when a connection's queue is
// full; reliable deliveries and flushes have a time budget per subscriber,
// and a subscriber that exceeds it is dropped (and counted).

#include "base/json.hpp"
#include "core/daemon/subscription_sink.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr std::string_view backend_event_method = "backend.event";
inline constexpr std::string_view backend_events_actor_name = "backend-events";
inline constexpr std::size_t backend_event_queue_capacity = 1024;
inline constexpr std::size_t retained_keys_per_channel = 64;
inline constexpr auto backend_event_reply_timeout = std::chrono::seconds(30);
// How long one subscriber may hold up a flush.
inline constexpr auto flush_acknowledgement_budget = std::chrono::seconds(2);
// How long one reliable (retained) delivery to one subscriber may take.
inline constexpr auto retained_delivery_budget = std::chrono::milliseconds(250);
inline constexpr std::string_view unknown_daemon_instance = "unknown-daemon";
inline constexpr std::string_view replay_failed_prefix = "failed to replay retained backend event for channel ";

// Actor request failures.
inline constexpr std::string_view actor_queue_full = "queue full";
inline constexpr std::string_view actor_queue_disconnected = "actor queue disconnected";
inline constexpr std::string_view actor_reply_disconnected = "actor reply channel disconnected";

// The notification line: {"jsonrpc":"2.0","method":"backend.event","params":
// {"channel","payload","retained"?}} with params written in byte order of key
// at every depth.
struct RetainedMark {
    std::string_view daemon_instance_id;
    std::string_view key;
    std::uint64_t sequence = 0;
};
std::string serialize_backend_event(std::string_view channel, const json::value& payload,
                                    const std::optional<RetainedMark>& retained);
json::value backend_event_params(std::string_view channel, const json::value& payload,
                                 const std::optional<RetainedMark>& retained);

// The publishers' handle; cheap to copy. The actor ends once every copy is
// gone and its queue is drained.
class BackendEventsHandle {
public:
    BackendEventsHandle() = default;

    // Replays the channel's retained events to the subscriber, then
    // registers it (replacing an earlier subscription of the same connection
    // to the channel). Error: "failed to replay retained backend event for
    // channel <channel>", or an actor request failure.
    std::expected<void, std::string> subscribe(std::shared_ptr<SubscriptionNotificationSink> subscriber,
                                               std::string channel) const;
    std::expected<void, std::string> unsubscribe(std::string channel, std::uint64_t connection_id) const;
    std::expected<void, std::string> remove_conn(std::uint64_t connection_id) const;
    std::expected<void, std::string> broadcast(std::string channel, json::value payload) const;
    // Broadcasts, then waits until every subscriber's writer has written the
    // event, at most the flush budget in all (subscribers are waited for
    // together); a subscriber that did not confirm in time is dropped.
    std::expected<void, std::string> broadcast_and_flush(std::string channel, json::value payload) const;
    std::expected<void, std::string> broadcast_retained(std::string channel, std::string key, json::value payload) const;
    // Never waits; an event the queue cannot take is lost and counted.
    void try_broadcast(std::string channel, json::value payload) const;

    // Broadcasts refused by a full (or gone) command queue.
    std::uint64_t dropped_broadcast_count() const;
    // Notifications a connection's full queue refused, by channel kind.
    std::map<std::string, std::uint64_t> notification_drop_counts() const;
    // Subscribers dropped because they exceeded their time budget or their
    // reliable delivery failed, by channel kind.
    std::map<std::string, std::uint64_t> subscriber_drop_counts() const;

    explicit operator bool() const { return senders_ != nullptr; }

private:
    friend std::expected<BackendEventsHandle, std::string> start_backend_event_actor(std::string daemon_instance_id);
    struct Senders;
    std::shared_ptr<Senders> senders_;
};

// Starts the actor thread. `daemon_instance_id` empty: "unknown-daemon".
// Error: "spawn backend event actor".
std::expected<BackendEventsHandle, std::string> start_backend_event_actor(std::string daemon_instance_id);

// A listener for every event published on "task-launch:event" (installed at
// most once per process; later installs are refused).
using TaskLaunchEventListener = std::function<void(const std::string& channel, const json::value& payload)>;
bool install_task_launch_event_listener(TaskLaunchEventListener listener);

}  // namespace dovrel::daemon
