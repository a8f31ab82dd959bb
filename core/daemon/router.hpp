#pragma once
// The request router and the domain request dispatch. A request that neither
// the control plane nor the fast path answered gets its domain id and lane
// and goes as a job onto its endpoint's domain actor pool; a lane worker runs
// it through the endpoint's dispatcher, which checks the JSON-RPC version and
// the client token, strips the token and calls the handler registered for
// the domain.

#include "core/daemon/domain_actor.hpp"
#include "core/daemon/domain_registry.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/transport.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace dovrel::daemon {

class BackendDispatcher;

inline constexpr int panicked_code = -32002;
inline constexpr std::string_view panicked_prefix = "Daemon request panicked: ";
inline constexpr int invalid_params_code = -32602;
inline constexpr int backend_failure_code = -32000;

// Where the router put a request.
struct DomainRouting {
    DomainId domain_id = DomainId::unknown;
    DomainLane lane{};
};

// The connection a request came from: its id and its writer, which is also
// where notifications for it go.
struct RpcConnection {
    std::uint64_t id = 0;
    transport::ConnectionWriter writer;
};

// Serves the requests of one domain on one endpoint. `context.request` holds
// the JSON-RPC request object (client token already removed).
using RpcRequestHandler = std::function<transport::JsonRpcResponse(const DaemonState&, const DomainRouting&,
                                                                   const RpcConnection&, RequestContext& context)>;

// The handler registry of one endpoint, fixed when it is built.
class RequestDispatcher {
public:
    RequestDispatcher& set(DomainId id, RpcRequestHandler handler);
    const RpcRequestHandler* find(DomainId id) const;

private:
    std::array<RpcRequestHandler, domain_id_count> handlers_;
};

// -32600 for a wrong `jsonrpc`; -32003 when a method that needs the client
// token lacks it (Core API methods check their own); otherwise the token is
// stripped and the domain's handler answers, or -32601 "Method not found for
// daemon domain: <name>" when the endpoint has none.
transport::JsonRpcResponse dispatch_domain_request(const RequestDispatcher& dispatcher, const DaemonState& state,
                                                   const DomainRouting& routing, const RpcConnection& connection,
                                                   RequestContext& context);

// The handler of `backend.invoke` for domains 3 to 55: decodes the params
// (a failure is answered -32602 with the decoder's message) and runs the
// command through the gated request path (a failure is answered -32000 with
// its text).
RpcRequestHandler make_backend_invoke_handler(std::shared_ptr<BackendDispatcher> backend);

// A request's place in an admission budget; the place is given back when
// the last copy is dropped (with the job that carries it). Empty: the
// request counts against no budget.
using AdmissionTicket = std::shared_ptr<void>;

// Asked on the reader thread before a request is queued: a ticket lets it
// queue, an answer refuses it at once.
using RequestAdmission = std::function<std::expected<AdmissionTicket, transport::JsonRpcResponse>(
    const DaemonState&, std::uint64_t connection_id, DomainId domain, const transport::JsonRpcRequest& request)>;

// What the router needs of an endpoint: its pool, what its lane workers
// need to run a job, and the admission its requests pass (if any), set
// before the endpoint serves.
class RouterState {
public:
    RouterState(std::shared_ptr<DomainActorPool> pool, DaemonState state, std::shared_ptr<RequestDispatcher> dispatcher)
        : pool_(std::move(pool)), state_(std::move(state)), dispatcher_(std::move(dispatcher)) {}
    DomainActorPool* pool() const { return pool_.get(); }
    const DaemonState& state() const { return state_; }
    const std::shared_ptr<RequestDispatcher>& dispatcher() const { return dispatcher_; }
    const RequestAdmission& admission() const { return admission_; }
    void set_admission(RequestAdmission admission) { admission_ = std::move(admission); }

private:
    std::shared_ptr<DomainActorPool> pool_;
    DaemonState state_;
    std::shared_ptr<RequestDispatcher> dispatcher_;
    RequestAdmission admission_;
};

// A request on its way to a lane worker.
class RpcDomainJob final : public DomainJob {
public:
    RpcDomainJob(RequestContext context, transport::ConnectionWriter writer, std::shared_ptr<RequestDispatcher> dispatcher,
                 DaemonState state)
        : DomainJob(std::move(context)),
          writer(std::move(writer)),
          dispatcher(std::move(dispatcher)),
          state(std::move(state)) {}
    transport::ConnectionWriter writer;
    std::shared_ptr<RequestDispatcher> dispatcher;
    DaemonState state;
    AdmissionTicket ticket;  // held until the job is done
};

// Routes one request from the connection's reader thread; never waits for a
// lane. True when it was queued; otherwise the refusal (the admission's
// answer, -32601, -32010) has been queued on the connection instead.
bool route_request(const std::shared_ptr<RouterState>& router, std::uint64_t connection_id,
                   const transport::ConnectionWriter& writer, transport::JsonRpcRequest request);

// Runs one request job on a lane worker: dispatches it, turns an escaping
// exception into -32002 "Daemon request panicked: <message>", and queues the
// answer without waiting (a connection whose queue is full is closed).
void execute_domain_job(std::unique_ptr<DomainJob> job, const JobStart& start);

}  // namespace dovrel::daemon
