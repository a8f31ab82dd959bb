// The control plane, the client token check and the lifecycle signal gate.

#include "core/daemon/client_token.hpp"
#include "core/daemon/control.hpp"
#include "core/daemon/host_process.hpp"
#include "core/daemon/lifecycle_signal.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
namespace tr = transport;

const std::string token = "0123456789abcdef";

DaemonState make_state(std::optional<std::string> client_token = token) {
    auto s = std::make_shared<DaemonRuntimeState>();
    s->set_client_token(std::move(client_token));
    s->daemon_instance_id = "d1";
    s->runtime_profile = runtime_profile_for(DaemonRole::default_role, "local-native");
    return s;
}

tr::JsonRpcRequest request(std::string method, json::value params = nullptr, std::string version = "2.0") {
    json::object o{{"jsonrpc", version}, {"id", 1}, {"method", method}};
    if (!params.is_null()) o["params"] = std::move(params);
    return tr::JsonRpcRequest(std::move(o));
}

json::object with_token(json::object params = {}) {
    params["clientAuthToken"] = token;
    return params;
}

// "result <json>", "error <code> <message>" or "not handled".
std::string answer(ControlScope scope, const DaemonState& state, const tr::JsonRpcRequest& r) {
    auto a = handle_control_request(scope, state, r);
    if (!a) return "not handled";
    if (const auto* e = a->error()) return "error " + std::to_string(e->code) + " " + e->message;
    return "result " + json::write_sorted(*a->result());
}

TEST(ClientToken, ComparesWholeTokensOnly) {
    struct Case {
        std::string_view name;
        std::optional<std::string> configured;
        json::value params;
        bool ok;
    };
    for_each_case<Case>(
        {
            {"equal", token, json::object{{"clientAuthToken", token}}, true},
            {"last byte differs", token, json::object{{"clientAuthToken", "0123456789abcdeF"}}, false},
            {"one byte shorter", token, json::object{{"clientAuthToken", "0123456789abcde"}}, false},
            {"padded", token, json::object{{"clientAuthToken", " " + token}}, false},
            {"not text", token, json::object{{"clientAuthToken", 5}}, false},
            {"no member", token, json::object{}, false},
            {"array params", token, json::array{token}, false},
            {"no params", token, nullptr, false},
            {"daemon without token", std::nullopt, json::object{{"clientAuthToken", ""}}, false},
        },
        [](const Case& c) {
            EXPECT_EQ(client_token_matches(c.configured, c.params.is_null() ? nullptr : &c.params), c.ok);
        });
    for (auto m : {"core.hello", "rpc.ping", "backend.protocol", "terminal.protocol"}) EXPECT_FALSE(method_needs_client_token(m));
    EXPECT_TRUE(method_needs_client_token("rpc.identity"));
    json::value object = json::object{{"clientAuthToken", token}, {"a", 1}};
    json::value array = json::array{token};
    strip_client_token(&object);
    strip_client_token(&array);
    EXPECT_EQ(json::write(object), R"({"a":1})");
    EXPECT_EQ(json::write(array), "[\"" + token + "\"]");
}

