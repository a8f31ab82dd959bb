#include "core/terminal/speech_ws/speech_ws.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/runtime/event_emitter.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

namespace dovrel::terminal::speech_ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// ------------------------------------------------------------ shared with the reader

class EventQueue {
public:
    // Never waits; false when full or closed.
    bool offer(std::string entry) {
        std::lock_guard lock(mutex_);
        if (closed_ || entries_.size() >= event_queue_capacity) return false;
        entries_.push_back(std::move(entry));
        ready_.notify_one();
        return true;
    }
    std::optional<std::string> take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return closed_ || !entries_.empty(); }) || entries_.empty()) {
            return std::nullopt;
        }
        auto e = std::move(entries_.front());
        entries_.pop_front();
        return e;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        entries_.clear();
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> entries_;
    bool closed_ = false;
};

struct Pending {
    std::promise<SpeechReply> reply;
    Clock::time_point created;
};

struct Shared {
    std::atomic<bool> connected{false};  // release on write, acquire on read
    std::mutex pending_mutex;
    std::map<std::string, Pending> pending;
    std::mutex pong_mutex;
    std::shared_ptr<std::promise<void>> pong;
    std::mutex event_slot_mutex;
    std::shared_ptr<EventQueue> event_slot;
};

Shared& shared() {
    static Shared s;
    return s;
}

void fail_all_pending(std::string_view message) {
    auto& s = shared();
    std::map<std::string, Pending> taken;
    {
        std::lock_guard lock(s.pending_mutex);
        taken.swap(s.pending);
    }
    for (auto& [_, p] : taken) p.reply.set_value(SpeechReply{{}, std::nullopt, std::string(message)});
}

void prune_pending() {
    auto& s = shared();
    std::lock_guard lock(s.pending_mutex);
    const auto now = Clock::now();
    std::erase_if(s.pending, [&](const auto& e) { return now - e.second.created >= pending_max_age; });
}

void complete_pong() {
    auto& s = shared();
    std::shared_ptr<std::promise<void>> pong;
    {
        std::lock_guard lock(s.pong_mutex);
        pong.swap(s.pong);
    }
    if (pong) pong->set_value();
}

