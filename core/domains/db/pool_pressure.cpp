#include "core/domains/db/pool_pressure.hpp"

#include "base/time.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace dovrel::domains::db {

namespace {

std::atomic<bool> recording{false};
std::mutex record_mutex;
PoolPressureRecord record;  // guarded by record_mutex

void add_sample(PoolAggregate& aggregate, std::uint32_t connections, std::uint32_t idle) {
    aggregate.connections_high_water = std::max(aggregate.connections_high_water.value_or(connections), connections);
    aggregate.idle_low_water = std::min(aggregate.idle_low_water.value_or(idle), idle);
}

std::uint32_t count(int value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

}  // namespace

bool pool_pressure_recording_enabled() { return recording.load(std::memory_order_relaxed); }

void set_pool_pressure_recording_enabled(bool enabled) { recording.store(enabled, std::memory_order_relaxed); }

DatabasePoolState database_pool_state(const services::db_lifecycle::DatabasePool& pool) {
    const auto state = pool.state();
    return {count(state.connections), count(state.idle)};
}

void record_pool_pressure_sample(const DbCommandDiagnosticsLabel& label, std::uint32_t connections, std::uint32_t idle) {
    if (!pool_pressure_recording_enabled()) return;
    const std::uint64_t now = time::unix_ms_now();
    std::lock_guard lock(record_mutex);
    if (!record.first_sample_ms) {
        record.first_sample_ms = now;
    }
    record.last_sample_ms = std::max(record.last_sample_ms, now);
    add_sample(record.overall, connections, idle);
    if (auto it = record.by_label.find(label); it != record.by_label.end()) {
        add_sample(it->second, connections, idle);
    } else if (record.by_label.size() >= max_pool_pressure_labels) {
        add_sample(record.overflow, connections, idle);
    } else {
        add_sample(record.by_label[label], connections, idle);
    }
}

PoolPressureRecord pool_pressure_snapshot() {
    std::lock_guard lock(record_mutex);
    return record;
}

void reset_pool_pressure() {
    std::lock_guard lock(record_mutex);
    record = {};
}

}  // namespace dovrel::domains::db
