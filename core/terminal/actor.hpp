#pragma once
// The terminal actor: the single owner of every PTY session of the daemon.
// One thread ("daemon-terminal-actor") holds all session tables and serves a
// bounded mailbox; callers reach it only through a `TerminalActorHandle`.
// The actor never blocks on a child or a PTY: a start spawns on its own
// worker thread ("terminal-start-<id>"), output moves through the IO reactor,
// process termination runs on the terminator thread, and child exits, drain
// results and termination outcomes come back as events through an unbounded
// channel that a bridge thread ("terminal-actor-events") forwards into the
// mailbox.
//
// What later parts of the daemon plug in (all optional):
//   - `TerminalRuntimeHost`: lifecycle notices, resource registration and the
//     closing publication, delivered after every request in queued order;
//   - `OutputSinkFactory`: the data plane's output side for each new session
//     (every chunk is accepted and dropped when none is given);
//   - `TerminalStartHook`: a check every start passes first;
//   - the input route table (`input_routes()`): session id to child pid, for
//     the input service that writes into sessions through `send_input`.

#include "core/terminal/admission.hpp"
#include "core/terminal/child_reaper.hpp"
#include "core/terminal/io_observer.hpp"
#include "core/terminal/io_reactor.hpp"
#include "core/terminal/launch.hpp"
#include "core/terminal/probe_service.hpp"
#include "core/terminal/process_registry.hpp"
#include "core/terminal/shell_integration.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace dovrel::terminal {

inline constexpr std::size_t mailbox_capacity = 1024;
inline constexpr std::size_t exited_history_bound = 256;
// Stop requests waiting for one session's exit; past it a stop is refused
// with "too many stop requests are waiting for terminal session <id>".
inline constexpr std::size_t max_stop_waiters_per_session = 256;
inline constexpr auto default_reply_timeout = std::chrono::seconds(30);
inline constexpr auto exit_completion_timeout = std::chrono::seconds(3);
inline constexpr auto stop_grace = std::chrono::milliseconds(1200);

inline constexpr std::string_view shutting_down_text = "terminal start rejected because the daemon is shutting down";
inline constexpr std::string_view start_cancelled_text = "terminal start cancelled because the daemon is shutting down";

enum class TerminalSessionState : std::uint8_t { starting = 0, running = 1, closing = 2, exited = 3 };
std::string_view state_name(TerminalSessionState state);

// What a session belongs to (the identity part of a session meta).
struct OwnerMetadata {
    std::optional<std::string> workspace_id;
    std::optional<std::string> project_id;
    std::optional<std::string> group_id;
    std::optional<std::string> task_id;
    std::optional<std::string> task_runtime;  // "agent", "execution", "terminal"
    std::optional<std::int32_t> instance_id;
    friend bool operator==(const OwnerMetadata&, const OwnerMetadata&) = default;
};

struct TerminalSessionSnapshot {
    std::string session_id;
    std::string title;
    std::string kind;  // "shell", "claude", "codex", ...
    std::string provider;
    std::optional<OwnerMetadata> meta;
    std::string initial_cwd;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    TerminalSessionState state = TerminalSessionState::starting;
    std::optional<std::int32_t> pid;
    std::optional<std::uint32_t> exit_code;
};

struct TerminalLifecycleNotice {
    // `disposed`: the session left the actor's tables (removed, or the
    // oldest of the exited history).
    enum class Kind : std::uint8_t { state_changed, start_failed, output_drain_failed, runtime_changed, disposed } kind;
    std::string text;  // the state, the failure or the drain reason
    std::optional<std::int32_t> exit_code = std::nullopt;  // with the "exited" state, when known
};

struct TerminalResourceMetadata {
    std::string session_id;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_id;
    std::optional<std::string> provider;
};

// The callbacks from the PTY core into the daemon's runtime state. The actor
// never waits for their outcome.
class TerminalRuntimeHost {
public:
    virtual ~TerminalRuntimeHost() = default;
    virtual void on_terminal_exit(const std::string& session_id, const TerminalLifecycleNotice& notice) = 0;
    virtual void register_terminal_resources(const TerminalResourceMetadata& metadata) = 0;
    virtual void publish_terminal_closing(const std::string& session_id, bool requested) = 0;
};

