#include "core/terminal/io_reactor.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

namespace dovrel::terminal {

namespace {

using Clock = std::chrono::steady_clock;

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }
// Hot-path traces: the first 16, then powers of two.
bool thinned(std::uint64_t n) { return n <= 16 || is_power_of_two(n); }

struct RegisterCommand {
    IoRegistration registration;
    std::promise<std::expected<void, std::string>> reply;
};
struct RemoveCommand {
    std::string session_id;
    std::shared_ptr<std::promise<void>> reply;  // none: nobody waits
};
struct InputCommand {
    std::string session_id;
    std::string bytes;
    std::shared_ptr<void> lease;
};
struct DrainCommand {
    std::string session_id;
};
using Command = std::variant<RegisterCommand, RemoveCommand, InputCommand, DrainCommand>;

struct PendingInput {
    std::string bytes;
    std::shared_ptr<void> lease;
    bool counted = false;  // a client's input, counted against the session's bound
};

// Input queued for one session and not yet written into its PTY.
struct InputLoad {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

struct Session {
    std::string id;
    int fd = -1;
    std::uint64_t token = 0;
    std::vector<char> buffer = std::vector<char>(io_read_buffer_bytes);
    std::uint64_t reads = 0;
    std::uint64_t read_bytes = 0;
    StartupProtocolState startup;
    std::optional<DefaultColorState> colors;
    std::string pending_write;
    std::size_t write_offset = 0;
    std::shared_ptr<void> write_lease;
    bool write_counted = false;
    std::size_t write_size = 0;
    std::deque<PendingInput> inputs;
    std::size_t chunk_len = 0;
    bool chunk_pending = false;
    std::uint64_t retry_count = 0;
    Clock::time_point next_retry{};
    std::optional<Clock::time_point> drain_deadline;
    std::uint32_t events = 0;
    bool in_epoll = false;
    bool done = false;
    std::optional<IoOutcome> outcome;
    std::shared_ptr<TerminalOutputSink> sink;
    IoCompletion on_complete;
};

}  // namespace

struct IoReactor::Impl {
    IoReactorConfig config;
    int epoll_fd = -1;
    int wake_fd = -1;

    mutable std::mutex mutex;  // guards the fields below
    std::deque<Command> commands;
    bool shut_down = false;
    // Registered sessions and their queued input counts, for the callers.
    std::map<std::string, InputLoad> live;
    std::map<std::string, std::size_t> capacity;

    // Reactor thread only.
    std::map<std::uint64_t, std::unique_ptr<Session>> sessions;
    std::map<std::string, std::uint64_t> by_id;
    std::uint64_t next_token = 1;
    std::thread::id thread_id;
    thread::Thread thread;

