#include "core/services/palette_runtime.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace dovrel::services::palette_runtime {

namespace {

struct Request {
    db_lifecycle::DatabasePool database;
    db_lifecycle::ActiveDatabaseConfig config;
};

struct State {
    std::mutex mutex;
    std::condition_variable idle;
    SnapshotRebuilder rebuilder;
    std::optional<Request> pending;  // the latest request not yet taken
    bool running = false;            // the worker is between start and its last check
    bool stopped = false;
    thread::Thread worker;
    RefreshCounters counters;
};

State& state() {
    static State s;
    return s;
}

void refresh_loop() {
    auto& s = state();
    for (;;) {
        Request request;
        SnapshotRebuilder rebuilder;
        {
            std::lock_guard lock(s.mutex);
            if (!s.pending || s.stopped) {
                s.pending.reset();
                s.running = false;
                s.idle.notify_all();
                return;
            }
            request = std::move(*s.pending);
            s.pending.reset();
            rebuilder = s.rebuilder;
            ++s.counters.runs;
        }
        if (!rebuilder) {
            log::debug("palette snapshot refresh skipped: the palette runtime is not installed");
            continue;
        }
        if (auto done = rebuilder(request.database, request.config); !done) {
            log::warn("palette snapshot refresh failed", {{"error", json::value(done.error())}});
        }
    }
}

}  // namespace

SnapshotRebuilder set_snapshot_rebuilder(SnapshotRebuilder rebuilder) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.rebuilder, std::move(rebuilder));
}

ScopedSnapshotRebuilder::ScopedSnapshotRebuilder(SnapshotRebuilder rebuilder)
    : previous_(set_snapshot_rebuilder(std::move(rebuilder))) {}

ScopedSnapshotRebuilder::~ScopedSnapshotRebuilder() {
    // A refresh still running holds a copy of the swapped-in rebuilder; let it
    // finish before what it may refer to goes away.
    wait_for_refresh_idle();
    (void)set_snapshot_rebuilder(std::move(previous_));
}

void schedule_snapshot_refresh(const db_lifecycle::DatabasePool& database) {
    auto config = db_lifecycle::active_database_config();
    if (!config) {
        log::warn(schedule_failed_message, {{"error", json::value("no active database")}});
        return;
    }
    auto& s = state();
    thread::Thread finished;
    std::lock_guard lock(s.mutex);
    ++s.counters.requested;
    if (s.stopped) return;
    // A pending request is replaced by the newer one; a running worker takes
    // it before it ends.
    s.pending = Request{database, std::move(*config)};
    if (s.running) return;
    finished = std::move(s.worker);  // a worker that ended; joined when dropped
    auto spawned = thread::spawn(std::string(refresh_thread_name), [](std::stop_token) { refresh_loop(); });
    if (!spawned) {
        s.pending.reset();
        log::warn(spawn_failed_message, {{"error", json::value(spawned.error().message())}});
        return;
    }
    s.worker = std::move(*spawned);
    s.running = true;
}

void stop_snapshot_refresh() {
    auto& s = state();
    thread::Thread worker;
    {
        std::lock_guard lock(s.mutex);
        s.stopped = true;
        s.pending.reset();
        worker = std::move(s.worker);
    }
    if (worker.joinable()) worker.join();
}

RefreshCounters refresh_counters() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

void wait_for_refresh_idle() {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return !s.running && !s.pending; });
}

}  // namespace dovrel::services::palette_runtime
