#include "core/daemon/shutdown.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/daemon/host_process.hpp"
#include "core/daemon/namespace_lease.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel::daemon {
namespace {

// The only state the signal handler touches: it must never take a lock.
std::atomic<bool> termination_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> shutdown_job_started{false};
std::atomic<bool> emergency_exit_entered{false};

constexpr auto termination_poll = std::chrono::milliseconds(100);
constexpr auto emergency_cleanup_deadline = std::chrono::milliseconds(1500);

extern "C" void on_termination_signal(int) { termination_flag.store(true, std::memory_order_release); }

struct Registry {
    std::mutex mutex;
    std::vector<ShutdownStep> steps;
    std::vector<std::pair<std::string, std::function<void(const DaemonState&)>>> cleanups;
};

Registry& registry() {
    static Registry r;
    return r;
}

[[noreturn]] void sleep_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

[[noreturn]] void end_process(int status) {
    log::flush();
    ::_exit(status);
}

}  // namespace

int install_termination_signal_handler() {
    struct sigaction sa{};
    sa.sa_handler = &on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    int installed = 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(sig, &sa, nullptr) != 0) break;
        ++installed;
    }
    return installed;
}

bool termination_flag_set() { return termination_flag.load(std::memory_order_acquire); }

std::expected<void, std::string> spawn_termination_watcher(DaemonState state) {
    auto t = thread::spawn("core-daemon-termination-watch", [state](std::stop_token) {
        while (!termination_flag_set()) std::this_thread::sleep_for(termination_poll);
        log::info("termination signal received; starting daemon shutdown");
        start_shutdown_job(state, ShutdownRequest{.observed_at_ms = std::nullopt,
                                                  .host_deadline_ms = std::nullopt,
                                                  .source = std::string("termination-signal"),
                                                  .trigger = ShutdownTrigger::termination_signal});
    });
    if (!t) return std::unexpected(t.error().message());
    t->detach();
    return {};
}

bool start_shutdown_job(DaemonState state, ShutdownRequest request) {
    if (shutdown_job_started.exchange(true)) return false;
    auto t = thread::spawn("dovrel-daemon-shutdown-job",
                           [state, request](std::stop_token) { shutdown_runner(state, request); });
    if (!t) {
        // The flag already keeps any second job out; run the one job here.
        log::warn("failed to start the daemon shutdown job thread; shutting down on the calling thread",
                  {{"error", json::value(t.error().message())}});
        shutdown_runner(std::move(state), std::move(request));
    }
    t->detach();
    return true;
}

void register_shutdown_step(ShutdownStep step) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.steps.push_back(std::move(step));
}

void remove_daemon_sockets(const DaemonRuntimeState& state) {
    daemon::remove_socket_files(state.socket_cleanup_paths);
    if (!state.namespace_root.empty() && !state.daemon_instance_id.empty()) {
        if (auto r = release_namespace_lease(state.namespace_root, state.daemon_instance_id); !r) {
            log::warn("failed to remove the namespace lease record at shutdown", {{"error", json::value(r.error().text())}});
        }
    }
}

void shutdown_runner(DaemonState state, ShutdownRequest request) {
    json::object fields{{"trigger", std::string(record::to_string(request.trigger))}};
    if (request.source) fields["source"] = *request.source;
    if (request.observed_at_ms) fields["observedAtMs"] = *request.observed_at_ms;
    if (request.host_deadline_ms) fields["hostDeadlineMs"] = *request.host_deadline_ms;
    record_lifecycle_event("shutdown-started", record::to_string(request.trigger), fields);
    host_process_registry().close();

    std::vector<ShutdownStep> steps;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        steps = r.steps;
    }
    for (const auto& step : steps) {
        log::info(step.label, {{"step", json::value(step.name)}});
        step.run(state, request);
    }
    log::info("Removing daemon socket", {{"step", "remove-socket"}});
    if (state) remove_daemon_sockets(*state);
    record_lifecycle_event("shutdown-complete", record::to_string(request.trigger));
    end_process(0);
}

void register_emergency_cleanup(std::string name, std::function<void(const DaemonState&)> cleanup) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.cleanups.emplace_back(std::move(name), std::move(cleanup));
}

void emergency_exit(DaemonState state, std::string_view reason) {
    if (emergency_exit_entered.exchange(true)) sleep_forever();

    std::vector<std::pair<std::string, std::function<void(const DaemonState&)>>> cleanups;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        cleanups = r.cleanups;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::string outcome;
    auto t = thread::spawn("dovrel-daemon-emergency-cleanup", [state, cleanups, done](std::stop_token) {
        for (const auto& [name, run] : cleanups) run(state);
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    if (!t) {
        outcome = "failed to spawn emergency cleanup: " + t.error().message();
    } else {
        t->detach();
        std::unique_lock lock(done->mutex);
        bool finished = done->cv.wait_for(lock, emergency_cleanup_deadline, [&] { return done->done; });
        outcome = finished ? "completed" : "emergency cleanup deadline exhausted";
    }
    record_lifecycle_event("emergency-cleanup", reason, {{"outcome", outcome}});
    record_lifecycle_event("hard-exit", reason);
    if (state) daemon::remove_socket_files(state->socket_cleanup_paths);
    end_process(0);
}

}  // namespace dovrel::daemon
