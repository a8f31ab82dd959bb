#include "core/core_api/pilot.hpp"
#include "core/core_api/registry.hpp"

#include "tests/core/core_api/http_test_server.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace dovrel::core_api {
namespace {

using dovrel::testing::for_each_case;
using dovrel::testing::HttpTestServer;
using namespace std::chrono_literals;

InterfaceAddress v4(std::string name, std::array<std::uint8_t, 4> bytes, bool loopback = false) {
    InterfaceAddress a;
    a.name = std::move(name);
    a.loopback = loopback;
    a.family = AF_INET;
    std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
    return a;
}

InterfaceAddress v6(std::string name, std::array<std::uint8_t, 16> bytes, bool loopback = false) {
    InterfaceAddress a;
    a.name = std::move(name);
    a.loopback = loopback;
    a.family = AF_INET6;
    a.bytes = bytes;
    return a;
}

const std::array<std::uint8_t, 16> ipv6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<std::uint8_t, 16> ipv6_any{};
const std::array<std::uint8_t, 16> ipv6_documentation{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

NetworkProbeTarget target(std::string url, std::optional<long> status = std::nullopt,
                          std::optional<std::string> body = std::nullopt) {
    NetworkProbeTarget t;
    t.url = std::move(url);
    t.expected_status = status;
    t.body_contains = std::move(body);
    return t;
}

// A machine whose network the test switches: a usable interface or only
// loopback; emissions and changes recorded.
struct Machine {
    std::atomic<bool> interface_up{true};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    std::vector<NetworkStatusSnapshot> changes;

    NetworkStatusHooks hooks() {
        NetworkStatusHooks h;
        h.interfaces = [this]() -> std::expected<std::vector<InterfaceAddress>, std::string> {
            std::vector<InterfaceAddress> list{v4("lo", {127, 0, 0, 1}, true), v6("lo", ipv6_loopback, true)};
            if (interface_up) list.push_back(v4("eth0", {192, 0, 2, 2}));
            return list;
        };
        h.emit = [this](std::string channel, std::string payload) {
            std::lock_guard lock(mutex);
            emitted.emplace_back(std::move(channel), std::move(payload));
        };
        h.on_change = [this](const NetworkStatusSnapshot& s) {
            std::lock_guard lock(mutex);
            changes.push_back(s);
        };
        return h;
    }
    std::size_t change_count() {
        std::lock_guard lock(mutex);
        return changes.size();
    }
};

TEST(NetworkStatus, AnswersTheStartupSnapshotBeforeTheLoopRuns) {
    NetworkStatusState state;
    auto result = network_status_snapshot_result(state);
    EXPECT_EQ(result.snapshot.status, "online");
    EXPECT_TRUE(result.snapshot.online);
    EXPECT_EQ(result.snapshot.reason, "startup");
    EXPECT_EQ(result.snapshot.checkedAt, result.snapshot.updatedAt);
    EXPECT_EQ(result.cursor.streamId, "networkStatusRuntime.updated");
    EXPECT_NE(result.cursor.epoch.value, 0u);
    EXPECT_EQ(result.cursor.sequence.value, 0u);
    EXPECT_FALSE(state.started());
    EXPECT_EQ(NetworkStatusState(0).read().epoch, 1u);

    // The registered command reads the process-wide state, without starting it.
    auto registry = routing_registry();
    const auto* command = registry->command("networkStatusRuntime.getSnapshot");
    auto box = command->decoder(json::object());
    ASSERT_TRUE(box);
    auto value = command->handler(CoreInvocationContext{}, std::move(*box)).drive();
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->at("snapshot").at("reason"), "startup");
    EXPECT_EQ(value->at("cursor").at("sequence"), "0");
    EXPECT_FALSE(network_status_state().started());
}

TEST(NetworkStatus, FindsAUsableInterfaceOnlyBeyondLoopback) {
    struct Case {
        std::string_view name;
        std::vector<InterfaceAddress> addresses;
        bool usable;
    };
    for_each_case<Case>(
        {
            {"none", {}, false},
            {"loopback only", {v4("lo", {127, 0, 0, 1}, true), v6("lo", ipv6_loopback, true)}, false},
            {"127 on another interface", {v4("dummy", {127, 0, 0, 2})}, false},
            {"unspecified v4", {v4("eth0", {0, 0, 0, 0})}, false},
            {"unspecified and loopback v6", {v6("eth0", ipv6_any), v6("eth1", ipv6_loopback)}, false},
            {"a real v4 address on a loopback-flagged interface", {v4("lo", {192, 0, 2, 2}, true)}, false},
            {"v4", {v4("lo", {127, 0, 0, 1}, true), v4("eth0", {192, 0, 2, 2})}, true},
            {"v6", {v6("eth0", ipv6_documentation)}, true},
        },
        [](const Case& c) { EXPECT_EQ(has_usable_interface(c.addresses), c.usable); });
    // The machine's own list comes from getifaddrs and names loopback.
    auto own = list_interface_addresses();
    ASSERT_TRUE(own) << own.error();
    EXPECT_TRUE(std::ranges::any_of(*own, [](const InterfaceAddress& a) { return a.loopback; }));
}

TEST(NetworkStatus, ReadsTheStartArguments) {
    struct Case {
        std::string_view name;
        std::string args;
        std::vector<std::string> urls;  // empty: the defaults
        std::int64_t poll_ms;
        std::string error;
    };
    for_each_case<Case>(
        {
            {"no arguments", "null", {}, 5000, ""},
            {"empty object", "{}", {}, 5000, ""},
            {"probe urls trimmed, blanks skipped",
             R"({"probeUrls":[" http://a/ ","  ","http://b/"],"probeUrl":"http://c/"})",
             {"http://a/", "http://b/"},
             5000,
             ""},
            {"all blank urls fall back to probeUrl",
             R"({"probeUrls":[" "],"probeUrl":" http://c/ "})",
             {"http://c/"},
             5000,
             ""},
            {"blank probeUrl: defaults", R"({"probeUrl":"  "})", {}, 5000, ""},
            {"short poll raised", R"({"pollMs":10})", {}, 1000, ""},
            {"long poll kept", R"({"pollMs":60000})", {}, 60000, ""},
            {"poll of the wrong type", R"({"pollMs":"5"})", {}, 0, "`pollMs`"},
            {"negative poll", R"({"pollMs":-1})", {}, 0, "`pollMs`"},
            {"urls of the wrong type", R"({"probeUrls":[1]})", {}, 0, "`probeUrls`"},
            {"not an object", "[]", {}, 0, "expected an object"},
        },
        [](const Case& c) {
            auto config = network_status_config_from_args(*json::read(c.args));
            if (!c.error.empty()) {
                ASSERT_FALSE(config);
                EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
                return;
            }
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(config->poll_interval.count(), c.poll_ms);
            if (c.urls.empty()) {
                EXPECT_EQ(config->targets, default_network_probe_targets());
                return;
            }
            std::vector<std::string> urls;
            for (const auto& t : config->targets) {
                urls.push_back(t.url);
                EXPECT_FALSE(t.expected_status);
                EXPECT_FALSE(t.body_contains);
            }
            EXPECT_EQ(urls, c.urls);
        });
    auto defaults = default_network_probe_targets();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].expected_status, 204);
    EXPECT_EQ(defaults[1].expected_status, 200);
    EXPECT_EQ(defaults[1].body_contains, "ip=");
}