std::string string_member(const json::object& o, std::string_view key) {
    const auto* v = json::find(o, key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// One Text frame of the service.
void handle_server_message(std::string_view text, const std::shared_ptr<EventQueue>& events) {
    auto parsed = json::read(text);
    if (!parsed || !parsed->is_object()) return;
    const auto& message = parsed->as_object();
    const std::string kind = string_member(message, "event");
    const auto* data = json::find(message, "data");
    if (!data) return;
    auto& s = shared();
    if (kind == "transcribe_result" || kind == "error") {
        if (!data->is_object()) return;
        const auto& d = data->as_object();
        const std::string id = string_member(d, "requestId");
        if (id.empty()) return;
        SpeechReply reply;
        if (kind == "transcribe_result") {
            reply.text = string_member(d, "text");
            if (const auto* e = json::find(d, "error"); e && e->is_string()) reply.error = std::string(e->get_string());
        } else {
            const auto* m = json::find(d, "message");
            reply.failure = m && m->is_string() ? std::string(m->get_string()) : std::string("Unknown server error");
        }
        std::optional<Pending> entry;
        {
            std::lock_guard lock(s.pending_mutex);
            auto node = s.pending.extract(id);
            if (!node) return;
            entry.emplace(std::move(node.mapped()));
        }
        entry->reply.set_value(std::move(reply));
        return;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> channels = {{
        {"stream:started", "speech:started"},
        {"stream:turn", "speech:turn"},
        {"stream:stopped", "speech:stopped"},
        {"stream:error", "speech:error"},
    }};
    const auto* channel = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.first == kind; });
    if (channel == channels.end()) return;
    json::value event_data = *data;
    if (kind == "stream:turn" && event_data.is_object()) {
        auto& d = event_data.as_object();
        const auto* end = json::find(d, "endOfTurn");
        const auto* transcript = json::find(d, "transcript");
        if (end && end->is_bool() && end->get_bool() && transcript && transcript->is_string()) {
            if (auto match = match_voice_command(std::string_view(transcript->get_string()))) {
                d["command"] = json::object{{"confidence", match->confidence}, {"id", json::text_value(match->id)}};
            }
        }
    }
    runtime::event_emitter::emit(std::string(channel->second), json::write_sorted(event_data));
    json::object entry;
    entry["data"] = std::move(event_data);
    entry["event"] = json::text_value(kind);
    if (events) (void)events->offer(json::write_sorted(entry));
}

// ------------------------------------------------------------ the connection

// The IO thread every connection's operations run on, started once.
struct Io {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    thread::Thread thread;
    Io() {
        auto spawned = thread::spawn("speech-ws", [this](std::stop_token) { context.run(); });
        if (spawned) thread = std::move(*spawned);
        else log::error("speech client IO thread did not start", {{"error", json::text_value(spawned.error().message())}});
    }
    ~Io() {
        work.reset();
        context.stop();
        if (thread.joinable()) thread.join();
    }
};

// Never freed: connections may still be closing while the process exits.
Io& io() {
    static Io* instance = new Io();
    return *instance;
}

// Runs `body(done)` on the IO thread and waits for `done(error)` until
// `limit`; on time-out `on_timeout` runs on the IO thread and the wait goes
// on until the operation finishes (cancelled).
std::expected<void, std::string> run_io(std::function<void(std::function<void(ErrorCode)>)> body,
                                        std::chrono::milliseconds limit, std::function<void()> on_timeout,
                                        bool* timed_out = nullptr) {
    auto result = std::make_shared<std::promise<ErrorCode>>();
    auto future = result->get_future();
    asio::post(io().context, [body = std::move(body), result] {
        body([result](ErrorCode ec) { result->set_value(ec); });
    });
    if (future.wait_for(limit) != std::future_status::ready) {
        if (timed_out) *timed_out = true;
        if (on_timeout) asio::post(io().context, on_timeout);
        future.wait();
        return std::unexpected(std::string("timed out"));
    }
    auto ec = future.get();
    if (ec) return std::unexpected(ec.message());
    return {};
}

class Link {
public:
    virtual ~Link() = default;
    // All run on the IO thread.
    virtual void write(std::shared_ptr<std::string> bytes, bool binary, std::function<void(ErrorCode)> done) = 0;
    virtual void ping(std::function<void(ErrorCode)> done) = 0;
    virtual void close(std::function<void(ErrorCode)> done) = 0;
    virtual void abort() = 0;
    virtual void read_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<EventQueue> events,
                           std::shared_ptr<std::promise<void>> ended) = 0;
};

template <class Ws>
class LinkOf final : public Link, public std::enable_shared_from_this<LinkOf<Ws>> {
public:
    template <class... A>
    explicit LinkOf(A&&... a) : ws(std::forward<A>(a)...) {}
    Ws ws;

    void write(std::shared_ptr<std::string> bytes, bool binary, std::function<void(ErrorCode)> done) override {
        ws.binary(binary);
        ws.async_write(asio::buffer(*bytes), [bytes, done = std::move(done)](ErrorCode ec, std::size_t) { done(ec); });
    }
    void ping(std::function<void(ErrorCode)> done) override {
        ws.async_ping({}, [done = std::move(done)](ErrorCode ec) { done(ec); });
    }
    void close(std::function<void(ErrorCode)> done) override {
        ws.async_close(websocket::close_code::normal, [done = std::move(done)](ErrorCode ec) { done(ec); });
    }
    void abort() override {
        ErrorCode ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
    void read_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<EventQueue> events,
                   std::shared_ptr<std::promise<void>> ended) override {
        ws.control_callback([](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) complete_pong();
        });
        read_next(std::move(stop), std::move(events), std::move(ended));
    }

