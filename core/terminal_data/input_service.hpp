#pragma once
// The terminal input service: every byte a client types into a PTY session
// passes here. It checks the sender's result route, the session, the input's
// sequence, the task terminal input gate and the input byte budget, hands
// the bytes to the session's input sink in the data-plane session registry,
// and answers each submitted input with exactly one result on the sender's
// route. It also follows typed lines to notice an agent CLI being started.
//
// Lock order: the service mutex, then the registry's lock or the budget's;
// never the other way round.

#include "core/terminal_data/permits.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::terminal_data {

inline constexpr std::string_view input_route_prefix_socket = "terminal-input:";
inline constexpr std::string_view input_route_prefix_data = "terminal-data:";
inline constexpr std::size_t input_socket_route_capacity = 64;
// Routes registered at once, at most (one per input or data connection).
inline constexpr std::size_t max_input_routes = 4096;
// Entries of the session table, at most (one per registered PTY session).
inline constexpr std::size_t max_input_sessions = 65'536;
// A pending line longer than this is cut from the front; a command line is
// never that long.
inline constexpr std::size_t max_pending_line_bytes = 65'536;

inline constexpr std::string_view empty_route_id_text = "terminal input route ID cannot be empty";
inline constexpr std::string_view empty_session_id_text = "terminal input session ID cannot be empty";
inline constexpr std::string_view route_table_full_text = "terminal input route table is full";
inline constexpr std::string_view session_table_full_text = "terminal input session table is full";
inline constexpr std::string_view data_plane_not_registered_text = "terminal session is not registered in data plane";
inline constexpr std::string_view data_plane_queue_full_text = "terminal data-plane input queue is full";

struct TerminalInputRequest {
    std::string route_id;
    std::string terminal_session_id;
    std::string payload;
    std::uint64_t sequence = 0;
    bool protocol_reply = false;
};

// Exactly one per submitted input: accepted (`sequence` acknowledged,
// `duplicate`) or rejected (`code`, the input's `sequence`, `retryable`).
struct TerminalInputResult {
    bool accepted = false;
    std::string terminal_session_id;
    std::uint64_t sequence = 0;
    bool duplicate = false;
    std::string code;
    bool retryable = false;
    friend bool operator==(const TerminalInputResult&, const TerminalInputResult&) = default;
};

// A route's bounded result queue; never waits.
class InputResultQueue {
public:
    explicit InputResultQueue(std::size_t capacity) : capacity_(capacity) {}
    // False when full or closed; the result is then left in `result`.
    bool try_push(TerminalInputResult& result);
    std::optional<TerminalInputResult> try_pop();
    void close();

private:
    std::mutex mutex_;
    std::deque<TerminalInputResult> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// ---------------------------------------------------------------- data plane

enum class InputQueueOutcome : std::uint8_t { queued, full, not_registered };

// What takes a session's input: the PTY's own writer for a local session.
class DataPlaneInputSink {
public:
    virtual ~DataPlaneInputSink() = default;
    // Queues the bytes without waiting; the permit travels with them and is
    // released once they are written or dropped.
    virtual InputQueueOutcome queue_input(std::string bytes, std::optional<BytePermit> permit) = 0;
    // Whether the session's input is held to the headroom rule; only
    // registrations served by IO workers care.
    virtual void set_pressure_limited(bool) {}
};

// Session id to input sink, behind a readers-writer lock.
class DataPlaneSessionRegistry {
public:
    // Inserts or replaces; a replaced sink is dropped outside the lock.
    void install_data_plane_sink(const std::string& session_id, std::shared_ptr<DataPlaneInputSink> sink);
    void remove_data_plane_sink(const std::string& session_id);
    std::shared_ptr<DataPlaneInputSink> sink_of(const std::string& session_id) const;
    bool is_registered_in_data_plane(const std::string& session_id) const;
    void set_data_plane_pressure(const std::string& session_id, bool pressure_limited) const;
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<DataPlaneInputSink>> sinks_;
};

// Daemon-internal writers: bytes straight to the session's sink, with no
// sequence, route or budget.
InputQueueOutcome enqueue_data_plane_input(const DataPlaneSessionRegistry& registry, const std::string& session_id,
                                           std::string bytes);
std::expected<void, std::string> write_data_plane_input(const DataPlaneSessionRegistry& registry,
                                                        const std::string& session_id, std::string bytes);

// ---------------------------------------------------------------- task terminal gate

enum class TaskTerminalInputCheck : std::uint8_t {
    not_task_terminal,
    admitted,
    owned_by_other_session,
    agent_switching,
    internal_input_busy,
};

// The gate's answer; an admitted input carries the record to settle once
// it is known whether the bytes were queued.
struct TaskTerminalInputDecision {
    TaskTerminalInputCheck outcome = TaskTerminalInputCheck::not_task_terminal;
    std::string message;                         // the refusal's display text
    std::function<void(bool applied)> settle;    // admitted only
};

// The task terminal input gate: which task terminal takes input now.
class TaskTerminalInputGate {
public:
    virtual ~TaskTerminalInputGate() = default;
    virtual TaskTerminalInputDecision check(const std::string& task_terminal_key, const std::string& terminal_session_id,
                                            std::string_view bytes, bool protocol_reply) = 0;
    // The task terminal of `key` gives up this session, when it still records it.
    virtual void detach_task_terminal_session(const std::string& task_terminal_key,
                                              const std::string& terminal_session_id) = 0;
};

// Holds the gate once installed; empty until then (every session is then a
// plain terminal).
class TaskTerminalInputGateHolder {
public:
    void install(std::shared_ptr<TaskTerminalInputGate> gate);
    std::shared_ptr<TaskTerminalInputGate> gate() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TaskTerminalInputGate> gate_;
};

TaskTerminalInputDecision check_task_terminal_input(const TaskTerminalInputGateHolder& holder,
                                                    const std::optional<std::string>& task_terminal_key,
                                                    const std::string& terminal_session_id, std::string_view bytes,
                                                    bool protocol_reply);

// ---------------------------------------------------------------- line tracking

struct TrackedLine {
    std::string line;                  // the pending line after the bytes
    std::optional<std::string> agent;  // "claude" or "codex" when a submitted line starts one
};
TrackedLine track_input_line(std::string line, std::string_view bytes);

// ---------------------------------------------------------------- the service

struct TerminalInputSessionRegistration {
    std::optional<std::string> task_terminal_key;
    bool agent_active = false;     // raises the entry's mark; never clears it
    bool pressure_limited = true;
};

struct TerminalInputCounters {
    std::uint64_t accepted_inputs = 0, accepted_bytes = 0;
    std::uint64_t accepted_unlimited_inputs = 0, accepted_unlimited_bytes = 0;
    std::uint64_t duplicates = 0, rejected = 0, writer_pressure = 0, headroom = 0, out_of_order = 0;
};

class TerminalInputService {
public:
    // Error: the budget's configuration fault.
    static std::expected<std::shared_ptr<TerminalInputService>, std::string> create(
        std::shared_ptr<DataPlaneSessionRegistry> registry, std::uint64_t budget_total, std::uint64_t budget_per_session);

