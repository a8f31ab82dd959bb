#pragma once
// Backend domains: the small number every request is filed under (its
// `DomainId`), the names and method prefixes that select it, and the
// registry that maps each id to the `DomainHandler` serving it.
//
// A domain's server implements `DomainHandler` (one operation, `handle`) and
// is installed into the registry when the daemon builds it, see
// `DomainHandlerRegistry::Builder`. Ids whose server is not built yet keep a
// placeholder that answers with an error naming the domain.

#include "base/json.hpp"
#include "core/daemon/backend_event_actor.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

// ------------------------------------------------------------ domain ids

enum class DomainId : std::uint8_t {
    terminal = 0,
    task_terminal = 1,
    backend_events = 2,
    auth = 3,
    filesystem = 4,
    git = 5,
    database = 6,
    app_session_runtime = 7,
    browser_session_runtime = 8,
    network_status_runtime = 9,
    agent = 10,
    agent_fn = 11,
    chat = 12,
    chat_session_runtime = 13,
    context_generation = 14,
    pr_runtime = 15,
    cicd_runtime = 16,
    cli_commands = 17,
    coding_time = 18,
    compute = 19,
    environment = 20,
    execution = 21,
    export_ = 22,
    feedback = 23,
    diagnostics = 24,
    mobile_gateway = 25,
    active_context = 26,
    browser_mcp = 27,
    computer_mcp = 28,
    github = 29,
    app_lifecycle = 30,
    linear = 31,
    linear_connect_runtime = 32,
    mcp = 33,
    preview = 34,
    repo_management = 35,
    workspace_environment = 36,
    workspace_integration = 37,
    plugin = 38,
    registry = 39,
    remote_fs = 40,
    remote_git = 41,
    session = 42,
    settings = 43,
    tutorial = 44,
    skills = 45,
    ssh = 46,
    speech = 47,
    startup = 48,
    system = 49,
    task_creation_runtime = 50,
    task_env = 51,
    task_planning_runtime = 52,
    task_queue_runtime = 53,
    workspace_mutation_runtime = 54,
    worktree = 55,
    unknown = 56,
};

inline constexpr std::size_t domain_id_count = 57;

constexpr std::uint8_t to_byte(DomainId id) { return static_cast<std::uint8_t>(id); }

// The id of a byte 0..56; nothing for larger values.
std::optional<DomainId> domain_id_from_byte(std::uint8_t value);

// The canonical name ("filesystem", "task-terminal", "unknown", ...): the name
// used for lanes, thread names, log fields and error messages.
std::string_view domain_name(DomainId id);

// How the registry serves an id: by a dispatch adapter around a command
// handler, by a handler bound to the daemon state, by a handler without
// state, or not at all (terminal, task-terminal, backend-events, unknown:
// those requests never reach the registry).
enum class DomainHandlerKind : std::uint8_t { none, adapter, state, plain };
DomainHandlerKind domain_handler_kind(DomainId id);

// The id a request belongs to. Method prefixes win over the `domain` member
// of the params; an unknown or missing domain name gives `unknown`.
// Comparisons are exact and case-sensitive.
DomainId resolve_domain_id(std::string_view method, const json::value* params);

// The id of a `domain` name as a `backend.invoke` caller spells it ("fs",
// "chat-session", "workspaceMutationRuntime", ...); `unknown` when none.
DomainId domain_id_for_name(std::string_view name);

// The nine Core API methods ("core.hello" ... "core.confirm").
bool is_core_api_method(std::string_view method);

// ------------------------------------------------------------ requests and handlers

using MonotonicInstant = std::chrono::steady_clock::time_point;

// One request as the router saw it; passed by reference to the gated path
// and to every handler. In-process callers use connection id 0 and a null
// request.
struct RequestContext {
    MonotonicInstant received_at{};
    json::value request;  // the JSON-RPC request object, or null
    std::uint64_t connection_id = 0;
    DomainId domain_id = DomainId::unknown;
};

// What the dispatcher hands a handler.
struct DomainHandlerRequest {
    std::string domain;   // the domain name as the caller spelled it ("fs")
    std::string command;  // "<area>:<verb>" or whatever the domain expects
    std::string params;   // the command's arguments as JSON text
    DomainId domain_id = DomainId::unknown;
};

// One JSON value, or a failure text shown to the caller (possibly an IPC
// error envelope, "__IPC_ERR__{...}__END__message").
using DomainResult = std::expected<json::value, std::string>;

// Handles every handler receives, owned by the daemon state and copied for
// each call. Later subsystems add their handles here.
struct RuntimeDispatchContext {
    std::string daemon_role = "default";  // "default" or "secondary"
    BackendEventsHandle backend_events;  // may be empty in tests
};

// The server of one backend domain. One object serves every request of its
// domain, from many worker threads at once: a handler that keeps state
// synchronises it itself. `handle` blocks until the command is done; it must
// never wait on a domain actor lane (call other domains through the pool's
// non-blocking submit instead).
class DomainHandler {
public:
    virtual ~DomainHandler() = default;
    virtual DomainResult handle(const RuntimeDispatchContext& context, const RequestContext& request,
                                DomainHandlerRequest command) = 0;
};

// "backend domain is not registered: " followed by the domain name as the
// caller spelled it (an alias stays an alias); the canonical name of `id`
// stands in for a caller that named no domain.
inline constexpr std::string_view domain_not_registered_prefix = "backend domain is not registered: ";
std::string not_registered_text(std::string_view requested_domain, DomainId id);

// The placeholder of a domain whose server is not part of this build yet:
// it answers every command with the not-registered error.
std::shared_ptr<DomainHandler> make_unavailable_domain_handler(DomainId id);

// The map from id to handler. Built once, then read without locks from every
// worker.
class DomainHandlerRegistry {
public:
    class Builder {
    public:
        // Every id whose kind is not `none` starts with the unavailable
        // placeholder.
        Builder();
        // Installs (or replaces) the handler of an id. Installing a handler for
        // an id of kind `none` is allowed for tests and in-process callers.
        Builder& set(DomainId id, std::shared_ptr<DomainHandler> handler);
        DomainHandlerRegistry build() &&;

    private:
        std::array<std::shared_ptr<DomainHandler>, domain_id_count> slots_;
    };

    DomainHandlerRegistry() = default;

    // The handler of an id, or null when the id has no entry.
    DomainHandler* find(DomainId id) const { return slots_[to_byte(id)].get(); }
    std::size_t entry_count() const;

private:
    std::array<std::shared_ptr<DomainHandler>, domain_id_count> slots_;
};

}  // namespace dovrel::daemon
