#include "core/daemon/owner_watch.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/daemon/shutdown.hpp"

#include <poll.h>
#include "core/daemon/pidfd.hpp"
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

namespace dovrel::daemon {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void set_watch_status(const DaemonState& state, bool death_pipe, std::string_view status) {
    if (!state) return;
    state->update_owner_record([&](OwnerRecord& r) {
        (death_pipe ? r.owner_death_fd_status : r.owner_process_watch_status) = std::string(status);
    });
}

}  // namespace

OwnerHeartbeatStatus judge_owner_lease(const OwnerHeartbeatSnapshot& s, std::uint64_t now,
                                       const HeartbeatSettings& settings) {
    if (s.owner_shutting_down) return OwnerHeartbeatStatus::owner_shutting_down;
    if (s.owner_suspended) return OwnerHeartbeatStatus::owner_suspended;
    if (s.suspended_until_ms && now <= *s.suspended_until_ms) return OwnerHeartbeatStatus::alive;
    if (s.heartbeat_seen) {
        return since(now, s.last_heartbeat_at_ms) > settings.heartbeat_lease_ms ? OwnerHeartbeatStatus::lapsed_once
                                                                                 : OwnerHeartbeatStatus::alive;
    }
    if (s.armed && since(now, s.armed_at_ms) > settings.first_heartbeat_grace_ms) return OwnerHeartbeatStatus::lapsed_once;
    return OwnerHeartbeatStatus::alive;
}

void OwnerHeartbeatState::arm(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!s_.armed) {
        s_.armed = true;
        s_.armed_at_ms = now;
    }
}

void OwnerHeartbeatState::record_heartbeat(std::uint64_t t) {
    std::lock_guard lock(mutex_);
    s_.heartbeat_seen = true;
    s_.last_heartbeat_at_ms = t;
    if (!s_.armed) {
        s_.armed = true;
        s_.armed_at_ms = t;
    }
    s_.expired_checks = 0;
    if (s_.owner_suspended) {
        s_.status = OwnerHeartbeatStatus::owner_suspended;
    } else if (s_.owner_shutting_down) {
        s_.status = OwnerHeartbeatStatus::owner_shutting_down;
    } else {
        s_.suspended_until_ms.reset();
        s_.status = OwnerHeartbeatStatus::alive;
    }
}

void OwnerHeartbeatState::record_lifecycle_signal(LifecycleSignalKind kind, std::uint64_t t) {
    if (kind == LifecycleSignalKind::lock_screen || kind == LifecycleSignalKind::unlock_screen ||
        kind == LifecycleSignalKind::network_status) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (!s_.armed) {
        s_.armed = true;
        s_.armed_at_ms = t;
    }
    s_.expired_checks = 0;
    switch (kind) {
        case LifecycleSignalKind::suspend:
            s_.owner_suspended = true;
            s_.suspended_until_ms.reset();
            s_.status = OwnerHeartbeatStatus::owner_suspended;
            break;
        case LifecycleSignalKind::resume:
            s_.owner_suspended = false;
            s_.suspended_until_ms = saturating_add(t, heartbeat_settings.suspension_after_stall_ms);
            s_.status = OwnerHeartbeatStatus::alive;
            break;
        case LifecycleSignalKind::shutdown:
            s_.owner_shutting_down = true;
            s_.status = OwnerHeartbeatStatus::owner_shutting_down;
            break;
        default: break;
    }
}

OwnerHeartbeatSnapshot OwnerHeartbeatState::snapshot() const {
    std::lock_guard lock(mutex_);
    return s_;
}

