#include "core/daemon/core_api_adapter.hpp"
#include "core/daemon/core_api_invocation.hpp"
#include "core/daemon/lifecycle_signal.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "tests/core/core_api/http_test_server.hpp"
#include "tests/core/daemon/socket_server.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

// Commands of a test runtime, beside the network status ones.
namespace dovrel::daemon::test_commands {

struct SleepParams {
    std::uint64_t ms = 0;
    bool watch_cancellation = true;
};
DOVREL_RECORD(SleepParams, (ms, watch_cancellation))

struct SleepResult {
    bool done = false;
};
DOVREL_RECORD(SleepResult, (done))

}  // namespace dovrel::daemon::test_commands

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using namespace std::chrono_literals;
using test_commands::SleepParams;
using test_commands::SleepResult;

constexpr std::string_view token = "secret-token ";
constexpr std::string_view schema_hash = "test-schema-hash";

std::atomic<int> sleeps_started{0};
std::atomic<int> sleeps_saw_cancellation{0};

core_api::CommandFuture<SleepResult> sleep_body(core_api::CoreInvocationContext context, SleepParams params) {
    return core_api::CommandFuture<SleepResult>([context, params]() -> core_api::CommandFuture<SleepResult>::Outcome {
        ++sleeps_started;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(params.ms);
        while (std::chrono::steady_clock::now() < until) {
            if (params.watch_cancellation && context.cancellation.is_cancelled()) {
                ++sleeps_saw_cancellation;
                return std::unexpected(core_api::request_cancelled_error());
            }
            std::this_thread::sleep_for(1ms);
        }
        return SleepResult{true};
    });
}

std::shared_ptr<const core_api::CoreCommandRegistry> test_registry() {
    core_api::CoreRegistryBuilder builder;
    EXPECT_TRUE(core_api::register_network_status_contracts(builder));
    EXPECT_TRUE((builder.command<SleepParams, SleepResult>(
        "testRuntime.sleep", "testRuntime", core_api::new_read_contract("network_status.read", 300), &sleep_body)));
    auto write = core_api::new_read_contract("network_status.read", 300);
    write.execution = core_api::CoreExecution::serialized_write;
    EXPECT_TRUE((builder.command<SleepParams, SleepResult>("testRuntime.write", "testRuntime", write, &sleep_body)));
    EXPECT_TRUE((builder.command<SleepParams, SleepResult>(
        "testRuntime.secret", "testRuntime", core_api::new_read_contract("secret.read", 300), &sleep_body)));
    auto built = std::move(builder).finish();
    EXPECT_TRUE(built);
    return std::make_shared<const core_api::CoreCommandRegistry>(std::move(*built));
}

json::value parse(std::string_view text) { return *json::read(text); }

