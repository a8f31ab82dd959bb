#include "core/daemon/backend_dispatch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace dovrel::daemon {
namespace {

constexpr std::size_t reply_max_depth = 127;

// Rebuilds every object of the value with its members in byte order of key.
void sort_members(json::value& v) {
    if (auto* a = v.if_array()) {
        for (auto& e : *a) sort_members(e);
        return;
    }
    auto* o = v.if_object();
    if (!o) return;
    std::vector<boost::json::key_value_pair*> members;
    members.reserve(o->size());
    bool sorted = true;
    for (auto& kv : *o) {
        sort_members(kv.value());
        if (!members.empty() && !(members.back()->key() < kv.key())) sorted = false;
        members.push_back(&kv);
    }
    if (sorted) return;
    std::ranges::sort(members, [](const auto* a, const auto* b) { return a->key() < b->key(); });
    json::object out(o->storage());
    out.reserve(members.size());
    for (auto* kv : members) out.emplace(kv->key(), std::move(kv->value()));
    *o = std::move(out);
}

DomainResult convert_reply(CommandReply reply) {
    if (!reply) return std::unexpected(reply.error().display());
    return parse_reply_json(*reply);
}

class AsyncCommandAdapter final : public DomainHandler {
public:
    explicit AsyncCommandAdapter(AsyncCommandHandler handler) : handler_(std::move(handler)) {}

    DomainResult handle(const RuntimeDispatchContext&, const RequestContext&, DomainHandlerRequest request) override {
        auto reply = runtime::run_on_shared_async<CommandReply>(
            [&](runtime::SharedAsyncRuntime& rt, runtime::Completion<CommandReply> done) {
                handler_(std::move(request.command), std::move(request.params), rt, std::move(done));
            });
        if (!reply) return std::unexpected(std::move(reply.error().message));
        return convert_reply(std::move(*reply));
    }

private:
    AsyncCommandHandler handler_;
};

class SyncCommandAdapter final : public DomainHandler {
public:
    explicit SyncCommandAdapter(SyncCommandHandler handler) : handler_(std::move(handler)) {}

    DomainResult handle(const RuntimeDispatchContext&, const RequestContext&, DomainHandlerRequest request) override {
        return convert_reply(handler_(std::move(request.command), std::move(request.params)));
    }

private:
    SyncCommandHandler handler_;
};

std::string_view string_member(const json::value& v, std::string_view key) {
    if (const auto* m = json::find(v, key); m && m->is_string()) return std::string_view(m->get_string());
    return {};
}

template <std::size_t N>
bool one_of(std::string_view command, const std::string_view (&list)[N]) {
    return std::ranges::find(list, command) != std::end(list);
}

constexpr std::string_view auth_commands_needing_workspace[] = {
    "getProfileRuntime", "connectSpeechRuntime", "writeAgentSetting", "writeAgentModel"};
constexpr std::string_view mobile_gateway_exempt[] = {"stop", "status"};
constexpr std::string_view startup_exempt[] = {
    "getState",           "getReadiness",     "startApp",
    "requestAuthStartup", "stopTimers",       "evaluateCapability",
    "reportWorkspaceRuntime", "ackWorkspacePresentationPainted", "ackWorkspaceInteractiveIdle"};

// A backend command submitted by code inside the daemon: it runs itself on
// the lane's worker and hands its result to the caller's completion.
class InProcessBackendJob final : public DomainJob {
public:
    InProcessBackendJob(RequestContext context, BackendDispatcher& dispatcher, BackendInvokeParams params,
                        BackendCompletion done)
        : DomainJob(std::move(context)), dispatcher_(dispatcher), params_(std::move(params)), done_(std::move(done)) {}

    bool runs_itself() const override { return true; }
    void run(const JobStart&) override { done_(dispatcher_.run_gated_request(context, std::move(params_))); }

private:
    BackendDispatcher& dispatcher_;
    BackendInvokeParams params_;
    BackendCompletion done_;
};

BackendInvokeParams in_process_params(std::string_view domain, std::string command, json::value args) {
    BackendInvokeParams p;
    p.domain = std::string(domain);
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
}

}  // namespace

// ------------------------------------------------------------ adapters

std::shared_ptr<DomainHandler> make_command_adapter(AsyncCommandHandler handler) {
    return std::make_shared<AsyncCommandAdapter>(std::move(handler));
}