bool OwnerHeartbeatState::check(std::uint64_t now, const HeartbeatSettings& settings) {
    std::lock_guard lock(mutex_);
    if (s_.last_check_at_ms) {
        std::uint64_t gap = since(now, *s_.last_check_at_ms);
        s_.last_check_at_ms = now;
        // A long gap between two checks means the machine slept or the
        // process was stopped: give the owner time to come back.
        if (gap > settings.stall_threshold_ms && !s_.owner_suspended && !s_.owner_shutting_down &&
            !s_.suspended_until_ms) {
            s_.suspended_until_ms = saturating_add(now, settings.suspension_after_stall_ms);
            s_.expired_checks = 0;
            s_.status = OwnerHeartbeatStatus::alive;
            return false;
        }
    } else {
        s_.last_check_at_ms = now;
    }
    auto judged = judge_owner_lease(s_, now, settings);
    if (judged == OwnerHeartbeatStatus::lapsed_once) {
        if (s_.expired_checks < std::numeric_limits<std::uint32_t>::max()) ++s_.expired_checks;
        if (s_.expired_checks >= settings.lapsed_checks_to_expire) {
            s_.status = OwnerHeartbeatStatus::expired;
            return true;
        }
        s_.status = OwnerHeartbeatStatus::lapsed_once;
        return false;
    }
    s_.expired_checks = 0;
    s_.status = judged;
    return false;
}

OwnerHeartbeatState& owner_heartbeat_state() {
    static OwnerHeartbeatState s;
    return s;
}

std::expected<void, std::string> spawn_owner_death_watcher(DaemonState state, int fd) {
    set_watch_status(state, true, owner_watch_status_watching);
    auto t = thread::spawn("dovrel-daemon-owner-death-watch", [state, fd](std::stop_token) {
        char byte;
        for (;;) {
            ssize_t n = ::read(fd, &byte, 1);
            if (n > 0) continue;  // data means nothing; only the end of the pipe counts
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(fd);
        set_watch_status(state, true, owner_watch_status_lost);
        log::warn("desktop owner pipe closed; exiting", {{"event", "owner-pipe-closed"}});
        emergency_exit(state, "owner-pipe-closed");
    });
    if (!t) return std::unexpected(t.error().message());
    t->detach();
    return {};
}

std::expected<void, std::string> spawn_owner_process_watcher(DaemonState state, std::uint32_t owner_pid) {
    set_watch_status(state, false, owner_watch_status_watching);
    auto t = thread::spawn("dovrel-daemon-owner-process-watch", [state, owner_pid](std::stop_token) {
        // A pid that does not fit a pid_t, or that cannot be opened, means
        // the owner is not there to watch.
        int pidfd = owner_pid > 0 && owner_pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())
                        ? pidfd_open_process(static_cast<pid_t>(owner_pid))
                        : -1;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            for (;;) {
                int r = ::poll(&p, 1, -1);
                if (r < 0 && errno == EINTR) continue;
                break;
            }
            ::close(pidfd);
        }
        set_watch_status(state, false, owner_watch_status_lost);
        log::warn("desktop owner process exited; exiting", {{"event", "owner-process-exited"}, {"owner_pid", owner_pid}});
        emergency_exit(state, "owner-process-exited");
    });
    if (!t) return std::unexpected(t.error().message());
    t->detach();
    return {};
}

std::expected<void, std::string> spawn_owner_heartbeat_watcher(std::uint64_t start_ms) {
    owner_heartbeat_state().arm(start_ms);
    auto t = thread::spawn("dovrel-daemon-owner-heartbeat-watch", [](std::stop_token) {
        const auto interval = std::chrono::milliseconds(heartbeat_settings.check_interval_ms);
        for (;;) {
            std::this_thread::sleep_for(interval);
            if (owner_heartbeat_state().check(time::unix_ms_now())) break;
        }
        log::warn("desktop owner heartbeat lease expired; keeping daemon alive",
                  {{"event", "owner-heartbeat-expired-observed"}});
        record_lifecycle_event("owner-heartbeat-expired-observed", "owner-heartbeat-expired");
    });
    if (!t) return std::unexpected(t.error().message());
    t->detach();
    return {};
}

}  // namespace dovrel::daemon
