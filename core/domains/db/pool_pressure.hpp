#pragma once
// Pool-pressure sampling of `db` requests: the diagnostics recorder keeps,
// per classified command, the highest number of pool connections and the
// lowest number of idle ones seen around the request. The dispatcher takes
// one sample before the collection runs and one after (also after a
// failure). While recording is off, a sample costs one atomic read.

#include "core/domains/db/collections.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace dovrel::domains::db {

// At most this many distinct labels are kept; samples of further labels go
// to the overflow aggregate.
inline constexpr std::size_t max_pool_pressure_labels = 64;

struct PoolAggregate {
    std::optional<std::uint32_t> connections_high_water;
    std::optional<std::uint32_t> idle_low_water;
    friend bool operator==(const PoolAggregate&, const PoolAggregate&) = default;
};

struct PoolPressureRecord {
    std::optional<std::uint64_t> first_sample_ms;  // set by the first sample
    std::uint64_t last_sample_ms = 0;
    PoolAggregate overall;
    std::map<DbCommandDiagnosticsLabel, PoolAggregate> by_label;  // at most 64 entries
    PoolAggregate overflow;
};

// Whether the diagnostics recorder is recording (off by default).
bool pool_pressure_recording_enabled();
void set_pool_pressure_recording_enabled(bool enabled);

// Connections and idle connections of a pool, read under the pool's lock.
struct DatabasePoolState {
    std::uint32_t connections = 0;
    std::uint32_t idle = 0;
};
DatabasePoolState database_pool_state(const services::db_lifecycle::DatabasePool& pool);

// Adds one sample; does nothing while recording is off.
void record_pool_pressure_sample(const DbCommandDiagnosticsLabel& label, std::uint32_t connections, std::uint32_t idle);

// A copy of the record, and clearing it (for reports and tests).
PoolPressureRecord pool_pressure_snapshot();
void reset_pool_pressure();

}  // namespace dovrel::domains::db