using OutputSinkFactory = std::function<std::shared_ptr<TerminalOutputSink>(const std::string& session_id)>;
// Answers nothing (the start goes on) or the refusal text.
using TerminalStartHook = std::function<std::optional<std::string>(const std::optional<OwnerMetadata>&)>;
// Stops a task's task-terminal runtimes (installed by the task terminals).
using TaskTerminalScopeHandler = std::function<std::expected<void, std::string>(const std::string& task_id)>;

struct TerminalStartParams {
    std::optional<std::string> session_id;
    std::string provider;
    std::string title = "Terminal";
    std::string kind = "shell";
    std::optional<OwnerMetadata> meta;
    TerminalLaunchPlan plan;
    std::uint16_t rows = 1;
    std::uint16_t cols = 1;
    std::shared_ptr<TerminalAdmissionReservation> reservation;  // released when the start is over
};

struct TerminalShutdownReport {
    std::vector<std::string> sessions;
    std::uint64_t stop_failures = 0;
    std::uint64_t killed = 0;
    std::uint64_t escalated = 0;
    std::uint64_t survivors = 0;
    std::vector<std::int32_t> survivor_pids;
    std::vector<std::string> survivor_session_ids;
    void merge(const TerminalShutdownReport& other);
};

// One session's processes as the agent process ownership sees them.
struct OwnershipEntry {
    std::string session_id;
    std::string provider;
    std::optional<std::string> title, workspace_id, project_id, task_id;
    std::optional<std::string> kind;  // "agent", "execution" or "terminal"
    std::optional<TerminalRuntimeSnapshot> runtime;
    TerminalSessionState state = TerminalSessionState::exited;
    SessionProcesses processes;
};
struct OwnershipSnapshot {
    std::uint64_t revision = 0;
    std::vector<OwnershipEntry> entries;  // by session id
};

struct InputRoute {
    std::int32_t pid = 0;
};

struct TerminalActorOptions {
    std::shared_ptr<TerminalRuntimeHost> host;
    OutputSinkFactory sink_factory;
    std::size_t input_queue_capacity = 1024;
    // Told when a session's traces are removed (optional).
    std::shared_ptr<IoObservationChannel> io_observations;
    std::chrono::milliseconds exit_completion_timeout = terminal::exit_completion_timeout;
    std::chrono::milliseconds stop_grace = terminal::stop_grace;
};

class TerminalActor;

// The mailbox of the actor and the state it shares with other threads.
// Copies share everything.
class TerminalActorHandle {
public:
    TerminalActorHandle() = default;

