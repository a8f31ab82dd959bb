#include "core/terminal/child_reaper.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>

namespace dovrel::terminal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t request_capacity = 256;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_send(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u)); }

class PidfdExitSource final : public ChildExitSource {
public:
    PidfdExitSource(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}
    ~PidfdExitSource() override {
        for (auto& [id, w] : watched_) ::close(w.pidfd);
        ::close(epoll_fd_);
        ::close(wake_fd_);
    }

    void wake() override {
        std::uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    std::expected<void, std::string> register_child(const std::string& id, pid_t pid) override {
        if (watched_.contains(id)) {
            if (auto r = unregister_child(id); !r) return r;
        }
        int fd = pidfd_open(pid);
        if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        std::uint64_t token = next_token_++;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = token;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            std::string e = std::strerror(errno);
            ::close(fd);
            return std::unexpected(e);
        }
        watched_[id] = Watched{fd, token};
        by_token_[token] = id;
        return {};
    }

    std::expected<void, std::string> unregister_child(const std::string& id) override {
        auto it = watched_.find(id);
        if (it == watched_.end()) return {};
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.pidfd, nullptr);
        ::close(it->second.pidfd);
        by_token_.erase(it->second.token);
        watched_.erase(it);
        return {};
    }

    std::expected<std::vector<std::string>, std::string> wait(std::chrono::milliseconds timeout) override {
        epoll_event events[64];
        int n;
        do {
            n = ::epoll_wait(epoll_fd_, events, 64, static_cast<int>(std::min<long long>(timeout.count(), 86'400'000)));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                std::uint64_t count = 0;
                while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
                }
                continue;
            }
            auto it = by_token_.find(events[i].data.u64);
            if (it == by_token_.end()) continue;
            std::string id = it->second;
            (void)unregister_child(id);
            out.push_back(std::move(id));
        }
        return out;
    }

private:
    struct Watched {
        int pidfd;
        std::uint64_t token;
    };
    int epoll_fd_;
    int wake_fd_;
    std::uint64_t next_token_ = 1;
    std::unordered_map<std::string, Watched> watched_;
    std::unordered_map<std::uint64_t, std::string> by_token_;
};

struct RegisterRequest {
    std::string session_id;
    std::unique_ptr<ReapableChild> child;
    ChildExitCallback on_exit;
    std::promise<std::expected<void, std::string>> reply;
};
struct ForgetRequest {
    std::string session_id;
};
using Request = std::variant<RegisterRequest, ForgetRequest>;

struct TrackedChild {
    bool polling = false;
    pid_t pid = 0;
    std::unique_ptr<ReapableChild> child;
    ChildExitCallback on_exit;
};

}  // namespace

