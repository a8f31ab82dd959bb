#include "core/daemon/router.hpp"

#include "base/log.hpp"
#include "core/daemon/backend_dispatch.hpp"
#include "core/daemon/client_token.hpp"
#include "core/daemon/dovrel_core_daemon_panic_runtime.hpp"


namespace dovrel::daemon {

namespace tr = transport;

namespace {

json::object lane_fields(const LaneStatistics& lane) {
    return json::object{{"queueDepth", lane.queue_depth},
                        {"activeWorkers", lane.active_workers},
                        {"workerCount", lane.worker_count},
                        {"queueCapacity", lane.queue_capacity}};
}

void add_fields(json::object& to, json::object from) {
    for (auto& kv : from) to[kv.key()] = std::move(kv.value());
}

json::value text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

}  // namespace

RequestDispatcher& RequestDispatcher::set(DomainId id, RpcRequestHandler handler) {
    handlers_[to_byte(id)] = std::move(handler);
    return *this;
}

const RpcRequestHandler* RequestDispatcher::find(DomainId id) const {
    const auto& h = handlers_[to_byte(id)];
    return h ? &h : nullptr;
}

tr::JsonRpcResponse dispatch_domain_request(const RequestDispatcher& dispatcher, const DaemonState& state,
                                            const DomainRouting& routing, const RpcConnection& connection,
                                            RequestContext& context) {
    auto& request = context.request;
    if (tr::request::jsonrpc(request) != "2.0") {
        return tr::jsonrpc_error_response(tr::request::id_or_null(request), invalid_version_code,
                                          std::string(invalid_version_message));
    }
    const auto method = tr::request::method(request);
    if (!is_core_api_method(method)) {
        if (method_needs_client_token(method) &&
            !client_token_matches(state ? state->client_token() : std::nullopt, tr::request::params(request))) {
            return tr::jsonrpc_error_response(tr::request::id_or_null(request), unauthorized_code,
                                              std::string(unauthorized_message));
        }
        strip_client_token(tr::request::params(request));
    }
    const auto* handler = dispatcher.find(routing.domain_id);
    if (!handler) {
        return tr::jsonrpc_error_response(tr::request::id_or_null(request), route_missing_code,
                                          std::string(route_missing_prefix) + std::string(domain_name(routing.domain_id)));
    }
    return (*handler)(state, routing, connection, context);
}

RpcRequestHandler make_backend_invoke_handler(std::shared_ptr<BackendDispatcher> backend) {
    return [backend = std::move(backend)](const DaemonState&, const DomainRouting&, const RpcConnection&,
                                          RequestContext& context) -> tr::JsonRpcResponse {
        auto id = tr::request::id_or_null(context.request);
        auto params = decode_backend_invoke_params(tr::request::params(context.request));
        if (!params) return tr::jsonrpc_error_response(std::move(id), invalid_params_code, params.error());
        auto result = backend->run_gated_request(context, std::move(*params));
        if (!result) return tr::jsonrpc_error_response(std::move(id), backend_failure_code, std::move(result.error()));
        return tr::jsonrpc_result_response(std::move(id), std::move(*result));
    };
}

bool route_request(const std::shared_ptr<RouterState>& router, std::uint64_t connection_id,
                   const tr::ConnectionWriter& writer, tr::JsonRpcRequest request) {
    const auto received = std::chrono::steady_clock::now();
    const auto* params = request.params();
    const auto method = request.method();
    const DomainId domain = resolve_domain_id(method, params);
    const DomainLane lane = lane_for_request(domain, method, params);
    auto id = request.id_or_null();
    const bool diagnostics = tr::rpc_diagnostics_enabled();
    tr::JsonRpcRequest summary;  // kept for the log events only
    if (diagnostics) summary = tr::JsonRpcRequest(request.value());

    if (!router || !router->pool()) {
        tr::record_request_event("request.route_missing", connection_id, summary,
                                 {{"domain", text(domain_name(domain))}, {"actorLane", text(lane_name(lane))},
                                  {"errorCode", route_missing_code}});
        tr::queue_response(writer, tr::jsonrpc_error_response(std::move(id), route_missing_code,
                                                              std::string(route_missing_prefix) +
                                                                  std::string(lane_name(lane))));
        return false;
    }
    AdmissionTicket ticket;
    if (const auto& admission = router->admission()) {
        auto admitted = admission(router->state(), connection_id, domain, request);
        if (!admitted) {
            tr::queue_response(writer, std::move(admitted).error());
            return false;
        }
        ticket = std::move(*admitted);
    }
    RequestContext context{received, std::move(request).take_value(), connection_id, domain};
    auto job = std::make_unique<RpcDomainJob>(std::move(context), writer, router->dispatcher(), router->state());
    job->ticket = std::move(ticket);
    auto outcome = router->pool()->submit(lane, std::move(job));
    switch (outcome.status) {
        case SubmitStatus::accepted: {
            if (diagnostics) {
                json::object f{{"domain", text(domain_name(domain))}, {"actorLane", text(lane_name(lane))}};
                add_fields(f, lane_fields(outcome.lane));
                tr::record_request_event("request.enqueued", connection_id, summary, std::move(f));
            }
            return true;
        }
        case SubmitStatus::route_missing: {
            tr::record_request_event("request.route_missing", connection_id, summary,
                                     {{"domain", text(domain_name(domain))}, {"actorLane", text(lane_name(lane))},
                                      {"errorCode", route_missing_code}});
            tr::queue_response(writer, tr::jsonrpc_error_response(std::move(id), route_missing_code,
                                                                  std::string(route_missing_prefix) +
                                                                      std::string(lane_name(lane))));
            return false;
        }
        case SubmitStatus::queue_full: {
            if (diagnostics) {
                json::object f{{"domain", text(domain_name(domain))}, {"actorLane", text(lane_name(lane))}};
                add_fields(f, lane_fields(outcome.lane));
                f["error"] = text(queue_rejection_text(outcome.rejection));
                f["errorCode"] = queue_full_code;
                tr::record_request_event("request.queue_full", connection_id, summary, std::move(f));
            }
            tr::queue_response(writer, tr::jsonrpc_error_response(std::move(id), queue_full_code,
                                                                  std::string(queue_full_message)));
            return false;
        }
    }
    return false;
}

void execute_domain_job(std::unique_ptr<DomainJob> base, const JobStart& start) {
    auto* job = static_cast<RpcDomainJob*>(base.get());
    const auto began = std::chrono::steady_clock::now();
    const bool diagnostics = tr::rpc_diagnostics_enabled();
    tr::JsonRpcRequest summary;
    if (diagnostics) {
        summary = tr::JsonRpcRequest(job->context.request);
        json::object f{{"domain", text(domain_name(job->context.domain_id))},
                       {"actorLane", text(lane_name(job->lane))},
                       {"jobId", job->job_id},
                       {"workerIndex", start.worker_index},
                       {"queueWaitMs", start.queue_wait_ms}};
        add_fields(f, lane_fields(start.lane));
        tr::record_request_event("request.dequeued", job->writer.connection_id(), summary, std::move(f));
        tr::record_request_event("request.handler_started", job->writer.connection_id(), summary, {{"async", true}});
    }
    auto id = tr::request::id_or_null(job->context.request);
    DomainRouting routing{job->context.domain_id, job->lane};
    RpcConnection connection{job->context.connection_id, job->writer};
    // A handler that panics leaves its report and answers -32002; the worker
    // goes on with the next job.
    auto outcome = capture_panic(
        [&] { return dispatch_domain_request(*job->dispatcher, job->state, routing, connection, job->context); });
    tr::JsonRpcResponse response =
        outcome ? std::move(*outcome)
                : tr::jsonrpc_error_response(std::move(id), panicked_code,
                                             std::string(panicked_prefix) +
                                                 (outcome.error().text_payload ? outcome.error().message : "<unknown>"));
    if (diagnostics) {
        auto run_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        tr::record_request_event("request.handler_completed", job->writer.connection_id(), summary,
                                 {{"elapsedMs", run_ms}, {"hasError", response.has_error()}, {"async", true}});
        tr::record_request_event("response.queued", job->writer.connection_id(), summary,
                                 {{"hasError", response.has_error()}});
    }
    // A worker never waits for a slow reader: a full queue closes that
    // connection and the worker moves on.
    if (response.deferred) return;
    tr::queue_response(job->writer, std::move(response), tr::QueueWait::never);
}

}  // namespace dovrel::daemon
