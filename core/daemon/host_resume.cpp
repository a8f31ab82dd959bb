#include "core/daemon/host_resume.hpp"

#include "base/log.hpp"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace dovrel::daemon {
namespace {

struct Hooks {
    std::mutex mutex;
    HostResumeHook with_state;
    HostResumeHook without_state;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

std::int64_t clock_ms(clockid_t id) {
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::string_view host_resume_reason_name(HostResumeReason reason) {
    switch (reason) {
        case HostResumeReason::resume: return "resume";
        case HostResumeReason::unlock_screen: return "unlock-screen";
        case HostResumeReason::network_online: return "network-online";
    }
    return "resume";
}

void install_host_resume_hook(HostResumeHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().with_state = std::move(hook);
}

void install_stateless_host_resume_hook(HostResumeHook hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().without_state = std::move(hook);
}

void run_host_resume_hooks(HostResumeReason reason) {
    HostResumeHook with_state, without_state;
    {
        std::lock_guard lock(hooks().mutex);
        with_state = hooks().with_state;
        without_state = hooks().without_state;
    }
    if (with_state) with_state(reason);
    if (without_state) without_state(reason);
}

std::int64_t suspended_ms_since_boot() { return clock_ms(CLOCK_BOOTTIME) - clock_ms(CLOCK_MONOTONIC); }

struct HostResumeWatcher::Shared {
    HostResumeWatchOptions options;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<std::uint64_t> resumes{0};
};

std::expected<std::unique_ptr<HostResumeWatcher>, std::string> HostResumeWatcher::start(HostResumeWatchOptions options) {
    std::unique_ptr<HostResumeWatcher> w(new HostResumeWatcher());
    w->shared_ = std::make_shared<Shared>();
    w->shared_->options = std::move(options);
    auto t = thread::spawn("host-resume-watch", [shared = w->shared_](std::stop_token) {
        auto& o = shared->options;
        std::int64_t last = o.suspended_ms();
        std::unique_lock lock(shared->mutex);
        while (!shared->wake.wait_for(lock, o.interval, [&] { return shared->stopping; })) {
            lock.unlock();
            const std::int64_t now = o.suspended_ms();
            const std::int64_t slept = now - last;
            last = now;
            if (slept >= o.threshold.count()) {
                shared->resumes.fetch_add(1, std::memory_order_relaxed);
                log::info("host resumed from sleep", {{"suspended_ms", slept}});
                run_host_resume_hooks(HostResumeReason::resume);
            }
            lock.lock();
        }
    });
    if (!t) return std::unexpected("failed to start the host resume watcher: " + t.error().message());
    w->thread_ = std::move(*t);
    return w;
}

HostResumeWatcher::~HostResumeWatcher() {
    if (shared_) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->wake.notify_all();
    }
    thread_.join();
}

std::uint64_t HostResumeWatcher::resumes() const { return shared_->resumes.load(std::memory_order_relaxed); }

}  // namespace dovrel::daemon