// One local connection: its writer writes to a socket pair whose other end
// the test reads.
class LocalConnection {
public:
    explicit LocalConnection(std::uint64_t id) : id_(id) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        auto writer = transport::start_connection_writer(id, fds[0], -1);
        EXPECT_TRUE(writer);
        writer_ = *writer;
    }
    ~LocalConnection() { ::close(peer_); }

    RpcConnection connection() const { return RpcConnection{id_, writer_}; }
    std::uint64_t id() const { return id_; }

    // The next notification line, or nothing within `timeout`.
    std::optional<json::value> next(std::chrono::milliseconds timeout = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return parse(line);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            auto n = ::recv(peer_, buf, sizeof(buf), 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    std::uint64_t id_;
    int peer_ = -1;
    transport::ConnectionWriter writer_;
    std::string buffer_;
};

class CoreApiSessions : public ::testing::Test {
protected:
    CoreApiSessions()
        : adapter(std::make_shared<CoreApiAdapter>(test_registry(), std::string(schema_hash), "test-policy",
                                                   core_api::network_status_state())),
          state(std::make_shared<DaemonRuntimeState>()) {
        state->set_client_token(std::string(token));
    }

    static json::value request(std::string_view method, json::value params, std::string id = uuid::v7()) {
        json::object r{{"jsonrpc", "2.0"}, {"id", json::value(id)}, {"method", json::value(method)}};
        if (!params.is_null()) r["params"] = std::move(params);
        return r;
    }
    static json::value authed(std::string_view method, json::object params = {}, std::string id = uuid::v7()) {
        params["clientAuthToken"] = json::value(token);
        return request(method, std::move(params), std::move(id));
    }
    static json::object hello_params(std::string_view hash = schema_hash) {
        return json::object{{"protocolVersion", "0.1.0-dev.2"},
                            {"schemaHash", json::value(hash)},
                            {"clientApplicationVersion", "1.0"},
                            {"clientBuildVersion", "100"},
                            {"transportFeatures", json::array()}};
    }

    // The answer as the client reads it.
    json::value send(LocalConnection& c, const json::value& r) {
        auto response = adapter->handle_local_core_request(state, c.connection(), r, std::chrono::steady_clock::now());
        std::string text;
        transport::serialize_response(text, response);
        return parse(text);
    }
    json::value hello(LocalConnection& c) {
        auto answer = send(c, request("core.hello", hello_params()));
        EXPECT_TRUE(answer.as_object().contains("result")) << json::write(answer);
        return answer;
    }
    json::value invoke(LocalConnection& c, std::string_view command, json::value input, json::object meta = {}) {
        json::object p{{"command", json::value(command)}, {"input", std::move(input)}};
        if (!meta.empty()) p["meta"] = std::move(meta);
        return send(c, authed("core.invoke", std::move(p)));
    }
    json::value subscribe(LocalConnection& c, json::value cursor = nullptr) {
        json::object p{{"event", "networkStatusRuntime.updated"}, {"selector", json::object()}};
        if (!cursor.is_null()) p["fromCursor"] = std::move(cursor);
        return send(c, authed("core.subscribe", std::move(p)));
    }

    static std::string error_message(const json::value& answer) {
        const auto* e = json::find(answer, "error");
        return e ? std::string(e->at("message").as_string()) : std::string("(success)");
    }
    static json::value data(const json::value& answer, std::string_view member) {
        return answer.at("error").at("data").at(member);
    }

    std::shared_ptr<CoreApiAdapter> adapter;
    DaemonState state;
};

TEST_F(CoreApiSessions, HelloEstablishesASessionAndAMismatchEndsIt) {
    LocalConnection c(1);
    // Nothing before the hello.
    auto early = send(c, authed("core.capabilities"));
    EXPECT_EQ(error_message(early), "protocol negotiation required");
    EXPECT_EQ(data(early, "code"), "protocol_mismatch");
    EXPECT_EQ(data(early, "failurePhase"), "transport");
    EXPECT_EQ(data(early, "details"), (json::object{{"expectedProtocolVersion", "0.1.0-dev.2"},
                                                    {"expectedSchemaHash", json::value(schema_hash)}}));

    auto wrong = send(c, request("core.hello", hello_params("other-hash")));
    EXPECT_EQ(error_message(wrong), "protocol negotiation required");
    EXPECT_EQ(data(wrong, "details"), (json::object{{"expectedProtocolVersion", "0.1.0-dev.2"},
                                                    {"expectedSchemaHash", json::value(schema_hash)},
                                                    {"receivedProtocolVersion", "0.1.0-dev.2"},
                                                    {"receivedSchemaHash", "other-hash"}}));
    EXPECT_FALSE(adapter->has_connection_sink(1));

    auto ok = hello(c);
    EXPECT_EQ(ok.at("result").at("value"), (json::object{{"protocolVersion", "0.1.0-dev.2"},
                                                         {"schemaHash", json::value(schema_hash)},
                                                         {"transportFeatures", json::array()}}));
    EXPECT_TRUE(adapter->has_connection_sink(1));

    // A second hello keeps the session and its subscriptions.
    ASSERT_TRUE(subscribe(c).as_object().contains("result"));
    hello(c);
    EXPECT_EQ(adapter->subscriptions().size(), 1u);

    // A mismatching one ends it: subscriptions gone, running invocations cancelled.
    const int started_before = sleeps_started.load();
    auto running = std::async(std::launch::async, [&] {
        return invoke(c, "testRuntime.sleep", json::object{{"ms", 5000}, {"watch_cancellation", true}});
    });
    while (sleeps_started.load() == started_before) std::this_thread::sleep_for(1ms);
    send(c, request("core.hello", hello_params("other-hash")));
    auto cancelled = running.get();
    EXPECT_EQ(error_message(cancelled), "request cancelled");
    EXPECT_EQ(data(cancelled, "code"), "cancelled");
    EXPECT_EQ(data(cancelled, "outcome"), "known_failed");
    EXPECT_TRUE(adapter->subscriptions().empty());
    EXPECT_FALSE(adapter->session_established(CoreSessionKey::local(1)));
    EXPECT_EQ(error_message(send(c, authed("core.capabilities"))), "protocol negotiation required");
}

TEST_F(CoreApiSessions, EveryRequestIsAuthenticated) {
    LocalConnection c(2);
    hello(c);
    struct Case {
        std::string_view name;
        json::value request;
        std::string message;
        std::string detail;  // details.message
    };
    auto with_token = [](json::value t) {
        return request("core.capabilities", json::object{{"clientAuthToken", std::move(t)}});
    };
    for_each_case<Case>(
        {
            {"no params", request("core.capabilities", nullptr), "authenticated session required", ""},
            {"params array", request("core.capabilities", json::array{json::value(token)}), "invalid request",
             "params must be an object"},
            {"wrong token", with_token("nope"), "authenticated session required", ""},
            {"token without its trailing space", with_token("secret-token"), "authenticated session required", ""},
            {"token as a number", with_token(5), "authenticated session required", ""},
            {"token with an extra member",
             request("core.capabilities", json::object{{"clientAuthToken", json::value(token)}, {"x", 1}}),
             "invalid request", "data did not match any variant of untagged enum CoreRequestEnvelope"},
            {"the right token", with_token(json::value(token)), "(success)", ""},
        },
        [&](const Case& c_) {
            auto answer = send(c, c_.request);
            EXPECT_EQ(error_message(answer), c_.message) << json::write(answer);
            if (c_.message == "authenticated session required") {
                EXPECT_EQ(data(answer, "code"), "unauthenticated");
                EXPECT_EQ(data(answer, "failurePhase"), "authorization");
                EXPECT_EQ(data(answer, "details"), json::object());
            }
            if (!c_.detail.empty()) {
                EXPECT_EQ(data(answer, "details").at("message"), json::value(c_.detail));
            }
        });

    // The hello carries no token: one that does fails decoding.
    auto hello_with_token = hello_params();
    hello_with_token["clientAuthToken"] = json::value(token);
    auto refused = send(c, request("core.hello", hello_with_token));
    EXPECT_EQ(data(refused, "details").at("message"),
              "data did not match any variant of untagged enum CoreRequestEnvelope");

    // Without a daemon token, or a blank one, nothing but the hello passes.
    for (std::optional<std::string> configured : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        state->set_client_token(configured);
        auto answer = send(
            c, request("core.capabilities",
                       json::object{{"clientAuthToken", configured ? json::value(*configured) : json::value("")}}));
        EXPECT_EQ(error_message(answer), "authenticated session required");
        EXPECT_TRUE(send(c, request("core.hello", hello_params())).as_object().contains("result"));
    }
}

TEST_F(CoreApiSessions, UnusableIdsAreAnsweredWithANullId) {
    LocalConnection c(3);
    hello(c);
    auto bad = request("core.capabilities", json::object{{"clientAuthToken", json::value(token)}});
    for (json::value id :
         {json::value(7), json::value("0190A6F2-3B4C-7D8E-9F01-23456789ABCD"),
          json::value("0190a6f2-3b4c-4d8e-9f01-23456789abcd"), json::value("0190a6f2-3b4c-7d8e-cf01-23456789abcd")}) {
        bad.as_object()["id"] = id;
        auto response =
            adapter->handle_local_core_request(state, c.connection(), bad, std::chrono::steady_clock::now());
        std::string text;
        transport::serialize_response(text, response);
        EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})")
            << json::write(id);
    }
    // A usable id is echoed with its trace id.
    const std::string id = uuid::v7();
    auto answer = send(c, authed("core.capabilities", {}, id));
    EXPECT_EQ(answer.at("id"), json::value(id));
    EXPECT_EQ(answer.at("result").at("meta").at("traceId"), json::value("trace-" + id));
}

