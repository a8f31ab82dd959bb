#include "core/daemon/terminal_data_plane.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/daemon/health.hpp"
#include "core/terminal_data/input_frame.hpp"
#include "core/terminal_data/input_server.hpp"

#include <atomic>

#include <sys/socket.h>
#include <unistd.h>

namespace dovrel::daemon {

namespace {

class DataPlaneOutputSink final : public terminal::TerminalOutputSink {
public:
    explicit DataPlaneOutputSink(std::shared_ptr<terminal_data::TerminalDataServer> server) : server_(std::move(server)) {}

    terminal::PublishResult publish(std::string_view session_id, std::string_view chunk) override {
        auto r = server_->publish_output(std::string(session_id), chunk);
        if (r) return terminal::PublishResult::accepted;
        return terminal_data::publish_retryable(r.error()) ? terminal::PublishResult::retry_later
                                                           : terminal::PublishResult::transport_closed;
    }
    void report_lost_output(std::string_view session_id, std::string_view reason) override {
        log::warn("terminal output lost before reaching the data plane",
                  {{"session_id", json::text_value(session_id)}, {"reason", json::text_value(reason)}});
    }

private:
    std::shared_ptr<terminal_data::TerminalDataServer> server_;
};

// Completes the lifecycle record of a finished session once the data server
// has delivered its last output: the "exited" record gains the session's
// final output sequence. The exit code stays whichever way it arrived (with
// the exit, or later from the reaper); the journal amends both atomically.
class JournalFinalizer final : public terminal_data::LifecycleFinalizer {
public:
    explicit JournalFinalizer(std::weak_ptr<TerminalLifecycleJournal> journal) : journal_(std::move(journal)) {}

    std::expected<void, std::string> finalize_terminal(const std::string& session_id, const terminal_data::ExitRecord&,
                                                       const std::optional<terminal_data::SessionMetadata>&,
                                                       std::uint64_t last_sequence, std::uint8_t provider_failure) override {
        auto journal = journal_.lock();
        if (!journal) return {};  // the daemon is going away: nothing left to tell
        auto recorded = journal->record_exit(session_id, std::nullopt, last_sequence);
        log::debug("terminal data session finalized", {{"session_id", json::text_value(session_id)},
                                                       {"last_sequence", last_sequence},
                                                       {"provider_failure", provider_failure},
                                                       {"recorded", recorded.has_value()}});
        return {};
    }

private:
    std::weak_ptr<TerminalLifecycleJournal> journal_;
};

// The PTY's own writer: bytes go on the IO reactor's input queue of the
// session, the permit with them until they are written.
class PtyDirectWriter final : public terminal_data::DataPlaneInputSink {
public:
    PtyDirectWriter(std::shared_ptr<terminal::IoReactor> reactor, std::string session_id)
        : reactor_(std::move(reactor)), session_id_(std::move(session_id)) {}

