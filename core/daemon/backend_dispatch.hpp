#pragma once
// The road of a `backend.invoke` command after a worker has taken it: the
// gated request path (account workspace admission, the navigator runtime,
// agent start failures rewritten for the desktop), the runtime command
// dispatcher that finds the domain's handler in the registry, and the
// dispatch adapters that run a domain's command handler (command text and
// params text in, reply JSON text or `DomainHandlerError` out) and turn its
// reply into a JSON value.
//
// A later domain plugs in by writing a command handler and installing it in
// the registry the daemon builds:
//
//   builder.set(DomainId::git, make_command_adapter(&handle_git_command));     // asynchronous
//   builder.set(DomainId::chat, make_sync_command_adapter(&handle_chat_command));
//   builder.set(DomainId::system, std::make_shared<SystemDomainHandler>(state));  // own DomainHandler
//
// A handler that needs another domain calls `submit_backend_command` (never
// a blocking wait on a lane).

#include "base/record.hpp"
#include "core/daemon/domain_actor.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/daemon/domain_registry.hpp"
#include "core/runtime/shared_async.hpp"
#include "protocol/error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::daemon {

// ------------------------------------------------------------ command handlers and adapters

// A command handler run to completion on the shared asynchronous runtime:
// it starts its work on the calling thread and calls `done` exactly once,
// from any thread.
using AsyncCommandHandler = std::function<void(std::string command, std::string params,
                                               runtime::SharedAsyncRuntime& runtime,
                                               runtime::Completion<CommandReply> done)>;
// A command handler that answers on the calling thread.
using SyncCommandHandler = std::function<CommandReply(std::string command, std::string params)>;

// The `DomainHandler` of a domain served by a command handler. `handle`
// blocks until the handler completes; the reply is parsed with
// `parse_reply_json`, a failure becomes its display text.
std::shared_ptr<DomainHandler> make_command_adapter(AsyncCommandHandler handler);
std::shared_ptr<DomainHandler> make_sync_command_adapter(SyncCommandHandler handler);

// Exactly one JSON value (white space around it allowed), nested at most 127
// levels; objects come out with their members in byte order of key, and of
// a repeated key only the last member stays. A failure is the reader's
// message.
DomainResult parse_reply_json(std::string_view reply);

// ------------------------------------------------------------ backend.invoke params

struct ControllerRestorationClock {
    std::string clockId;
    std::uint64_t elapsedSeconds = 0;
};
DOVREL_RECORD(ControllerRestorationClock, (clockId, elapsedSeconds), .closed = false, .positional = true)

struct BackendInvokeParams {
    std::string domain;
    std::string command;
    record::Defaulted<json::value> args;  // absent is null
    record::Omittable<ControllerRestorationClock> controllerRestorationClock;
};
DOVREL_RECORD(BackendInvokeParams, (domain, command, args, controllerRestorationClock), .closed = false)

// Decodes the params of `backend.invoke`; a failure is the decoder's message.
std::expected<BackendInvokeParams, std::string> decode_backend_invoke_params(const json::value* params);

// ------------------------------------------------------------ hooks later subsystems fill

// Keeps a command counted as in flight on the account workspace while it
// lives.
class AccountWorkspaceGuard {
public:
    virtual ~AccountWorkspaceGuard() = default;
};

// Admission of a command on the account workspace: a guard (admitted with a
// workspace), null (admitted without one), or the refusal message ("Account
// workspace is not activated", "Account workspace is closing").
using AccountWorkspaceAdmission = std::expected<std::unique_ptr<AccountWorkspaceGuard>, std::string>;

class BackendDispatcher;

struct BackendDispatchHooks {
    // Empty: there is no account workspace yet, commands run without one.
    std::function<AccountWorkspaceAdmission()> admit_account_workspace;
    // Answers navigator commands itself and passes every other command on
    // with `dispatch_routed`. Empty: every command goes to the dispatcher.
    std::function<DomainResult(BackendDispatcher& dispatcher, const RequestContext& request,
                               BackendInvokeParams params)>
        navigator;
    // Builds the task terminal error envelope from an agent start failure
    // (folder trust required, managed hook gate) and the detail to show
    // (absent: the gate error's own detail). Empty: such failures pass
    // unchanged.
    std::function<std::optional<std::string>(std::string_view failure, std::optional<std::string_view> detail)>
        task_terminal_error_envelope;
    // On the default daemon: runs a pull request or CI/CD runtime command in
    // the child environment that owns the surface of `snapshot_key`, when
    // one does. Empty: nothing is forwarded.
    std::function<std::optional<DomainResult>(std::string_view snapshot_key, std::string_view domain,
                                              std::string_view command, std::string_view params)>
        forward_native_child_runtime;
    // Called once, on the default daemon, by the first "taskPresentation:"
    // command, to install the task presentation executor.
    std::function<void()> install_task_presentation_executor;
};