    // "start": the started (running) snapshot, or the failure text.
    std::expected<TerminalSessionSnapshot, std::string> start_session(TerminalStartParams params) const;
    // "stop": answered when the session has finished.
    std::expected<void, std::string> stop_session(const std::string& session_id) const;
    // The same without waiting: `done` runs on the actor thread when the
    // session has finished (or at once when the request cannot be queued).
    void stop_session_async(const std::string& session_id,
                            std::function<void(std::expected<void, std::string>)> done) const;
    std::expected<bool, std::string> contains_session(const std::string& session_id) const;
    std::expected<std::optional<TerminalSessionSnapshot>, std::string> session_snapshot(const std::string& session_id) const;
    std::expected<std::optional<std::int32_t>, std::string> session_pid(const std::string& session_id) const;
    std::expected<void, std::string> resize_session(const std::string& session_id, std::uint16_t cols,
                                                    std::uint16_t rows) const;
    std::expected<std::optional<TerminalSessionSnapshot>, std::string> update_meta(
        const std::string& session_id, std::optional<OwnerMetadata> meta) const;
    std::expected<std::optional<TerminalSessionSnapshot>, std::string> update_provider(const std::string& session_id,
                                                                                      std::string provider) const;
    std::expected<bool, std::string> remove_session(const std::string& session_id) const;
    std::expected<bool, std::string> runtime_is_active(const std::string& session_id) const;
    // The session's runtime snapshot as last probed; none without a runtime.
    std::expected<std::optional<TerminalRuntimeSnapshot>, std::string> runtime_snapshot(const std::string& session_id) const;
    // Asks for a probe (dropped within 2 s of the last one), then answers the current view.
    std::expected<std::optional<TerminalRuntimeSnapshot>, std::string> refresh_runtime_snapshot(
        const std::string& session_id) const;
    std::expected<bool, std::string> schedule_runtime_probe_burst(const std::string& session_id) const;
    // "agent_process_ownership_snapshot": every live session, every exited one
    // whose processes still need cleaning up, and registry records without a
    // session.
    std::expected<OwnershipSnapshot, std::string> agent_process_ownership_snapshot() const;
    // Shell integration: errors "terminal session <id> is not running".
    std::expected<void, std::string> apply_shell_integration_event(const std::string& session_id,
                                                                   ShellIntegrationEvent event) const;
    std::expected<bool, std::string> mark_command_prompt_submission(const std::string& session_id, std::string command,
                                                                    std::optional<std::string> cwd) const;
    // What a runtime probe of the session needs; none without a runtime.
    std::expected<std::optional<RuntimeProbeInput>, std::string> probe_input(const std::string& session_id) const;
    std::expected<TerminalShutdownReport, std::string> shutdown_all(std::chrono::milliseconds timeout) const;

    // No message: a copy of the live snapshots, oldest first.
    std::expected<std::vector<TerminalSessionSnapshot>, std::string> read_session_snapshots() const;
    // Writes input into a running session (through the IO reactor).
    std::expected<void, std::string> send_input(const std::string& session_id, std::string bytes,
                                                std::shared_ptr<void> lease = nullptr) const;
    std::map<std::string, InputRoute> input_routes() const;
    void set_start_hook(TerminalStartHook hook) const;
    void set_task_terminal_handler(TaskTerminalScopeHandler handler) const;
    TaskTerminalScopeHandler task_terminal_handler() const;
    std::shared_ptr<ProcessRegistry> registry() const;
    std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }
    explicit operator bool() const { return static_cast<bool>(actor_); }

private:
    friend class TerminalActor;
    friend std::expected<TerminalActorHandle, std::string> spawn_terminal_actor(TerminalActorOptions,
                                                                                std::shared_ptr<IoReactor>,
                                                                                std::shared_ptr<ChildReaper>,
                                                                                std::shared_ptr<ProcessTerminator>);
    template <class R, class F>
    std::expected<R, std::string> call(std::string_view operation, F&& fn, std::chrono::milliseconds timeout) const;

    std::shared_ptr<TerminalActor> actor_;
    std::chrono::milliseconds reply_timeout_ = default_reply_timeout;
};

// Stops every session of a scope ("task": its task id; "workspace": its
// workspace id; "project": its project id, for sessions without a workspace);
// task scopes also go to the task terminal handler ("task terminal scope
// termination handler is not installed" without one). Error: "failed to stop
// terminal sessions for <scope>:<id>: <errors>".
std::expected<void, std::string> terminate_terminal_scope(const TerminalActorHandle& handle, std::string_view scope,
                                                          std::string_view id);

// Builds the actor and its threads. Errors: "spawn terminal actor event
// bridge", "spawn terminal actor", with the reason after ": ".
std::expected<TerminalActorHandle, std::string> spawn_terminal_actor(TerminalActorOptions options,
                                                                     std::shared_ptr<IoReactor> reactor,
                                                                     std::shared_ptr<ChildReaper> reaper,
                                                                     std::shared_ptr<ProcessTerminator> terminator);

// The stop result after a process sweep: survivors turn into "terminal
// process cleanup left <n> surviving descendants"; the reset-required drain
// failure is tolerated.
std::expected<void, std::string> tolerate_stop_drain_failure(const std::expected<void, std::string>& result,
                                                             const std::optional<TerminationResult>& outcome);

}  // namespace dovrel::terminal