TEST_F(CoreApiSessions, OnlyCapabilitiesInvokeAndSubscriptionsAreServed) {
    LocalConnection c(4);
    hello(c);
    for (auto [method, params] : {std::pair{"core.ping", R"({"nonce":"n"})"},
                                  std::pair{"core.cancel", R"({"requestId":"0190a6f2-3b4c-7d8e-9f01-23456789abcd"})"},
                                  std::pair{"core.confirm", R"({"challengeId":"c","decision":"approve"})"},
                                  std::pair{"core.authenticate", R"({"mode":"localProcess","credential":"c"})"}}) {
        auto answer = send(c, authed(method, parse(params).as_object()));
        EXPECT_EQ(error_message(answer), "command not found") << method;
        EXPECT_EQ(data(answer, "code"), "not_found");
        EXPECT_EQ(data(answer, "failurePhase"), "validation");
    }
}

TEST_F(CoreApiSessions, CapabilitiesFollowTheKindOfClient) {
    auto real = CoreApiAdapter::create(nullptr);
    ASSERT_TRUE(real) << real.error();
    adapter = *real;
    LocalConnection c(5);
    auto hello_answer = send(c, request("core.hello", hello_params(adapter->schema_hash())));
    ASSERT_TRUE(hello_answer.as_object().contains("result"));
    auto local = send(c, authed("core.capabilities")).at("result").at("value");
    EXPECT_EQ(
        json::write(local),
        R"({"capabilityIds":["network_status.read","workspace.read"],"commandIds":["networkStatusRuntime.getSnapshot",)"
        R"("workspaceMutationRuntime.getWorkspaceById","workspaceMutationRuntime.listWorkspaces"],)"
        R"("eventIds":["networkStatusRuntime.updated"],"policyRevision":")" +
            adapter->policy_revision() + R"("})");
    EXPECT_EQ(adapter->schema_hash().size(), 64u);

    // A paired device sees the workspace reads only.
    ASSERT_TRUE(is_success(adapter->negotiate(
        CoreSessionKey::device("d"),
        *std::get_if<protocol::CoreHelloRequest>(
            &decode_core_request_envelope(request("core.hello", hello_params(adapter->schema_hash()), uuid::v7()))
                 ->value))));
    auto served = adapter->serve_core_request(
        CoreSessionKey::device("d"), device_session_context("key", "phone"),
        *decode_core_request_envelope(request("core.capabilities", json::object())), std::chrono::steady_clock::now());
    EXPECT_EQ(json::write(core_response_to_json(served.response).at("result").at("value")),
              R"({"policyRevision":")" + adapter->policy_revision() +
                  R"(","capabilityIds":["workspace.read"],"commandIds":["workspaceMutationRuntime.getWorkspaceById",)"
                  R"("workspaceMutationRuntime.listWorkspaces"],"eventIds":[]})");
    // An empty session id is refused even on an established session.
    auto blank = adapter->serve_core_request(
        CoreSessionKey::device("d"), device_session_context(" ", "phone"),
        *decode_core_request_envelope(request("core.capabilities", json::object())), std::chrono::steady_clock::now());
    EXPECT_EQ(std::get<CoreErrorAnswer>(blank.response).message, "authenticated session required");
    // Without a workspace service the reads answer that the runtime is missing.
    auto read = invoke(c, "workspaceMutationRuntime.listWorkspaces", json::object{{"projectId", "p"}});
    EXPECT_EQ(error_message(read), "workspace runtime unavailable");
}

