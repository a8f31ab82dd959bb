#pragma once
// App windows as presentation hosts, and the commands that open, acknowledge,
// dismiss, refresh and continue task views in them.
//
// A window registers as a host and learns the process generation from its
// snapshot; every later intent echoes the generation and the presentation it
// answers (and, for an acknowledgement, the snapshot revision it displayed).
// An open is answered at once in phase "presenting"; the window then has
// `acknowledgement_timeout` to acknowledge it, after which the request fails
// with `presentation_timeout`, the presentation is dropped and the worker
// publishes the host's next snapshot. Snapshots are retained on
// `snapshot_channel` under the host id.
//
//   handle_command("taskPresentation:registerHost", R"({"hostId":"H","surfaceId":"S","surfaceGeneration":"1"})", {});
//
// Every host, request and queued refresh is bounded: 64 hosts, 256 requests
// (completed ones kept 300 s, trimmed to 255), one queued refresh per host.

#include "base/json.hpp"
#include "core/runtime/domain_events.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::task_presentation {

inline constexpr std::string_view command_prefix = "taskPresentation:";
inline constexpr std::string_view snapshot_channel = "taskPresentation:snapshot";
inline constexpr std::string_view invalid_arguments_prefix = "invalid task presentation arguments: ";
inline constexpr std::string_view domain_subscriber_name = "task_presentation";
inline constexpr std::string_view worker_thread_name = "task-presentation";

inline constexpr std::size_t max_hosts = 64;
inline constexpr std::size_t max_requests = 256;
inline constexpr std::size_t completed_requests_kept = 255;
inline constexpr std::chrono::seconds completed_request_ttl{300};
inline constexpr std::chrono::seconds acknowledgement_timeout{15};
inline constexpr std::chrono::milliseconds worker_interval{250};
inline constexpr std::chrono::milliseconds wait_recheck{50};

// Who issued a command: the desktop uses the host id as its origin and has
// no project restriction; a tool call names its own origin and the project
// it may see.
struct CommandCaller {
    std::optional<std::string> origin;
    std::optional<std::string> permitted_project_id;
};

// One command ("taskPresentation:<verb>" or the bare verb) with its JSON
// argument text; the result as JSON text or the error text.
std::expected<std::string, std::string> handle_command(std::string_view command, std::string_view params,
                                                       const CommandCaller& caller = {});

// The process generation (UUID v4, drawn once).
const std::string& process_generation();

// The outcome of one open, once it has one (for the tool-call side).
struct RequestOutcome {
    std::string requestId;
    std::string presentationId;
    std::string state;  // "opened", "focused", "failed", "cancelled"
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::expected<std::string, std::string> snapshot;  // JSON text
};
RequestOutcome await_request_outcome(std::string_view request_id, std::string_view presentation_id);

// Queues refresh intents for hosts presenting a task an event concerns.
void refresh_for_backend_event(const std::optional<std::string>& source_environment, std::string_view channel,
                               const json::value& payload);
void refresh_for_domain_event(const runtime::DomainEvent& event);

namespace detail {
// Shortens the acknowledgement deadline of later opens (tests).
void set_acknowledgement_timeout(std::chrono::milliseconds timeout);
// Hosts queued for a refresh (tests).
std::size_t refresh_queue_size();
// Forgets every host and request (tests).
void reset_state();
}  // namespace detail

}  // namespace dovrel::domains::task_presentation
