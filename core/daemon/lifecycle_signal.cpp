#include "core/daemon/lifecycle_signal.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dovrel::daemon {
namespace {

struct Gate {
    std::mutex mutex;
    LifecycleRecoveryGate value;
};

Gate& gate() {
    static Gate g;
    return g;
}

struct RecoveryHandlerSlot {
    std::mutex mutex;
    LifecycleRecoveryHandler handler;
};

RecoveryHandlerSlot& recovery_slot() {
    static RecoveryHandlerSlot s;
    return s;
}

bool spaced(const LifecycleRecoveryGate& g, std::uint64_t t) {
    return !g.last_recovery_at_ms || (t > *g.last_recovery_at_ms && t - *g.last_recovery_at_ms >= recovery_spacing_ms);
}

}  // namespace

std::uint64_t clamp_client_time(std::optional<std::uint64_t> client_ms, std::uint64_t now) {
    if (!client_ms) return now;
    std::uint64_t low = now > client_clock_tolerance_ms ? now - client_clock_tolerance_ms : 0;
    std::uint64_t high = now + client_clock_tolerance_ms;
    return std::clamp(*client_ms, low, high);
}

LifecycleDecision decide_lifecycle_signal(LifecycleRecoveryGate& g, const LifecycleSignalInput& in, std::uint64_t t) {
    LifecycleDecision d;
    if (g.shutdown_requested) return d;
    switch (in.kind) {
        case LifecycleSignalKind::suspend: break;
        case LifecycleSignalKind::resume:
            g.last_recovery_at_ms = t;
            d.recovery = LifecycleRecoveryReason::resume;
            break;
        case LifecycleSignalKind::lock_screen: g.locked_at_ms = t; break;
        case LifecycleSignalKind::unlock_screen: {
            auto locked = std::exchange(g.locked_at_ms, std::nullopt);
            if (locked) {
                std::uint64_t held = t > *locked ? t - *locked : 0;
                if (held >= long_screen_lock_ms && spaced(g, t)) {
                    g.last_recovery_at_ms = t;
                    d.recovery = LifecycleRecoveryReason::unlock_screen;
                }
            }
            break;
        }
        case LifecycleSignalKind::network_status: {
            if (!in.isOnline) break;
            auto previous = std::exchange(g.last_online, *in.isOnline);
            if (previous == false && *in.isOnline && spaced(g, t)) {
                g.last_recovery_at_ms = t;
                d.recovery = LifecycleRecoveryReason::network_online;
            }
            break;
        }
        case LifecycleSignalKind::shutdown:
            g.shutdown_requested = true;
            d.shutdown = ShutdownRequest{.observed_at_ms = t,
                                         .host_deadline_ms = in.hostDeadlineMs,
                                         .source = in.source,
                                         .trigger = in.trigger.value_or(ShutdownTrigger::before_quit)};
            break;
    }
    return d;
}

void handle_lifecycle_signal(const DaemonState& state, const LifecycleSignalInput& input) {
    const std::uint64_t t = clamp_client_time(input.observedAtMs, time::unix_ms_now());
    LifecycleDecision decision;
    {
        auto& g = gate();
        std::lock_guard lock(g.mutex);
        decision = decide_lifecycle_signal(g.value, input, t);
    }
    if (decision.recovery) schedule_lifecycle_recovery(state, *decision.recovery);
    if (decision.shutdown) start_shutdown_job(state, *decision.shutdown);
    if (input.kind == LifecycleSignalKind::suspend || input.kind == LifecycleSignalKind::resume ||
        input.kind == LifecycleSignalKind::shutdown) {
        owner_heartbeat_state().record_lifecycle_signal(input.kind, t);
    }
}

void set_lifecycle_recovery_handler(LifecycleRecoveryHandler handler) {
    auto& s = recovery_slot();
    std::lock_guard lock(s.mutex);
    s.handler = std::move(handler);
}

namespace {

// The recoveries of one reason. A burst of signals runs on one thread: a
// signal that arrives while a recovery of its reason runs only asks for one
// more run when the current one ends, and the thread waits a short quiet
// time after each run before the burst ends. Any number of signals costs one
// thread at a time, at most one run more than their gaps of quiet, and one
// log line per burst.
//
// Locks: `spawn` before `mutex`; the recovery thread takes `mutex` only.
struct RecoveryRunner {
    std::mutex spawn;  // serialises starting a burst (joining the last one)
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;
    bool again = false;
    std::uint64_t signals = 0;  // signals of the running burst
    thread::Thread thread;      // the last burst's thread; joined before the next starts
};

// How long a burst's thread waits for a further signal after a run; a
// signal within it belongs to the same burst.
constexpr auto recovery_burst_quiet = std::chrono::milliseconds(200);

// Never destroyed: a recovery still running when the process ends is not
// waited for.
RecoveryRunner& recovery_runner(LifecycleRecoveryReason reason) {
    static auto* runners = new std::array<RecoveryRunner, 3>();
    return (*runners)[static_cast<std::size_t>(reason)];
}

LifecycleRecoveryHandler current_recovery_handler() {
    auto& s = recovery_slot();
    std::lock_guard lock(s.mutex);
    return s.handler;
}

void run_recovery_burst(RecoveryRunner& runner, const DaemonState& state, LifecycleRecoveryReason reason) {
    std::uint64_t runs = 0;
    std::uint64_t signals = 0;
    for (;;) {
        ++runs;
        if (auto handler = current_recovery_handler()) handler(state, reason);
        std::unique_lock lock(runner.mutex);
        runner.wake.wait_for(lock, recovery_burst_quiet, [&] { return runner.again; });
        if (!runner.again) {
            runner.running = false;
            signals = std::exchange(runner.signals, 0);
            break;
        }
        runner.again = false;
    }
    log::info("daemon lifecycle recovery", {{"reason", json::value(std::string(record::to_string(reason)))},
                                            {"signals", signals},
                                            {"runs", runs}});
}

}  // namespace

void schedule_lifecycle_recovery(const DaemonState& state, LifecycleRecoveryReason reason) {
    auto& runner = recovery_runner(reason);
    {
        std::lock_guard lock(runner.mutex);
        ++runner.signals;
        if (runner.running) {
            runner.again = true;
            runner.wake.notify_one();
            return;
        }
        runner.running = true;
    }
    std::lock_guard spawn(runner.spawn);
    // The last burst has ended (it cleared `running`); its thread is about to
    // return, if it has not already.
    if (runner.thread.joinable()) runner.thread.join();
    auto t = thread::spawn("dovrel-daemon-lifecycle-recovery-" + std::string(record::to_string(reason)),
                           [&runner, state, reason](std::stop_token) { run_recovery_burst(runner, state, reason); });
    if (!t) {
        // Dropped: the signal is still accepted; the next one tries again.
        std::lock_guard lock(runner.mutex);
        runner.running = false;
        runner.again = false;
        runner.signals = 0;
        return;
    }
    runner.thread = std::move(*t);
}

LifecycleRecoveryGate lifecycle_recovery_gate_snapshot() {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    return g.value;
}

}  // namespace dovrel::daemon