struct BackendDispatcherOptions {
    std::string daemon_role = "default";  // "default" or "secondary"
    std::string daemon_identity;          // copied into the task presentation registration
    // Builds the handles every handler gets; called once, on the first dispatch.
    std::function<RuntimeDispatchContext()> make_dispatch_context;
    // Installs the domain handlers; called once, on the first dispatch.
    std::function<void(DomainHandlerRegistry::Builder&)> install_handlers;
    BackendDispatchHooks hooks;
};

// ------------------------------------------------------------ the dispatcher

inline constexpr std::string_view folder_trust_marker = "agent-folder-trust-required:";
inline constexpr std::string_view hook_gate_marker = "managed-agent-hook-gate-error:";
inline constexpr std::string_view folder_trust_detail = "Trust the displayed folders before starting this agent.";
inline constexpr std::string_view task_presentation_prefix = "taskPresentation:";

class BackendDispatcher {
public:
    explicit BackendDispatcher(BackendDispatcherOptions options);

    // The gated request path of one `backend.invoke` command. Blocks until
    // the command is done; call it from plain threads (lane workers).
    DomainResult run_gated_request(const RequestContext& request, BackendInvokeParams params);

    // Hands a command to its domain's handler (after forwarding pull request
    // and CI/CD runtime commands of child environments on the default daemon).
    DomainResult dispatch_runtime_command(const RequestContext& request, DomainId id, std::string domain,
                                          std::string command, std::string params);

    // What the navigator runtime calls for a command it does not answer:
    // dispatches with the request's domain id and the args as JSON text.
    DomainResult dispatch_routed(const RequestContext& request, BackendInvokeParams params);

    const DomainHandlerRegistry& registry();
    const RuntimeDispatchContext& dispatch_context();
    const std::string& daemon_role() const { return options_.daemon_role; }
    bool is_default_daemon() const { return options_.daemon_role == "default"; }

    // The identity text of the first "taskPresentation:" command; empty until
    // then.
    std::string task_presentation_identity() const;

private:
    void ensure_built();

    BackendDispatcherOptions options_;
    std::once_flag built_;
    RuntimeDispatchContext context_;
    DomainHandlerRegistry registry_;
    std::once_flag presentation_identity_once_;
    std::once_flag presentation_executor_once_;
    mutable std::mutex presentation_mutex_;
    std::string presentation_identity_;
};

// True when the command runs without the account workspace admission.
bool exempt_from_account_workspace(DomainId id, std::string_view command);

// ------------------------------------------------------------ in-process calls through a pool

using BackendCompletion = std::function<void(DomainResult)>;

// Runs a backend command as a job on its domain's lane of `pool`, through
// the gated request path, and calls `done` with the result on the lane's
// worker. Never blocks: a full lane fails at once with "Daemon busy: request
// queue is full" (and `done` is not called), a lane the pool lacks with
// "Method not found for daemon domain: " and the lane name. This is how a
// handler, or asynchronous code, reaches another domain.
std::expected<void, std::string> submit_backend_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                        DomainId id, BackendInvokeParams params,
                                                        BackendCompletion done);

// The fixed in-process invocations asynchronous code uses (connection id 0,
// no JSON-RPC request, no restoration clock).
std::expected<void, std::string> invoke_filesystem_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                           std::string command, json::value args,
                                                           BackendCompletion done);
std::expected<void, std::string> invoke_pr_runtime_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                           std::string command, json::value args,
                                                           BackendCompletion done);
std::expected<void, std::string> approve_folder_trust(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                      json::value approval, BackendCompletion done);
std::expected<void, std::string> invoke_task_creation_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                              std::string command, json::value args,
                                                              BackendCompletion done);

// ------------------------------------------------------------ Core API responses

struct CoreRequestSuccess {
    std::string request_id;
    json::value result;
    std::string trace_id;
};
struct CoreRequestFailure {
    std::int32_t code = 0;
    std::string message;
    std::optional<std::string> jsonrpc_id;
    std::optional<protocol::CoreErrorData> data;
};
using CoreRequestOutcome = std::variant<CoreRequestSuccess, CoreRequestFailure>;

// {"jsonrpc":"2.0","id":...,"result":{"value":...,"meta":{"traceId":...}}} or
// {"jsonrpc":"2.0","id":<id or null>,"error":{"code","message","data"}} with
// `data` null when there is none.
json::value build_core_response(CoreRequestOutcome outcome);

}  // namespace dovrel::daemon