    // The receiving end of a new result queue; replaces a route of the same
    // id. Errors: empty_route_id_text, route_table_full_text.
    std::expected<std::shared_ptr<InputResultQueue>, std::string> register_input_route(const std::string& route_id,
                                                                                       std::size_t capacity);
    void unregister_input_route(const std::string& route_id);

    // Checks and forwards one input. The result goes on the request's route;
    // it is returned instead when the route is unknown or its queue cannot
    // take it (the caller writes it first, then drains the route).
    std::optional<TerminalInputResult> submit_terminal_input(const TaskTerminalInputGateHolder& gate,
                                                             TerminalInputRequest request);
    // A write without sequence or route (request handlers): the agent CLI
    // this input started ("claude", "codex") or none, or a failure text.
    std::expected<std::optional<std::string>, std::string> write_input(const TaskTerminalInputGateHolder& gate,
                                                                       const std::string& terminal_session_id,
                                                                       std::string bytes);

    // Registers or refreshes a session entry. Errors: empty_session_id_text,
    // session_table_full_text.
    std::expected<void, std::string> register_session(const std::string& session_id,
                                                      const TerminalInputSessionRegistration& registration);
    // Removes the entry; its task terminal key when it had one.
    std::optional<std::optional<std::string>> forget_session(const std::string& session_id);
    void set_session_pressure(const std::string& session_id, bool pressure_limited);
    bool has_session(const std::string& session_id) const;
    std::uint64_t last_accepted_sequence(const std::string& session_id) const;
    bool agent_active(const std::string& session_id) const;

    // Called (under the service lock; must not block) for every input queued.
    void set_activity_hook(std::function<void(const std::string& session_id)> hook);
    TerminalInputCounters counters() const;
    const std::shared_ptr<DataPlaneSessionRegistry>& registry() const { return registry_; }
    const std::shared_ptr<BytePermitPool>& budget() const { return budget_; }

    TerminalInputService(std::shared_ptr<DataPlaneSessionRegistry> registry, std::shared_ptr<BytePermitPool> budget)
        : registry_(std::move(registry)), budget_(std::move(budget)) {}

private:
    struct Entry {
        std::string pending_line;
        std::optional<std::string> task_terminal_key;
        std::shared_ptr<std::atomic<bool>> agent_active = std::make_shared<std::atomic<bool>>(false);
        std::uint64_t last_accepted_sequence = 0;
        bool pressure_limited = true;
    };
    void send(const std::string& route_id, TerminalInputResult result, std::optional<TerminalInputResult>& back);
    std::uint64_t headroom_locked() const;

    std::shared_ptr<DataPlaneSessionRegistry> registry_;
    std::shared_ptr<BytePermitPool> budget_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<InputResultQueue>> routes_;
    std::map<std::string, Entry> sessions_;
    TerminalInputCounters counters_;
    std::function<void(const std::string&)> activity_;
};

}  // namespace dovrel::terminal_data