OwnedChild::~OwnedChild() {
    // A child dropped before its exit was collected is ended and reaped here,
    // so that no zombie remains.
    if (!reaped_) {
        if (pidfd_ >= 0) pidfd_send(pidfd_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

ChildWaitResult OwnedChild::try_wait() {
    if (reaped_) return {ChildWaitResult::Kind::failed, 0, "child already reaped"};
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return {};
    if (r < 0) return {ChildWaitResult::Kind::failed, 0, std::strerror(errno)};
    reaped_ = true;
    std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                           : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return {ChildWaitResult::Kind::exited, code, {}};
}

void OwnedChild::kill() {
    if (reaped_) return;
    if (pidfd_ >= 0) pidfd_send(pidfd_, SIGKILL);
}

std::expected<std::unique_ptr<ChildExitSource>, std::string> make_pidfd_exit_source() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return std::unexpected(std::string(std::strerror(errno)));
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        std::string e = std::strerror(errno);
        ::close(ep);
        return std::unexpected(e);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        std::string e = std::strerror(errno);
        ::close(ep);
        ::close(wake);
        return std::unexpected(e);
    }
    return std::make_unique<PidfdExitSource>(ep, wake);
}

struct ChildReaper::Impl {
    std::unique_ptr<ChildExitSource> source;
    ChildReaperConfig config;
    bool source_active = true;

    std::mutex mutex;
    std::condition_variable changed;  // requests arrived, or room freed
    std::deque<Request> requests;
    bool stopping = false;

    std::atomic<std::uint64_t> active{0}, registrations{0}, wakeups{0}, targeted{0}, fallback{0}, polls{0};

    std::unordered_map<std::string, TrackedChild> tracked;
    std::mutex listener_mutex;
    std::function<void(const ChildReaperStats&)> stats_listener;
    std::chrono::milliseconds interval{};
    Clock::time_point next_poll{};
    thread::Thread thread;

    bool push(Request r) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping || requests.size() < request_capacity; });
            if (stopping) return false;
            requests.push_back(std::move(r));
        }
        changed.notify_all();
        source->wake();
        return true;
    }

    void run(std::stop_token stop) {
        interval = config.base_poll;
        next_poll = Clock::now() + interval;
        while (!stop.stop_requested()) {
            serve_requests();
            auto timeout = fallback.load(std::memory_order_acquire) != 0
                               ? std::max(std::chrono::milliseconds(0),
                                          std::chrono::ceil<std::chrono::milliseconds>(next_poll - Clock::now()))
                               : std::chrono::milliseconds(86'400'000);
            std::vector<std::string> ids;
            if (source_active) {
                auto r = source->wait(timeout);
                if (r) {
                    ids = std::move(*r);
                } else {
                    log::error("terminal child event source failed; using shared fallback polling",
                               {{"error", json::text_value(r.error())}});
                    for (auto& [id, t] : tracked) {
                        if (t.polling) continue;
                        (void)source->unregister_child(id);
                        t.polling = true;
                        fallback.fetch_add(1);
                    }
                    next_poll = Clock::now() + config.base_poll;
                    source_active = false;
                }
            } else {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, timeout, [&] { return !requests.empty() || stopping; });
            }
            if (stop.stop_requested()) break;
            serve_requests();
            wakeups.fetch_add(ids.size());
            for (const auto& id : ids) {
                auto it = tracked.find(id);
                if (it == tracked.end() || it->second.polling) continue;
                (void)source->unregister_child(id);
                targeted.fetch_add(1);
                check(id, false);
            }
            poll_pass();
            publish_stats();
        }
    }

    void publish_stats() {
        std::function<void(const ChildReaperStats&)> listener;
        {
            std::lock_guard lock(listener_mutex);
            listener = stats_listener;
        }
        if (!listener) return;
        ChildReaperStats s{active.load(std::memory_order_acquire), registrations.load(), wakeups.load(), targeted.load(),
                           fallback.load(std::memory_order_acquire), polls.load()};
        listener(s);
    }

    // Runs the exit check of one tracked child and reports it when done.
    // True when reported.
    bool check(const std::string& id, bool from_poll) {
        auto it = tracked.find(id);
        if (it == tracked.end()) return false;
        auto result = it->second.child->try_wait();
        if (result.kind == ChildWaitResult::Kind::running) {
            if (!from_poll) {
                if (source_active && source->register_child(id, it->second.pid)) {
                    registrations.fetch_add(1);
                } else {
                    it->second.polling = true;
                    fallback.fetch_add(1);
                    next_poll = Clock::now() + config.base_poll;
                }
            }
            return false;
        }
        if (it->second.polling) fallback.fetch_sub(1);
        report(it, result);
        return true;
    }

    void report(std::unordered_map<std::string, TrackedChild>::iterator it, const ChildWaitResult& result) {
        active.fetch_sub(1);
        auto callback = std::move(it->second.on_exit);
        ChildExitReport report{it->first, std::nullopt, std::nullopt};
        if (result.kind == ChildWaitResult::Kind::exited) report.exit_code = result.exit_code;
        else report.error = result.error;
        tracked.erase(it);
        if (!callback) return;
        try {
            callback(std::move(report));
        } catch (...) {
            log::error("terminal child exit callback panicked", {{"session_id", json::text_value(report.session_id)}});
        }
    }

    void poll_pass() {
        if (fallback.load(std::memory_order_acquire) == 0 || Clock::now() < next_poll) return;
        std::vector<std::string> ids;
        for (auto& [id, t] : tracked) {
            if (t.polling) ids.push_back(id);
        }
        bool any = false;
        for (const auto& id : ids) {
            if (!tracked.contains(id)) continue;
            polls.fetch_add(1);
            any = check(id, true) || any;
        }
        auto next = any ? config.base_poll : std::min(interval * 2, std::max(config.max_poll, config.base_poll));
        interval = next;
        next_poll = Clock::now() + interval;
    }

    void serve_requests() {
        std::deque<Request> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(requests);
        }
        changed.notify_all();
        for (auto& r : batch) {
            if (auto* reg = std::get_if<RegisterRequest>(&r)) serve_register(*reg);
            else serve_forget(std::get<ForgetRequest>(r));
        }
    }

    void serve_register(RegisterRequest& r) {
        if (tracked.contains(r.session_id)) {
            r.child->kill();
            std::string id;
            for (std::uint64_t n = 1;; ++n) {
                id = r.session_id + "#rejected-" + std::to_string(n);
                if (!tracked.contains(id)) break;
            }
            TrackedChild t{true, r.child->pid().value_or(0), std::move(r.child), nullptr};
            tracked.emplace(id, std::move(t));
            active.fetch_add(1);
            fallback.fetch_add(1);
            next_poll = Clock::now() + config.base_poll;
            r.reply.set_value(std::unexpected("terminal child " + r.session_id + " is already registered"));
            return;
        }
        auto pid = r.child->pid();
        TrackedChild t{false, pid.value_or(0), std::move(r.child), std::move(r.on_exit)};
        if (source_active && pid && source->register_child(r.session_id, *pid)) {
            registrations.fetch_add(1);
        } else {
            t.polling = true;
            fallback.fetch_add(1);
            next_poll = Clock::now() + config.base_poll;
        }
        tracked.emplace(r.session_id, std::move(t));
        active.fetch_add(1);
        r.reply.set_value({});
    }

    void serve_forget(ForgetRequest& r) {
        if (auto it = tracked.find(r.session_id); it != tracked.end()) it->second.on_exit = nullptr;
    }
};