std::shared_ptr<DomainHandler> make_sync_command_adapter(SyncCommandHandler handler) {
    return std::make_shared<SyncCommandAdapter>(std::move(handler));
}

DomainResult parse_reply_json(std::string_view reply) {
    auto v = json::read(reply, json::ReadOptions{.max_depth = reply_max_depth, .duplicates = json::Duplicates::keep_last});
    if (!v) return std::unexpected(v.error().message());
    sort_members(*v);
    return std::move(*v);
}

// ------------------------------------------------------------ params

std::expected<BackendInvokeParams, std::string> decode_backend_invoke_params(const json::value* params) {
    static const json::value null_params;
    auto decoded = record::from_json<BackendInvokeParams>(params ? *params : null_params);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

// ------------------------------------------------------------ gated path

bool exempt_from_account_workspace(DomainId id, std::string_view command) {
    switch (id) {
        case DomainId::auth: return !one_of(command, auth_commands_needing_workspace);
        case DomainId::app_session_runtime:
        case DomainId::network_status_runtime:
        case DomainId::diagnostics:
        case DomainId::app_lifecycle: return true;
        case DomainId::mobile_gateway: return one_of(command, mobile_gateway_exempt);
        case DomainId::startup: return one_of(command, startup_exempt);
        case DomainId::system: return command == "db:close";
        default: return false;
    }
}

BackendDispatcher::BackendDispatcher(BackendDispatcherOptions options) : options_(std::move(options)) {}

void BackendDispatcher::ensure_built() {
    std::call_once(built_, [this] {
        if (options_.make_dispatch_context) {
            context_ = options_.make_dispatch_context();
        } else {
            context_.daemon_role = options_.daemon_role;
        }
        DomainHandlerRegistry::Builder builder;
        if (options_.install_handlers) options_.install_handlers(builder);
        registry_ = std::move(builder).build();
    });
}

const DomainHandlerRegistry& BackendDispatcher::registry() {
    ensure_built();
    return registry_;
}

const RuntimeDispatchContext& BackendDispatcher::dispatch_context() {
    ensure_built();
    return context_;
}

std::string BackendDispatcher::task_presentation_identity() const {
    std::lock_guard lock(presentation_mutex_);
    return presentation_identity_;
}

DomainResult BackendDispatcher::run_gated_request(const RequestContext& request, BackendInvokeParams params) {
    std::unique_ptr<AccountWorkspaceGuard> guard;  // released when the command is done
    if (!exempt_from_account_workspace(request.domain_id, params.command) && options_.hooks.admit_account_workspace) {
        auto admission = options_.hooks.admit_account_workspace();
        if (!admission) return std::unexpected(std::move(admission.error()));
        guard = std::move(*admission);
    }

    if (params.command.starts_with(task_presentation_prefix)) {
        std::call_once(presentation_identity_once_, [this] {
            std::lock_guard lock(presentation_mutex_);
            presentation_identity_ = options_.daemon_identity;
        });
        if (is_default_daemon() && options_.hooks.install_task_presentation_executor) {
            std::call_once(presentation_executor_once_, options_.hooks.install_task_presentation_executor);
        }
    }

    auto result = options_.hooks.navigator ? options_.hooks.navigator(*this, request, std::move(params))
                                           : dispatch_routed(request, std::move(params));
    if (result) return result;

    // Agent start failures become the task terminal error envelope the
    // desktop shows; an IPC error envelope is already final.
    const auto& failure = result.error();
    if (failure.find("__IPC_ERR__") != std::string::npos || !options_.hooks.task_terminal_error_envelope) {
        return result;
    }
    std::optional<std::string> envelope;
    if (failure.find(folder_trust_marker) != std::string::npos) {
        envelope = options_.hooks.task_terminal_error_envelope(failure, folder_trust_detail);
    } else if (failure.find(hook_gate_marker) != std::string::npos) {
        envelope = options_.hooks.task_terminal_error_envelope(failure, std::nullopt);
    }
    if (envelope) return std::unexpected(std::move(*envelope));
    return result;
}

DomainResult BackendDispatcher::dispatch_routed(const RequestContext& request, BackendInvokeParams params) {
    return dispatch_runtime_command(request, request.domain_id, std::move(params.domain), std::move(params.command),
                                    json::write(*params.args));
}

DomainResult BackendDispatcher::dispatch_runtime_command(const RequestContext& request, DomainId id,
                                                         std::string domain, std::string command,
                                                         std::string params) {
    if (is_default_daemon() && (domain == "prRuntime" || domain == "cicdRuntime")) {
        auto parsed = json::read(params);
        if (!parsed) return std::unexpected(parsed.error().message());
        std::string key(string_member(*parsed, "snapshotKey"));
        if (key.empty() && domain == "prRuntime") {
            if (auto draft = string_member(*parsed, "draftId"); !draft.empty()) key = "pr-draft::" + std::string(draft);
        }
        if (!key.empty() && options_.hooks.forward_native_child_runtime) {
            if (auto forwarded = options_.hooks.forward_native_child_runtime(key, domain, command, params)) {
                return std::move(*forwarded);
            }
        }
    }

    ensure_built();
    DomainHandlerRequest handler_request{std::move(domain), std::move(command), std::move(params), id};
    if (auto* handler = registry_.find(id)) return handler->handle(context_, request, std::move(handler_request));
    return std::unexpected(not_registered_text(handler_request.domain, id));
}

// ------------------------------------------------------------ in-process calls

std::expected<void, std::string> submit_backend_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                        DomainId id, BackendInvokeParams params,
                                                        BackendCompletion done) {
    std::string_view action_type;
    if (const auto* action = json::find(*params.args, "action")) action_type = string_member(*action, "type");
    const auto lane = lane_for_command(id, "backend.invoke", std::string_view(params.command), action_type);

    RequestContext context{
        .received_at = std::chrono::steady_clock::now(),
        .request = nullptr,
        .connection_id = 0,
        .domain_id = id,
    };
    auto outcome = pool.submit(lane, std::make_unique<InProcessBackendJob>(std::move(context), dispatcher,
                                                                         std::move(params), std::move(done)));
    switch (outcome.status) {
        case SubmitStatus::accepted: return {};
        case SubmitStatus::route_missing:
            return std::unexpected(std::string(route_missing_prefix) + std::string(lane_name(lane)));
        case SubmitStatus::queue_full: break;
    }
    return std::unexpected(std::string(queue_full_message));
}

