#include "core/daemon/backend_event_bridge.hpp"

#include "tests/core/daemon/fake_sink.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using namespace std::chrono_literals;

struct Published {
    std::string channel;
    std::string payload;  // compact JSON
    std::optional<std::string> key;
    friend bool operator==(const Published&, const Published&) = default;
};

// Captures what the bridge publishes; can hold the bridge thread inside a
// publish until released.
struct Capture {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Published> published;
    bool hold = false;
    bool holding = false;

    void publish(const std::string& channel, json::value payload, const std::optional<std::string>& key) {
        std::unique_lock lock(m);
        published.push_back({channel, json::write(payload), key});
        holding = hold;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
        holding = false;
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return published.size() >= n; });
    }
    void release() {
        std::lock_guard lock(m);
        hold = false;
        cv.notify_all();
    }
};

std::shared_ptr<BackendEventBridge> start_bridge(Capture& capture, std::string role = "default",
                                                 BackendEventBridgeHooks hooks = {}) {
    hooks.publish = [&capture](const std::string& c, json::value p, const std::optional<std::string>& k) {
        capture.publish(c, std::move(p), k);
    };
    auto bridge = BackendEventBridge::start(BackendEventsHandle{}, std::move(role), std::move(hooks));
    EXPECT_TRUE(bridge.has_value());
    return *bridge;
}

