#pragma once
// What the backend event actor needs of a subscribed connection: its id,
// whether its writer has closed, a best-effort queue that never waits, a
// reliable queue that waits a bounded time, and flush markers. The
// connection's writer implements it (see `connection_writer_sink`); tests
// use their own.

#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::daemon {

// One notification, serialised once and shared by every connection it goes
// to. `params` is the same notification's params for writers that serialise
// themselves.
struct SharedNotification {
    std::string_view method;                       // static storage ("backend.event")
    std::string channel_kind;                      // "task:status", "terminal:event", ...
    std::shared_ptr<const std::string> text;       // the whole JSON-RPC line without its newline
    std::shared_ptr<const json::value> params;
};

// Fires once the writer has written everything queued before its marker.
class FlushAcknowledgement {
public:
    virtual ~FlushAcknowledgement() = default;
    virtual bool wait_until(std::chrono::steady_clock::time_point deadline) = 0;
};

class SubscriptionNotificationSink {
public:
    virtual ~SubscriptionNotificationSink() = default;

    virtual std::uint64_t connection_id() const = 0;
    virtual bool writer_closed() const = 0;
    // Queues without waiting; false when the queue is full or the writer closed.
    virtual bool offer_notification(const SharedNotification& notification) = 0;
    // Queues on the connection's reliable control queue, waiting a bounded
    // time for room; false when it could not (the connection is then closed).
    virtual bool send_reliable_notification(const SharedNotification& notification) = 0;
    // Queues a flush marker and wakes the writer; null when refused.
    virtual std::shared_ptr<FlushAcknowledgement> offer_flush_marker() = 0;
};

}  // namespace dovrel::daemon