TEST_F(CoreApiSessions, InvocationsRunUnderTheirDeadline) {
    LocalConnection c(6);
    hello(c);
    auto snapshot = invoke(c, "networkStatusRuntime.getSnapshot", json::object());
    ASSERT_TRUE(snapshot.as_object().contains("result")) << json::write(snapshot);
    const auto reading = core_api::network_status_state().read();
    EXPECT_EQ(snapshot.at("result").at("value").at("cursor").at("sequence"),
              json::value(std::to_string(reading.latest_sequence)));

    struct Case {
        std::string_view name;
        std::string command;
        json::value input;
        json::object meta;
        std::string message;
        std::string code;
        std::string detail_prefix;
    };
    for_each_case<Case>(
        {
            {"unknown command", "testRuntime.nothing", json::object(), {}, "command not found", "not_found", ""},
            {"input that does not decode",
             "testRuntime.sleep",
             json::object{{"ms", "x"}},
             {},
             "invalid request",
             "invalid_request",
             "invalid type"},
            {"capability not granted",
             "testRuntime.secret",
             json::object{{"ms", 0}, {"watch_cancellation", true}},
             {},
             "permission denied",
             "permission_denied",
             ""},
        },
        [&](const Case& k) {
            auto answer = invoke(c, k.command, k.input, k.meta);
            EXPECT_EQ(error_message(answer), k.message);
            EXPECT_EQ(data(answer, "code"), json::value(k.code));
            if (!k.detail_prefix.empty()) {
                EXPECT_TRUE(
                    std::string(data(answer, "details").at("message").as_string()).starts_with(k.detail_prefix));
            }
        });

    // timeoutMs 0: the deadline has passed before the command could start.
    const int before = sleeps_started.load();
    auto zero = invoke(c, "testRuntime.write", json::object{{"ms", 0}, {"watch_cancellation", true}},
                       json::object{{"timeoutMs", 0}});
    EXPECT_EQ(error_message(zero), "request deadline exceeded");
    EXPECT_EQ(data(zero, "code"), "timeout");
    EXPECT_EQ(data(zero, "outcome"), "known_failed");
    EXPECT_EQ(sleeps_started.load(), before);

    // A longer timeoutMs than the command's own does not extend it; a
    // command still running at the deadline is told to stop.
    const int saw = sleeps_saw_cancellation.load();
    const auto began = std::chrono::steady_clock::now();
    auto slow = invoke(c, "testRuntime.sleep", json::object{{"ms", 3000}, {"watch_cancellation", true}},
                       json::object{{"timeoutMs", 100000}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);
    EXPECT_EQ(error_message(slow), "request deadline exceeded");
    EXPECT_EQ(data(slow, "outcome"), "known_failed");
    for (int i = 0; i < 200 && sleeps_saw_cancellation.load() == saw; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sleeps_saw_cancellation.load(), saw + 1);

    // A write that outlives its deadline may have taken effect.
    auto write = invoke(c, "testRuntime.write", json::object{{"ms", 2000}, {"watch_cancellation", false}},
                        json::object{{"timeoutMs", 50}});
    EXPECT_EQ(error_message(write), "request deadline exceeded");
    EXPECT_EQ(data(write, "outcome"), "unknown");

    auto quick = invoke(c, "testRuntime.sleep", json::object{{"ms", 1}, {"watch_cancellation", true}});
    EXPECT_EQ(quick.at("result").at("value"), (json::object{{"done", true}}));
}

TEST_F(CoreApiSessions, SubscriptionsReplayFromACursorOrAskForAResync) {
    auto& network = core_api::network_status_state();
    LocalConnection c(7);
    hello(c);
    // Read, then subscribe from the read: nothing to replay.
    auto read = invoke(c, "networkStatusRuntime.getSnapshot", json::object()).at("result").at("value");
    auto cursor = read.at("cursor");
    auto at_latest = subscribe(c, cursor);
    ASSERT_TRUE(at_latest.as_object().contains("result")) << json::write(at_latest);
    EXPECT_EQ(at_latest.at("result").at("value").at("acceptedCursor"), cursor);
    EXPECT_FALSE(c.next(50ms));

    // Two changes later, a subscription from the read replays both, in order.
    const auto base = network.read().latest_sequence;
    auto first = network.record(core_api::make_network_status_snapshot(false, "probe_failed", 1));
    auto second = network.record(core_api::make_network_status_snapshot(true, "probe_succeeded", 2));
    ASSERT_TRUE(first && second);
    auto replayed = subscribe(c, cursor);
    const auto subscription_id = replayed.at("result").at("value").at("subscriptionId");
    for (const auto& expected : {*first, *second}) {
        auto n = c.next();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->at("method"), "core.event");
        const auto& p = n->at("params");
        EXPECT_EQ(p.at("eventId"), json::value(expected.eventId));
        EXPECT_EQ(p.at("subscriptionId"), subscription_id);
        EXPECT_EQ(p.at("event"), "networkStatusRuntime.updated");
        EXPECT_EQ(p.at("cursor").at("sequence"), json::value(std::to_string(expected.cursor.sequence.value)));
        EXPECT_EQ(p.at("resourceScope"), json::object());
        EXPECT_EQ(p.at("traceId"), json::value("event-trace-" + std::string(subscription_id.as_string())));
        EXPECT_EQ(p.at("payload"), record::to_json(expected.snapshot));
    }
    EXPECT_EQ(second->cursor.sequence.value, base + 2);

    // Cursors the history cannot continue from.
    auto with = [&](std::string_view member, json::value v) {
        auto k = cursor.as_object();
        k[member] = std::move(v);
        return json::value(k);
    };
    const auto epoch = std::to_string(network.read().epoch);
    for (auto bad : {with("epoch", json::value(epoch == "1" ? "2" : "1")), with("streamId", "other.stream"),
                     with("sequence", json::value(std::to_string(base + 3)))}) {
        auto answer = subscribe(c, bad);
        EXPECT_EQ(error_message(answer), "event replay requires a fresh snapshot") << json::write(bad);
        EXPECT_EQ(data(answer, "retryable"), true);
        EXPECT_EQ(data(answer, "failurePhase"), "transport");
    }
    for (int i = 0; i < 40; ++i) {
        network.record(
            core_api::make_network_status_snapshot(i % 2 == 0, i % 2 == 0 ? "probe_failed" : "probe_succeeded", 3));
    }
    EXPECT_EQ(error_message(subscribe(c, cursor)), "event replay requires a fresh snapshot");
    const auto subscriptions_before = adapter->subscriptions().size();

    // Unregistered events and events beyond the session's capabilities.
    auto unknown = send(c, authed("core.subscribe", json::object{{"event", "nothing.here"}, {"selector", nullptr}}));
    EXPECT_EQ(error_message(unknown), "command not found");
    EXPECT_EQ(adapter->subscriptions().size(), subscriptions_before);
    auto decoded = decode_core_request_envelope(
        request("core.subscribe", json::object{{"event", "networkStatusRuntime.updated"}, {"selector", nullptr}}));
    ASSERT_TRUE(is_success(
        adapter->negotiate(CoreSessionKey::device("d"),
                           *std::get_if<protocol::CoreHelloRequest>(
                               &decode_core_request_envelope(request("core.hello", hello_params()))->value))));
    auto denied = adapter->serve_core_request(CoreSessionKey::device("d"), device_session_context("k", "phone"),
                                              *decoded, std::chrono::steady_clock::now());
    EXPECT_EQ(std::get<CoreErrorAnswer>(denied.response).message, "permission denied");
}

