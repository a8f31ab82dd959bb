// `backend.invoke` over a real socket through the transport, the router, a
// domain lane and the gated path, with a domain handler the test controls.

#include "core/daemon/backend_dispatch.hpp"
#include "tests/core/daemon/socket_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace dovrel::daemon {
namespace {

using testing::SocketServer;

// A domain whose command "block" holds its worker until released, and whose
// every other command answers {"echo": command}.
struct BlockingDomain {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;

    std::shared_ptr<DomainHandler> handler() {
        return make_sync_command_adapter([this](std::string command, std::string) -> CommandReply {
            if (command == "block") {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return released; });
            }
            return "{\"echo\":\"" + command + "\"}";
        });
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

json::object invoke(std::string_view command) {
    return json::object{{"domain", "feedback"}, {"command", json::value(boost::json::string_view(command))}};
}

TEST(DispatchOverSocket, FullLaneAnswersBusyAtOnceAndLosesNothingQueued) {
    BlockingDomain domain;
    BackendDispatcherOptions options;
    options.install_handlers = [&](DomainHandlerRegistry::Builder& b) { b.set(DomainId::feedback, domain.handler()); };
    auto backend = std::make_shared<BackendDispatcher>(std::move(options));
    auto dispatcher = std::make_shared<RequestDispatcher>();
    dispatcher->set(DomainId::feedback, make_backend_invoke_handler(backend));
    // Four one-worker lanes: 1024 jobs per lane.
    SocketServer server({DomainId::feedback, DomainId::tutorial, DomainId::skills, DomainId::ssh}, dispatcher);

    e2e::NdjsonClient client;
    ASSERT_TRUE(client.connect(server.path()));
    ASSERT_TRUE(client.send(SocketServer::request(1, "backend.invoke", invoke("block"))));
    const auto lane = domain_lane(DomainId::feedback);
    for (int i = 0; i < 2000 && server.pool().lane_statistics(lane)->active_workers == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.pool().lane_statistics(lane)->active_workers, 1u);

    for (int i = 0; i < 1025; ++i) {
        ASSERT_TRUE(client.send(SocketServer::request(2 + i, "backend.invoke", invoke("queued"))));
    }
    // Request 1026 finds the lane full: answered at once, while the worker
    // is still held.
    auto busy = client.read_json();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(json::write(*busy),
              R"({"jsonrpc":"2.0","id":1026,"error":{"code":-32010,"message":"Daemon busy: request queue is full"}})");

    domain.release();
    std::set<std::int64_t> answered;
    for (int i = 0; i < 1025; ++i) {
        auto line = client.read_json();
        ASSERT_TRUE(line.has_value()) << i;
        ASSERT_NE(json::find(*line, "result"), nullptr) << json::write(*line);
        answered.insert(json::find(*line, "id")->to_number<std::int64_t>());
    }
    EXPECT_EQ(answered.size(), 1025u);
    EXPECT_TRUE(answered.contains(1));
    EXPECT_FALSE(answered.contains(1026));
    client.close();
}

}  // namespace
}  // namespace dovrel::daemon