private:
    beast::flat_buffer buffer_;

    void read_next(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<EventQueue> events,
                   std::shared_ptr<std::promise<void>> ended) {
        if (stop->load(std::memory_order_acquire)) {
            ended->set_value();
            return;
        }
        prune_pending();
        ws.async_read(buffer_, [self = this->shared_from_this(), stop, events, ended](ErrorCode ec, std::size_t) {
            self->on_read(ec, stop, events, ended);
        });
    }

    void on_read(ErrorCode ec, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<EventQueue> events,
                 std::shared_ptr<std::promise<void>> ended) {
        if (ec) {
            if (!stop->load(std::memory_order_acquire)) {
                shared().connected.store(false, std::memory_order_release);
                if (ec == websocket::error::closed) fail_all_pending("WebSocket closed by server");
                else fail_all_pending("WebSocket error: " + ec.message());
            }
            ended->set_value();
            return;
        }
        if (ws.got_text()) {
            const auto data = buffer_.data();
            handle_server_message(std::string_view(static_cast<const char*>(data.data()), data.size()), events);
        }
        buffer_.consume(buffer_.size());
        read_next(std::move(stop), std::move(events), std::move(ended));
    }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string path;  // path and query
    std::string host_header;
};

bool loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    ErrorCode ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

std::expected<Target, std::string> parse_target(std::string_view url_text) {
    auto url = boost::urls::parse_uri(url_text);
    if (!url) return std::unexpected("Failed to build WS request: " + url.error().message());
    Target t;
    const auto scheme = std::string(url->scheme());
    if (scheme == "wss") t.tls = true;
    else if (scheme != "ws") return std::unexpected("WebSocket connect failed: unsupported URL scheme " + scheme);
    t.host = std::string(url->host_address());
    if (t.host.empty()) return std::unexpected(std::string("Failed to build WS request: URL has no host"));
    // A bearer token goes in the clear only to this machine.
    if (!t.tls && !loopback_host(t.host)) return std::unexpected(std::string("WebSocket connect failed: insecure URL"));
    t.port = url->has_port() ? std::string(url->port()) : std::string(t.tls ? "443" : "80");
    t.path = std::string(url->encoded_path());
    if (t.path.empty()) t.path = "/";
    if (url->has_query()) t.path += "?" + std::string(url->encoded_query());
    t.host_header = host_header_value(url_text).value_or("");
    return t;
}

bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// ------------------------------------------------------------ the client state

struct Connection {
    std::shared_ptr<Link> link;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_future<void> reader_ended;
    std::shared_ptr<EventQueue> events;
};

struct State {
    std::mutex lock;  // the state lock; taken before the pong, pending and event slot locks
    std::optional<Connection> connection;
    bool connected = false;
};

State& state() {
    static State s;
    return s;
}

// The caller holds the state lock.
void teardown(State& st) {
    auto& s = shared();
    if (st.connection) {
        auto c = std::move(*st.connection);
        st.connection.reset();
        // Stopped first: the reader's end is ours, not the server's.
        c.stop->store(true, std::memory_order_release);
        (void)run_io([link = c.link](auto done) { link->close(std::move(done)); }, reader_stop_timeout,
                     [link = c.link] { link->abort(); });
        if (c.reader_ended.wait_for(reader_stop_timeout) != std::future_status::ready) {
            asio::post(io().context, [link = c.link] { link->abort(); });
            c.reader_ended.wait();
        }
        c.events->close();
    }
    fail_all_pending(disconnected);
    st.connected = false;
    s.connected.store(false, std::memory_order_release);
    std::lock_guard slot(s.event_slot_mutex);
    s.event_slot.reset();
}

