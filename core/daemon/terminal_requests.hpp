#pragma once
// The `terminal` handler of the terminal endpoint: every "terminal." method
// (but the task terminal family) arrives here, is checked against the
// method table, decoded and answered from the PTY core (core/terminal).
//
// The PTY core of the daemon (`TerminalRuntime`) is built once at start-up:
// the IO reactor, the process terminator, the child reaper, the terminal
// actor and start admission. Its terminal step of the shutdown runner stops
// every session.

#include "base/json.hpp"
#include "base/thread.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/session_registry_actor.hpp"
#include "core/daemon/terminal_events.hpp"
#include "core/daemon/terminal_data_plane.hpp"
#include "core/daemon/terminal_lifecycle.hpp"
#include "core/terminal/actor.hpp"
#include "core/terminal/admission.hpp"
#include "core/terminal/io_reactor.hpp"
#include "core/terminal/process_registry.hpp"
#include "core/terminal/task_env_isolation.hpp"
#include "core/terminal_data/server.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dovrel::daemon {

// Short-lived named threads owned by their pool: at most `limit` run at
// once (one more is refused), finished ones are joined when the next one
// starts, and the rest are stopped and joined with the pool.
class OwnedThreads {
public:
    OwnedThreads(std::string name, std::size_t limit) : name_(std::move(name)), limit_(limit) {}
    ~OwnedThreads();
    // Error: "too many <name> threads running", or the system's reason.
    std::expected<void, std::string> spawn(std::function<void(std::stop_token)> body);
    std::size_t running() const;

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done;
        thread::Thread thread;
    };
    void reap_locked();
    const std::string name_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<Entry> threads_;
};

inline constexpr std::size_t max_initial_command_threads = 64;

class AgentInventoryCache;  // terminal_task_requests.hpp

struct TerminalRuntime {
    std::shared_ptr<terminal::IoReactor> reactor;
    std::shared_ptr<terminal::ProcessTerminator> terminator;
    terminal::TerminalActorHandle actor;
    std::shared_ptr<terminal::TerminalAdmissionState> admission;
    std::shared_ptr<terminal::TaskEnvironmentRegistry> task_env;
    std::shared_ptr<terminal::IoObservationChannel> io_observations;
    thread::Thread io_observer;  // "terminal-io-observer"
    std::uint32_t system_pty_max = 1024;
    std::string environment_id;
    std::shared_ptr<terminal_data::TerminalDataServer> data_server;
    TerminalInputPlane input;  // the input service and the sinks of the sessions' input
    SessionRegistryHandle registry;  // typed commands and session extensions
    std::shared_ptr<TerminalLifecycleJournal> lifecycle;
    std::shared_ptr<TerminalSessionEvents> session_events;  // "terminal-session-events"
    std::shared_ptr<OwnedThreads> initial_commands;  // "terminal-init-cmds": typing a start's initial commands
    std::shared_ptr<AgentInventoryCache> agent_inventory;  // the agent runtime sessions' measurements
};

// Starts the PTY core and registers its shutdown step. Error: the start-up
// text of the part that could not start.
std::expected<std::shared_ptr<TerminalRuntime>, std::string> start_terminal_runtime(const DaemonState& state);

// The handler of the `terminal` domain on the terminal endpoint.
RpcRequestHandler make_terminal_request_handler(std::shared_ptr<TerminalRuntime> runtime);

// Answers the terminal methods that never wait (the PTY capacity, the
// lifecycle snapshot, the activity touches) on the connection's reader,
// through the endpoint's dispatcher (the same checks, the same handler);
// every other request goes on to the router.
transport::FastPathHandler make_terminal_fast_path(std::shared_ptr<RequestDispatcher> dispatcher);

// The retry delay of a start refused by capacity or deferred by pressure:
// the largest of the retryable capacity segments whose queue deadline has
// not passed (100 to 30,000 ms, 1,000 without a readable value), else the
// pressure deferral's (30,000 without a readable value); none otherwise.
std::optional<std::uint64_t> terminal_start_retry_delay_ms(std::string_view text);
// What a failure text tells the client about retrying (`terminalErrorCode`,
// `retryable`, `retryAfterMs`, ...): a capacity refusal, a pressure
// deferral, or a saturated data plane; none for any other text.
std::optional<json::value> message_error_payload(std::string_view text);

// A client connection of the terminal endpoint went away: its lifecycle
// subscription and its session subscriptions end.
void terminal_connection_gone(const TerminalRuntime& runtime, std::uint64_t connection_id);

// Stops every terminal session and reports it: the controlled shutdown of
// the actor within 3 s, else a direct termination of every registered
// process (500 ms grace). The report's keys, in order: `escalated`,
// `killed`, `sessions`, `stopFailures`, `stopped`, `survivorPids`,
// `survivorSessionIds`, `survivors`.
json::value shutdown_all_terminal_sessions(const TerminalRuntime& runtime);

}  // namespace dovrel::daemon
