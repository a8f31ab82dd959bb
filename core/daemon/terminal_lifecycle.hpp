#pragma once
// The terminal lifecycle stream: one journal per daemon process holding the
// latest record of every terminal session, a cursor that every transition
// advances by one, and the subscribed connections that receive each
// transition as a "terminal.lifecycle" notification.
//
// A client takes a snapshot, subscribes from its `throughSeq`, applies the
// notifications and acknowledges what it applied; a "disposed" record (a
// tombstone) is forgotten once every subscriber acknowledged it. One mutex
// serialises every operation, so a snapshot and the notifications after it
// hold each transition exactly once, in ascending `lifecycleSeq`.
//
//   TerminalLifecycleJournal journal(daemon_instance_id);
//   journal.record({.session_id = "s1", .state = TerminalLifecycleState::running});
//   auto snap = journal.snapshot();  // throughSeq 1, sessions [s1 running]
//
// Fan-out never waits: a connection whose queue is full is treated as one
// that refused the notification; it is unsubscribed and closed, and the
// client comes back with `requiresSnapshot`.

#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view terminal_lifecycle_method = "terminal.lifecycle";

enum class TerminalLifecycleState : std::uint8_t { starting, running, closing, exited, retained_output, disposed };
std::string_view lifecycle_state_name(TerminalLifecycleState state);

struct TerminalLifecycleRecord {
    std::string session_id;
    std::uint64_t lifecycle_seq = 0;
    TerminalLifecycleState state = TerminalLifecycleState::starting;
    std::optional<std::uint32_t> scrollback_lines;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error_code;
    std::optional<std::uint64_t> final_output_seq;
};
// Keys in ascending order; `scrollbackLines` only when known, the other
// optional members null when absent.
json::value lifecycle_record_json(const TerminalLifecycleRecord& record);

struct TerminalLifecycleSnapshot {
    std::string daemon_instance_id;
    std::uint64_t through_seq = 0;
    std::vector<TerminalLifecycleRecord> sessions;  // ascending session id, no tombstones
};
json::value lifecycle_snapshot_json(const TerminalLifecycleSnapshot& snapshot);

// How a subscribed connection is reached: `send` queues the finished
// notification text without waiting (false: refused); `close` ends the
// connection.
struct LifecycleConnection {
    std::function<bool(const std::shared_ptr<const std::string>& notification)> send;
    std::function<void()> close;
};

// An in-process follower of the stream; a callback that fails ends it.
using LifecycleSinkEvent = std::variant<TerminalLifecycleSnapshot, TerminalLifecycleRecord>;
using LifecycleSink = std::function<std::expected<void, std::string>(const LifecycleSinkEvent&)>;

struct LifecycleSubscription {
    bool requires_snapshot = true;
    std::uint64_t through_seq = 0;
    std::string daemon_instance_id;
};

struct LifecycleCounters {
    std::uint64_t cursor = 0;
    std::uint64_t snapshots_served = 0;
    std::uint64_t snapshot_required = 0;
    std::uint64_t behind_cursor = 0;
    std::uint64_t subscribers = 0;
    std::uint64_t records = 0;
    std::uint64_t tombstones = 0;
    std::uint64_t dropped_subscribers = 0;  // refused a notification or held too many tombstones
};

class TerminalLifecycleJournal {
public:
    // At most `tombstone_limit` tombstones wait for acknowledgements: past
    // it, the subscriber that lags most is dropped (and closed).
    explicit TerminalLifecycleJournal(std::string daemon_instance_id, std::size_t tombstone_limit = 4096);

    const std::string& daemon_instance_id() const { return daemon_instance_id_; }

    TerminalLifecycleSnapshot snapshot();
    // Error: "terminal lifecycle cursor <after> exceeds daemon cursor <cursor>".
    std::expected<LifecycleSubscription, std::string> subscribe(std::uint64_t connection_id, LifecycleConnection connection,
                                                                const std::optional<std::string>& daemon_instance_id,
                                                                std::uint64_t after_seq);
    // Errors, checked in this order: "terminal lifecycle daemon instance
    // changed", "terminal lifecycle ACK <n> exceeds daemon cursor <cursor>",
    // "terminal lifecycle connection is not subscribed".
    std::expected<void, std::string> acknowledge(std::uint64_t connection_id, std::string_view daemon_instance_id,
                                                 std::uint64_t through_seq);
    // True when the connection had a subscription.
    bool unsubscribe(std::uint64_t connection_id);
    // Hands the sink a snapshot and keeps it (replacing one of the same id).
    // Errors: "terminal lifecycle subscriber ID is required", the sink's own.
    std::expected<void, std::string> register_sink(const std::string& subscriber_id, LifecycleSink sink);
    void remove_sink(const std::string& subscriber_id);

    // Stores the session's new record under the next cursor value and sends
    // it to every subscriber and sink; answers the record as stored.
    TerminalLifecycleRecord record(TerminalLifecycleRecord transition);
    // Completes the exit of a session that has a record and is not disposed:
    // the given exit code and final output sequence replace the stored ones,
    // every other member is kept, and the state becomes "exited". Records the
    // result as the session's next transition and answers it; none when the
    // session has no such record or nothing would change. Atomic, so an exit
    // code and a final output sequence arriving from two threads both stay.
    std::optional<TerminalLifecycleRecord> record_exit(const std::string& session_id,
                                                       std::optional<std::int32_t> exit_code,
                                                       std::optional<std::uint64_t> final_output_seq);
    // The session's current state, none without a record.
    std::optional<TerminalLifecycleState> state_of(const std::string& session_id) const;
    std::optional<TerminalLifecycleRecord> record_of(const std::string& session_id) const;

    LifecycleCounters counters() const;

private:
    struct Subscriber {
        LifecycleConnection connection;
        std::uint64_t acknowledged = 0;
    };
    TerminalLifecycleSnapshot snapshot_locked();
    TerminalLifecycleRecord record_locked(TerminalLifecycleRecord transition);
    void prune_locked();
    void drop_subscriber_locked(std::map<std::uint64_t, Subscriber>::iterator it);
    void publish_counters_locked() const;

    const std::string daemon_instance_id_;
    const std::size_t tombstone_limit_;
    mutable std::mutex mutex_;
    std::uint64_t cursor_ = 0;
    std::map<std::string, TerminalLifecycleRecord> records_;
    std::size_t tombstones_ = 0;
    std::map<std::uint64_t, Subscriber> subscribers_;
    std::map<std::string, LifecycleSink> sinks_;
    LifecycleCounters counters_;
};

}  // namespace dovrel::daemon
