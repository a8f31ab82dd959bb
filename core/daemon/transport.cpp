#include "core/daemon/transport.hpp"

#include "base/log.hpp"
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

struct WriterShared {
    explicit WriterShared(std::uint64_t id) : connection_id(id) {}

    const std::uint64_t connection_id;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<OutboundMessage> responses;
    std::deque<OutboundMessage> notifications;
    bool wake = false;
    bool writer_waiting = false;
    bool senders_gone = false;
    std::size_t unwritten = 0;  // queued and not yet written; under `mutex`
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

void close_shared(WriterShared& s) {
    if (s.closed.exchange(true, std::memory_order_acq_rel)) return;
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

enum class TryPut : std::uint8_t { queued, full, gone };

TryPut try_put(WriterShared& s, std::deque<OutboundMessage> WriterShared::*queue, OutboundMessage& message) {
    std::lock_guard lock(s.mutex);
    auto& q = s.*queue;
    if (q.size() >= queue_capacity) return TryPut::full;
    q.push_back(std::move(message));
    ++s.unwritten;
    s.notify_writer();
    return TryPut::queued;
}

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
    OutboundMessage message(std::move(response));
    bool counted = false;
    for (;;) {
        if (try_put(s, &WriterShared::responses, message) == TryPut::queued) return true;
        if (!counted) {
            s.backpressure.fetch_add(1, std::memory_order_relaxed);
            counted = true;
        }
        if (wait == QueueWait::never || std::chrono::steady_clock::now() - begin >= patient_wait) {
            close_shared(s);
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

namespace {

// Queues answers the reader produced from one read, under one lock; what
// does not fit waits its turn like any single answer. False when the
// connection closed on the way.
bool queue_responses(const ConnectionWriter& writer, std::vector<JsonRpcResponse>& responses) {
    if (responses.empty()) return true;
    auto& s = writer.shared();
    std::size_t done = 0;
    if (!s.closed.load(std::memory_order_acquire)) {
        std::lock_guard lock(s.mutex);
        while (done < responses.size() && s.responses.size() < queue_capacity) {
            s.responses.emplace_back(std::move(responses[done++]));
            ++s.unwritten;
        }
        if (done > 0) s.notify_writer();
    }
    bool ok = true;
    for (; done < responses.size() && ok; ++done) ok = queue_response(writer, std::move(responses[done]));
    responses.clear();
    return ok;
}

}  // namespace

namespace {

// Puts `message` on the response queue, which the writer serves first,
// waiting a bounded time for room; a connection that stays full is closed.
bool queue_reliable(const ConnectionWriter& writer, OutboundMessage message, const std::string& method) {
    if (!writer) return false;
    auto& s = writer.shared();
    const auto begin = std::chrono::steady_clock::now();
    if (s.closed.load(std::memory_order_acquire)) {
        s.reliable_stall.store(true, std::memory_order_release);
        notification_event("notification.reliable_queue_closed", s, method, std::nullopt, "connection writer is closed",
                           std::nullopt);
        return false;
    }
    bool counted = false;
    for (;;) {
        if (try_put(s, &WriterShared::responses, message) == TryPut::queued) return true;
        if (!counted) {
            s.backpressure.fetch_add(1, std::memory_order_relaxed);
            counted = true;
        }
        if (std::chrono::steady_clock::now() - begin >= reliable_wait) {
            s.reliable_stall.store(true, std::memory_order_release);
            close_shared(s);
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
    std::string method = rpc_diagnostics_enabled() ? notification.method : std::string();
    auto kind = notification.channel_kind;
    OutboundMessage message(std::move(notification));
    if (try_put(s, &WriterShared::notifications, message) == TryPut::queued) return true;
    notification_event("notification.queue_full", s, method, kind, "sending on a full channel", std::nullopt);
    return false;
}

bool queue_flush_marker(const ConnectionWriter& writer, std::shared_ptr<FlushSignal> signal) {
    if (!writer || writer.closed()) return false;
    OutboundMessage message(FlushMarker{std::move(signal)});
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
    OutboundMessage message(Notification{std::string(method), std::move(params)});
    if (try_put(s, &WriterShared::notifications, message) == TryPut::queued) return DeliveryOutcome::delivered;
    notification_event("notification.queue_full", s, method, std::nullopt, "sending on a full channel", std::nullopt);
    close_shared(s);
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
};

// Serializes one message into the batch; false when it cannot be written.
bool append_message(Batch& batch, const OutboundMessage& m) {
    ++batch.messages;
    if (const auto* r = std::get_if<JsonRpcResponse>(&m)) {
        serialize_response(batch.bytes, *r);
    } else if (const auto* n = std::get_if<Notification>(&m)) {
        serialize_notification(batch.bytes, n->method, n->params);
    } else if (const auto* sn = std::get_if<SerializedNotification>(&m)) {
        if (!sn->text) return false;
        batch.bytes += *sn->text;
    } else {
        batch.markers.push_back(std::get<FlushMarker>(m).signal);
        return true;
    }
    batch.bytes += '\n';
    return true;
}

// Takes up to 64 messages from `queue` (one lock for all of them); stops
// after a flush marker or once the batch is big enough, putting back what
// it did not use. False when a message cannot be serialized.
bool collect(WriterShared& s, std::deque<OutboundMessage> WriterShared::*queue, Batch& batch, bool& stop,
             std::vector<OutboundMessage>& taken) {
    taken.clear();
    {
        std::lock_guard lock(s.mutex);
        auto& q = s.*queue;
        while (!q.empty() && taken.size() < batch_messages) {
            bool marker = std::holds_alternative<FlushMarker>(q.front());
            taken.push_back(std::move(q.front()));
            q.pop_front();
            if (marker) break;
        }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& m = taken[i];
        if (!append_message(batch, m)) {
            if (const auto* r = std::get_if<JsonRpcResponse>(&m)) {
                response_event("response.write_failed", s, r->id, true, "response could not be serialized", 0);
            }
            return false;
        }
        if (std::holds_alternative<FlushMarker>(m) || batch.bytes.size() >= batch_bytes) {
            stop = true;
            if (i + 1 < taken.size()) {
                std::lock_guard lock(s.mutex);
                auto& q = s.*queue;
                for (std::size_t j = taken.size(); j-- > i + 1;) q.push_front(std::move(taken[j]));
            }
            break;
        }
    }
    return true;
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

void run_connection_writer(std::shared_ptr<WriterShared> s, int fd) {
    Batch batch;
    std::vector<OutboundMessage> taken;
    taken.reserve(batch_messages);
    for (;;) {
        batch.bytes.clear();
        batch.markers.clear();
        batch.messages = 0;
        bool stop = false;
        bool ok = collect(*s, &WriterShared::responses, batch, stop, taken);
        if (ok && !stop) ok = collect(*s, &WriterShared::notifications, batch, stop, taken);
        if (!ok) break;
        if (batch.messages > 0) {
            if (!batch.bytes.empty()) {
                int err = 0;
                if (!write_all(fd, batch.bytes, err)) {
                    if (rpc_diagnostics_enabled()) {
                        record_transport_event("response.write_failed",
                                               {{"connId", s->connection_id}, {"error", text(std::strerror(err))}});
                    }
                    break;
                }
            }
            for (const auto& m : batch.markers) m->fire();
            {
                std::lock_guard lock(s->mutex);
                s->unwritten -= std::min(s->unwritten, batch.messages);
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
    std::deque<OutboundMessage> left;
    {
        std::lock_guard lock(s->mutex);
        left.swap(s->notifications);
        s->responses.clear();
    }
    for (auto& m : left) {
        if (auto* f = std::get_if<FlushMarker>(&m)) f->signal->fire();
    }
    {
        std::lock_guard lock(s->mutex);
        s->unwritten = 0;
        s->written.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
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
    std::size_t scanned = 0;
    std::vector<JsonRpcResponse> answered;
    std::vector<char> buffer(read_chunk);
    bool running = true;
    while (running) {
        ssize_t n = ::read(reader, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of stream or a read error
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
                answered.push_back(
                    jsonrpc_error_response(nullptr, parse_error_code, std::string(parse_error_prefix) + parsed.error()));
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
                // Answers of one read go to the writer together (below).
                answered.push_back(std::move(*answer));
            } else {
                // Keep the connection's order: what was answered here goes
                // first.
                delivered = queue_responses(writer, answered);
                if (delivered) delivered = route_request(ctx.router, id, writer, std::move(request));
            }
            if (!delivered && writer.closed()) {
                running = false;
                break;
            }
        }
        if (!queue_responses(writer, answered) && writer.closed()) running = false;
        pending.erase(0, start);
        scanned = pending.size();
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