    ~Impl() {
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        std::uint64_t one = 1;
        while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    bool push(Command c) {
        {
            std::lock_guard lock(mutex);
            if (shut_down) return false;
            commands.push_back(std::move(c));
        }
        wake();
        return true;
    }

    void run() {
        thread_id = std::this_thread::get_id();
        epoll_event wake_ev{};
        wake_ev.events = EPOLLIN;
        wake_ev.data.u64 = 0;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_ev);
        std::vector<epoll_event> events(64);
        for (;;) {
            int timeout = compute_timeout();
            int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) {
                log::error("terminal IO reactor wait failed", {{"error", json::value(std::strerror(errno))}});
                break;
            }
            bool stop = false;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == 0) {
                    std::uint64_t count = 0;
                    while (::read(wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
                    }
                    stop = serve_commands();
                    continue;
                }
                auto it = sessions.find(events[i].data.u64);
                if (it == sessions.end() || it->second->done) continue;
                handle_io(*it->second, events[i].events);
            }
            retry_due();
            collect_finished();
            if (stop) break;
        }
        // Shut down: every remaining session is cancelled.
        for (auto& [token, s] : sessions) {
            if (!s->done) finish(*s, IoOutcome{"cancelled", std::nullopt});
        }
        collect_finished();
    }

    int compute_timeout() {
        std::optional<Clock::time_point> next;
        for (auto& [token, s] : sessions) {
            if (!s->chunk_pending || s->done) continue;
            auto due = s->next_retry;
            if (s->drain_deadline && *s->drain_deadline < due) due = *s->drain_deadline;
            if (!next || due < *next) next = due;
        }
        if (!next) return -1;
        auto now = Clock::now();
        if (*next <= now) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::min<long long>(ms, 60'000));
    }

    // Serves every queued command; true once shut down.
    bool serve_commands() {
        std::deque<Command> batch;
        bool stopping = false;
        {
            std::lock_guard lock(mutex);
            batch.swap(commands);
            stopping = shut_down;
        }
        for (auto& c : batch) {
            std::visit([&](auto& cmd) { serve(cmd); }, c);
        }
        return stopping;
    }

    void serve(RegisterCommand& c) {
        auto& r = c.registration;
        if (by_id.contains(r.session_id)) {
            ::close(r.fd);
            c.reply.set_value(std::unexpected("terminal IO session " + r.session_id + " is already registered"));
            return;
        }
        auto s = std::make_unique<Session>();
        s->id = r.session_id;
        s->fd = r.fd;
        s->token = next_token++;
        s->sink = std::move(r.sink);
        s->on_complete = std::move(r.on_complete);
        if (r.colors) s->colors = DefaultColorState{*r.colors, {}, 0, 0};
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = s->token;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
            std::string error = std::strerror(errno);
            ::close(s->fd);
            c.reply.set_value(std::unexpected("failed to register terminal IO descriptor for " + r.session_id + ": " + error));
            return;
        }
        s->events = EPOLLIN;
        s->in_epoll = true;
        {
            std::lock_guard lock(mutex);
            live[s->id] = InputLoad{};
            capacity[s->id] = std::max<std::size_t>(r.queue_capacity, 1);
        }
        log::debug("unix_pty_io_session_started",
                   {{"sessionId", json::text_value(s->id)},
                    {"hasStartupProtocolResponder", true},
                    {"hasDefaultColorResponder", s->colors.has_value()}});
        by_id[s->id] = s->token;
        sessions.emplace(s->token, std::move(s));
        c.reply.set_value({});
    }

    void serve(RemoveCommand& c) {
        if (auto it = by_id.find(c.session_id); it != by_id.end()) {
            auto& s = *sessions.at(it->second);
            if (!s.done) finish(s, IoOutcome{"cancelled", std::nullopt});
        }
        collect_finished();
        if (c.reply) c.reply->set_value();
    }

    // A client's input left the queue (written, or dropped with its session).
    void unload(const std::string& id, std::size_t bytes) {
        std::lock_guard lock(mutex);
        if (auto it = live.find(id); it != live.end()) {
            if (it->second.count > 0) --it->second.count;
            it->second.bytes -= std::min(it->second.bytes, bytes);
        }
    }

    void serve(InputCommand& c) {
        auto it = by_id.find(c.session_id);
        if (it == by_id.end() || sessions.at(it->second)->done) {
            unload(c.session_id, c.bytes.size());
            return;
        }
        auto& s = *sessions.at(it->second);
        s.inputs.push_back(PendingInput{std::move(c.bytes), std::move(c.lease), true});
        write_pending(s);
        update_interest(s);
    }

    void serve(DrainCommand& c) {
        auto it = by_id.find(c.session_id);
        if (it == by_id.end()) return;
        auto& s = *sessions.at(it->second);
        if (!s.drain_deadline) s.drain_deadline = Clock::now() + config.drain_timeout;
    }

    void handle_io(Session& s, std::uint32_t ev) {
        if ((ev & EPOLLOUT) != 0) write_pending(s);
        if (!s.done && !s.chunk_pending && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_some(s);
        if (!s.done) update_interest(s);
    }

    void read_some(Session& s) {
        // A few reads per wake-up keep one busy terminal from starving the rest.
        for (int i = 0; i < 8 && !s.done && !s.chunk_pending; ++i) {
            ssize_t n = ::read(s.fd, s.buffer.data(), s.buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EIO) {
                    finish(s, IoOutcome{"eio", std::nullopt});
                } else {
                    log::debug("unix_pty_reader_closed", {{"sessionId", json::text_value(s.id)},
                                                          {"reason", "read_error"},
                                                          {"rawOsError", errno}});
                    finish(s, IoOutcome{"read_error", std::nullopt});
                }
                return;
            }
            if (n == 0) {
                finish(s, IoOutcome{"eof", std::nullopt});
                return;
            }
            ++s.reads;
            s.read_bytes += static_cast<std::uint64_t>(n);
            std::string_view chunk(s.buffer.data(), static_cast<std::size_t>(n));
            if (!s.startup.finished) {
                std::uint8_t mask = 0;
                auto answer = answer_startup_queries(s.startup, chunk, mask);
                if (!answer.empty()) {
                    log::debug("[terminal-startup-protocol] unix_terminal_startup_queries_observed",
                               {{"sessionId", json::text_value(s.id)}, {"answeredMask", mask}});
                    s.inputs.push_back(PendingInput{std::move(answer), nullptr});
                }
            }
            if (s.colors) {
                std::uint8_t mask = 0;
                auto answer = answer_default_color_queries(*s.colors, chunk, mask);
                if (!answer.empty()) {
                    log::debug("[terminal-color-protocol] unix_terminal_default_color_queries_observed",
                               {{"sessionId", json::text_value(s.id)}, {"answeredMask", mask}});
                    s.inputs.push_back(PendingInput{std::move(answer), nullptr});
                }
            }
            if (!s.inputs.empty()) write_pending(s);
            s.chunk_len = static_cast<std::size_t>(n);
            s.chunk_pending = true;
            s.retry_count = 0;
            publish(s);
        }
    }

    void publish(Session& s) {
        auto result = s.sink ? s.sink->publish(s.id, std::string_view(s.buffer.data(), s.chunk_len))
                             : PublishResult::accepted;
        switch (result) {
            case PublishResult::accepted:
                s.chunk_pending = false;
                s.retry_count = 0;
                return;
            case PublishResult::retry_later: {
                auto now = Clock::now();
                if (s.drain_deadline && now >= *s.drain_deadline) {
                    publish_failed(s, "drain_timed_out");
                    return;
                }
                ++s.retry_count;
                if (thinned(s.retry_count)) {
                    log::debug("unix_pty_output_backpressure", {{"sessionId", json::text_value(s.id)},
                                                                {"payloadBytes", s.chunk_len},
                                                                {"retryCount", s.retry_count},
                                                                {"retryable", true}});
                }
                s.next_retry = now + config.publish_retry;
                return;
            }
            case PublishResult::transport_closed: publish_failed(s, "transport_closed"); return;
        }
    }

    void publish_failed(Session& s, std::string reason) {
        log::debug("unix_pty_output_publish_failed",
                   {{"sessionId", json::text_value(s.id)}, {"readIndex", s.reads}, {"reason", json::text_value(reason)}});
        if (s.sink) s.sink->report_lost_output(s.id, output_drain_failed);
        finish(s, IoOutcome{std::move(reason), std::string(output_drain_failed_reset)});
    }

    void retry_due() {
        auto now = Clock::now();
        for (auto& [token, sp] : sessions) {
            auto& s = *sp;
            if (s.done || !s.chunk_pending) continue;
            if (s.next_retry > now && !(s.drain_deadline && *s.drain_deadline <= now)) continue;
            publish(s);
            if (!s.done && !s.chunk_pending) read_some(s);
            if (!s.done) update_interest(s);
        }
    }

    void write_pending(Session& s) {
        for (;;) {
            if (s.write_offset >= s.pending_write.size()) {
                if (s.write_counted) unload(s.id, s.write_size);
                s.write_counted = false;
                s.pending_write.clear();
                s.write_offset = 0;
                s.write_lease.reset();
                if (s.inputs.empty()) return;
                s.pending_write = std::move(s.inputs.front().bytes);
                s.write_lease = std::move(s.inputs.front().lease);
                s.write_counted = s.inputs.front().counted;
                s.write_size = s.pending_write.size();
                s.inputs.pop_front();
                continue;
            }
            ssize_t n = ::write(s.fd, s.pending_write.data() + s.write_offset, s.pending_write.size() - s.write_offset);
            if (n > 0) {
                s.write_offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The child side is gone; reading reports the end.
            drop_inputs(s);
            return;
        }
    }

    void drop_inputs(Session& s) {
        if (s.write_counted) unload(s.id, s.write_size);
        for (const auto& in : s.inputs) {
            if (in.counted) unload(s.id, in.bytes.size());
        }
        s.write_counted = false;
        s.pending_write.clear();
        s.write_offset = 0;
        s.write_lease.reset();
        s.inputs.clear();
    }

    void update_interest(Session& s) {
        std::uint32_t want = 0;
        if (!s.chunk_pending) want |= EPOLLIN;
        if (!s.pending_write.empty() || !s.inputs.empty()) want |= EPOLLOUT;
        if (want == 0) {
            if (s.in_epoll) {
                ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
                s.in_epoll = false;
            }
            return;
        }
        if (s.in_epoll && want == s.events) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = s.token;
        int rc = ::epoll_ctl(epoll_fd, s.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev);
        if (rc != 0) {
            log::debug("unix_pty_readiness_failed", {{"sessionId", json::text_value(s.id)}, {"rawOsError", errno}});
            finish(s, IoOutcome{"readiness_failed", std::nullopt});
            return;
        }
        s.in_epoll = true;
        s.events = want;
    }

    void finish(Session& s, IoOutcome outcome) {
        if (s.done) return;
        s.done = true;
        if (s.in_epoll) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
        s.in_epoll = false;
        ::close(s.fd);
        s.fd = -1;
        log::debug("unix_pty_reader_closed", {{"sessionId", json::text_value(s.id)},
                                              {"reason", json::text_value(outcome.reason)},
                                              {"outputReadCount", s.reads},
                                              {"outputReadBytes", s.read_bytes}});
        s.outcome = std::move(outcome);
    }

    void collect_finished() {
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto& s = *it->second;
            if (!s.done) {
                ++it;
                continue;
            }
            {
                std::lock_guard lock(mutex);
                live.erase(s.id);
                capacity.erase(s.id);
            }
            by_id.erase(s.id);
            auto session = std::move(it->second);
            it = sessions.erase(it);
            if (session->on_complete) session->on_complete(session->id, std::move(*session->outcome));
        }
    }
};

