// A Core API round trip on an RPC connection: `core.invoke` of
// `networkStatusRuntime.getSnapshot` on an established session, against
// `rpc.ping` on the same connection in the same iteration (`vs_ping`: the
// median of the per-iteration ratios, with `_min` and `_max`). The endpoint is served in process by the daemon's own
// connection transport, router, domain actor pool, control plane and Core
// API adapter, wired as on the daemon's RPC socket.

#include "base/json.hpp"
#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "base/uuid.hpp"
#include "core/daemon/control.hpp"
#include "core/daemon/core_api_adapter.hpp"
#include "core/daemon/domain_actor.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/transport.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dovrel;
using namespace dovrel::daemon;

constexpr std::string_view client_token = "bench-client-token";

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line (the buffer keeps what follows it).
bool read_line(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            line.assign(buffer, 0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// The RPC endpoint of a daemon with the Core API wired in, on a Unix socket.
class Endpoint {
public:
    Endpoint() : dir_("dovrel-core-api-bench") {
        if (!dir_) return;
        path_ = (dir_ / "rpc.sock").string();
        state_ = std::make_shared<DaemonRuntimeState>();
        state_->set_client_token(std::string(client_token));
        auto adapter = CoreApiAdapter::create(nullptr);
        if (!adapter) return;
        adapter_ = *adapter;
        auto dispatcher = std::make_shared<RequestDispatcher>();
        dispatcher->set(DomainId::backend_events, make_core_api_domain_handler(adapter_));
        std::vector<DomainId> domains{DomainId::backend_events};
        auto pool = build_domain_actor_pool(domains, &execute_domain_job);
        if (!pool) return;
        router_ = std::make_shared<RouterState>(*pool, state_, dispatcher);
        handlers_.is_control_method = &is_control_method;
        handlers_.handle_control_request = [](const DaemonState& s, const transport::JsonRpcRequest& r) {
            return handle_control_request(ControlScope::rpc, s, r);
        };
        handlers_.dispatcher = dispatcher;
        handlers_.connection_closed = [adapter = adapter_](const DaemonState&, std::uint64_t id) {
            adapter->connection_closed(id);
        };

        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 16) != 0)
            return;
        std::thread([this] {
            std::uint64_t id = 0;
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([this, fd, id = ++id] {
                    transport::serve_rpc_connection(
                        transport::RpcConnectionContext{id, ListenerKind::unix_stream, fd, state_, router_, handlers_});
                }).detach();
            }
        }).detach();
        ready_ = true;
    }

    bool ready() const { return ready_; }
    const std::string& schema_hash() const { return adapter_->schema_hash(); }

    int connect() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    dovrel::bench::ScratchDir dir_;  // removed when the program ends
    std::string path_;
    DaemonState state_;
    std::shared_ptr<CoreApiAdapter> adapter_;
    std::shared_ptr<RouterState> router_;
    transport::RpcConnectionHandlers handlers_;
    int listener_ = -1;
    bool ready_ = false;
};

Endpoint& endpoint() {
    // Lives until the process ends, with its threads.
    static Endpoint* e = new Endpoint();
    return *e;
}

std::string line_of(const json::value& v) { return json::write(v) + "\n"; }

void BM_CoreInvokeSnapshotVsPing(benchmark::State& state) {
    auto& ep = endpoint();
    if (!ep.ready()) {
        state.SkipWithError("endpoint did not start");
        return;
    }
    int fd = ep.connect();
    std::string buffer, line;
    const std::string hello =
        line_of(json::object{{"jsonrpc", "2.0"},
                             {"id", json::value(uuid::v7())},
                             {"method", "core.hello"},
                             {"params", json::object{{"protocolVersion", "0.1.0-dev.2"},
                                                     {"schemaHash", json::value(ep.schema_hash())},
                                                     {"clientApplicationVersion", "bench"},
                                                     {"clientBuildVersion", "1"},
                                                     {"transportFeatures", json::array()}}}});
    if (fd < 0 || !send_all(fd, hello) || !read_line(fd, buffer, line) ||
        line.find("\"result\"") == std::string::npos) {
        state.SkipWithError("core.hello failed");
        return;
    }
    const std::string invoke =
        line_of(json::object{{"jsonrpc", "2.0"},
                             {"id", json::value(uuid::v7())},
                             {"method", "core.invoke"},
                             {"params", json::object{{"command", "networkStatusRuntime.getSnapshot"},
                                                     {"input", json::object()},
                                                     {"clientAuthToken", json::value(client_token)}}}});
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc.ping\"}\n";

    auto ping_round_trip = [&] {
        return dovrel::bench::timed([&] { return send_all(fd, ping) && read_line(fd, buffer, line); });
    };
    auto invoke_round_trip = [&] {
        return dovrel::bench::timed([&] {
            return send_all(fd, invoke) && read_line(fd, buffer, line) && line.find("\"result\"") != std::string::npos;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_ping");
    for (auto _ : state) {
        auto pair = pairs.run(ping_round_trip, invoke_round_trip);
        if (!pair) {
            state.SkipWithError("round trip failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    ::close(fd);
    pairs.report(state, "ping_us", 1e6);
}
BENCHMARK(BM_CoreInvokeSnapshotVsPing)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The endpoint's connection and lane threads run until the process ends;
// leaving without static destructors keeps them from outliving what they use.
// The scratch directory is removed before that.
int main(int argc, char** argv) {
    const int status = dovrel::bench::run_benchmarks(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