ChildReaper::ChildReaper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<ChildReaper>, std::string> ChildReaper::start(std::unique_ptr<ChildExitSource> source,
                                                                            ChildReaperConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->source = std::move(source);
    impl->config = config;
    if (impl->config.base_poll < std::chrono::milliseconds(1)) impl->config.base_poll = std::chrono::milliseconds(1);
    auto* raw = impl.get();
    std::shared_ptr<ChildReaper> reaper(new ChildReaper(std::move(impl)));
    auto t = thread::spawn("terminal-child-reaper", [raw](std::stop_token stop) { raw->run(stop); });
    if (!t) return std::unexpected("failed to start terminal child reaper: " + t.error().message());
    raw->thread = std::move(*t);
    return reaper;
}

ChildReaper::~ChildReaper() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->thread.request_stop();
    impl_->source->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Children still tracked are killed and reaped so none is left behind.
    for (auto& [id, t] : impl_->tracked) {
        t.child->kill();
        for (int i = 0; i < 100 && t.child->try_wait().kind == ChildWaitResult::Kind::running; ++i) ::usleep(1000);
    }
}

std::expected<void, std::string> ChildReaper::register_child(const std::string& session_id,
                                                             std::unique_ptr<ReapableChild> child,
                                                             ChildExitCallback on_exit) {
    RegisterRequest r{session_id, std::move(child), std::move(on_exit), {}};
    auto future = r.reply.get_future();
    if (!impl_->push(std::move(r))) return std::unexpected(std::string("terminal child reaper is shut down"));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("terminal child reaper registration reply closed"));
    }
}

void ChildReaper::forget_child(const std::string& session_id) { impl_->push(ForgetRequest{session_id}); }

void ChildReaper::set_stats_listener(std::function<void(const ChildReaperStats&)> listener) {
    {
        std::lock_guard lock(impl_->listener_mutex);
        impl_->stats_listener = std::move(listener);
    }
    impl_->publish_stats();
}

ChildReaperStats ChildReaper::stats() const {
    return ChildReaperStats{impl_->active.load(std::memory_order_acquire), impl_->registrations.load(),
                            impl_->wakeups.load(), impl_->targeted.load(),
                            impl_->fallback.load(std::memory_order_acquire), impl_->polls.load()};
}

namespace {
std::mutex reaper_mutex;
// The process-wide reaper runs for the rest of the process: it is never
// destroyed, so no exit handler can tear down state its thread still uses.
auto& reaper_result = *new std::optional<std::expected<std::shared_ptr<ChildReaper>, std::string>>();
}  // namespace

std::expected<std::shared_ptr<ChildReaper>, std::string> reaper_handle() {
    std::lock_guard lock(reaper_mutex);
    if (!reaper_result) {
        auto source = make_pidfd_exit_source();
        if (!source) {
            reaper_result = std::unexpected("failed to initialize terminal child exit source: " + source.error());
        } else {
            reaper_result = ChildReaper::start(std::move(*source));
        }
    }
    return *reaper_result;
}

ChildReaperStats reaper_stats_snapshot() {
    std::lock_guard lock(reaper_mutex);
    if (!reaper_result || !*reaper_result) return {};
    return (**reaper_result)->stats();
}

}  // namespace dovrel::terminal
