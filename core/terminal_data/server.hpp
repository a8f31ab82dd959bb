#pragma once
// The terminal data server: one thread ("terminal-data-server") owns every
// session's outgoing terminal data — pending output batches, replay stores,
// the connected data clients with their routes, credits and writer queues —
// and delivers sequenced `Output` frames. Other threads reach it only
// through bounded queues: PTY readers publish output (never waiting), the
// data socket's connection threads hand it client frames, the daemon
// registers sessions and reports exits.

#include "core/runtime/resource_scheduler.hpp"
#include "core/terminal_data/agent_watch.hpp"
#include "core/terminal_data/frame.hpp"
#include "core/terminal_data/input_service.hpp"
#include "core/terminal_data/permits.hpp"
#include "core/terminal_data/writer.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::terminal_data {

struct ServerConfig {
    std::uint64_t request_queue_capacity = 1024;
    std::uint64_t input_route_capacity = 256;
    std::uint64_t output_ingress_capacity = 1024;
    std::uint64_t input_budget_total = 8'388'608;
    std::uint64_t input_budget_per_session = 524'288;
    std::uint64_t output_budget_total = 33'554'432;
    std::uint64_t output_budget_per_session = 1'048'576;
    std::uint64_t replay_total_limit = 134'217'728;
    std::uint64_t replay_session_storage_limit = 8'388'608;
    std::uint64_t replay_reserved_per_session = 262'144;
    std::uint64_t writer_queue_frame_capacity = 1024;
    std::uint64_t writer_queue_byte_limit = 4'194'304;
};

// The first configuration fault, as its message; none when valid.
std::optional<std::string> validate_config(const ServerConfig& config);
// The scheduler budgets the server derives from its writer limits.
runtime::ResourceSchedulerConfig scheduler_config_for(const ServerConfig& config);
// The largest batch of one session's output.
std::uint64_t batch_limit(const ServerConfig& config, std::size_t session_id_length);

enum class PublishRefusal : std::uint8_t { SessionByteLimit, TotalByteLimit, QueueFull, ServerUnavailable, Closed };
inline bool publish_retryable(PublishRefusal r) { return r != PublishRefusal::Closed; }

// The agent provider whose failures the finalizer is told of (the others
// always pass "none").
inline constexpr std::string_view failure_reporting_provider = "codex";

struct SessionMetadata {
    std::optional<std::string> project_id, workspace_id, focus_key, agent_provider;
};

struct ExitRecord {
    std::string detail;  // passed through unread
    std::int32_t code = 0;
    std::int32_t signal = 0;
};

// Called once a session's output is stored and delivered after its exit;
// only its success lets the server forget the session.
class LifecycleFinalizer {
public:
    virtual ~LifecycleFinalizer() = default;
    virtual std::expected<void, std::string> finalize_terminal(const std::string& session_id, const ExitRecord& exit,
                                                               const std::optional<SessionMetadata>& metadata,
                                                               std::uint64_t last_sequence,
                                                               std::uint8_t provider_failure) = 0;
};

enum class CloseReason : std::uint8_t {
    peer_closed,
    actor_closed,
    malformed_frame,
    authentication_failed,
    authentication_timed_out,
    protocol_violation,
    io_failure,
};
std::string_view close_reason_name(CloseReason r);
CloseReason close_reason_for(const std::optional<std::string>& ending);

struct ServerSnapshot {
    std::uint64_t replay_used = 0;
    std::uint64_t replay_deficit = 0;
    std::uint64_t replay_sessions = 0;
    std::uint64_t output_permits_used = 0;
    bool publish_backpressure = false;
    std::uint64_t publish_backpressure_episodes = 0;
    std::uint64_t authentications_accepted = 0;
    std::uint64_t authentication_failures = 0;
    std::uint64_t authentication_timeouts = 0;
    std::array<std::uint64_t, 7> closes_by_reason{};
    std::uint64_t frames_pushed = 0, bytes_pushed = 0, frames_delivered = 0, bytes_delivered = 0;
    std::uint64_t frames_replayed = 0, bytes_replayed = 0, credit_granted = 0;
    std::uint64_t blocked_sessions = 0, writer_stalls = 0, invalid_frames = 0, retained_responses = 0;
    std::uint64_t refused_admissions = 0;
    std::uint64_t active_connections = 0, subscribed_routes = 0, active_sessions = 0;  // as of the last observation
    std::uint64_t outstanding_barriers = 0;
    std::optional<std::string> project_id, workspace_id, focused_session_id;  // the classification context
};

