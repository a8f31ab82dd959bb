#include "core/daemon/memory_pressure.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/runtime/event_emitter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace dovrel::daemon {
namespace {

// A trigger fires when tasks stalled this long within one window; windows
// must be whole multiples of two seconds for unprivileged triggers.
constexpr std::string_view warning_trigger = "some 150000 2000000";
constexpr std::string_view critical_trigger = "full 150000 2000000";
constexpr std::uint64_t trigger_window_ms = 2000;
constexpr int poll_interval_ms = 1000;

bool elevated(MemoryPressureLevel level) {
    return level == MemoryPressureLevel::warning || level == MemoryPressureLevel::critical;
}

std::string errno_text(int e) { return std::strerror(e); }

std::expected<int, std::string> open_trigger(const std::string& path, std::string_view trigger) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot open " + path + ": " + errno_text(errno));
    std::string text(trigger);
    // The kernel reads the trigger as a NUL-terminated string.
    if (::write(fd, text.c_str(), text.size() + 1) < 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected("cannot register the PSI trigger \"" + text + "\": " + errno_text(e));
    }
    return fd;
}

}  // namespace

std::string_view memory_pressure_level_name(MemoryPressureLevel level) {
    switch (level) {
        case MemoryPressureLevel::normal: return "normal";
        case MemoryPressureLevel::warning: return "warning";
        case MemoryPressureLevel::critical: return "critical";
        case MemoryPressureLevel::unknown: break;
    }
    return "unknown";
}

std::string_view memory_pressure_source_name(MemoryPressureSource source) {
    switch (source) {
        case MemoryPressureSource::macos_dispatch: return "macos_dispatch";
        case MemoryPressureSource::windows_low_memory_notification: return "windows_low_memory_notification";
        case MemoryPressureSource::linux_psi: return "linux_psi";
        case MemoryPressureSource::unsupported: break;
    }
    return "unsupported";
}

// ------------------------------------------------------------ the state machine

void MemoryPressureState::transition(MemoryPressureLevel level, MemoryPressureSource source, bool healthy,
                                     std::uint64_t now_ms, bool stable_recovery) {
    MemoryPressureTransition t;
    t.previous = state_;
    state_.level = level;
    state_.source = source;
    if (state_.generation != std::numeric_limits<std::uint64_t>::max()) ++state_.generation;
    state_.provider_healthy = healthy;
    state_.observation_fresh = healthy;
    state_.last_transition_at_ms = now_ms;
    if (stable_recovery) state_.last_stable_recovery_at_ms = now_ms;
    t.next = state_;
    t.elevated = elevated(level);
    t.eased = (t.previous.level == MemoryPressureLevel::critical && level != MemoryPressureLevel::critical) ||
              (t.previous.level == MemoryPressureLevel::warning &&
               (level == MemoryPressureLevel::normal || level == MemoryPressureLevel::unknown));
    t.stable_recovery = stable_recovery;
    transitions_.push_back(std::move(t));
}

void MemoryPressureState::observe(MemoryPressureLevel level, MemoryPressureSource source, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    if (level == MemoryPressureLevel::unknown) {
        state_.recovery_pending = false;
        if (state_.level == MemoryPressureLevel::unknown) {
            state_.provider_healthy = state_.observation_fresh = false;
        } else {
            transition(MemoryPressureLevel::unknown, state_.source, false, now_ms, false);
        }
        return;
    }
    if (level == MemoryPressureLevel::normal && elevated(state_.level)) {
        // Back to normal only once nothing was elevated for the recovery delay.
        state_.source = source;
        state_.provider_healthy = state_.observation_fresh = true;
        if (!state_.recovery_pending) {
            recovery_generation_ = state_.generation;
            recovery_deadline_ms_ = now_ms > std::numeric_limits<std::uint64_t>::max() - memory_pressure_recovery_delay_ms
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : now_ms + memory_pressure_recovery_delay_ms;
            state_.recovery_pending = true;
        }
        return;
    }
    state_.recovery_pending = false;
    if (level == state_.level) {
        state_.source = source;
        state_.provider_healthy = state_.observation_fresh = true;
        return;
    }
    transition(level, source, true, now_ms, false);
}

void MemoryPressureState::tick(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (shut_down_ || !state_.recovery_pending || now_ms < recovery_deadline_ms_) return;
    state_.recovery_pending = false;
    if (state_.generation == recovery_generation_ && elevated(state_.level)) {
        transition(MemoryPressureLevel::normal, state_.source, true, now_ms, true);
    }
}

void MemoryPressureState::shut_down(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    state_.recovery_pending = false;
    if (state_.level == MemoryPressureLevel::unknown) {
        state_.provider_healthy = state_.observation_fresh = false;
    } else {
        transition(MemoryPressureLevel::unknown, state_.source, false, now_ms, false);
    }
}