IoReactor::IoReactor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<IoReactor>, std::string> IoReactor::start(IoReactorConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->epoll_fd < 0 || impl->wake_fd < 0) {
        return std::unexpected(std::string("spawn terminal IO reactor: ") + std::strerror(errno));
    }
    auto* raw = impl.get();
    std::shared_ptr<IoReactor> reactor(new IoReactor(std::move(impl)));
    auto t = thread::spawn("terminal-io-reactor", [raw](std::stop_token) { raw->run(); });
    if (!t) return std::unexpected("spawn terminal IO reactor: " + t.error().message());
    raw->thread = std::move(*t);
    return reactor;
}

IoReactor::~IoReactor() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->shut_down = true;
    }
    impl_->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<void, std::string> IoReactor::register_session_blocking(IoRegistration registration) {
    if (std::this_thread::get_id() == impl_->thread_id) {
        ::close(registration.fd);
        return std::unexpected(std::string("terminal IO reactor blocking send from its own thread"));
    }
    RegisterCommand c{std::move(registration), {}};
    auto future = c.reply.get_future();
    int fd = c.registration.fd;
    if (!impl_->push(std::move(c))) {
        ::close(fd);
        return std::unexpected(std::string("terminal IO reactor is shut down"));
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("terminal IO reactor registration reply closed"));
    }
}