TEST(NetworkStatus, ProbesJudgeTheFinalStatusAndTheBody) {
    HttpTestServer server;
    auto client = make_http_probe_client();
    ASSERT_TRUE(client) << client.error();
    struct Case {
        std::string_view name;
        NetworkProbeTarget target;
        bool ok;
    };
    for_each_case<Case>(
        {
            {"200 without expectation", target(server.url("/status/200")), true},
            {"204 without expectation", target(server.url("/status/204")), true},
            {"404 without expectation", target(server.url("/status/404")), false},
            {"500 without expectation", target(server.url("/status/500")), false},
            {"expected 204 answered 204", target(server.url("/status/204"), 204), true},
            {"expected 204 answered 200", target(server.url("/status/200"), 204), false},
            {"redirect followed to its final status", target(server.url("/redirect"), 204), true},
            {"body carries the text", target(server.url("/body/fl=1%20ip=192.0.2.2"), 200, "ip="), true},
            {"body lacks the text", target(server.url("/body/nothing"), 200, "ip="), false},
            {"nobody listening", target("http://127.0.0.1:1/status/204"), false},
            {"not a web request", target("file:///etc/hostname"), false},
        },
        [&](const Case& c) { EXPECT_EQ(probe_target(**client, c.target), c.ok); });
    // The client speaks http and https only.
    auto local_file = (*client)->get("file:///etc/hostname", true);
    ASSERT_FALSE(local_file);
    EXPECT_NE(local_file.error().find("file"), std::string::npos) << local_file.error();
}