void MemoryPressureState::count_deferred_start() {
    std::lock_guard lock(mutex_);
    if (state_.pressure_deferred_starts != std::numeric_limits<std::uint64_t>::max()) ++state_.pressure_deferred_starts;
}

MemoryPressureSnapshot MemoryPressureState::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<MemoryPressureTransition> MemoryPressureState::take_transitions() {
    std::lock_guard lock(mutex_);
    return std::exchange(transitions_, {});
}

void publish_memory_pressure_transitions(MemoryPressureState& state) {
    for (const auto& t : state.take_transitions()) {
        const auto& n = t.next;
        log::info("system memory-pressure state changed",
                  {{"pressure_generation", n.generation},
                   {"previous_level", json::value(memory_pressure_level_name(t.previous.level))},
                   {"pressure_level", json::value(memory_pressure_level_name(n.level))},
                   {"pressure_source", json::value(memory_pressure_source_name(n.source))},
                   {"provider_healthy", n.provider_healthy},
                   {"observation_fresh", n.observation_fresh},
                   {"stable_recovery", t.stable_recovery},
                   {"automatic_wake_required", t.eased}});
        json::object data{
            {"level", json::value(memory_pressure_level_name(n.level))},
            {"source", json::value(memory_pressure_source_name(n.source))},
            {"generation", n.generation},
            {"providerHealthy", n.provider_healthy},
            {"observationFresh", n.observation_fresh},
            {"recoveryPending", n.recovery_pending},
            {"lastTransitionAtMs", n.last_transition_at_ms},
            {"lastStableRecoveryAtMs",
             n.last_stable_recovery_at_ms ? json::value(*n.last_stable_recovery_at_ms) : json::value(nullptr)},
        };
        runtime::event_emitter::emit(std::string(memory_guard_channel),
                                     json::write_sorted(json::object{{"type", "pressure"}, {"data", std::move(data)}}));
    }
}

// ------------------------------------------------------------ the PSI monitor

std::expected<std::unique_ptr<MemoryPressureMonitor>, std::string> MemoryPressureMonitor::start(
    std::shared_ptr<MemoryPressureState> state, std::string pressure_file) {
    std::unique_ptr<MemoryPressureMonitor> m(new MemoryPressureMonitor());
    m->state_ = std::move(state);
    auto warning = open_trigger(pressure_file, warning_trigger);
    if (!warning) return std::unexpected(warning.error());
    m->warning_fd_ = *warning;
    auto critical = open_trigger(pressure_file, critical_trigger);
    if (!critical) return std::unexpected(critical.error());
    m->critical_fd_ = *critical;
    m->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m->stop_fd_ < 0) return std::unexpected("cannot create the monitor's stop signal: " + errno_text(errno));
    auto t = thread::spawn("system-memory-pressure", [raw = m.get()](std::stop_token) { raw->run(); });
    if (!t) return std::unexpected("cannot start the memory-pressure monitor thread: " + t.error().message());
    m->thread_ = std::move(*t);
    return m;
}

MemoryPressureMonitor::~MemoryPressureMonitor() {
    stop();
    thread_.join();
    for (int fd : {warning_fd_, critical_fd_, stop_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

void MemoryPressureMonitor::stop() {
    if (stop_fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
}

void MemoryPressureMonitor::run() {
    constexpr auto source = MemoryPressureSource::linux_psi;
    auto& state = *state_;
    std::uint64_t last_trigger_ms = 0;
    state.observe(MemoryPressureLevel::normal, source, time::unix_ms_now());
    publish_memory_pressure_transitions(state);
    for (;;) {
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {critical_fd_, POLLPRI, 0}, {warning_fd_, POLLPRI, 0}};
        int n = ::poll(fds, 3, poll_interval_ms);
        if (n < 0 && errno != EINTR) {
            log::warn(memory_pressure_unavailable_warning, {{"error", json::value("poll failed: " + errno_text(errno))}});
            break;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) break;
        const auto now = time::unix_ms_now();
        if (n > 0 && ((fds[1].revents | fds[2].revents) & (POLLERR | POLLNVAL))) {
            log::warn(memory_pressure_unavailable_warning, {{"error", json::value("the PSI trigger was closed")}});
            break;
        }
        if (n > 0 && (fds[1].revents & POLLPRI)) {
            state.observe(MemoryPressureLevel::critical, source, now);
            last_trigger_ms = now;
        } else if (n > 0 && (fds[2].revents & POLLPRI)) {
            state.observe(MemoryPressureLevel::warning, source, now);
            last_trigger_ms = now;
        } else if (now - last_trigger_ms >= trigger_window_ms || now < last_trigger_ms) {
            state.observe(MemoryPressureLevel::normal, source, now);
        }
        state.tick(now);
        publish_memory_pressure_transitions(state);
    }
    state.shut_down(time::unix_ms_now());
    publish_memory_pressure_transitions(state);
}

}  // namespace dovrel::daemon
