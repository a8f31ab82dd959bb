#pragma once
// The last working directory of every persistent terminal, written to the
// database by one worker ("terminal-cwd-persistence"): changes are kept per
// terminal, and a terminal's directory is written once it has been quiet
// for half a second, so a burst of `cd`s ends in one write of the last one.
// The shutdown step "flush-terminal-cwd" writes what is pending within
// 650 ms.
//
// Callers never wait: the queue holds 256 messages; past it the newest
// directory of each terminal waits in an overflow map (bounded too) that the
// worker drains, so a full queue never loses the latest directory.

#include "core/services/resident_terminal_scope.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dovrel::daemon {

inline constexpr std::size_t cwd_queue_capacity = 256;
inline constexpr std::size_t cwd_overflow_capacity = 4096;
inline constexpr auto cwd_settle_delay = std::chrono::milliseconds(500);
inline constexpr auto cwd_shutdown_flush = std::chrono::milliseconds(650);
inline constexpr auto cwd_failure_log_interval = std::chrono::seconds(5);

struct TerminalCwdUpdate {
    enum class Namespace : std::uint8_t { resident, environment } ns = Namespace::resident;
    std::string terminal_id;
    services::terminals::ResidentTerminalScope scope;  // resident terminals
    std::string environment_owner;                     // environment terminals
    std::string cwd;
    // A session that knows only its slot (group and instance number) names
    // the terminal by it; the worker finds the instance and its owner.
    std::string group_id;
    std::int32_t instance_number = 0;

    // "resident:<id>" or "environment:<id>" ("resident:<group>#<number>"
    // for a slot).
    std::string key() const;
};

// A command typed in a terminal slot, added to its instance's command log
// by the worker (in arrival order, without the settle delay).
struct TerminalCommandAppend {
    std::string group_id;
    std::int32_t instance_number = 0;
    std::string command;
    std::optional<std::string> cwd;
};

struct TerminalCwdFlushReport {
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    std::uint64_t pending = 0;
};

using CwdPersistFn = std::function<std::expected<void, std::string>(const TerminalCwdUpdate&)>;
using CommandAppendFn = std::function<std::expected<void, std::string>(const TerminalCommandAppend&)>;

class TerminalCwdPersistence {
public:
    // Starts the worker; `persist` writes one update (on the worker thread).
    static std::expected<std::shared_ptr<TerminalCwdPersistence>, std::string> start(CwdPersistFn persist,
                                                                                      CommandAppendFn append = {});
    ~TerminalCwdPersistence();

    // Never waits; an update that finds the queue full replaces the
    // terminal's entry in the overflow map; only a full overflow map drops it.
    void queue(TerminalCwdUpdate update);
    // Never waits; dropped (and counted) when the queue is full.
    void queue_command(TerminalCommandAppend command);
    // Writes what is pending until `deadline`.
    TerminalCwdFlushReport flush(std::chrono::steady_clock::time_point deadline);

    std::uint64_t pending() const;
    std::uint64_t dropped() const;
    std::uint64_t writes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Stores a resident terminal's directory in its instance row; environment
// terminals are not served by this daemon yet.
std::expected<void, std::string> persist_terminal_cwd(const TerminalCwdUpdate& update);

std::expected<void, std::string> append_terminal_command(const TerminalCommandAppend& command);

// The daemon's worker, started on first use (with `persist_terminal_cwd`),
// and its shutdown flush registered then. None when it cannot start.
std::shared_ptr<TerminalCwdPersistence> terminal_cwd_persistence_worker();

}  // namespace dovrel::daemon

namespace dovrel::terminal {
class TerminalActorHandle;
}

namespace dovrel::daemon {

// Hooks of the session event loop: a session bound to a terminal slot (its
// meta names a group and an instance number) has its directory changes and
// its typed commands kept for that terminal. Sessions of no slot are skipped.
void note_session_cwd(const terminal::TerminalActorHandle& actor, const std::string& session_id, const std::string& cwd);
void note_session_command(const terminal::TerminalActorHandle& actor, const std::string& session_id,
                          const std::string& command, const std::optional<std::string>& cwd);

}  // namespace dovrel::daemon
