#include "core/terminal/probe_service.hpp"

#include "base/thread.hpp"
#include "core/terminal/launch.hpp"

#include <queue>

namespace dovrel::terminal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::array<std::chrono::milliseconds, 4> burst_delays = {std::chrono::milliseconds(150), std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

struct Entry {
    RuntimeProbeInput input;
    std::optional<TerminalRuntimeSnapshot> latest;
    bool queued = false;
    std::optional<Clock::time_point> last_probe;
    std::optional<std::int32_t> exit_code;
};

struct TimerRequest {
    Clock::time_point due;
    std::uint64_t order = 0;
    std::string session_id;
    bool last = false;
    bool operator>(const TimerRequest& o) const { return std::tie(due, order) > std::tie(o.due, o.order); }
};

}  // namespace

bool runtime_snapshot_changed(const std::optional<TerminalRuntimeSnapshot>& before, const TerminalRuntimeSnapshot& after) {
    if (!before) return true;
    const auto& b = *before;
    return b.cwd != after.cwd || b.foreground_differs != after.foreground_differs || b.shell_activity != after.shell_activity ||
           b.running_command != after.running_command || b.foreground_process != after.foreground_process ||
           b.provider_label != after.provider_label || b.listening_ports != after.listening_ports ||
           b.exit_code != after.exit_code;
}

struct TerminalProbeService::Impl {
    Probe probe;
    Changed on_changed;
    mutable std::mutex mutex;
    std::condition_variable work_cv, timer_cv;
    std::map<std::string, Entry> entries;
    std::set<std::string> in_burst;
    std::deque<std::string> work;
    std::priority_queue<TimerRequest, std::vector<TimerRequest>, std::greater<>> timers;
    std::uint64_t next_order = 0;
    std::uint64_t probes = 0;
    bool stopping = false;
    std::vector<thread::Thread> workers;
    thread::Thread timer;

    void request(const std::string& id, bool forced, std::unique_lock<std::mutex>& lock) {
        auto it = entries.find(id);
        if (it == entries.end() || it->second.queued) return;
        if (!forced && it->second.last_probe && Clock::now() - *it->second.last_probe < minimum_probe_interval) return;
        if (work.size() >= probe_queue_capacity) return;
        it->second.queued = true;
        work.push_back(id);
        (void)lock;
        work_cv.notify_one();
    }

    void worker_loop() {
        for (;;) {
            RuntimeProbeInput input;
            std::string id;
            {
                std::unique_lock lock(mutex);
                work_cv.wait(lock, [&] { return stopping || !work.empty(); });
                if (stopping) return;
                id = std::move(work.front());
                work.pop_front();
                auto it = entries.find(id);
                if (it == entries.end()) continue;
                input = it->second.input;
            }
            auto snap = probe(input);
            bool changed = false;
            {
                std::lock_guard lock(mutex);
                ++probes;
                auto it = entries.find(id);
                if (it == entries.end()) continue;
                snap.exit_code = it->second.exit_code;
                it->second.queued = false;
                it->second.last_probe = Clock::now();
                changed = runtime_snapshot_changed(it->second.latest, snap);
                it->second.latest = snap;
            }
            if (changed && on_changed) on_changed(id, snap);
        }
    }

    void timer_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopping) return;
            if (timers.empty()) {
                timer_cv.wait(lock);
                continue;
            }
            auto due = timers.top().due;
            if (Clock::now() < due) {
                timer_cv.wait_until(lock, due);
                continue;
            }
            auto req = timers.top();
            timers.pop();
            request(req.session_id, true, lock);
            if (req.last) in_burst.erase(req.session_id);
        }
    }
};

TerminalProbeService::TerminalProbeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<TerminalProbeService>, std::string> TerminalProbeService::start(std::size_t workers, Probe probe,
                                                                                              Changed on_changed) {
    auto impl = std::make_unique<Impl>();
    impl->probe = std::move(probe);
    impl->on_changed = std::move(on_changed);
    auto* raw = impl.get();
    std::shared_ptr<TerminalProbeService> service(new TerminalProbeService(std::move(impl)));
    for (std::size_t n = 0; n < std::max<std::size_t>(workers, 1); ++n) {
        auto t = thread::spawn("terminal-probe-worker-" + std::to_string(n), [raw](std::stop_token) { raw->worker_loop(); });
        if (!t) return std::unexpected("spawn terminal probe worker: " + t.error().message());
        raw->workers.push_back(std::move(*t));
    }
    auto t = thread::spawn("terminal-probe-timer", [raw](std::stop_token) { raw->timer_loop(); });
    if (!t) return std::unexpected("spawn terminal probe timer: " + t.error().message());
    raw->timer = std::move(*t);
    return service;
}

TerminalProbeService::~TerminalProbeService() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->work_cv.notify_all();
    impl_->timer_cv.notify_all();
    for (auto& w : impl_->workers) {
        if (w.joinable()) w.join();
    }
    if (impl_->timer.joinable()) impl_->timer.join();
}

void TerminalProbeService::register_entry(RuntimeProbeInput input) {
    std::lock_guard lock(impl_->mutex);
    auto id = input.session_id;
    impl_->entries[id] = Entry{std::move(input), std::nullopt, false, std::nullopt, std::nullopt};
}

void TerminalProbeService::remove_entry(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.erase(id);
    impl_->in_burst.erase(id);
}

void TerminalProbeService::record_exit(const std::string& id, std::optional<std::int32_t> exit_code) {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->entries.find(id); it != impl_->entries.end()) {
        it->second.exit_code = exit_code;
        if (it->second.latest) it->second.latest->exit_code = exit_code;
    }
}

void TerminalProbeService::request_probe(const std::string& id, bool forced) {
    std::unique_lock lock(impl_->mutex);
    impl_->request(id, forced, lock);
}

bool TerminalProbeService::schedule_burst(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end() || is_managed_agent_provider(it->second.input.provider) || impl_->in_burst.contains(id)) {
        return false;
    }
    impl_->in_burst.insert(id);
    auto now = Clock::now();
    for (std::size_t i = 0; i < burst_delays.size(); ++i) {
        impl_->timers.push(TimerRequest{now + burst_delays[i], impl_->next_order++, id, i + 1 == burst_delays.size()});
    }
    impl_->timer_cv.notify_all();
    return true;
}

bool TerminalProbeService::contains(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries.contains(id);
}

std::optional<TerminalRuntimeSnapshot> TerminalProbeService::snapshot(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return std::nullopt;
    if (it->second.latest) return it->second.latest;
    TerminalRuntimeSnapshot empty;
    empty.session_id = id;
    empty.exit_code = it->second.exit_code;
    return empty;
}

std::uint64_t TerminalProbeService::probes_run() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->probes;
}

}  // namespace dovrel::terminal