TEST(ControlPlane, ChecksVersionThenTokenAndAnswersPerEndpoint) {
    auto state = make_state();
    struct Case {
        std::string_view name;
        ControlScope scope;
        tr::JsonRpcRequest req;
        std::string expected_prefix;
    };
    for_each_case<Case>(
        {
            {"ping needs no token", ControlScope::rpc, request("rpc.ping"), R"(result {"pong":true})"},
            {"identity needs the token", ControlScope::rpc, request("rpc.identity"), "error -32003 Unauthorized daemon client"},
            {"version first", ControlScope::rpc, request("rpc.identity", nullptr, "1.0"), "error -32600 Invalid JSON-RPC version"},
            {"not a control method", ControlScope::rpc, request("backend.invoke", with_token()), "not handled"},
            {"events answers identity", ControlScope::events, request("rpc.identity", with_token()), "result {\"daemonRole\""},
            {"events leaves ping", ControlScope::events, request("rpc.ping"), "not handled"},
            {"terminal answers nothing", ControlScope::terminal, request("rpc.identity", with_token()), "not handled"},
            {"backend protocol", ControlScope::rpc, request("backend.protocol"),
             R"(result {"methods":["backend.invoke","backend.subscribe","backend.unsubscribe"],"notifications":["backend.event"],"status":"alpha","transport":"ndjson-jsonrpc-over-stream"})"},
            {"heartbeat with empty params", ControlScope::rpc, request("rpc.ownerHeartbeat", with_token()), R"(result {"accepted":true})"},
            {"heartbeat with null params", ControlScope::rpc,
             tr::JsonRpcRequest(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "rpc.ownerHeartbeat"}, {"params", nullptr}}),
             "error -32003"},
            {"resource report missing key", ControlScope::rpc,
             request("terminal.resourceReport", with_token({{"electronMainRssBytes", 1}})),
             "error -32001 missing field `rendererFullXterms`"},
            {"negative number", ControlScope::rpc,
             request("terminal.resourceReport", with_token({{"electronMainRssBytes", -1}, {"rendererFullXterms", 1}})),
             "error -32001 invalid value: integer `-1`"},
            {"lifecycle kind outside the list", ControlScope::rpc, request("rpc.lifecycleSignal", with_token({{"kind", "sleep"}})),
             "error -32001 unknown variant `sleep`, expected one of `suspend`, `resume`, `lock-screen`, `unlock-screen`, `shutdown`, `network-status`"},
        },
        [&](const Case& c) {
            auto got = answer(c.scope, state, c.req);
            EXPECT_TRUE(got.starts_with(c.expected_prefix)) << got;
        });
    auto terminal = handle_control_request(ControlScope::rpc, state, request("terminal.protocol"));
    ASSERT_TRUE(terminal && terminal->result());
    EXPECT_EQ(terminal->result()->at("methods").as_array().size(), 81u);
    // A daemon without a token refuses every token-needing method.
    auto tokenless = make_state(std::nullopt);
    EXPECT_EQ(answer(ControlScope::rpc, tokenless, request("rpc.identity", json::object{{"clientAuthToken", ""}})),
              "error -32003 Unauthorized daemon client");
}

TEST(ControlPlane, IdentityReportsCapabilitiesInOrderAndTheOwnerHealth) {
    auto state = make_state();
    auto a = handle_control_request(ControlScope::rpc, state, request("rpc.identity", with_token()));
    ASSERT_TRUE(a && a->result());
    const auto& o = a->result()->as_object();
    EXPECT_EQ(o.at("pid").to_number<int>(), ::getpid());
    EXPECT_EQ(o.at("protocolVersion").to_number<int>(), 2);
    EXPECT_EQ(json::write(o.at("runtimeProfile").at("capabilities")),
              R"(["agent_execution","desktop_mcp_bridge","managed_hooks","pty_execution"])");
    EXPECT_TRUE(o.at("ownerHealth").as_object().contains("ownerLeaseStatus"));
    EXPECT_TRUE(o.at("socketPath").is_null());
}