// The renderer's focus as the server keeps it: the revision in force, the
// focused session it kept and whether the focus changed.
struct FocusOutcome {
    std::uint64_t revision = 0;
    std::optional<std::string> focused_session_id;
    bool changed = false;
};

// At most this many output barriers wait at once.
inline constexpr std::uint64_t output_barrier_limit = 4096;

class TerminalDataServer {
public:
    // Checks the configuration, builds the pools and starts the thread.
    // `input` serves the `Input` frames of data connections and keeps an
    // entry for every registered session; without it sessions take no input.
    // Errors: the configuration's message, "failed to spawn terminal data
    // server: <error>".
    static std::expected<std::shared_ptr<TerminalDataServer>, std::string> create(
        ServerConfig config, std::shared_ptr<LifecycleFinalizer> finalizer,
        std::shared_ptr<TerminalInputService> input = nullptr, std::shared_ptr<TaskTerminalInputGateHolder> gate = nullptr);
    ~TerminalDataServer();
    TerminalDataServer(const TerminalDataServer&) = delete;
    TerminalDataServer& operator=(const TerminalDataServer&) = delete;

    // Admits one chunk against the output permits and queues it; never waits.
    std::expected<void, PublishRefusal> publish_output(const std::string& session_id, std::string_view bytes);
    // The owner's registration of a session (its class and metadata).
    void register_session(const std::string& session_id, SessionMetadata metadata);
    // The session's process has exited; it is finalized once its output is
    // stored and delivered.
    void report_exit(const std::string& session_id, ExitRecord exit);

    // The body of a data socket connection thread: handshake with `token`,
    // then client frames until the connection ends. Owns `fd`.
    void serve_connection(std::uint64_t connection_id, int fd, const std::optional<std::string>& token);

    // A connection that is not a data socket (a paired device's gateway
    // stream): its frames go to `writer`, its client frames come through
    // `submit_client_frame`, and it ends with `remove_external_connection`.
    void register_external_connection(std::uint64_t connection_id, std::shared_ptr<WriterQueue> writer);
    // Waits for room on the request queue until `deadline`. Errors:
    // "control queue closed", "terminal data request queue is full".
    std::expected<void, std::string> submit_client_frame(std::uint64_t connection_id, Frame frame,
                                                         std::chrono::steady_clock::time_point deadline);
    void remove_external_connection(std::uint64_t connection_id);

    // The renderer's focus (generation: the renderer, revision: its view),
    // answered within `deadline`. Errors, by name: "ControlQueueSaturated"
    // (no room until the deadline), "ControlQueueClosed", "SynchronizeTimeout"
    // (no answer by the deadline).
    std::expected<FocusOutcome, std::string> set_focused_session(std::uint64_t generation, std::uint64_t revision,
                                                                 std::optional<std::string> focused,
                                                                 std::vector<std::string> listed,
                                                                 std::chrono::steady_clock::time_point deadline);
    // True when the renderer's focus was the one in force and is cleared.
    std::expected<bool, std::string> clear_focused_session(std::uint64_t generation,
                                                           std::chrono::steady_clock::time_point deadline);
    // The sequence through which every output byte of the session published
    // so far is sequenced. Errors: "OutputBarrierSaturated" (too many
    // barriers, no room on the output queue or no answer until the deadline),
    // "OutputQueueClosed", "OutputBarrierRejected(<reason>)" (reason
    // "invalid_session_id" or "session_missing").
    std::expected<std::uint64_t, std::string> capture_output_barrier(const std::string& session_id,
                                                                     std::chrono::steady_clock::time_point deadline);

    // The desktop's current project and workspace; sessions are classified
    // by them (the focused session apart).
    void set_project_context(std::optional<std::string> project_id, std::optional<std::string> workspace_id);
    // The title status seen in the session's output; none while no title was
    // seen or when the session has no replay store. Errors as for
    // `set_focused_session`.
    std::expected<std::optional<AgentTitleStatus>, std::string> agent_title_status(
        const std::string& session_id, std::chrono::steady_clock::time_point deadline);
    // Waits until no output is queued, pending or waiting in a delay bucket
    // (the delay buckets are flushed at once meanwhile); false when the
    // deadline passes first or the server stops.
    bool wait_for_output_idle(std::chrono::steady_clock::time_point deadline);

    ServerSnapshot snapshot() const;
    // Called on the server thread with a fresh snapshot about four times a
    // second while it runs (the health snapshot's source).
    void set_snapshot_observer(std::function<void(const ServerSnapshot&)> observer);
    const ServerConfig& config() const;
    // Stops the thread; later publishing answers Closed.
    void stop();

    struct Impl;

private:
    explicit TerminalDataServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::terminal_data