TEST(NetworkStatus, PublishesChangesOnlyWithIncreasingSequences) {
    HttpTestServer server;
    Machine machine;
    auto hooks = machine.hooks();
    auto client = make_http_probe_client();
    ASSERT_TRUE(client);
    NetworkStatusState state(77);
    NetworkStatusConfig config{{target(server.url("/status/404")), target(server.url("/status/204"))}, 1000ms};

    // The first cycle always changes the startup snapshot.
    auto first = run_network_status_cycle(state, config, client->get(), hooks);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->snapshot.reason, "probe_succeeded");
    EXPECT_EQ(first->cursor.sequence.value, 1u);
    EXPECT_EQ(first->cursor.epoch.value, 77u);
    EXPECT_EQ(server.requests(), 2u);  // the first target failed, the second answered

    // The same state again: no event, although the times move on.
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(run_network_status_cycle(state, config, client->get(), hooks));
    EXPECT_GT(state.read().snapshot.checkedAt, 0u);
    EXPECT_EQ(state.read().latest_sequence, 1u);

    // No usable interface: offline, and no request is sent.
    machine.interface_up = false;
    const auto before = server.requests();
    auto down = run_network_status_cycle(state, config, client->get(), hooks);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->snapshot.status, "offline");
    EXPECT_EQ(down->snapshot.reason, "interface_unavailable");
    EXPECT_EQ(down->cursor.sequence.value, 2u);
    EXPECT_EQ(server.requests(), before);

    // Still offline, but for another reason: a change.
    machine.interface_up = true;
    server.set_down(true);
    auto failed = run_network_status_cycle(state, config, client->get(), hooks);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->snapshot.reason, "probe_failed");
    EXPECT_FALSE(failed->snapshot.online);

    // Back online.
    server.set_down(false);
    auto back = run_network_status_cycle(state, config, client->get(), hooks);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->snapshot.online);
    EXPECT_EQ(back->cursor.sequence.value, 4u);

    // Without a client every cycle fails its probes.
    EXPECT_EQ(probe_network_status(config, nullptr, hooks).reason, "probe_failed");

    // Each change was told once and emitted on both channels, the bridge
    // record carrying the history entry.
    std::lock_guard lock(machine.mutex);
    ASSERT_EQ(machine.changes.size(), 4u);
    ASSERT_EQ(machine.emitted.size(), 8u);
    EXPECT_EQ(machine.emitted[6].first, "network-status:update");
    EXPECT_EQ(*json::read(machine.emitted[6].second), record::to_json(back->snapshot));
    EXPECT_EQ(machine.emitted[7].first, "core-bridge:network-status:update");
    auto bridge = *json::read(machine.emitted[7].second);
    EXPECT_EQ(bridge.at("eventId"), json::value(back->eventId));
    EXPECT_EQ(bridge.at("cursor"),
              (json::object{{"streamId", "networkStatusRuntime.updated"}, {"epoch", "77"}, {"sequence", "4"}}));
    EXPECT_EQ(bridge.at("occurredAtMs"), back->occurredAtMs);
    EXPECT_EQ(state.find_entry(back->eventId), back);
}

TEST(NetworkStatus, HistoryKeepsTheLastThirtyTwoChanges) {
    NetworkStatusState state(5);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(
            state.record(make_network_status_snapshot(i % 2 == 0, i % 2 == 0 ? "probe_succeeded" : "probe_failed", 1)));
    }
    auto history = state.history();
    EXPECT_EQ(history.latest_sequence, 40u);
    ASSERT_EQ(history.entries.size(), 32u);
    EXPECT_EQ(history.entries.front().cursor.sequence.value, 9u);
    EXPECT_EQ(history.entries.back().cursor.sequence.value, 40u);
    EXPECT_FALSE(state.find_entry(state.history().entries.front().eventId + "x"));
}

TEST(NetworkStatus, TheLoopRecoversWhenTheNetworkReturns) {
    HttpTestServer server;
    Machine machine;
    NetworkStatusState state(9);
    NetworkStatusConfig config{{target(server.url("/status/204"))}, 20ms};
    auto wait_for_changes = [&](std::size_t n) {
        for (int i = 0; i < 500 && machine.change_count() < n; ++i) std::this_thread::sleep_for(10ms);
        return machine.change_count();
    };
    ASSERT_TRUE(state.start(config, machine.hooks()));
    EXPECT_FALSE(*state.start(config, machine.hooks()));  // started once
    ASSERT_EQ(wait_for_changes(1), 1u);
    server.set_down(true);
    ASSERT_EQ(wait_for_changes(2), 2u);
    server.set_down(false);
    ASSERT_EQ(wait_for_changes(3), 3u);
    std::lock_guard lock(machine.mutex);
    EXPECT_EQ(machine.changes[0].reason, "probe_succeeded");
    EXPECT_EQ(machine.changes[1].reason, "probe_failed");
    EXPECT_EQ(machine.changes[2].reason, "probe_succeeded");
    EXPECT_EQ(state.history().latest_sequence, 3u);
    // Destroying the state stops its loop.
}

}  // namespace
}  // namespace dovrel::core_api