TEST(BackendEventBridge, FiltersAndEnrichesEventsBeforePublishing) {
    struct Case {
        std::string_view name;
        std::string channel;
        std::string payload;
        std::optional<std::string> published;  // none: not published
    };
    int refreshes = 0;
    std::vector<std::string> network;
    BackendEventBridgeHooks hooks;
    hooks.active_context_projection = [] {
        return std::optional<ActiveContextProjection>({"proj-1", "P", "W", "workspace"});
    };
    hooks.start_palette_aggregate_refresh = [&] { ++refreshes; };
    hooks.deliver_network_status = [&](const CoreNetworkStatusBridgeRecord& r) { network.push_back(r.eventId); };
    hooks.active_context_matches = [](const RepoSetFacts& f) { return f.context_generation == 7; };
    Capture capture;
    auto bridge = start_bridge(capture, "default", hooks);
    bridge->stop();  // only `process` is exercised here

    const std::string net_object =
        R"({"eventId":"e1","cursor":{"streamId":"s","epoch":"1","sequence":"2"},"occurredAtMs":5,"snapshot":{"status":"online","online":true,"reason":"ok","checkedAt":1,"updatedAt":2}})";
    const std::string net_array = R"(["e2",["s","1","2"],5,["online",true,"ok",1,2]])";
    for_each_case<Case>(
        {
            {"text that is not JSON becomes a string", "log:line", "not json {", R"("not json {")"},
            {"matching projection is added", "task:updated", R"({"projectId":"P","workspaceId":"W","scope":"workspace","n":1})",
             R"({"projectId":"P","workspaceId":"W","scope":"workspace","n":1,"activeContextProjectionId":"proj-1"})"},
            {"other workspace is unchanged", "task:updated", R"({"projectId":"P","workspaceId":"X","scope":"workspace"})",
             R"({"projectId":"P","workspaceId":"X","scope":"workspace"})"},
            {"repo set without generation", "gitStatus:repoSet", R"({"projectId":"P","workspaceId":"W","scope":"workspace"})",
             std::nullopt},
            {"repo set of the current context", "gitStatus:repoSet",
             R"({"projectId":"P","workspaceId":"W","scope":"workspace","contextGeneration":7})",
             R"({"projectId":"P","workspaceId":"W","scope":"workspace","contextGeneration":7,"activeContextProjectionId":"proj-1"})"},
            {"stale repo set", "gitStatus:repoSet",
             R"({"projectId":"P","workspaceId":"W","scope":"workspace","contextGeneration":6})", std::nullopt},
            {"task repo set in project scope", "gitStatus:repoSet",
             R"({"projectId":"P","workspaceId":"W","scope":"project","contextGeneration":7,"target":{"kind":"task","id":"t"}})",
             std::nullopt},
            {"task repo set with blank id", "gitStatus:repoSet",
             R"({"projectId":"P","workspaceId":"W","scope":"workspace","contextGeneration":7,"target":{"kind":"task","id":"  "}})",
             std::nullopt},
            {"palette snapshot on the default daemon", "palette:runtime-snapshot", "{}", std::nullopt},
            {"network status object", "core-bridge:network-status:update", net_object, std::nullopt},
            {"network status array", "core-bridge:network-status:update", net_array, std::nullopt},
            {"network status with a bad cursor", "core-bridge:network-status:update",
             R"(["e3",["s","x","2"],5,["online",true,"ok",1,2]])", std::nullopt},
        },
        [&](const Case& c) {
            const auto before = capture.published.size();
            bridge->process(BridgeEvent{c.channel, c.payload, std::nullopt});
            if (!c.published) {
                EXPECT_EQ(capture.published.size(), before);
                return;
            }
            ASSERT_EQ(capture.published.size(), before + 1);
            EXPECT_EQ(capture.published.back(), (Published{c.channel, *c.published, std::nullopt}));
        });
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(network, (std::vector<std::string>{"e1", "e2"}));

    Capture secondary_capture;
    auto secondary = start_bridge(secondary_capture, "secondary");
    secondary->stop();
    secondary->process(BridgeEvent{"palette:runtime-snapshot", "{}", std::nullopt});
    EXPECT_EQ(secondary_capture.published.size(), 1u);
}

TEST(BackendEventBridge, EmittersNeverWaitPlainEventsDropAndRetainedOnesCoalesce) {
    Capture capture;
    capture.hold = true;
    auto bridge = start_bridge(capture);
    runtime::event_emitter::EventEmitter emitter;
    bridge->attach(emitter);

    emitter.emit({"first", "0"});  // taken by the bridge thread, which is held in its publish
    ASSERT_TRUE(capture.wait_for(1));
    emitter.emit({"git.structuralReconcileRequested", "{}"});  // never reaches the bridge
    for (int i = 0; i < 4096; ++i) emitter.emit({"plain", std::to_string(i)});
    emitter.emit({"plain", "lost"});
    for (int i = 0; i < 1000; ++i) emitter.emit_retained("state:x", "k", std::to_string(i));
    emitter.emit_retained("state:x", "other", "\"o\"");
    EXPECT_EQ(bridge->dropped_event_count(), 1u);

    capture.release();
    ASSERT_TRUE(capture.wait_for(1 + 4096 + 2));
    std::lock_guard lock(capture.m);
    ASSERT_EQ(capture.published.size(), 1u + 4096 + 2);
    EXPECT_EQ(capture.published[4096].payload, "4095");
    EXPECT_EQ(capture.published[4097], (Published{"state:x", "999", "k"}));  // latest wins
    EXPECT_EQ(capture.published[4098], (Published{"state:x", R"("o")", "other"}));
    for (const auto& p : capture.published) EXPECT_NE(p.channel, "git.structuralReconcileRequested");
}

TEST(BackendEventBridge, RetainedStateOfTheEmitterReachesLateSubscribers) {
    auto events = start_backend_event_actor("daemon-b");
    ASSERT_TRUE(events.has_value());
    runtime::event_emitter::EventEmitter emitter;
    emitter.emit_retained("codingTime:snapshot", "current", R"({"minutes":3})");  // before the bridge exists
    auto bridge = BackendEventBridge::start(*events, "default");
    ASSERT_TRUE(bridge.has_value());
    (*bridge)->attach(emitter);
    emitter.emit_retained("codingTime:snapshot", "current", R"({"minutes":4})");
    emitter.emit({"task:updated", R"({"id":"t"})"});

    // Wait until the bridge has handed both retained values to the actor.
    auto probe = std::make_shared<testing::FakeSink>(99);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(events->subscribe(probe, "codingTime:snapshot"));
        if (!probe->retained().empty() && probe->retained().back().find("\"minutes\":4") != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
    }
    auto late = std::make_shared<testing::FakeSink>(1);
    ASSERT_TRUE(events->subscribe(late, "codingTime:snapshot"));
    ASSERT_EQ(late->retained().size(), 1u);
    // The replayed value and the newer one may have been coalesced on the way
    // (latest wins), so the sequence is 1 or 2.
    auto line = json::read(late->retained()[0]).value();
    const auto& params = *json::find(line, "params");
    EXPECT_EQ(json::write(*json::find(params, "payload")), R"({"minutes":4})");
    const auto& retained = *json::find(params, "retained");
    EXPECT_EQ(json::find(retained, "key")->as_string(), "current");
    EXPECT_EQ(json::find(retained, "daemonInstanceId")->as_string(), "daemon-b");
    EXPECT_LE(json::find(retained, "sequence")->to_number<std::uint64_t>(), 2u);
}

}  // namespace
}  // namespace dovrel::daemon