std::expected<void, std::string> IoReactor::remove_session_blocking(const std::string& session_id) {
    if (std::this_thread::get_id() == impl_->thread_id) {
        return std::unexpected(std::string("terminal IO reactor blocking send from its own thread"));
    }
    auto reply = std::make_shared<std::promise<void>>();
    auto future = reply->get_future();
    if (!impl_->push(RemoveCommand{session_id, reply})) {
        return std::unexpected(std::string("terminal IO reactor is shut down"));
    }
    try {
        future.get();
        return {};
    } catch (const std::future_error&) {
        return std::unexpected(std::string("terminal IO reactor remove reply closed"));
    }
}

void IoReactor::remove_session_async(const std::string& session_id) { impl_->push(RemoveCommand{session_id, nullptr}); }

std::expected<void, std::string> IoReactor::send_input(const std::string& session_id, std::string bytes,
                                                       std::shared_ptr<void> lease) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->shut_down) return std::unexpected(std::string("terminal IO reactor is shut down"));
        auto it = impl_->live.find(session_id);
        if (it == impl_->live.end()) return std::unexpected("terminal session " + session_id + " is not running");
        if (it->second.count >= impl_->capacity[session_id] || it->second.bytes + bytes.size() > max_input_bytes_per_session) {
            return std::unexpected("terminal input queue is full for session " + session_id);
        }
        ++it->second.count;
        it->second.bytes += bytes.size();
        impl_->commands.push_back(InputCommand{session_id, std::move(bytes), std::move(lease)});
    }
    impl_->wake();
    return {};
}

std::expected<void, std::string> IoReactor::request_drain(const std::string& session_id) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->shut_down || !impl_->live.contains(session_id)) {
            return std::unexpected(std::string("terminal IO session is no longer registered"));
        }
        impl_->commands.push_back(DrainCommand{session_id});
    }
    impl_->wake();
    return {};
}

bool IoReactor::contains(const std::string& session_id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->live.contains(session_id);
}

std::size_t IoReactor::session_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->live.size();
}

}  // namespace dovrel::terminal
