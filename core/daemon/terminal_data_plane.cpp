#include "core/daemon/terminal_data_plane.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/daemon/health.hpp"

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

// No lifecycle journal records terminal transitions in this daemon yet:
// the exit has been logged by the session's host, and there is nothing
// further to record before the data server forgets the session.
class LoggingFinalizer final : public terminal_data::LifecycleFinalizer {
public:
    std::expected<void, std::string> finalize_terminal(const std::string& session_id, const terminal_data::ExitRecord&,
                                                       const std::optional<terminal_data::SessionMetadata>&,
                                                       std::uint64_t last_sequence, std::uint8_t) override {
        log::debug("terminal data session finalized",
                   {{"session_id", json::text_value(session_id)}, {"last_sequence", last_sequence}});
        return {};
    }
};

}  // namespace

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

std::expected<std::shared_ptr<terminal_data::TerminalDataServer>, std::string> start_terminal_data_plane(
    const DaemonState& state) {
    auto server = terminal_data::TerminalDataServer::create(terminal_data::ServerConfig{},
                                                            std::make_shared<LoggingFinalizer>());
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