TEST_F(CoreApiSessions, LiveEventsReachSubscribersAndUnsubscribeIsPerSession) {
    LocalConnection a(8);
    LocalConnection b(9);
    hello(a);
    hello(b);
    auto sub_a = subscribe(a).at("result").at("value");
    EXPECT_EQ(sub_a.at("acceptedCursor"), nullptr);
    auto sub_b = subscribe(b).at("result").at("value").at("subscriptionId");

    auto entry = core_api::network_status_state().record(
        core_api::make_network_status_snapshot(false, "interface_unavailable", 5));
    ASSERT_TRUE(entry);
    adapter->deliver_network_status(*entry);
    auto on_a = a.next();
    auto on_b = b.next();
    ASSERT_TRUE(on_a && on_b);
    EXPECT_EQ(on_a->at("params").at("subscriptionId"), sub_a.at("subscriptionId"));
    EXPECT_EQ(on_b->at("params").at("eventId"), json::value(entry->eventId));

    // The record the runtime emits for the bridge, as the bridge decodes it.
    core_api::CoreNetworkStatusBridgeRecord emitted{entry->eventId, entry->cursor, entry->occurredAtMs,
                                                    entry->snapshot};
    auto bridged = decode_network_status_record(record::to_text(emitted));
    ASSERT_TRUE(bridged);
    adapter->deliver_network_status(*bridged);
    auto again = a.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("params"), on_a->at("params"));
    ASSERT_TRUE(b.next());

    // The bridge's record of an entry that has left the history still reaches them.
    CoreNetworkStatusBridgeRecord gone;
    gone.eventId = "not-in-history";
    gone.cursor = RawCoreCursor{"networkStatusRuntime.updated", "1", "99"};
    gone.occurredAtMs = 7;
    gone.snapshot = NetworkStatusSnapshot{"offline", false, "probe_failed", 7, 7};
    adapter->deliver_network_status(gone);
    auto late = a.next();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->at("params").at("cursor").at("sequence"), "99");
    EXPECT_EQ(late->at("params").at("payload").at("reason"), "probe_failed");
    ASSERT_TRUE(b.next());

    // Another session's subscription cannot be removed; one's own can.
    auto foreign = send(a, authed("core.unsubscribe", json::object{{"subscriptionId", sub_b}}));
    EXPECT_EQ(foreign.at("result").at("value"), (json::object{{"removed", false}}));
    EXPECT_EQ(adapter->subscriptions().size(), 2u);
    auto own = send(b, authed("core.unsubscribe", json::object{{"subscriptionId", sub_b}}));
    EXPECT_EQ(own.at("result").at("value"), (json::object{{"removed", true}}));

    // A closed connection takes its session, subscriptions and sink along.
    adapter->connection_closed(a.id());
    EXPECT_FALSE(adapter->session_established(CoreSessionKey::local(a.id())));
    EXPECT_TRUE(adapter->subscriptions().empty());
    EXPECT_FALSE(adapter->has_connection_sink(a.id()));
    adapter->connection_closed(b.id());
}

