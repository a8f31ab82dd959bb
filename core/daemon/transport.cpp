#include "core/daemon/transport.hpp"

#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/record.hpp"
#include "base/thread.hpp"
#include "core/daemon/diagnostics.hpp"
#include "core/daemon/domain_actor.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/text.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <thread>

namespace dovrel::daemon::transport {

namespace {

constexpr std::uint8_t transport_event_source = 5;
constexpr std::string_view transport_category = "daemon_transport";
constexpr std::int64_t writer_closed_code = -32012;
constexpr auto patient_wait = std::chrono::seconds(2);
constexpr auto reliable_wait = std::chrono::milliseconds(25);
constexpr std::size_t read_chunk = 65536;

json::value text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto d = std::chrono::steady_clock::now() - since;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// ------------------------------------------------------------ requests

namespace request {

std::string_view jsonrpc(const json::value& r) {
    const auto* v = json::find(r, "jsonrpc");
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::string_view method(const json::value& r) {
    const auto* v = json::find(r, "method");
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

const json::value* id(const json::value& r) {
    const auto* v = json::find(r, "id");
    return v && !v->is_null() ? v : nullptr;
}

json::value id_or_null(const json::value& r) {
    const auto* v = id(r);
    return v ? *v : json::value(nullptr);
}

const json::value* params(const json::value& r) {
    const auto* v = json::find(r, "params");
    return v && !v->is_null() ? v : nullptr;
}

json::value* params(json::value& r) {
    auto* o = r.if_object();
    if (!o) return nullptr;
    auto* v = o->if_contains("params");
    return v && !v->is_null() ? v : nullptr;
}

}  // namespace request

std::string_view JsonRpcRequest::jsonrpc() const { return request::jsonrpc(value_); }
std::string_view JsonRpcRequest::method() const { return request::method(value_); }
const json::value* JsonRpcRequest::id() const { return request::id(value_); }
json::value JsonRpcRequest::id_or_null() const { return request::id_or_null(value_); }
const json::value* JsonRpcRequest::params() const { return request::params(value_); }
json::value* JsonRpcRequest::params() { return request::params(value_); }

std::expected<JsonRpcRequest, std::string> parse_request_line(std::string_view line) {
    auto parsed = json::read(line, json::ReadOptions{.max_depth = 128, .duplicates = json::Duplicates::reject_top_level});
    if (!parsed) return std::unexpected(parsed.error().message());
    auto fail = [&](record::DecodeError e) { return std::unexpected(e.message + record::end_position_suffix(line)); };
    if (auto* a = parsed->if_array()) {
        if (a->size() != 4) return fail(record::invalid_length(a->size(), "struct JsonRpcRequest with 4 elements"));
        json::object o;
        o.reserve(4);
        o["jsonrpc"] = std::move((*a)[0]);
        o["id"] = std::move((*a)[1]);
        o["method"] = std::move((*a)[2]);
        o["params"] = std::move((*a)[3]);
        *parsed = std::move(o);
    }
    auto* o = parsed->if_object();
    if (!o) return fail(record::invalid_type(*parsed, "struct JsonRpcRequest"));
    for (std::string_view key : {"jsonrpc", "method"}) {
        const auto* v = o->if_contains(key);
        if (!v) return fail(record::missing_field(key));
        if (!v->is_string()) return fail(record::invalid_type(*v, "a string"));
    }
    return JsonRpcRequest(std::move(*parsed));
}

// ------------------------------------------------------------ responses

JsonRpcResponse jsonrpc_error_response(json::value id, std::int32_t code, std::string message) {
    return JsonRpcResponse{std::move(id), JsonRpcError{code, std::move(message), std::nullopt}};
}

JsonRpcResponse jsonrpc_result_response(json::value id, json::value result) {
    return JsonRpcResponse{std::move(id), std::move(result)};
}

void serialize_response(std::string& out, const JsonRpcResponse& r) {
    out += R"({"jsonrpc":"2.0","id":)";
    json::write_sorted(out, r.id);
    if (const auto* e = r.error()) {
        out += R"(,"error":{"code":)";
        out += std::to_string(e->code);
        out += R"(,"message":)";
        json::write_string(out, e->message);
        if (e->data) {
            out += R"(,"data":)";
            json::write_sorted(out, *e->data);
        }
        out += "}}";
    } else {
        out += R"(,"result":)";
        json::write_sorted(out, *r.result());
        out += '}';
    }
}

void serialize_notification(std::string& out, std::string_view method, const json::value& params) {
    out += R"({"jsonrpc":"2.0","method":)";
    json::write_string(out, method);
    out += R"(,"params":)";
    json::write_sorted(out, params);
    out += '}';
}

void FlushSignal::fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
    cv_.notify_all();
}

bool FlushSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

// ------------------------------------------------------------ diagnostics

bool rpc_diagnostics_enabled() {
    static const bool enabled = rpc_diagnostics_flag(std::getenv("DOVREL_DAEMON_RPC_DIAGNOSTICS"));
    return enabled;
}

std::string channel_kind_of(std::string_view channel) {
    if (channel.starts_with("terminal:event:")) return "terminal:event";
    auto first = channel.find(':');
    if (first == std::string_view::npos) return std::string(channel);
    auto second = channel.find(':', first + 1);
    return std::string(channel.substr(0, second));
}

void record_transport_event(std::string_view event, json::object fields) {
    if (!rpc_diagnostics_enabled()) return;
    fields["event"] = text(event);
    record_daemon_event(DaemonEvent{.source_kind = transport_event_source,
                                    .level = log::Level::debug,
                                    .name = event.empty() ? std::string("daemon_rpc") : std::string(event),
                                    .category = std::string(transport_category),
                                    .fields = std::move(fields)});
}

void record_request_event(std::string_view event, std::uint64_t connection_id, const JsonRpcRequest& request,
                          json::object fields) {
    if (!rpc_diagnostics_enabled()) return;
    // The event's own fields win over the summary (the router's `domain` is
    // the canonical name).
    fields.emplace("connId", connection_id);
    fields.emplace("id", request.id_or_null());
    fields.emplace("method", text(request.method()));
    const auto* params = request.params();
    auto member = [&](std::string_view key) -> json::value {
        const auto* v = params ? json::find(*params, key) : nullptr;
        return v && v->is_string() ? *v : json::value(nullptr);
    };
    fields.emplace("domain", member("domain"));
    fields.emplace("command", member("command"));
    auto channel = member("channel");
    fields.emplace("channelKind",
                   channel.is_string() ? json::value(channel_kind_of(channel.get_string())) : json::value(nullptr));
    record_transport_event(event, std::move(fields));
}

// ------------------------------------------------------------ writer

namespace {

// Process-wide byte accounting of all connections.
struct Totals {
    std::atomic<std::uint64_t> outbound{0};
    std::atomic<std::uint64_t> outbound_high_water{0};
    std::atomic<std::uint64_t> slow_closes{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> pending_input{0};
    std::atomic<std::uint64_t> input_rejections{0};
};

Totals& totals() {
    static Totals t;
    return t;
}

// Takes `n` bytes of the outbound total; `reserve` lets the caller use the
// part kept for connections with little queued.
bool take_outbound(std::size_t n, bool reserve) {
    auto& t = totals();
    const std::uint64_t limit = reserve ? outbound_total_limit_bytes : outbound_total_limit_bytes - outbound_reserve_bytes;
    std::uint64_t current = t.outbound.load(std::memory_order_relaxed);
    do {
        if (current != 0 && current + n > limit) return false;
    } while (!t.outbound.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
    std::uint64_t now = current + n;
    std::uint64_t high = t.outbound_high_water.load(std::memory_order_relaxed);
    while (now > high && !t.outbound_high_water.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
    return true;
}

void give_outbound(std::size_t n) {
    if (n > 0) totals().outbound.fetch_sub(n, std::memory_order_relaxed);
}

// A message as it waits on a queue: its finished text (owned, or shared
// among subscribers) or a flush marker, and what it costs.
struct QueuedMessage {
    std::string text;
    std::shared_ptr<const std::string> shared;
    std::shared_ptr<FlushSignal> marker;
    std::size_t charge = 0;
};

QueuedMessage owned_message(std::string text) {
    QueuedMessage m;
    m.charge = text.size() + 1 + outbound_message_overhead_bytes;
    m.text = std::move(text);
    return m;
}

QueuedMessage serialized_message(const OutboundMessage& message) {
    if (const auto* r = std::get_if<JsonRpcResponse>(&message)) {
        std::string out;
        serialize_response(out, *r);
        return owned_message(std::move(out));
    }
    if (const auto* n = std::get_if<Notification>(&message)) {
        std::string out;
        serialize_notification(out, n->method, n->params);
        return owned_message(std::move(out));
    }
    if (const auto* sn = std::get_if<SerializedNotification>(&message)) {
        QueuedMessage m;
        m.shared = sn->text;
        m.charge = (sn->text ? sn->text->size() : 0) + 1 + outbound_message_overhead_bytes;
        return m;
    }
    QueuedMessage m;
    m.marker = std::get<FlushMarker>(message).signal;
    m.charge = outbound_message_overhead_bytes;
    return m;
}

}  // namespace

struct WriterShared {
    explicit WriterShared(std::uint64_t id) : connection_id(id) {}
    ~WriterShared() { give_outbound(queued_bytes); }

    const std::uint64_t connection_id;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<QueuedMessage> responses;
    std::deque<QueuedMessage> notifications;
    bool wake = false;
    bool writer_waiting = false;
    bool senders_gone = false;
    bool finished = false;      // the writer has ended; nothing more is queued
    std::size_t unwritten = 0;  // queued and not yet written; under `mutex`
    std::size_t queued_bytes = 0;  // charged to the outbound total; under `mutex`
    std::size_t peak_bytes = 0;    // the most `queued_bytes` ever was; under `mutex`
    std::condition_variable written;

    std::atomic<bool> closed{false};
    std::atomic<bool> reliable_stall{false};
    std::atomic<std::uint64_t> backpressure{0};

    std::mutex holder_mutex;
    int holder_fd = -1;  // -1: taken

    // Called with `mutex` held. Only the first put after the writer went to
    // sleep pays for a wake-up.
    void notify_writer() {
        wake = true;
        if (writer_waiting) {
            writer_waiting = false;
            cv.notify_one();
        }
    }
};

// The last copy of a handle going away tells the writer that no more
// messages can come.
struct ConnectionWriter::Sender {
    explicit Sender(std::shared_ptr<WriterShared> s) : shared(std::move(s)) {}
    ~Sender() {
        std::lock_guard lock(shared->mutex);
        shared->senders_gone = true;
        shared->cv.notify_one();
    }
    std::shared_ptr<WriterShared> shared;
};

struct WriterAccess {
    static ConnectionWriter make(std::shared_ptr<WriterShared> shared) {
        ConnectionWriter w;
        w.sender_ = std::make_shared<ConnectionWriter::Sender>(std::move(shared));
        return w;
    }
};

WriterShared& ConnectionWriter::shared() const { return *sender_->shared; }
std::uint64_t ConnectionWriter::connection_id() const { return sender_ ? sender_->shared->connection_id : 0; }
bool ConnectionWriter::closed() const { return !sender_ || sender_->shared->closed.load(std::memory_order_acquire); }
bool ConnectionWriter::reliable_stalled() const {
    return sender_ && sender_->shared->reliable_stall.load(std::memory_order_acquire);
}
std::uint64_t ConnectionWriter::backpressure_count() const {
    return sender_ ? sender_->shared->backpressure.load(std::memory_order_relaxed) : 0;
}

namespace {

void close_socket(WriterShared& s);

void close_shared(WriterShared& s) {
    if (s.closed.exchange(true, std::memory_order_acq_rel)) return;
    close_socket(s);
}

// Closes a connection that did not take what was sent to it.
void close_slow(WriterShared& s) {
    if (s.closed.load(std::memory_order_acquire)) return;
    if (s.closed.exchange(true, std::memory_order_acq_rel)) return;
    totals().slow_closes.fetch_add(1, std::memory_order_relaxed);
    log::debug("closing a daemon connection that does not read what it is sent",
              {{"connection_id", s.connection_id}});
    close_socket(s);
}

void close_socket(WriterShared& s) {
    int fd;
    {
        std::lock_guard lock(s.holder_mutex);
        fd = std::exchange(s.holder_fd, -1);
    }
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    std::lock_guard lock(s.mutex);
    s.notify_writer();
}

void response_event(std::string_view event, const WriterShared& s, const json::value& id, bool has_error,
                     std::string_view error, std::optional<std::uint64_t> elapsed) {
    if (!rpc_diagnostics_enabled()) return;
    json::object f{{"connId", s.connection_id}, {"id", id}, {"hasError", has_error}, {"errorCode", writer_closed_code}};
    f["error"] = text(error);
    if (elapsed) f["elapsedMs"] = *elapsed;
    record_transport_event(event, std::move(f));
}

void notification_event(std::string_view event, const WriterShared& s, std::string_view method,
                        const std::optional<std::string>& channel_kind, std::string_view error,
                        std::optional<std::uint64_t> elapsed) {
    if (!rpc_diagnostics_enabled()) return;
    json::object f{{"connId", s.connection_id}, {"method", text(method)}, {"errorCode", writer_closed_code}};
    f["channelKind"] = channel_kind ? json::value(*channel_kind) : json::value(nullptr);
    f["error"] = text(error);
    if (elapsed) f["elapsedMs"] = *elapsed;
    record_transport_event(event, std::move(f));
}

// `over_share`: the connection holds more than its part of the outbound
// bytes; `tight`: the total is spent although this connection holds little.
enum class TryPut : std::uint8_t { queued, full, over_share, tight, gone };

using Queue = std::deque<QueuedMessage> WriterShared::*;

// With `s.mutex` held.
TryPut try_put_locked(WriterShared& s, Queue queue, QueuedMessage& message) {
    if (s.finished) return TryPut::gone;
    auto& q = s.*queue;
    if (q.size() >= queue_capacity) return TryPut::full;
    const std::size_t n = message.charge;
    const std::size_t after = s.queued_bytes + n;
    if (s.queued_bytes > 0 && after > outbound_connection_limit_bytes) return TryPut::over_share;
    const bool small = after <= outbound_reserve_floor_bytes;
    if (!take_outbound(n, small || s.queued_bytes == 0)) {
        return small || s.queued_bytes == 0 ? TryPut::tight : TryPut::over_share;
    }
    s.queued_bytes = after;
    s.peak_bytes = std::max(s.peak_bytes, after);
    q.push_back(std::move(message));
    ++s.unwritten;
    s.notify_writer();
    return TryPut::queued;
}

TryPut try_put(WriterShared& s, Queue queue, QueuedMessage& message) {
    std::lock_guard lock(s.mutex);
    return try_put_locked(s, queue, message);
}

}  // namespace

namespace {

// The response queue's patient put of a message already serialised; `id`
// and `has_error` are for the diagnostics only.
bool put_response(WriterShared& s, QueuedMessage& message, QueueWait wait, const json::value& id, bool has_error,
                  std::chrono::steady_clock::time_point begin) {
    bool counted = false;
    for (;;) {
        auto put = try_put(s, &WriterShared::responses, message);
        if (put == TryPut::queued) return true;
        if (put == TryPut::gone) {
            close_shared(s);
            response_event("response.queue_closed", s, id, has_error, "sending on a closed channel", elapsed_ms(begin));
            return false;
        }
        if (!counted) {
            s.backpressure.fetch_add(1, std::memory_order_relaxed);
            counted = true;
        }
        if (wait == QueueWait::never || std::chrono::steady_clock::now() - begin >= patient_wait) {
            close_slow(s);
            response_event("response.queue_stalled", s, id, has_error, "timed out waiting for response queue space",
                           elapsed_ms(begin));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (s.closed.load(std::memory_order_acquire)) {
            response_event("response.queue_closed", s, id, has_error,
                           "connection writer closed while waiting for response queue space", elapsed_ms(begin));
            return false;
        }
    }
}

// Answers the reader made from one read, serialised, waiting to go to the
// writer together (one lock, one wake-up); sent early once they reach a
// batch's size.
struct ReaderAnswers {
    std::vector<QueuedMessage> messages;
    std::size_t bytes = 0;

    bool add(const ConnectionWriter& writer, JsonRpcResponse response) {
        messages.push_back(serialized_message(OutboundMessage(std::move(response))));
        bytes += messages.back().charge;
        return bytes < batch_bytes || flush(writer);
    }

    // False when the connection closed on the way.
    bool flush(const ConnectionWriter& writer) {
        if (messages.empty()) return true;
        auto& s = writer.shared();
        std::size_t done = 0;
        if (!s.closed.load(std::memory_order_acquire)) {
            std::lock_guard lock(s.mutex);
            while (done < messages.size() && try_put_locked(s, &WriterShared::responses, messages[done]) == TryPut::queued) {
                ++done;
            }
        }
        bool ok = true;
        const auto begin = std::chrono::steady_clock::now();
        for (; done < messages.size() && ok; ++done) {
            ok = !s.closed.load(std::memory_order_acquire) &&
                 put_response(s, messages[done], QueueWait::patient, json::value(), false, begin);
        }
        messages.clear();
        bytes = 0;
        return ok;
    }
};

}  // namespace

bool queue_response(const ConnectionWriter& writer, JsonRpcResponse response, QueueWait wait) {
    if (!writer) return false;
    auto& s = writer.shared();
    const auto begin = std::chrono::steady_clock::now();
    const bool has_error = response.has_error();
    if (s.closed.load(std::memory_order_acquire)) {
        response_event("response.queue_closed", s, response.id, has_error, "connection writer is closed", std::nullopt);
        return false;
    }
    json::value id = rpc_diagnostics_enabled() ? response.id : json::value();
    QueuedMessage message = serialized_message(OutboundMessage(std::move(response)));
    return put_response(s, message, wait, id, has_error, begin);
}

namespace {

// Puts `message` on the response queue, which the writer serves first,
// waiting a bounded time for room; a connection that stays full is closed.
bool queue_reliable(const ConnectionWriter& writer, const OutboundMessage& outbound, const std::string& method) {
    if (!writer) return false;
    auto& s = writer.shared();
    const auto begin = std::chrono::steady_clock::now();
    if (s.closed.load(std::memory_order_acquire)) {
        s.reliable_stall.store(true, std::memory_order_release);
        notification_event("notification.reliable_queue_closed", s, method, std::nullopt, "connection writer is closed",
                           std::nullopt);
        return false;
    }
    QueuedMessage message = serialized_message(outbound);
    bool counted = false;
    for (;;) {
        auto put = try_put(s, &WriterShared::responses, message);
        if (put == TryPut::queued) return true;
        if (put == TryPut::gone) {
            s.reliable_stall.store(true, std::memory_order_release);
            close_shared(s);
            notification_event("notification.reliable_queue_closed", s, method, std::nullopt,
                               "sending on a closed reliable control channel", elapsed_ms(begin));
            return false;
        }
        if (!counted) {
            s.backpressure.fetch_add(1, std::memory_order_relaxed);
            counted = true;
        }
        // Past its share of outbound bytes a connection is not waited for.
        if (put == TryPut::over_share || std::chrono::steady_clock::now() - begin >= reliable_wait) {
            s.reliable_stall.store(true, std::memory_order_release);
            close_slow(s);
            notification_event("notification.reliable_queue_stalled", s, method, std::nullopt,
                               "timed out waiting for reliable control queue space", elapsed_ms(begin));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (s.closed.load(std::memory_order_acquire)) {
            s.reliable_stall.store(true, std::memory_order_release);
            notification_event("notification.reliable_queue_closed", s, method, std::nullopt,
                               "connection writer closed while waiting for reliable control queue space",
                               elapsed_ms(begin));
            return false;
        }
    }
}

}  // namespace

bool queue_reliable_notification(const ConnectionWriter& writer, std::string method, json::value params) {
    std::string name = method;
    return queue_reliable(writer, OutboundMessage(Notification{std::move(method), std::move(params)}), name);
}

bool queue_reliable_notification(const ConnectionWriter& writer, SerializedNotification notification) {
    if (!notification.text) return false;
    std::string name = notification.method;
    return queue_reliable(writer, OutboundMessage(std::move(notification)), name);
}

bool queue_notification(const ConnectionWriter& writer, SerializedNotification notification) {
    if (!writer) return false;
    auto& s = writer.shared();
    if (s.closed.load(std::memory_order_acquire)) {
        notification_event("notification.queue_closed", s, notification.method, notification.channel_kind,
                           "connection writer is closed", std::nullopt);
        return false;
    }
    if (!notification.text) return false;
    QueuedMessage message = serialized_message(OutboundMessage(notification));
    switch (try_put(s, &WriterShared::notifications, message)) {
        case TryPut::queued: return true;
        case TryPut::full:
        case TryPut::tight:
            totals().dropped.fetch_add(1, std::memory_order_relaxed);
            notification_event("notification.queue_full", s, notification.method, notification.channel_kind,
                               "sending on a full channel", std::nullopt);
            return false;
        case TryPut::over_share:
            close_slow(s);
            notification_event("notification.queue_full", s, notification.method, notification.channel_kind,
                               "outbound bytes of the connection exceed its share", std::nullopt);
            return false;
        case TryPut::gone: break;
    }
    close_shared(s);
    notification_event("notification.queue_closed", s, notification.method, notification.channel_kind,
                       "sending on a closed channel", std::nullopt);
    return false;
}

bool queue_flush_marker(const ConnectionWriter& writer, std::shared_ptr<FlushSignal> signal) {
    if (!writer || writer.closed()) return false;
    QueuedMessage message = serialized_message(OutboundMessage(FlushMarker{std::move(signal)}));
    return try_put(writer.shared(), &WriterShared::notifications, message) == TryPut::queued;
}

DeliveryOutcome deliver(const ConnectionWriter& writer, SubscriptionNotification n) {
    if (!writer) return DeliveryOutcome::failed;
    auto& s = writer.shared();
    constexpr std::string_view method = "taskConversation:peerFrame";
    if (s.closed.load(std::memory_order_acquire)) {
        notification_event("notification.queue_closed", s, method, std::nullopt, "connection writer is closed",
                           std::nullopt);
        return DeliveryOutcome::failed;
    }
    json::object params{{"subscription_id", n.subscription_id},
                        {"json", n.json},
                        {"charge_bytes", n.charge_bytes},
                        {"ends_subscription", n.ends_subscription}};
    QueuedMessage message = serialized_message(OutboundMessage(Notification{std::string(method), std::move(params)}));
    auto put = try_put(s, &WriterShared::notifications, message);
    if (put == TryPut::queued) return DeliveryOutcome::delivered;
    if (put == TryPut::gone) {
        notification_event("notification.queue_closed", s, method, std::nullopt, "sending on a closed channel",
                           std::nullopt);
        close_shared(s);
    } else {
        notification_event("notification.queue_full", s, method, std::nullopt, "sending on a full channel",
                           std::nullopt);
        close_slow(s);
    }
    return DeliveryOutcome::failed;
}

void close_connection(const ConnectionWriter& writer) {
    if (writer) close_shared(writer.shared());
}

namespace {

struct Batch {
    std::string bytes;
    std::vector<std::shared_ptr<FlushSignal>> markers;
    std::size_t messages = 0;
    std::size_t charge = 0;
};

void append_message(Batch& batch, const QueuedMessage& m) {
    ++batch.messages;
    batch.charge += m.charge;
    if (m.marker) {
        batch.markers.push_back(m.marker);
        return;
    }
    batch.bytes += m.shared ? std::string_view(*m.shared) : std::string_view(m.text);
    batch.bytes += '\n';
}

// Takes up to 64 messages from `queue` (one lock for all of them); stops
// after a flush marker or once the batch is big enough, putting back what
// it did not use.
void collect(WriterShared& s, Queue queue, Batch& batch, bool& stop, std::vector<QueuedMessage>& taken) {
    taken.clear();
    {
        std::lock_guard lock(s.mutex);
        auto& q = s.*queue;
        while (!q.empty() && taken.size() < batch_messages) {
            bool marker = q.front().marker != nullptr;
            taken.push_back(std::move(q.front()));
            q.pop_front();
            if (marker) break;
        }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& m = taken[i];
        append_message(batch, m);
        if (m.marker || batch.bytes.size() >= batch_bytes) {
            stop = true;
            if (i + 1 < taken.size()) {
                std::lock_guard lock(s.mutex);
                auto& q = s.*queue;
                for (std::size_t j = taken.size(); j-- > i + 1;) q.push_front(std::move(taken[j]));
            }
            break;
        }
    }
    taken.clear();
}

bool write_all(int fd, std::string_view data, int& err) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A batch grown far past the usual size gives its memory back.
void reset_batch(Batch& batch) {
    if (batch.bytes.capacity() > 4 * batch_bytes) {
        std::string().swap(batch.bytes);
    } else {
        batch.bytes.clear();
    }
    batch.markers.clear();
    batch.messages = 0;
    batch.charge = 0;
}

constexpr std::size_t release_after_bytes = 64u << 10;

void run_connection_writer(std::shared_ptr<WriterShared> s, int fd) {
    Batch batch;
    std::vector<QueuedMessage> taken;
    taken.reserve(batch_messages);
    for (;;) {
        reset_batch(batch);
        bool stop = false;
        collect(*s, &WriterShared::responses, batch, stop, taken);
        if (!stop) collect(*s, &WriterShared::notifications, batch, stop, taken);
        if (batch.messages > 0) {
            if (!batch.bytes.empty()) {
                int err = 0;
                if (!write_all(fd, batch.bytes, err)) {
                    if (rpc_diagnostics_enabled()) {
                        record_transport_event("response.write_failed",
                                               {{"connId", s->connection_id}, {"error", text(std::strerror(err))}});
                    }
                    // A write that timed out: the peer stopped reading.
                    if (err == EAGAIN || err == EWOULDBLOCK) close_slow(*s);
                    break;
                }
            }
            for (const auto& m : batch.markers) m->fire();
            {
                std::lock_guard lock(s->mutex);
                s->unwritten -= std::min(s->unwritten, batch.messages);
                const std::size_t written = std::min(s->queued_bytes, batch.charge);
                s->queued_bytes -= written;
                give_outbound(written);
                if (s->unwritten == 0) s->written.notify_all();
            }
            continue;
        }
        // Nothing to write: wait for a wake, the last handle or a close.
        std::unique_lock lock(s->mutex);
        if (!s->responses.empty() || !s->notifications.empty()) continue;
        if (s->senders_gone || s->closed.load(std::memory_order_acquire)) break;
        if (!s->wake) {
            s->writer_waiting = true;
            s->cv.wait(lock, [&] {
                return s->wake || s->senders_gone || s->closed.load(std::memory_order_acquire);
            });
            s->writer_waiting = false;
        }
        s->wake = false;
    }
    close_shared(*s);
    // Markers still queued would otherwise keep their waiters for the full timeout.
    std::deque<QueuedMessage> left;
    std::deque<QueuedMessage> responses;
    bool held_much = false;
    {
        std::lock_guard lock(s->mutex);
        s->finished = true;
        held_much = s->peak_bytes > release_after_bytes;
        left.swap(s->notifications);
        responses.swap(s->responses);
        give_outbound(std::exchange(s->queued_bytes, 0));
        s->unwritten = 0;
        s->written.notify_all();
    }
    for (auto& m : left) {
        if (m.marker) m.marker->fire();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    left.clear();
    responses.clear();
    // A connection that made the daemon hold much for it leaves memory that
    // the allocator keeps unless asked.
    if (held_much) memory::release_free_memory();
}

}  // namespace

namespace {

struct LiveWriters {
    std::mutex mutex;
    std::vector<std::weak_ptr<WriterShared>> writers;
};

LiveWriters& live_writers() {
    static LiveWriters w;
    return w;
}

}  // namespace

TransportCounters transport_counters() {
    auto& t = totals();
    TransportCounters c;
    c.outboundQueuedBytes = t.outbound.load(std::memory_order_relaxed);
    c.outboundHighWaterBytes = t.outbound_high_water.load(std::memory_order_relaxed);
    c.slowClientDisconnects = t.slow_closes.load(std::memory_order_relaxed);
    c.droppedNotifications = t.dropped.load(std::memory_order_relaxed);
    c.pendingInputBytes = t.pending_input.load(std::memory_order_relaxed);
    c.pendingInputRejections = t.input_rejections.load(std::memory_order_relaxed);
    return c;
}

bool drain_connections(std::chrono::milliseconds grace, std::chrono::milliseconds timeout) {
    std::this_thread::sleep_for(grace);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<WriterShared>> open;
    {
        auto& live = live_writers();
        std::lock_guard lock(live.mutex);
        for (const auto& w : live.writers) {
            if (auto s = w.lock()) open.push_back(std::move(s));
        }
    }
    bool all = true;
    for (const auto& s : open) {
        std::unique_lock lock(s->mutex);
        all &= s->written.wait_until(lock, deadline, [&] { return s->unwritten == 0; });
    }
    return all;
}

std::expected<ConnectionWriter, std::string> start_connection_writer(std::uint64_t connection_id, int fd,
                                                                     int holder_fd) {
    auto shared = std::make_shared<WriterShared>(connection_id);
    {
        auto& live = live_writers();
        std::lock_guard lock(live.mutex);
        std::erase_if(live.writers, [](const auto& w) { return w.expired(); });
        live.writers.push_back(shared);
    }
    shared->holder_fd = holder_fd;
    auto t = thread::spawn("daemon-conn-writer-" + std::to_string(connection_id),
                           [shared, fd](std::stop_token) { run_connection_writer(shared, fd); });
    if (!t) {
        if (holder_fd >= 0) ::close(holder_fd);
        ::close(fd);
        return std::unexpected("spawn daemon connection writer: " + t.error().message());
    }
    t->detach();
    return WriterAccess::make(std::move(shared));
}

// ------------------------------------------------------------ connection loop

namespace {

// The bytes of one connection's partial request line, charged to the
// process-wide total of pending input.
class PendingInputCharge {
public:
    PendingInputCharge() = default;
    PendingInputCharge(const PendingInputCharge&) = delete;
    PendingInputCharge& operator=(const PendingInputCharge&) = delete;
    ~PendingInputCharge() {
        give(held_);
        if (large_) memory::release_free_memory();
    }

    // Grows `pending` so that `more` bytes fit; false when the total has no
    // room for it.
    bool make_room(std::string& pending, std::size_t more) {
        const std::size_t need = pending.size() + more;
        if (need <= pending.capacity()) return true;
        std::size_t grown = std::max(need, std::min(pending.capacity() * 2, max_request_line_bytes + read_chunk));
        if (grown > held_) {
            if (!take(grown - held_)) return false;
            held_ = grown;
        }
        pending.reserve(grown);
        settle(pending);
        if (pending.capacity() > spare_limit) large_ = true;
        return true;
    }

    // Once a long line is done its buffer goes back.
    void release_spare(std::string& pending) {
        if (pending.capacity() > spare_limit && pending.size() < pending.capacity() / 4) {
            std::string(pending).swap(pending);
            settle(pending);
            memory::release_free_memory();
        }
    }

private:
    static constexpr std::size_t spare_limit = 1u << 20;

    static bool take(std::size_t n) {
        auto& total = totals().pending_input;
        std::uint64_t current = total.load(std::memory_order_relaxed);
        do {
            if (current + n > pending_input_total_limit_bytes) {
                totals().input_rejections.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
        } while (!total.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
        return true;
    }
    static void give(std::size_t n) {
        if (n > 0) totals().pending_input.fetch_sub(n, std::memory_order_relaxed);
    }
    void settle(const std::string& pending) {
        const std::size_t now = pending.capacity();
        if (now > held_) {
            totals().pending_input.fetch_add(now - held_, std::memory_order_relaxed);
        } else {
            give(held_ - now);
        }
        held_ = now;
    }

    std::size_t held_ = 0;
    bool large_ = false;  // a long line passed; its memory is handed back at the end
};

json::object handler_fields(std::chrono::steady_clock::time_point since, const JsonRpcResponse& r, std::string_view flag) {
    json::object f{{"async", false}, {"elapsedMs", elapsed_ms(since)}, {"hasError", r.has_error()}};
    f[flag] = true;
    return f;
}

}  // namespace

void serve_rpc_connection(RpcConnectionContext ctx) {
    const int fd = ctx.fd;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (reader < 0) {
        note_accept_failure(errno);  // accepted, but it cannot be served
        ::close(fd);
        return;
    }
    int holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    auto started = start_connection_writer(ctx.connection_id, fd, holder);
    if (!started) {
        log::error("daemon connection dropped", {{"connection_id", ctx.connection_id}, {"error", json::value(started.error())}});
        ::close(reader);
        return;
    }
    ConnectionWriter writer = std::move(*started);
    const auto id = ctx.connection_id;

    std::string pending;
    PendingInputCharge charge;
    ReaderAnswers answered;
    std::size_t scanned = 0;
    std::vector<char> buffer(read_chunk);
    bool running = true;
    while (running) {
        ssize_t n = ::read(reader, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of stream or a read error
        if (!charge.make_room(pending, static_cast<std::size_t>(n))) {
            queue_response(writer, jsonrpc_error_response(nullptr, parse_error_code,
                                                          std::string(parse_error_prefix) +
                                                              "pending request lines of all connections exceed " +
                                                              std::to_string(pending_input_total_limit_bytes) + " bytes"));
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const char* base = pending.data() + start;
            // Bytes before `scanned` were searched on an earlier read.
            std::size_t skip = scanned > start ? scanned - start : 0;
            const void* nl = std::memchr(base + skip, '\n', pending.size() - start - skip);
            if (!nl) break;
            std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            std::string_view raw(base, len);
            start += len + 1;
            if (!valid_utf8(raw) || writer.closed()) {
                running = false;
                break;
            }
            auto line = trim(raw);
            if (line.empty()) continue;
            auto parsed = parse_request_line(line);
            if (!parsed) {
                if (!answered.add(writer, jsonrpc_error_response(nullptr, parse_error_code,
                                                                 std::string(parse_error_prefix) + parsed.error())) &&
                    writer.closed()) {
                    running = false;
                    break;
                }
                continue;
            }
            JsonRpcRequest request = std::move(*parsed);
            if (!request.id()) continue;  // a notification: nothing runs, nothing is answered
            const auto received = std::chrono::steady_clock::now();
            const bool control = ctx.handlers.is_control_method && ctx.handlers.is_control_method(request.method());
            record_request_event("request.received", id, request, {{"controlPlane", control}});
            std::optional<JsonRpcResponse> answer;
            std::string_view flag = "controlPlane";
            if (ctx.handlers.handle_control_request) answer = ctx.handlers.handle_control_request(ctx.state, request);
            if (!answer && ctx.handlers.handle_fast_path) {
                answer = ctx.handlers.handle_fast_path(ctx.state, id, writer, request);
                flag = "fastPath";
            }
            bool delivered = true;
            if (answer) {
                if (rpc_diagnostics_enabled()) {
                    record_request_event("request.handler_completed", id, request, handler_fields(received, *answer, flag));
                    json::object q{{"hasError", answer->has_error()}};
                    q[flag] = true;
                    record_request_event("response.queued", id, request, std::move(q));
                }
                // Serialised at once, so that a read of many requests never
                // holds all their answers as values; queued together below.
                delivered = answered.add(writer, std::move(*answer));
            } else {
                // Keep the connection's order: what was answered here goes
                // first.
                delivered = answered.flush(writer);
                if (delivered) delivered = route_request(ctx.router, id, writer, std::move(request));
            }
            if (!delivered && writer.closed()) {
                running = false;
                break;
            }
        }
        if (!answered.flush(writer) && writer.closed()) running = false;
        pending.erase(0, start);
        scanned = pending.size();
        charge.release_spare(pending);
        if (running && pending.size() > max_request_line_bytes) {
            // No newline within the limit: refuse the line and close, so no
            // peer can grow the daemon's memory without bound.
            queue_response(writer, jsonrpc_error_response(nullptr, parse_error_code,
                                                          std::string(parse_error_prefix) + "request line exceeds " +
                                                              std::to_string(max_request_line_bytes) + " bytes"));
            break;
        }
    }
    if (ctx.handlers.connection_closed) ctx.handlers.connection_closed(ctx.state, id);
    ::close(reader);
    // Dropping the last handle lets the writer drain what is queued and end.
}

}  // namespace dovrel::daemon::transport
