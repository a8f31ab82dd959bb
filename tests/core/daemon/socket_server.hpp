#pragma once
// A listening Unix socket served by the daemon's own connection transport,
// router and domain actor pool, with handlers the test chooses: requests
// travel over a real socket exactly as on a daemon endpoint.

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/transport.hpp"
#include "tests/e2e/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrel::daemon::testing {

inline constexpr std::string_view test_client_token = "test-client-token-0123456789abcdef";

class SocketServer {
public:
    // Builds a pool of `domains` whose jobs run through `dispatcher`.
    SocketServer(std::vector<DomainId> domains, std::shared_ptr<RequestDispatcher> dispatcher,
                 transport::ConnectionClosed closed = {})
        : state_(std::make_shared<DaemonRuntimeState>()) {
        state_->set_client_token(std::string(test_client_token));
        auto pool = build_domain_actor_pool(domains, &execute_domain_job);
        EXPECT_TRUE(pool.has_value());
        pool_ = *pool;
        router_ = std::make_shared<RouterState>(pool_, state_, dispatcher);
        handlers_.dispatcher = std::move(dispatcher);
        handlers_.connection_closed = std::move(closed);

        path_ = dir_.path() / "endpoint.sock";
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listen_fd_, 64), 0);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~SocketServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        accept_thread_.join();
        ::close(listen_fd_);
        std::lock_guard lock(mutex_);
        for (auto& t : connections_) t.join();  // the test closed its clients
    }

    const std::filesystem::path& path() const { return path_; }
    DomainActorPool& pool() { return *pool_; }

    static json::value request(std::int64_t id, std::string_view method, json::object params) {
        params["clientAuthToken"] = json::value(boost::json::string_view(test_client_token));
        return json::object{{"jsonrpc", "2.0"},
                            {"id", id},
                            {"method", json::value(boost::json::string_view(method))},
                            {"params", std::move(params)}};
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const auto id = ++next_id_;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd, id] {
                transport::serve_rpc_connection(
                    transport::RpcConnectionContext{id, ListenerKind::unix_stream, fd, state_, router_, handlers_});
            });
        }
    }

    e2e::TempDir dir_;
    std::filesystem::path path_;
    DaemonState state_;
    std::shared_ptr<DomainActorPool> pool_;
    std::shared_ptr<RouterState> router_;
    transport::RpcConnectionHandlers handlers_;
    int listen_fd_ = -1;
    std::atomic<std::uint64_t> next_id_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

}  // namespace dovrel::daemon::testing