TEST_F(CoreApiSessions, ASessionHoldsAtMostItsCapOfSubscriptions) {
    LocalConnection a(10);
    LocalConnection b(11);
    hello(a);
    hello(b);
    std::string last;
    for (std::size_t i = 0; i < max_subscriptions_per_session; ++i) {
        auto answer = subscribe(a);
        ASSERT_TRUE(answer.as_object().contains("result")) << json::write(answer);
        last = std::string(answer.at("result").at("value").at("subscriptionId").as_string());
    }
    auto refused = subscribe(a);
    EXPECT_EQ(error_message(refused), "subscription limit reached");
    EXPECT_EQ(data(refused, "code"), "rate_limited");
    EXPECT_EQ(data(refused, "details").at("maxSubscriptionsPerSession"), max_subscriptions_per_session);
    EXPECT_EQ(adapter->subscriptions().size(), max_subscriptions_per_session);

    // The cap is per session; an unsubscription frees a place; a new session starts from none.
    EXPECT_TRUE(subscribe(b).as_object().contains("result"));
    send(a, authed("core.unsubscribe", json::object{{"subscriptionId", json::value(last)}}));
    EXPECT_TRUE(subscribe(a).as_object().contains("result"));
    EXPECT_EQ(error_message(subscribe(a)), "subscription limit reached");
    adapter->connection_closed(a.id());
    hello(a);
    EXPECT_TRUE(subscribe(a).as_object().contains("result"));
    adapter->connection_closed(a.id());
    adapter->connection_closed(b.id());
    EXPECT_TRUE(adapter->subscriptions().empty());
}

TEST_F(CoreApiSessions, RequestsWithoutTheTokenHoldASmallShareOfTheQueue) {
    auto admit = [&](std::uint64_t connection, const json::value& r) {
        return adapter->admit_local_request(state, connection, transport::JsonRpcRequest(r));
    };
    std::vector<AdmissionTicket> held;
    for (std::size_t i = 0; i < max_unauthenticated_requests_per_connection; ++i) {
        auto ticket = admit(1, request("core.hello", hello_params("wrong")));
        ASSERT_TRUE(ticket);
        held.push_back(std::move(*ticket));
    }
    // The connection's share is full: refused at once, with the request's id.
    auto id = uuid::v7();
    auto refused = admit(1, request("core.capabilities", json::object(), id));
    ASSERT_FALSE(refused);
    std::string text;
    transport::serialize_response(text, refused.error());
    auto answer = parse(text);
    EXPECT_EQ(answer.at("id"), json::value(id));
    EXPECT_EQ(error_message(answer), "too many unauthenticated requests");
    EXPECT_EQ(data(answer, "code"), "rate_limited");
    EXPECT_TRUE(data(answer, "retryable").as_bool());
    // Requests with the token are not counted; a finished request gives its place back.
    EXPECT_TRUE(admit(1, authed("core.capabilities")));
    held.pop_back();
    EXPECT_TRUE(admit(1, request("core.hello", hello_params())));

    // All connections together hold at most the common share.
    for (std::uint64_t connection = 2; held.size() < max_unauthenticated_requests; ++connection) {
        for (std::size_t i = 0; i < max_unauthenticated_requests_per_connection && held.size() < max_unauthenticated_requests; ++i) {
            auto ticket = admit(connection, request("core.hello", hello_params()));
            ASSERT_TRUE(ticket);
            held.push_back(std::move(*ticket));
        }
    }
    EXPECT_FALSE(admit(99, request("core.hello", hello_params())));
    EXPECT_TRUE(admit(99, authed("core.capabilities")));
    held.clear();
    EXPECT_TRUE(admit(99, request("core.hello", hello_params())));
}

TEST(CoreApiReplay, ContinuesOnlyFromRetainedPositions) {
    core_api::NetworkStatusHistory history{.epoch = 3, .latest_sequence = 40, .entries = {}};
    for (std::uint64_t s = 9; s <= 40; ++s) {
        core_api::NetworkStatusHistoryEntry e;
        e.cursor = protocol::CoreCursor{"networkStatusRuntime.updated", {3}, {s}};
        history.entries.push_back(e);
    }
    auto from = [&](std::uint64_t epoch, std::uint64_t sequence) {
        auto r = replay_network_status_events(
            history, protocol::CoreCursor{"networkStatusRuntime.updated", {epoch}, {sequence}});
        return r ? static_cast<int>(r->size()) : -1;
    };
    EXPECT_EQ(from(3, 40), 0);
    EXPECT_EQ(from(3, 8), 32);   // the next one (9) is retained
    EXPECT_EQ(from(3, 7), -1);   // 8 is gone
    EXPECT_EQ(from(3, 41), -1);  // beyond the latest
    EXPECT_EQ(from(4, 40), -1);  // another epoch
    core_api::NetworkStatusHistory empty{.epoch = 3, .latest_sequence = 5, .entries = {}};
    EXPECT_TRUE(replay_network_status_events(empty, {"networkStatusRuntime.updated", {3}, {5}}));
    EXPECT_FALSE(replay_network_status_events(empty, {"networkStatusRuntime.updated", {3}, {4}}));
}