std::expected<void, std::string> invoke_filesystem_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                           std::string command, json::value args,
                                                           BackendCompletion done) {
    return submit_backend_command(pool, dispatcher, DomainId::filesystem,
                                  in_process_params("filesystem", std::move(command), std::move(args)),
                                  std::move(done));
}

std::expected<void, std::string> invoke_pr_runtime_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                           std::string command, json::value args,
                                                           BackendCompletion done) {
    return submit_backend_command(pool, dispatcher, DomainId::pr_runtime,
                                  in_process_params("prRuntime", std::move(command), std::move(args)),
                                  std::move(done));
}

std::expected<void, std::string> approve_folder_trust(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                      json::value approval, BackendCompletion done) {
    return submit_backend_command(
        pool, dispatcher, DomainId::workspace_mutation_runtime,
        in_process_params("workspaceMutationRuntime", "approveFolderTrust", std::move(approval)), std::move(done));
}

std::expected<void, std::string> invoke_task_creation_command(DomainActorPool& pool, BackendDispatcher& dispatcher,
                                                              std::string command, json::value args,
                                                              BackendCompletion done) {
    return submit_backend_command(pool, dispatcher, DomainId::task_creation_runtime,
                                  in_process_params("taskCreationRuntime", std::move(command), std::move(args)),
                                  std::move(done));
}

// ------------------------------------------------------------ Core API responses

json::value build_core_response(CoreRequestOutcome outcome) {
    json::object out;
    out["jsonrpc"] = "2.0";
    if (auto* success = std::get_if<CoreRequestSuccess>(&outcome)) {
        out["id"] = json::value(boost::json::string_view(success->request_id));
        json::object meta;
        meta["traceId"] = json::value(boost::json::string_view(success->trace_id));
        json::object result;
        result["value"] = std::move(success->result);
        result["meta"] = std::move(meta);
        out["result"] = std::move(result);
        return out;
    }
    auto& failure = std::get<CoreRequestFailure>(outcome);
    if (failure.jsonrpc_id) {
        out["id"] = json::value(boost::json::string_view(*failure.jsonrpc_id));
    } else {
        out["id"] = nullptr;
    }
    json::object error;
    error["code"] = failure.code;
    error["message"] = json::value(boost::json::string_view(failure.message));
    error["data"] = failure.data ? record::to_json(*failure.data) : json::value(nullptr);
    out["error"] = std::move(error);
    return out;
}

}  // namespace dovrel::daemon