struct Child {
    pid_t pid;
    Child() {
        pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(ControlPlane, RegistersAndUnregistersHostProcesses) {
    auto state = make_state();
    Child helper;
    auto reg = [&](json::object p) { return answer(ControlScope::rpc, state, request("rpc.hostProcessRegister", with_token(std::move(p)))); };
    auto unreg = [&](json::object p) { return answer(ControlScope::rpc, state, request("rpc.hostProcessUnregister", with_token(std::move(p)))); };
    const std::string accepted = R"(result {"accepted":true})";
    auto pid = static_cast<std::int64_t>(helper.pid);
    EXPECT_EQ(reg({{"resourceId", "r1"}, {"resourceKind", "other"}, {"pid", pid}}),
              "error -32001 Account workspace is not activated");
    EXPECT_EQ(reg({{"resourceId", std::string(129, 'x')}, {"resourceKind", " computer-use-helper "}, {"pid", pid}}),
              "error -32001 resourceId must contain between 1 and 128 bytes");
    EXPECT_EQ(reg({{"resourceId", "   "}, {"resourceKind", "computer-use-helper"}, {"pid", pid}}),
              "error -32001 resourceId must contain between 1 and 128 bytes");
    EXPECT_EQ(reg({{"resourceId", "r1"}, {"resourceKind", "computer-use-helper"}, {"pid", 0}}),
              "error -32001 host process pid is invalid");
    EXPECT_EQ(reg({{"resourceId", "r1"}, {"resourceKind", "computer-use-helper"}, {"pid", ::getpid()}}),
              "error -32001 host process pid is invalid");
    EXPECT_EQ(reg({{"resourceId", "r1"}, {"resourceKind", "computer-use-helper"}, {"pid", 1}}),
              "error -32001 refusing invalid process ID 1");

    const std::string id128(128, 'r');
    EXPECT_EQ(reg({{"resourceId", " " + id128 + " "}, {"resourceKind", " computer-use-helper "}, {"pid", pid}}), accepted);
    auto entry = host_process_registry().find(id128);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->resource_kind, "computer-use-helper");
    EXPECT_FALSE(entry->owner_scope.has_value());

    // Another pid: nothing happens, still accepted.
    EXPECT_EQ(unreg({{"resourceId", id128}, {"pid", pid + 1}}), accepted);
    EXPECT_TRUE(host_process_registry().find(id128).has_value());
    // Still running: the entry goes, the process stays.
    EXPECT_EQ(unreg({{"resourceId", id128}, {"pid", pid}}), accepted);
    EXPECT_FALSE(host_process_registry().find(id128).has_value());
    EXPECT_EQ(::kill(helper.pid, 0), 0);
}

TEST(ControlPlane, HostProcessRegistrationsAreCappedAndSaySoPlainly) {
    auto state = make_state();
    Child helper;
    const auto pid = static_cast<std::int64_t>(helper.pid);
    auto reg = [&](std::string id) {
        return answer(ControlScope::rpc, state,
                      request("rpc.hostProcessRegister",
                              with_token({{"resourceId", id}, {"resourceKind", "computer-use-helper"}, {"pid", pid}})));
    };
    const std::string accepted = R"(result {"accepted":true})";
    for (std::size_t i = 0; i < max_host_process_registrations; ++i) ASSERT_EQ(reg("cap-" + std::to_string(i)), accepted);
    EXPECT_EQ(reg("one-more"), "error -32001 " + host_registry_full_message());
    EXPECT_EQ(reg("cap-7"), accepted);  // replacing an entry needs no room
    for (std::size_t i = 0; i < max_host_process_registrations; ++i) {
        answer(ControlScope::rpc, state,
               request("rpc.hostProcessUnregister", with_token({{"resourceId", "cap-" + std::to_string(i)}, {"pid", pid}})));
    }
    EXPECT_EQ(host_process_registry().size(), 0u);

    // Out of descriptors: the answer names the shortage.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto refused = reg("no-fd");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(refused, "error -32001 no file descriptor is free to watch process " + std::to_string(pid) +
                           ": Too many open files");
    EXPECT_FALSE(host_process_registry().find("no-fd").has_value());
}

TEST(ControlPlane, UnregisteringAnExitedProcessEndsWhatIsLeftOfItsTree) {
    auto state = make_state();
    // A parent that starts a grandchild and then exits without being reaped.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t parent = ::fork();
    if (parent == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::pause();
            ::_exit(0);
        }
        ::write(ready[1], &grandchild, sizeof(grandchild));
        ::pause();
        ::_exit(0);
    }
    pid_t grandchild = 0;
    ASSERT_EQ(::read(ready[0], &grandchild, sizeof(grandchild)), static_cast<ssize_t>(sizeof(grandchild)));
    auto register_it = handle_control_request(
        ControlScope::rpc, state,
        request("rpc.hostProcessRegister",
                with_token({{"resourceId", "tree"}, {"resourceKind", "computer-use-helper"}, {"pid", parent}})));
    ASSERT_TRUE(register_it && register_it->result());
    EXPECT_EQ(host_process_registry().find("tree")->tree.processes.size(), 2u);
    const auto recorded = host_process_registry().find("tree")->identity;
    ::kill(parent, SIGKILL);  // exited, not yet reaped
    for (int i = 0; i < 200 && probe_host_process(recorded).outcome != HostProcessProbe::exited_unreaped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer(ControlScope::rpc, state,
           request("rpc.hostProcessUnregister", with_token({{"resourceId", "tree"}, {"pid", parent}})));
    EXPECT_FALSE(host_process_registry().find("tree").has_value());
    // The grandchild (reparented to init) was killed through its pidfd.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !probe_process_identity(grandchild) ||
               probe_host_process(*probe_process_identity(grandchild)).outcome != HostProcessProbe::running;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    ::kill(grandchild, SIGKILL);  // whatever happened, nothing outlives the test
    ::waitpid(parent, nullptr, 0);
}