    terminal_data::InputQueueOutcome queue_input(std::string bytes,
                                                 std::optional<terminal_data::BytePermit> permit) override {
        std::shared_ptr<void> lease;
        if (permit) lease = std::make_shared<terminal_data::BytePermit>(std::move(*permit));
        auto r = reactor_->send_input(session_id_, std::move(bytes), std::move(lease));
        if (r) return terminal_data::InputQueueOutcome::queued;
        return r.error().starts_with("terminal input queue is full") ? terminal_data::InputQueueOutcome::full
                                                                     : terminal_data::InputQueueOutcome::not_registered;
    }

private:
    std::shared_ptr<terminal::IoReactor> reactor_;
    std::string session_id_;
};

std::atomic<std::uint64_t>& live_input_connections() {
    static std::atomic<std::uint64_t> live{0};
    return live;
}

}  // namespace

std::shared_ptr<terminal_data::DataPlaneInputSink> make_pty_direct_writer(std::shared_ptr<terminal::IoReactor> reactor,
                                                                          std::string session_id) {
    return std::make_shared<PtyDirectWriter>(std::move(reactor), std::move(session_id));
}

std::expected<TerminalInputPlane, std::string> start_terminal_input_plane(const DaemonState& state) {
    const terminal_data::ServerConfig config;
    TerminalInputPlane plane;
    plane.registry = std::make_shared<terminal_data::DataPlaneSessionRegistry>();
    auto service = terminal_data::TerminalInputService::create(plane.registry, config.input_budget_total,
                                                               config.input_budget_per_session);
    if (!service) return std::unexpected(service.error());
    plane.service = std::move(*service);
    plane.gate = std::make_shared<terminal_data::TaskTerminalInputGateHolder>();
    plane.queues = std::make_shared<terminal_data::DataPlaneInputQueuesSlot>();
    auto token = std::make_shared<const std::string>(state->client_token().value_or(std::string()));
    set_stream_connection_handler(
        EndpointLabel::terminal_input,
        [service = plane.service, gate = plane.gate, token](std::uint64_t id, AcceptedConnection connection) {
            auto& live = live_input_connections();
            if (live.fetch_add(1) >= max_terminal_input_connections) {
                live.fetch_sub(1);
                (void)terminal_data::write_terminal_input_error(connection.fd, {}, 0,
                                                                terminal_data::input_error_capacity, true);
                ::shutdown(connection.fd, SHUT_RDWR);
                ::close(connection.fd);
                return;
            }
            terminal_data::serve_terminal_input_connection({connection.fd, token, service, gate, id});
            live.fetch_sub(1);
        });
    return plane;
}

TerminalDataCounters terminal_data_health(const terminal_data::ServerSnapshot& s) {
    TerminalDataCounters c;
    c.activeConnections = s.active_connections;
    c.authenticationAccepted = s.authentications_accepted;
    c.authenticationFailures = s.authentication_failures;
    c.authenticationTimedOut = s.authentication_timeouts;
    c.subscribedRoutes = s.subscribed_routes;
    c.activeSessions = s.active_sessions;
    c.replayRetainedBytes = s.replay_used;
    c.producedFrames = s.frames_pushed;
    c.producedBytes = s.bytes_pushed;
    c.replayedFrames = s.frames_replayed;
    c.replayedBytes = s.bytes_replayed;
    c.creditedBytes = s.credit_granted;
    c.protocolErrors = s.invalid_frames;
    c.requiredFrameObligations = s.retained_responses;
    for (std::size_t i = 0; i < s.closes_by_reason.size(); ++i) {
        const auto reason = static_cast<terminal_data::CloseReason>(i);
        c.connectionClosesByReason[std::string(terminal_data::close_reason_name(reason))] = s.closes_by_reason[i];
    }
    c.scheduler.activeProjectId = s.project_id;
    c.scheduler.activeWorkspaceId = s.workspace_id;
    c.scheduler.focusedSessionId = s.focused_session_id;
    c.scheduler.rejectedEnqueueCount = s.refused_admissions;
    return c;
}

std::shared_ptr<terminal_data::LifecycleFinalizer> make_lifecycle_finalizer(
    std::weak_ptr<TerminalLifecycleJournal> journal) {
    return std::make_shared<JournalFinalizer>(std::move(journal));
}

std::expected<std::shared_ptr<terminal_data::TerminalDataServer>, std::string> start_terminal_data_plane(
    const DaemonState& state, std::weak_ptr<TerminalLifecycleJournal> lifecycle, const TerminalInputPlane* input) {
    auto server = terminal_data::TerminalDataServer::create(terminal_data::ServerConfig{},
                                                            make_lifecycle_finalizer(std::move(lifecycle)),
                                                            input ? input->service : nullptr,
                                                            input ? input->gate : nullptr);
    if (!server) return std::unexpected(server.error());
    (*server)->set_snapshot_observer(
        [](const terminal_data::ServerSnapshot& snapshot) { terminal_data_counters().store(terminal_data_health(snapshot)); });
    std::optional<std::string> token = state->client_token();
    set_stream_connection_handler(EndpointLabel::terminal_data,
                                  [server = *server, token](std::uint64_t id, AcceptedConnection connection) {
                                      server->serve_connection(id, connection.fd, token);
                                  });
    return *server;
}

std::shared_ptr<terminal::TerminalOutputSink> make_terminal_output_sink(
    std::shared_ptr<terminal_data::TerminalDataServer> server) {
    return std::make_shared<DataPlaneOutputSink>(std::move(server));
}

terminal_data::SessionMetadata data_plane_metadata(const terminal::TerminalResourceMetadata& m) {
    terminal_data::SessionMetadata out;
    out.project_id = m.project_id;
    out.workspace_id = m.workspace_id;
    out.focus_key = m.task_id;
    out.agent_provider = m.provider;
    return out;
}

}  // namespace dovrel::daemon
