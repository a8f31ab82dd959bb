#pragma once
// Host resume: when the machine wakes from sleep, the daemon's resume
// handling runs (git status recovery, a wake-up of workspace restoration,
// and whatever later subsystems register).
//
// Linux has no resume notification for an unprivileged process, so a thread
// ("host-resume-watch") watches the gap between CLOCK_BOOTTIME and
// CLOCK_MONOTONIC: the first keeps counting while the machine is suspended,
// the second does not, so the gap grows by the time spent asleep.
//
// Two process-wide hooks receive a one-byte reason (0 "resume", 1
// "unlock-screen", 2 "network-online"): one installed with the daemon state,
// one without state. A hook that is not installed is skipped.

#include "base/thread.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::daemon {

enum class HostResumeReason : std::uint8_t { resume = 0, unlock_screen = 1, network_online = 2 };
std::string_view host_resume_reason_name(HostResumeReason reason);

using HostResumeHook = std::function<void(HostResumeReason reason)>;

// Installs (or, with an empty function, removes) the hook that carries the
// daemon state, and the hook without state.
void install_host_resume_hook(HostResumeHook hook);
void install_stateless_host_resume_hook(HostResumeHook hook);
// Runs the installed hooks on the calling thread: the state hook first.
void run_host_resume_hooks(HostResumeReason reason);

// Milliseconds the machine has spent suspended since boot
// (CLOCK_BOOTTIME - CLOCK_MONOTONIC).
std::int64_t suspended_ms_since_boot();

struct HostResumeWatchOptions {
    std::chrono::milliseconds interval{2000};
    // A suspension shorter than this is not reported.
    std::chrono::milliseconds threshold{3000};
    std::function<std::int64_t()> suspended_ms = &suspended_ms_since_boot;  // tests replace it
};

class HostResumeWatcher {
public:
    // Starts "host-resume-watch"; stops and joins when destroyed.
    static std::expected<std::unique_ptr<HostResumeWatcher>, std::string> start(HostResumeWatchOptions options = {});
    ~HostResumeWatcher();
    HostResumeWatcher(const HostResumeWatcher&) = delete;
    HostResumeWatcher& operator=(const HostResumeWatcher&) = delete;

    // Resumes seen so far.
    std::uint64_t resumes() const;

    struct Shared;

private:
    HostResumeWatcher() = default;
    std::shared_ptr<Shared> shared_;
    thread::Thread thread_;
};

}  // namespace dovrel::daemon