TEST(LifecycleSignals, GateDecidesRecoveriesAndTheShutdownOnce) {
    constexpr std::uint64_t t = 10'000'000;
    auto signal = [](LifecycleSignalKind kind, std::optional<bool> online = std::nullopt) {
        LifecycleSignalInput in;
        in.kind = kind;
        in.isOnline = online;
        return in;
    };
    auto reason = [](const LifecycleDecision& d) {
        return d.recovery ? std::string(record::to_string(*d.recovery)) : std::string("none");
    };
    {
        LifecycleRecoveryGate g;
        decide_lifecycle_signal(g, signal(LifecycleSignalKind::lock_screen), t);
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::unlock_screen), t + 59999)), "none");
        decide_lifecycle_signal(g, signal(LifecycleSignalKind::lock_screen), t);
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::unlock_screen), t + 60000)), "unlock-screen");
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::unlock_screen), t + 999999)), "none");
    }
    {
        // Two long locks whose unlocks are 120000 ms apart: only the first recovers.
        for (std::uint64_t apart : {120000u, 120001u}) {
            LifecycleRecoveryGate g;
            decide_lifecycle_signal(g, signal(LifecycleSignalKind::lock_screen), t);
            EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::unlock_screen), t + 60000)), "unlock-screen");
            decide_lifecycle_signal(g, signal(LifecycleSignalKind::lock_screen), t + 60000 + apart - 60000);
            EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::unlock_screen), t + 60000 + apart)),
                      apart == 120001u ? "unlock-screen" : "none");
        }
    }
    {
        LifecycleRecoveryGate g;
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::network_status, true), t)), "none");
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::network_status, true), t)), "none");
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::network_status, false), t)), "none");
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::network_status), t)), "none");
        EXPECT_EQ(g.last_online, false);
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::network_status, true), t)), "network-online");
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::resume), t + 1)), "resume");
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::resume), t + 2)), "resume");
    }
    {
        LifecycleRecoveryGate g;
        auto d = decide_lifecycle_signal(g, signal(LifecycleSignalKind::shutdown), t);
        ASSERT_TRUE(d.shutdown.has_value());
        EXPECT_EQ(d.shutdown->trigger, ShutdownTrigger::before_quit);
        EXPECT_EQ(d.shutdown->observed_at_ms, t);
        EXPECT_FALSE(decide_lifecycle_signal(g, signal(LifecycleSignalKind::shutdown), t).shutdown.has_value());
        EXPECT_EQ(reason(decide_lifecycle_signal(g, signal(LifecycleSignalKind::resume), t)), "none");
    }
    auto decoded = record::from_json<LifecycleSignalInput>(
        json::object{{"kind", "shutdown"}, {"trigger", "daemon-host-stop"}, {"hostDeadlineMs", 5}});
    ASSERT_TRUE(decoded.has_value());
    LifecycleRecoveryGate g;
    auto d = decide_lifecycle_signal(g, *decoded, t);
    EXPECT_EQ(d.shutdown->trigger, ShutdownTrigger::daemon_host_stop);
    EXPECT_EQ(d.shutdown->host_deadline_ms, 5u);
}

TEST(LifecycleSignals, ClientTimesAreKeptWithinFiveMinutesOfTheDaemonClock) {
    constexpr std::uint64_t now = 1'800'000'000'000;
    EXPECT_EQ(clamp_client_time(std::nullopt, now), now);
    EXPECT_EQ(clamp_client_time(now - 1000, now), now - 1000);
    EXPECT_EQ(clamp_client_time(0, now), now - 300000);
    EXPECT_EQ(clamp_client_time(UINT64_MAX, now), now + 300000);
}

}  // namespace
}  // namespace dovrel::daemon
