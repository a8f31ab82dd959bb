// Routing requests onto lanes and dispatching them to domain handlers.

#include "core/daemon/router.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dovrel::daemon {
namespace {

namespace tr = transport;
using dovrel::testing::for_each_case;

const std::string token = "secret-token";

DaemonState make_state() {
    auto s = std::make_shared<DaemonRuntimeState>();
    s->set_client_token(token);
    return s;
}

RequestContext context_for(json::object request, DomainId id) {
    return RequestContext{std::chrono::steady_clock::now(), json::value(std::move(request)), 1, id};
}

std::string describe(const tr::JsonRpcResponse& r) {
    std::string out;
    tr::serialize_response(out, r);
    return out;
}

TEST(DomainDispatch, ChecksVersionAndTokenStripsTheTokenAndFindsTheHandler) {
    auto state = make_state();
    RequestDispatcher dispatcher;
    std::string seen_params;
    dispatcher.set(DomainId::git, [&](const DaemonState&, const DomainRouting& routing, const RpcConnection&,
                                      RequestContext& ctx) {
        seen_params = json::write(*tr::request::params(ctx.request));
        return tr::jsonrpc_result_response(tr::request::id_or_null(ctx.request), json::value(std::string(domain_name(routing.domain_id))));
    });
    dispatcher.set(DomainId::backend_events, [&](const DaemonState&, const DomainRouting&, const RpcConnection&,
                                                 RequestContext& ctx) {
        return tr::jsonrpc_result_response(tr::request::id_or_null(ctx.request), "core");
    });
    struct Case {
        std::string_view name;
        json::object request;
        DomainId id;
        std::string expected;
    };
    auto req = [](std::string method, json::value params, std::string version = "2.0") {
        return json::object{{"jsonrpc", version}, {"id", 3}, {"method", method}, {"params", params}};
    };
    for_each_case<Case>(
        {
            {"served", req("git.status", json::object{{"clientAuthToken", token}, {"a", 1}}), DomainId::git,
             R"({"jsonrpc":"2.0","id":3,"result":"git"})"},
            {"wrong version", req("git.status", json::object{{"clientAuthToken", token}}, "1.0"), DomainId::git,
             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
            {"wrong token", req("git.status", json::object{{"clientAuthToken", "secret-tokeN"}}), DomainId::git,
             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32003,"message":"Unauthorized daemon client"}})"},
            {"core methods check their own token", req("core.ping", json::object{{"clientAuthToken", "wrong"}}),
             DomainId::backend_events, R"({"jsonrpc":"2.0","id":3,"result":"core"})"},
            {"no handler", req("fs.read", json::object{{"clientAuthToken", token}}), DomainId::filesystem,
             R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found for daemon domain: filesystem"}})"},
        },
        [&](const Case& c) {
            auto ctx = context_for(c.request, c.id);
            DomainRouting routing{c.id, domain_lane(c.id)};
            EXPECT_EQ(describe(dispatch_domain_request(dispatcher, state, routing, RpcConnection{}, ctx)), c.expected);
        });
    EXPECT_EQ(seen_params, R"({"a":1})");
}

// A connection whose peer the test reads.
struct Pipe {
    int peer = -1;
    tr::ConnectionWriter writer;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        writer = *tr::start_connection_writer(1, fds[0], ::dup(fds[0]));
    }
    ~Pipe() {
        tr::close_connection(writer);
        writer = tr::ConnectionWriter();
        ::close(peer);
        // The writer thread is detached: let it return before the test ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string read_line() {
        std::string line;
        char c;
        while (::read(peer, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
};

tr::JsonRpcRequest rpc(int id, std::string method, json::object params = {}) {
    params["clientAuthToken"] = token;
    return tr::JsonRpcRequest(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

TEST(Router, RunsJobsOnLanesAndRefusesWhatItCannotQueue) {
    auto state = make_state();
    auto dispatcher = std::make_shared<RequestDispatcher>();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    dispatcher->set(DomainId::git, [&](const DaemonState&, const DomainRouting&, const RpcConnection&, RequestContext& ctx) {
        if (tr::request::method(ctx.request) == "git.block") {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        }
        if (tr::request::method(ctx.request) == "git.panic") throw std::runtime_error("handler broke");
        return tr::jsonrpc_result_response(tr::request::id_or_null(ctx.request), "ok");
    });
    std::vector<DomainId> ids{DomainId::git};
    auto pool = build_domain_actor_pool(ids, &execute_domain_job);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto router = std::make_shared<RouterState>(*pool, state, dispatcher);
    Pipe conn;

    EXPECT_TRUE(route_request(router, 1, conn.writer, rpc(1, "git.status")));
    EXPECT_EQ(conn.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
    EXPECT_TRUE(route_request(router, 1, conn.writer, rpc(2, "git.panic")));
    EXPECT_EQ(conn.read_line(),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"Daemon request panicked: handler broke"}})");
    // Lanes the pool lacks, and names that map to no domain.
    EXPECT_FALSE(route_request(router, 1, conn.writer, rpc(3, "fs.read")));
    EXPECT_EQ(conn.read_line(),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found for daemon domain: filesystem"}})");
    EXPECT_FALSE(route_request(router, 1, conn.writer, rpc(4, "backend.invoke", {{"domain", "Git"}})));
    EXPECT_EQ(conn.read_line(),
              R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found for daemon domain: unknown"}})");

    // Every worker blocked and the queue full: the next request is refused at once.
    const auto capacity = (*pool)->queue_capacity();
    const auto workers = lane_worker_count(domain_lane(DomainId::git));
    int id = 100;
    for (std::size_t i = 0; i < workers; ++i) ASSERT_TRUE(route_request(router, 1, conn.writer, rpc(id++, "git.block")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // every worker holds one
    for (std::uint64_t i = 0; i < capacity; ++i) ASSERT_TRUE(route_request(router, 1, conn.writer, rpc(id++, "git.block")));
    bool refused = !route_request(router, 1, conn.writer, rpc(9, "git.block"));
    EXPECT_TRUE(refused);
    EXPECT_EQ(conn.read_line(),
              R"({"jsonrpc":"2.0","id":9,"error":{"code":-32010,"message":"Daemon busy: request queue is full"}})");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
}

}  // namespace
}  // namespace dovrel::daemon