TEST(CoreApiInvocationPool, GrowsToItsLimitThenQueues) {
    InvocationPool pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        pool.run([&, released] {
            released.wait();
            ++ran;
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
    for (int i = 0; i < 400 && ran.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran.load(), 3);
    // An idle thread takes the next task; no new one is made.
    std::promise<void> done;
    pool.run([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pool.thread_count(), 2u);
}

// ------------------------------------------------------------ over a real socket

TEST(CoreApiOverTheRouter, ServesCoreMethodsOnDomainTwoAndEndsSessionsOnClose) {
    auto adapter = std::make_shared<CoreApiAdapter>(test_registry(), std::string(schema_hash), "p",
                                                    core_api::network_status_state());
    auto dispatcher = std::make_shared<RequestDispatcher>();
    dispatcher->set(DomainId::backend_events, make_core_api_domain_handler(adapter));
    std::atomic<int> closed{0};
    {
        testing::SocketServer server({DomainId::backend_events}, dispatcher, [&](const DaemonState&, std::uint64_t id) {
            adapter->connection_closed(id);
            ++closed;
        });
        e2e::NdjsonClient client;
        ASSERT_TRUE(client.connect(server.path()));
        auto hello_id = uuid::v7();
        auto hello = client.call(json::object{{"jsonrpc", "2.0"},
                                              {"id", json::value(hello_id)},
                                              {"method", "core.hello"},
                                              {"params", json::object{{"protocolVersion", "0.1.0-dev.2"},
                                                                      {"schemaHash", json::value(schema_hash)},
                                                                      {"clientApplicationVersion", "1"},
                                                                      {"clientBuildVersion", "1"},
                                                                      {"transportFeatures", json::array()}}}});
        ASSERT_TRUE(hello);
        EXPECT_TRUE(hello->as_object().contains("result")) << json::write(*hello);
        auto subscribe = testing::SocketServer::request(
            0, "core.subscribe", json::object{{"event", "networkStatusRuntime.updated"}, {"selector", json::object()}});
        subscribe.as_object()["id"] = json::value(uuid::v7());
        auto subscribed = client.call(subscribe);
        ASSERT_TRUE(subscribed);
        ASSERT_TRUE(subscribed->as_object().contains("result")) << json::write(*subscribed);
        EXPECT_EQ(adapter->subscriptions().size(), 1u);

        // The null-id answer, byte for byte.
        auto bad = testing::SocketServer::request(0, "core.capabilities", json::object());
        bad.as_object()["id"] = "0190A6F2-3B4C-7D8E-9F01-23456789ABCD";
        ASSERT_TRUE(client.send(bad));
        EXPECT_EQ(client.read_line(),
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})");

        // A live event arrives on the connection.
        auto entry =
            core_api::network_status_state().record(core_api::make_network_status_snapshot(true, "probe_succeeded", 9));
        if (!entry)
            entry = core_api::network_status_state().record(
                core_api::make_network_status_snapshot(false, "probe_failed", 9));
        ASSERT_TRUE(entry);
        adapter->deliver_network_status(*entry);
        auto event = client.read_json();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->at("method"), "core.event");

        client.close();
        for (int i = 0; i < 500 && closed.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(adapter->subscriptions().empty());
}

// ------------------------------------------------------------ paired devices

class TestGateway final : public CoreDeviceGateway {
public:
    std::shared_ptr<CoreApiAdapter> adapter;
    bool registered = true;
    int validations = 0;
    int refuse_from = 1000;  // the validation (counted from 1) that starts refusing
    std::vector<json::value> sent;

    std::shared_ptr<CoreApiAdapter> core_api_adapter() const override { return adapter; }
    std::optional<protocol::CoreFailure> validate_device_session(const DeviceConnection&) override {
        if (++validations < refuse_from) return std::nullopt;
        protocol::CoreFailure f;
        f.message = "device session expired";
        f.code = protocol::CoreErrorCode::unauthenticated;
        f.failurePhase = protocol::CoreFailurePhase::authorization;
        return f;
    }
    bool device_registered(const DeviceConnection&) override { return registered; }
    void send_core_response(const DeviceConnection&, const json::value& response) override { sent.push_back(response); }
};

TEST_F(CoreApiSessions, DeviceRequestsGoThroughTheGateway) {
    TestGateway gateway;
    gateway.adapter = adapter;
    const DeviceConnection phone{"device-token", "device-key", "phone-1"};
    auto last_message = [&] { return error_message(gateway.sent.back()); };

    // Before the hello, then the hello.
    handle_device_core_request(gateway, phone, request("core.capabilities", json::object()));
    EXPECT_EQ(last_message(), "protocol negotiation required");
    handle_device_core_request(gateway, phone, request("core.hello", hello_params()));
    EXPECT_EQ(last_message(), "(success)");
    EXPECT_TRUE(adapter->session_established(CoreSessionKey::device("device-token")));

    // Device sessions hold workspace reads only, and carry no token.
    handle_device_core_request(gateway, phone,
                               request("core.invoke", json::object{{"command", "networkStatusRuntime.getSnapshot"},
                                                                   {"input", json::object()}}));
    EXPECT_EQ(last_message(), "permission denied");
    handle_device_core_request(gateway, phone,
                               request("core.capabilities", json::object{{"clientAuthToken", json::value(token)}}));
    EXPECT_EQ(last_message(), "invalid request");
    auto extra = request("core.capabilities", json::object());
    extra.as_object()["extra"] = 1;
    handle_device_core_request(gateway, phone, extra);
    EXPECT_EQ(data(gateway.sent.back(), "details").at("message"),
              "data did not match any variant of untagged enum CoreRequestEnvelope");
    // The session is checked by its token, session id and client id; the
    // client id carries the device prefix, so a blank device identity alone
    // is no refusal.
    struct Blank {
        DeviceConnection device;
        std::string expected;
    };
    for (const auto& c : {Blank{{"device-token", "device-key", " "}, "(success)"},
                          Blank{{"device-token", " ", "phone-1"}, "authenticated session required"},
                          Blank{{" ", "device-key", "phone-1"}, "authenticated session required"}}) {
        SCOPED_TRACE(c.device.session_token + "|" + c.device.registered_key + "|" + c.device.device_identity);
        handle_device_core_request(gateway, c.device, request("core.hello", hello_params()));
        handle_device_core_request(gateway, c.device, request("core.capabilities", json::object()));
        EXPECT_EQ(last_message(), c.expected);
    }

    // A device no longer registered gets no answer at all.
    const auto answers = gateway.sent.size();
    gateway.registered = false;
    handle_device_core_request(gateway, phone, request("core.capabilities", json::object()));
    EXPECT_EQ(gateway.sent.size(), answers);
    gateway.registered = true;

    // A session that fails its second validation ends, with the gateway's error.
    gateway.refuse_from = gateway.validations + 2;
    handle_device_core_request(gateway, phone, request("core.capabilities", json::object()));
    EXPECT_EQ(last_message(), "device session expired");
    EXPECT_EQ(data(gateway.sent.back(), "code"), "unauthenticated");
    EXPECT_FALSE(adapter->session_established(CoreSessionKey::device("device-token")));
    // Refused before serving: answered with the id rule.
    auto bad_id = request("core.capabilities", json::object());
    bad_id.as_object()["id"] = 1;
    handle_device_core_request(gateway, phone, bad_id);
    EXPECT_EQ(json::write(gateway.sent.back()),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})");

    // A gateway without an adapter.
    TestGateway empty;
    handle_device_core_request(empty, phone, request("core.hello", hello_params()));
    EXPECT_EQ(error_message(empty.sent.back()), "core API unavailable");
    EXPECT_EQ(data(empty.sent.back(), "retryable"), true);
    EXPECT_EQ(data(empty.sent.back(), "failurePhase"), "dependency");

    // The gateway ending a device session.
    gateway.refuse_from = 1000;
    handle_device_core_request(gateway, phone, request("core.hello", hello_params()));
    end_device_core_session(*adapter, "device-token");
    EXPECT_FALSE(adapter->session_established(CoreSessionKey::device("device-token")));
}

// ------------------------------------------------------------ the networkStatusRuntime domain

TEST(NetworkStatusDomain, StartsTheLoopOnceAndAnswersSnapshots) {
    dovrel::testing::HttpTestServer server;
    core_api::NetworkStatusState network(11);
    auto state = std::make_shared<DaemonRuntimeState>();
    std::atomic<int> changes{0};
    core_api::NetworkStatusHooks hooks;
    hooks.on_change = [&](const core_api::NetworkStatusSnapshot&) { ++changes; };
    hooks.emit = [](std::string, std::string) {};

    auto unknown = handle_network_status_command(state, network, "stop", "{}");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown networkStatusRuntime command: stop");
    auto snapshot = handle_network_status_command(state, network, "getSnapshot", "null");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(parse(*snapshot).at("reason"), "startup");
    EXPECT_FALSE(network.started());

    auto invalid = handle_network_status_command(state, network, "start", R"({"probeUrls":"x"})", hooks);
    ASSERT_FALSE(invalid);
    EXPECT_FALSE(network.started());

    const std::string args = R"({"pollMs":1000,"probeUrls":[")" + server.url("/status/204") + R"("]})";
    auto started = handle_network_status_command(state, network, "start", args, hooks);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(network.started());
    // Later starts start nothing and ignore their arguments.
    EXPECT_TRUE(handle_network_status_command(state, network, "start", R"({"probeUrls":"x"})", hooks));
    for (int i = 0; i < 400 && changes.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(parse(*handle_network_status_command(state, network, "getSnapshot", "")).at("reason"), "probe_succeeded");
    EXPECT_GE(server.requests(), 1u);
}

TEST(NetworkStatusDomain, ANetworkThatComesBackSchedulesOneRecovery) {
    // The gate is process-wide and remembers its last recovery for 120 s.
    if (lifecycle_recovery_gate_snapshot().last_recovery_at_ms)
        GTEST_SKIP() << "the gate has recorded a recovery already";
    std::atomic<int> recoveries{0};
    set_lifecycle_recovery_handler([&](const DaemonState&, LifecycleRecoveryReason reason) {
        if (reason == LifecycleRecoveryReason::network_online) ++recoveries;
    });
    auto state = std::make_shared<DaemonRuntimeState>();
    auto signal = network_status_lifecycle_signal(state);
    auto report = [&](bool online) {
        signal(core_api::make_network_status_snapshot(online, online ? "probe_succeeded" : "probe_failed",
                                                      time::unix_ms_now()));
    };
    report(true);  // the first report after start-up
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recoveries.load(), 0);
    report(false);
    report(true);
    for (int i = 0; i < 400 && recoveries.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(recoveries.load(), 1);
    report(false);
    report(true);  // within 120 s of the last one
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recoveries.load(), 1);
    set_lifecycle_recovery_handler(nullptr);
}

}  // namespace
}  // namespace dovrel::daemon
