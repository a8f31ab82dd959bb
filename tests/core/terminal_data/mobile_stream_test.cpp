// Terminal frames over a paired device's gateway connection, with a fake
// gateway and the real data server.

#include "core/terminal_data/mobile_stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dovrel::terminal_data {
namespace {

using namespace std::chrono_literals;

struct FakeGateway : MobileGatewayConnection {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> binary;
    std::vector<std::pair<std::string, std::string>> notifications;
    bool send_binary(std::string bytes) override {
        std::lock_guard lock(mutex);
        binary.push_back(std::move(bytes));
        cv.notify_all();
        return true;
    }
    bool send_notification(std::string_view method, json::value params) override {
        std::lock_guard lock(mutex);
        notifications.emplace_back(std::string(method), json::write(params));
        cv.notify_all();
        return true;
    }
    // The frames received so far once `pred` holds (or after 10 s).
    template <class P>
    bool wait(P pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return pred(*this); });
    }
};

std::string frame(FrameType t, std::uint8_t flags, std::string_view sid, std::uint64_t seq, std::uint64_t cursor,
                  std::string_view payload = {}) {
    return *encode_frame(t, flags, sid, seq, cursor, payload);
}

struct Fixture {
    std::shared_ptr<TerminalDataServer> server = *TerminalDataServer::create(ServerConfig{}, nullptr);
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    MobileGatewayLookup lookup = [g = gateway](const std::string& id) -> std::shared_ptr<MobileGatewayConnection> {
        return id == "phone" ? g : nullptr;
    };
};

TEST(MobileTerminalStream, MessagesMustBeOneClientFrameForAnOwnedSession) {
    Fixture f;
    MobileTerminalStreams streams(f.server, f.lookup);
    EXPECT_EQ(streams.open_mobile_terminal_stream("", "s", "l").error(), "mobile terminal connection ID is required");
    EXPECT_EQ(streams.open_mobile_terminal_stream("phone", "", "l").error(), "mobile terminal session ID is required");
    EXPECT_EQ(streams.open_mobile_terminal_stream("phone", "s", "").error(), "terminal lifecycle subscriber ID is required");
    EXPECT_EQ(streams.open_mobile_terminal_stream("tablet", "s", "l").error(), "mobile_gateway_connection_not_registered");
    EXPECT_EQ(streams.handle_mobile_binary_message("phone", frame(FrameType::Credit, 0, "s", 0, 5)).error(),
              "mobile terminal connection is not active: phone");
    ASSERT_TRUE(streams.open_mobile_terminal_stream("phone", "s", "l"));

    const auto credit = frame(FrameType::Credit, 0, "s", 0, 5);
    struct Case {
        std::string bytes, error;
    };
    const std::vector<Case> cases = {
        {credit + credit, "mobile TBTD WebSocket messages must contain exactly one frame"},
        {credit.substr(0, 29), "invalid mobile TBTD frame: terminal data decode error: NeedMoreData"},
        {frame(FrameType::Output, 0, "s", 1, 0, "x"), "invalid mobile TBTD frame direction: Output"},
        {frame(FrameType::Credit, 0, "other", 0, 5), "terminal session other is not owned by mobile connection phone"},
    };
    for (const auto& c : cases) EXPECT_EQ(streams.handle_mobile_binary_message("phone", c.bytes).error(), c.error);
    EXPECT_TRUE(streams.handle_mobile_binary_message("phone", credit));
}

TEST(MobileTerminalStream, OutputReachesTheDeviceOneFramePerMessage) {
    Fixture f;
    MobileTerminalStreams streams(f.server, f.lookup);
    f.server->register_session("s", {});
    ASSERT_TRUE(streams.open_mobile_terminal_stream("phone", "s", "l"));
    ASSERT_TRUE(streams.handle_mobile_binary_message("phone", frame(FrameType::Subscribe, 0, "s", 0, 0)));
    ASSERT_TRUE(streams.handle_mobile_binary_message("phone", frame(FrameType::Credit, 1, "s", 0, 1 << 20)));
    std::string got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
        // The subscription is served by the server thread; publish until it is.
        ASSERT_TRUE(f.server->publish_output("s", "hello"));
        f.gateway->wait([&](FakeGateway& g) {
            for (const auto& b : g.binary) {
                auto d = decode_frame(b);
                if (d && d->consumed == b.size() && d->frame.frame_type == FrameType::Output) got = d->frame.payload;
            }
            return !got.empty();
        });
    }
    EXPECT_TRUE(got.starts_with("hello"));
    streams.close_mobile_terminal_stream("phone");
    EXPECT_FALSE(streams.has_stream("phone"));
}

TEST(MobileTerminalStream, AFullLaneTearsTheStreamDownAndTellsTheDevice) {
    for (const bool by_bytes : {false, true}) {
        Fixture f;
        // The lane's submission waits until released (it may outlive the stream).
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool release = false;
        };
        auto gate = std::make_shared<Gate>();
        MobileTerminalStreams streams(f.server, f.lookup, [gate](std::uint64_t, Frame) -> std::expected<void, std::string> {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->release; });
            return {};
        });
        ASSERT_TRUE(streams.open_mobile_terminal_stream("phone", "s", "l"));
        const std::string message = by_bytes ? frame(FrameType::Input, 0, "s", 1, 0, std::string(1 << 20, 'x'))
                                              : frame(FrameType::Credit, 0, "s", 0, 5);
        int sent = 0;
        while (streams.has_stream("phone") && sent < 1000) {
            ASSERT_TRUE(streams.handle_mobile_binary_message("phone", message));
            ++sent;
        }
        EXPECT_FALSE(streams.has_stream("phone"));
        // One frame in the lane's hands, then the lane's own bound.
        if (by_bytes) EXPECT_LE(sent, 6);
        else EXPECT_LE(sent, static_cast<int>(mobile_lane_frame_capacity) + 2);
        {
            std::lock_guard lock(f.gateway->mutex);
            ASSERT_EQ(f.gateway->notifications.size(), 1u);
            EXPECT_EQ(f.gateway->notifications[0].first, "terminal:streamError");
            EXPECT_EQ(f.gateway->notifications[0].second,
                      R"({"code":"TERMINAL_STREAM_UNAVAILABLE","message":"Terminal is busy. Retry to restore its stream."})");
        }
        // The device reopens; the old lane ending later leaves the new stream alone.
        ASSERT_TRUE(streams.open_mobile_terminal_stream("phone", "s", "l"));
        {
            std::lock_guard lock(gate->m);
            gate->release = true;
        }
        gate->cv.notify_all();
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(streams.has_stream("phone"));
    }
}

}  // namespace
}  // namespace dovrel::terminal_data
