#pragma once
// Replay: every session's recent output in memory, chunk by chunk, each
// tagged with its sequence, so a client can resume from a cursor. All stores
// draw on one byte budget with a total limit and a reserved share per
// registered session. A chunk of n bytes costs n + 128 storage bytes.
// Runs on the terminal data server thread only; nothing is locked.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace dovrel::terminal_data {

inline constexpr std::uint64_t replay_chunk_overhead = 128;

namespace replay_error {
struct InvalidConfiguration { std::uint64_t total_limit, reserved_per_session; };
struct ReservationCapacity { std::uint64_t active_sessions, reserved_per_session, total_limit; };
struct UnknownSession { std::string session_id; };
struct ByteLimit { std::uint64_t current, incoming, limit; };
struct ReservedForOtherSessions { std::uint64_t requested, available, reserved_for_others; };
struct ReleaseExceedsUsage { std::string session_id; std::uint64_t requested, used; };
struct ArithmeticOverflow {};
}  // namespace replay_error

struct ReplayBudgetError {
    std::variant<replay_error::InvalidConfiguration, replay_error::ReservationCapacity, replay_error::UnknownSession,
                 replay_error::ByteLimit, replay_error::ReservedForOtherSessions, replay_error::ReleaseExceedsUsage,
                 replay_error::ArithmeticOverflow>
        detail;
    template <class T>
    const T* as() const {
        return std::get_if<T>(&detail);
    }
    std::string debug() const;  // "ReservedForOtherSessions { requested: 300, available: 200, reserved_for_others: 300 }"
};

class ReplayBudget {
public:
    static std::expected<ReplayBudget, ReplayBudgetError> create(std::uint64_t total_limit,
                                                                 std::uint64_t reserved_per_session);
    // True when added, false when it was registered already.
    std::expected<bool, ReplayBudgetError> register_session(const std::string& id);
    std::expected<void, ReplayBudgetError> reserve(const std::string& id, std::uint64_t bytes);
    std::expected<void, ReplayBudgetError> release(const std::string& id, std::uint64_t bytes);
    void unregister_session(const std::string& id);

    // The bytes that must be freed before a reservation that failed with
    // `error` for `id` could succeed.
    std::uint64_t shortfall(const ReplayBudgetError& error, const std::string& id) const;

    bool contains(const std::string& id) const { return usage_.contains(id); }
    std::uint64_t usage(const std::string& id) const;
    std::uint64_t used() const { return used_; }
    std::uint64_t deficit() const { return deficit_; }
    std::uint64_t total_limit() const { return total_; }
    std::uint64_t reserved_per_session() const { return reserved_; }
    std::size_t session_count() const { return usage_.size(); }

private:
    ReplayBudget(std::uint64_t total, std::uint64_t reserved) : total_(total), reserved_(reserved) {}
    std::uint64_t unused_reservation(std::uint64_t usage) const { return usage >= reserved_ ? 0 : reserved_ - usage; }

    std::uint64_t total_;
    std::uint64_t reserved_;
    std::unordered_map<std::string, std::uint64_t> usage_;
    std::uint64_t used_ = 0;
    std::uint64_t deficit_ = 0;
};

struct ReplayChunk {
    std::string bytes;
    std::uint64_t sequence = 0;
};

struct ReplayConsumer {
    std::uint64_t consumed = 0;
    std::uint64_t checkpoint = 0;
};

class ReplaySession {
public:
    explicit ReplaySession(std::uint64_t storage_limit) : storage_limit_(storage_limit) {}

    // The cursor through which chunks may be evicted: the lowest checkpoint
    // of the consumers, or the retention floor without consumers.
    std::uint64_t evictable_through() const;
    // Removes front chunks at or below `through` until `wanted` storage
    // bytes went; returns the storage bytes released.
    std::uint64_t evict_front(std::uint64_t through, std::uint64_t wanted);
    // Pushes a chunk whose storage was already charged; returns its sequence.
    std::uint64_t push(std::string bytes);
    bool sequence_exhausted() const { return next_sequence_ == 0; }

    // The chunk after `cursor`, if the store still holds it.
    const ReplayChunk* next_after(std::uint64_t cursor) const;
    // True when every chunk after `cursor` up to the last is still held.
    bool holds_after(std::uint64_t cursor) const;
    // Payload bytes of the chunks with sequences in (from, to].
    std::uint64_t range_bytes(std::uint64_t from, std::uint64_t to) const;

    std::uint64_t last_sequence() const { return next_sequence_ == 0 ? UINT64_MAX : next_sequence_ - 1; }
    std::uint64_t next_sequence() const { return next_sequence_; }
    std::uint64_t evicted_through() const { return evicted_through_; }
    std::uint64_t retained_storage() const { return retained_storage_; }
    std::uint64_t retained_payload() const { return retained_payload_; }
    std::uint64_t storage_limit() const { return storage_limit_; }
    std::size_t chunk_count() const { return chunks_.size(); }
    bool front_evictable() const { return !chunks_.empty() && chunks_.front().sequence <= evictable_through(); }

    std::uint64_t retention_floor = 0;
    std::map<std::uint64_t, ReplayConsumer> consumers;  // by connection id

private:
    std::deque<ReplayChunk> chunks_;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t evicted_through_ = 0;
    std::uint64_t storage_limit_;
    std::uint64_t retained_storage_ = 0;
    std::uint64_t retained_payload_ = 0;
};

}  // namespace dovrel::terminal_data