template <class WsT>
std::expected<std::shared_ptr<Link>, std::string> open_link(const Target& t, std::string token,
                                                            asio::ssl::context* tls) {
    std::shared_ptr<LinkOf<WsT>> link;
    if constexpr (std::is_same_v<WsT, TlsWs>) link = std::make_shared<LinkOf<WsT>>(io().context, *tls);
    else link = std::make_shared<LinkOf<WsT>>(io().context);
    auto resolver = std::make_shared<tcp::resolver>(io().context);
    auto target = std::make_shared<Target>(t);
    bool timed_out = false;
    auto opened = run_io(
        [link, resolver, target, token = std::move(token)](std::function<void(ErrorCode)> done) {
            link->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
                req.set(beast::http::field::authorization, "Bearer " + token);
            }));
            resolver->async_resolve(
                target->host, target->port,
                [link, target, done](ErrorCode ec, tcp::resolver::results_type results) mutable {
                    if (ec) return done(ec);
                    beast::get_lowest_layer(link->ws).async_connect(
                        results, [link, target, done](ErrorCode ec, const tcp::endpoint&) mutable {
                            if (ec) return done(ec);
                            auto upgrade = [link, target, done](ErrorCode ec) {
                                if (ec) return done(ec);
                                link->ws.async_handshake(target->host_header, target->path,
                                                         [done](ErrorCode ec) { done(ec); });
                            };
                            if constexpr (std::is_same_v<WsT, TlsWs>) {
                                auto& tls_stream = link->ws.next_layer();
                                if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str())) {
                                    return done(asio::error::invalid_argument);
                                }
                                tls_stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
                                tls_stream.async_handshake(asio::ssl::stream_base::client, upgrade);
                            } else {
                                upgrade({});
                            }
                        });
                });
        },
        connect_timeout,
        [link, resolver] {
            resolver->cancel();
            link->abort();
        },
        &timed_out);
    if (!opened) return std::unexpected("WebSocket connect failed: " + opened.error());
    return std::shared_ptr<Link>(link);
}

std::string base64_url_decode(std::string_view in, bool& ok) {
    ok = false;
    if (in.find('=') != std::string_view::npos || in.size() % 4 == 1) return {};
    std::string standard(in);
    for (auto& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') return {};
    }
    while (standard.size() % 4) standard.push_back('=');
    std::string out(standard.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    for (auto it = standard.rbegin(); it != standard.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    ok = true;
    return out;
}

}  // namespace

std::optional<std::string> host_header_value(std::string_view ws_url) {
    std::string text(ws_url);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    };
    replace_all("wss://", "https://");
    replace_all("ws://", "http://");
    auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority()) return std::nullopt;
    std::string host(url->encoded_host());
    if (host.empty()) return std::nullopt;
    if (url->has_port()) {
        const auto scheme = url->scheme();
        const bool default_port = (scheme == "https" && url->port_number() == 443) || (scheme == "http" && url->port_number() == 80);
        if (!default_port) host += ":" + std::string(url->port());
    }
    return host;
}

std::expected<void, std::string> connect(std::string_view access_token, std::string_view ws_url) {
    auto& st = state();
    std::lock_guard lock(st.lock);
    if (st.connected) teardown(st);
    auto target = parse_target(ws_url);
    if (!target) return std::unexpected(target.error());
    if (!valid_header_value(access_token)) {
        return std::unexpected(std::string("Failed to build WS request: invalid header value"));
    }
    std::expected<std::shared_ptr<Link>, std::string> link;
    if (target->tls) {
        static asio::ssl::context tls(asio::ssl::context::tls_client);
        static std::once_flag tls_ready;
        std::call_once(tls_ready, [] {
            ErrorCode ec;
            tls.set_default_verify_paths(ec);
            if (ec) log::warn("speech client has no trusted root certificates", {{"error", json::text_value(ec.message())}});
            tls.set_verify_mode(asio::ssl::verify_peer);
        });
        link = open_link<TlsWs>(*target, std::string(access_token), &tls);
    } else {
        link = open_link<PlainWs>(*target, std::string(access_token), nullptr);
    }
    if (!link) return std::unexpected(link.error());
    Connection c;
    c.link = *link;
    c.stop = std::make_shared<std::atomic<bool>>(false);
    c.events = std::make_shared<EventQueue>();
    auto ended = std::make_shared<std::promise<void>>();
    c.reader_ended = ended->get_future().share();
    asio::post(io().context, [link = c.link, stop = c.stop, events = c.events, ended] { link->read_loop(stop, events, ended); });
    auto events = c.events;
    st.connection = std::move(c);
    st.connected = true;
    auto& s = shared();
    s.connected.store(true, std::memory_order_release);
    std::lock_guard slot(s.event_slot_mutex);
    s.event_slot = std::move(events);
    return {};
}

void disconnect() {
    auto& st = state();
    std::lock_guard lock(st.lock);
    teardown(st);
}

void connect_speech_runtime() { disconnect(); }

bool probe_connection() {
    auto& s = shared();
    if (!s.connected.load(std::memory_order_acquire)) return false;
    auto pong = std::make_shared<std::promise<void>>();
    auto answered = pong->get_future();
    auto& st = state();
    {
        std::lock_guard lock(st.lock);
        if (!st.connected) return false;
        {
            std::lock_guard slot(s.pong_mutex);
            if (s.pong) return s.connected.load(std::memory_order_acquire);
            s.pong = pong;
        }
        if (!st.connection) {
            std::lock_guard slot(s.pong_mutex);
            s.pong.reset();
            return false;
        }
        auto sent = run_io([link = st.connection->link](auto done) { link->ping(std::move(done)); }, probe_timeout,
                           [link = st.connection->link] { link->abort(); });
        if (!sent) {
            {
                std::lock_guard slot(s.pong_mutex);
                s.pong.reset();
            }
            teardown(st);
            return false;
        }
    }
    if (answered.wait_for(probe_timeout) == std::future_status::ready) return true;
    std::lock_guard lock(st.lock);
    {
        std::lock_guard slot(s.pong_mutex);
        if (s.pong == pong) s.pong.reset();
    }
    teardown(st);
    return false;
}

namespace {

std::expected<void, std::string> send_frame(std::shared_ptr<std::string> bytes, bool binary, std::string_view what) {
    auto& st = state();
    std::lock_guard lock(st.lock);
    if (!st.connected) return std::unexpected(std::string(not_connected));
    if (!st.connection) return std::unexpected(std::string(writer_unavailable));
    auto sent = run_io([link = st.connection->link, bytes, binary](auto done) { link->write(bytes, binary, std::move(done)); },
                       connect_timeout, [link = st.connection->link] { link->abort(); });
    if (!sent) return std::unexpected("Failed to send " + std::string(what) + ": " + sent.error());
    return {};
}

}  // namespace

std::expected<void, std::string> send_stream_control(StreamControl kind, std::string_view session_id,
                                                     std::string_view language) {
    json::object data;
    if (kind == StreamControl::start) data["language"] = json::text_value(language);
    data["sessionId"] = json::text_value(session_id);
    json::object message;
    message["data"] = std::move(data);
    const std::string_view name = kind == StreamControl::start ? "stream:start" : "stream:stop";
    message["event"] = json::text_value(name);
    return send_frame(std::make_shared<std::string>(json::write_sorted(message)), false, name);
}

std::expected<void, std::string> send_audio(std::string_view pcm) {
    return send_frame(std::make_shared<std::string>(pcm), true, "audio");
}

std::optional<std::string> recv_event() {
    auto& s = shared();
    std::lock_guard slot(s.event_slot_mutex);
    if (!s.event_slot) return std::nullopt;
    return s.event_slot->take(std::chrono::duration_cast<std::chrono::milliseconds>(recv_event_wait));
}

std::expected<std::future<SpeechReply>, std::string> add_pending_request(std::string request_id) {
    auto& s = shared();
    std::lock_guard lock(s.pending_mutex);
    if (s.pending.size() >= max_pending_requests) return std::unexpected(std::string("too many pending speech requests"));
    Pending p;
    p.created = Clock::now();
    auto future = p.reply.get_future();
    s.pending.insert_or_assign(std::move(request_id), std::move(p));
    return future;
}

void fail_pending(std::string_view message) { fail_all_pending(message); }

bool access_token_needs_refresh(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return true;
    auto rest = token.substr(first + 1);
    const auto payload = rest.substr(0, rest.find('.'));
    bool ok = false;
    const auto bytes = base64_url_decode(payload, ok);
    if (!ok) return true;
    auto parsed = json::read(bytes);
    if (!parsed || !parsed->is_object()) return true;
    const auto* exp = json::find(parsed->as_object(), "exp");
    std::uint64_t expires = 0;
    if (exp && exp->is_uint64()) expires = exp->get_uint64();
    else if (exp && exp->is_int64() && exp->get_int64() >= 0) expires = static_cast<std::uint64_t>(exp->get_int64());
    else return true;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (now.count() < 0) return true;
    const auto seconds = static_cast<std::uint64_t>(now.count());
    const auto soon = seconds > UINT64_MAX - 60 ? UINT64_MAX : seconds + 60;
    return soon >= expires;
}

}  // namespace dovrel::terminal::speech_ws
