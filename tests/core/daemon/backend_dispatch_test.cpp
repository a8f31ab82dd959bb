#include "core/daemon/backend_dispatch.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace dovrel::daemon {
namespace {

using dovrel::testing::for_each_case;
using namespace std::chrono_literals;

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseReplyJson, ReadsExactlyOneValueWithSortedMembers) {
    struct Case {
        std::string_view name;
        std::string reply;
        std::optional<std::string> written;  // compact text of the result; none: a failure
    };
    for_each_case<Case>(
        {
            {"null", "null", "null"},
            {"members come out sorted", R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":3}})",
             R"({"a":{"c":3,"d":[{"y":2,"z":1}]},"b":1})"},
            {"repeated key keeps the last", R"({"a":1,"a":2})", R"({"a":2})"},
            {"white space around", " \n\t{\"a\":1}\r\n ", R"({"a":1})"},
            {"127 levels", nested_arrays(127), nested_arrays(127)},
            {"128 levels", nested_arrays(128), std::nullopt},
            {"empty", "", std::nullopt},
            {"unterminated object", R"({"a":1)", std::nullopt},
            {"two values", "1 2", std::nullopt},
        },
        [](const Case& c) {
            auto out = parse_reply_json(c.reply);
            if (!c.written) {
                ASSERT_FALSE(out.has_value());
                EXPECT_NE(out.error().find(" at line "), std::string::npos) << out.error();
                return;
            }
            ASSERT_TRUE(out.has_value()) << out.error();
            EXPECT_EQ(json::write(*out), *c.written);
        });
}

// ------------------------------------------------------------ adapters

DomainResult call(DomainHandler& h, std::string command = "cmd", std::string params = "{}") {
    return h.handle({}, {}, DomainHandlerRequest{"anything", std::move(command), std::move(params), DomainId::unknown});
}

TEST(DispatchAdapters, AsyncHandlerRunsToCompletionOnTheSharedRuntime) {
    auto adapter = make_command_adapter([](std::string command, std::string params, runtime::SharedAsyncRuntime& rt,
                                           runtime::Completion<CommandReply> done) {
        rt.spawn_after(10ms, [command, params, done] {
            done(CommandReply("{\"command\":\"" + command + "\",\"args\":" + params + "}"));
        });
    });
    auto out = call(*adapter, "fs:read", R"({"path":"/x"})");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(json::write(*out), R"({"args":{"path":"/x"},"command":"fs:read"})");
}

TEST(DispatchAdapters, HandlerFailuresBecomeTheirDisplayText) {
    struct Case {
        std::string_view name;
        DomainHandlerError error;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"generic without message", {"", HandlerErrorStatus::GenericFailure}, "GenericFailure"},
            {"invalid arg without message", {"", HandlerErrorStatus::InvalidArg}, "InvalidArg"},
            {"message alone whatever the status", {"path missing", HandlerErrorStatus::StringExpected}, "path missing"},
        },
        [](const Case& c) {
            auto sync = make_sync_command_adapter([&](std::string, std::string) { return CommandReply(std::unexpected(c.error)); });
            auto out = call(*sync);
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), c.expected);

            auto async = make_command_adapter([&](std::string, std::string, runtime::SharedAsyncRuntime&,
                                                  runtime::Completion<CommandReply> done) { done(std::unexpected(c.error)); });
            out = call(*async);
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), c.expected);
        });

    auto malformed = make_sync_command_adapter([](std::string, std::string) { return CommandReply("{\"a\":"); });
    auto out = call(*malformed);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().find(" at line 1 column "), std::string::npos) << out.error();
}

TEST(DispatchAdapters, AsyncHandlerCallingAnotherAsyncDomainInlineIsRefusedNotDeadlocked) {
    auto inner = make_command_adapter(
        [](std::string, std::string, runtime::SharedAsyncRuntime&, runtime::Completion<CommandReply> done) {
            done(CommandReply("1"));
        });
    auto outer = make_command_adapter([&](std::string, std::string, runtime::SharedAsyncRuntime&,
                                          runtime::Completion<CommandReply> done) {
        auto nested = call(*inner);
        done(nested ? CommandReply("\"ran\"") : CommandReply(std::unexpected(DomainHandlerError{nested.error()})));
    });
    auto out = call(*outer);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), runtime::nested_block_message);
}

// ------------------------------------------------------------ params

TEST(BackendInvokeParams, DecodesDomainCommandArgsAndRestorationClock) {
    struct Case {
        std::string_view name;
        std::string params;
        bool ok;
        std::string_view error_part = {};
    };
    for_each_case<Case>(
        {
            {"minimal, extra members ignored", R"({"domain":"fs","command":"read","clientExtra":1})", true},
            {"clock object with extra member", R"({"domain":"fs","command":"read","controllerRestorationClock":{"clockId":"c","elapsedSeconds":12,"x":0}})", true},
            {"clock array", R"({"domain":"fs","command":"read","controllerRestorationClock":["c",12]})", true},
            {"clock array too short", R"({"domain":"fs","command":"read","controllerRestorationClock":["c"]})", false, "invalid length 1"},
            {"clock negative", R"({"domain":"fs","command":"read","controllerRestorationClock":{"clockId":"c","elapsedSeconds":-1}})", false},
            {"clock fraction", R"({"domain":"fs","command":"read","controllerRestorationClock":{"clockId":"c","elapsedSeconds":1.5}})", false},
            {"clock without id", R"({"domain":"fs","command":"read","controllerRestorationClock":{"elapsedSeconds":1}})", false, "missing field `clockId`"},
            {"missing command", R"({"domain":"fs"})", false, "missing field `command`"},
            {"domain not text", R"({"domain":4,"command":"read"})", false, "invalid type"},
        },
        [](const Case& c) {
            auto params = json::read(c.params);
            ASSERT_TRUE(params.has_value());
            auto out = decode_backend_invoke_params(&*params);
            EXPECT_EQ(out.has_value(), c.ok) << (out ? "" : out.error());
            if (!out && !c.error_part.empty()) {
                EXPECT_NE(out.error().find(c.error_part), std::string::npos) << out.error();
            }
        });

    auto with_clock = json::read(R"({"domain":"fs","command":"read","controllerRestorationClock":["c",12]})");
    auto decoded = decode_backend_invoke_params(&*with_clock);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->args->is_null());
    ASSERT_TRUE(decoded->controllerRestorationClock.has_value());
    EXPECT_EQ(decoded->controllerRestorationClock->clockId, "c");
    EXPECT_EQ(decoded->controllerRestorationClock->elapsedSeconds, 12u);
    EXPECT_FALSE(decode_backend_invoke_params(nullptr).has_value());
}

// ------------------------------------------------------------ gated path and dispatcher

// Records each command it serves and answers with the command as a string.
struct RecordingHandler final : DomainHandler {
    std::mutex m;
    std::vector<DomainHandlerRequest> seen;
    std::function<DomainResult(const DomainHandlerRequest&)> answer;

    DomainResult handle(const RuntimeDispatchContext&, const RequestContext&, DomainHandlerRequest r) override {
        {
            std::lock_guard lock(m);
            seen.push_back(r);
        }
        if (answer) return answer(r);
        return json::value(boost::json::string_view(r.command));
    }
};

BackendInvokeParams invoke(std::string domain, std::string command, json::value args = nullptr) {
    BackendInvokeParams p;
    p.domain = std::move(domain);
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
}

RequestContext context_for(DomainId id) {
    RequestContext r;
    r.domain_id = id;
    return r;
}

// A dispatcher whose every registered domain is served by one recording handler.
struct DispatcherFixture {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    BackendDispatcherOptions options;

    DispatcherFixture() {
        options.install_handlers = [h = handler](DomainHandlerRegistry::Builder& b) {
            for (std::uint8_t i = 3; i <= 55; ++i) b.set(static_cast<DomainId>(i), h);
        };
    }
};

TEST(GatedRequestPath, ExemptCommandsRunWithoutAccountWorkspaceAdmission) {
    struct Case {
        std::string_view name;
        DomainId id;
        std::string command;
        bool needs_admission;
    };
    DispatcherFixture f;
    f.options.hooks.admit_account_workspace = [] {
        return AccountWorkspaceAdmission(std::unexpected(std::string("Account workspace is closing")));
    };
    BackendDispatcher dispatcher(f.options);
    for_each_case<Case>(
        {
            {"auth profile needs the workspace", DomainId::auth, "getProfileRuntime", true},
            {"auth state is exempt", DomainId::auth, "getAuthState", false},
            {"startup readiness is exempt", DomainId::startup, "getReadiness", false},
            {"other startup command", DomainId::startup, "openWorkspace", true},
            {"system db close is exempt", DomainId::system, "db:close", false},
            {"other system command", DomainId::system, "db:open", true},
            {"diagnostics is exempt", DomainId::diagnostics, "anything", false},
            {"mobile gateway status", DomainId::mobile_gateway, "status", false},
            {"mobile gateway pair", DomainId::mobile_gateway, "pair", true},
            {"git needs it", DomainId::git, "status", true},
        },
        [&](const Case& c) {
            EXPECT_EQ(exempt_from_account_workspace(c.id, c.command), !c.needs_admission);
            auto out = dispatcher.run_gated_request(context_for(c.id), invoke(std::string(domain_name(c.id)), c.command));
            if (c.needs_admission) {
                ASSERT_FALSE(out.has_value());
                EXPECT_EQ(out.error(), "Account workspace is closing");
            } else {
                ASSERT_TRUE(out.has_value()) << out.error();
                EXPECT_EQ(*out, json::value(boost::json::string_view(c.command)));
            }
        });
}

TEST(GatedRequestPath, AdmissionGuardLivesExactlyAsLongAsTheCommand) {
    struct Guard final : AccountWorkspaceGuard {
        explicit Guard(std::atomic<int>& n) : in_flight(n) { ++in_flight; }
        ~Guard() override { --in_flight; }
        std::atomic<int>& in_flight;
    };
    std::atomic<int> in_flight{0};
    int seen_in_flight = -1;
    DispatcherFixture f;
    f.handler->answer = [&](const DomainHandlerRequest&) -> DomainResult {
        seen_in_flight = in_flight.load();
        return json::value(true);
    };
    f.options.hooks.admit_account_workspace = [&] {
        return AccountWorkspaceAdmission(std::make_unique<Guard>(in_flight));
    };
    BackendDispatcher dispatcher(f.options);
    ASSERT_TRUE(dispatcher.run_gated_request(context_for(DomainId::git), invoke("git", "status")));
    EXPECT_EQ(seen_in_flight, 1);
    EXPECT_EQ(in_flight.load(), 0);
}

TEST(GatedRequestPath, AgentStartFailuresBecomeTheTaskTerminalEnvelope) {
    struct Case {
        std::string_view name;
        std::string failure;
        std::string expected;
    };
    DispatcherFixture f;
    f.handler->answer = [](const DomainHandlerRequest& r) -> DomainResult { return std::unexpected(r.command); };
    f.options.hooks.task_terminal_error_envelope = [](std::string_view failure, std::optional<std::string_view> detail) {
        return std::optional<std::string>("envelope(" + std::string(detail.value_or("own detail")) + ")|" +
                                          std::string(failure));
    };
    BackendDispatcher dispatcher(f.options);
    const std::string trust = R"(agent-folder-trust-required:{"approvalId":"a","folderPaths":["/p"],"provider":"claude"})";
    const std::string gate = R"(managed-agent-hook-gate-error:{"detail":"Install hooks"})";
    for_each_case<Case>(
        {
            {"folder trust", trust, "envelope(Trust the displayed folders before starting this agent.)|" + trust},
            {"hook gate", gate, "envelope(own detail)|" + gate},
            {"an IPC envelope passes byte for byte", "__IPC_ERR__{\"code\":\"X\"}__END__m " + trust,
             "__IPC_ERR__{\"code\":\"X\"}__END__m " + trust},
            {"other failures pass", "disk full", "disk full"},
        },
        [&](const Case& c) {
            auto out = dispatcher.run_gated_request(context_for(DomainId::task_creation_runtime),
                                                    invoke("taskCreationRuntime", c.failure));
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), c.expected);
        });
}

TEST(GatedRequestPath, NavigatorAnswersItsCommandsAndPassesTheRest) {
    DispatcherFixture f;
    f.options.hooks.navigator = [](BackendDispatcher& d, const RequestContext& r, BackendInvokeParams p) -> DomainResult {
        if (p.command.starts_with("navigator:")) return json::value("from navigator");
        return d.dispatch_routed(r, std::move(p));
    };
    BackendDispatcher dispatcher(f.options);
    EXPECT_EQ(*dispatcher.run_gated_request(context_for(DomainId::environment), invoke("environment", "navigator:listProjects")),
              json::value("from navigator"));
    auto out = dispatcher.run_gated_request(context_for(DomainId::environment),
                                            invoke("environment", "env:list", json::object{{"b", 1}, {"a", 2}}));
    ASSERT_TRUE(out);
    ASSERT_EQ(f.handler->seen.size(), 1u);
    EXPECT_EQ(f.handler->seen[0].domain, "environment");
    EXPECT_EQ(f.handler->seen[0].params, R"({"b":1,"a":2})");
    EXPECT_EQ(f.handler->seen[0].domain_id, DomainId::environment);
}

TEST(GatedRequestPath, TaskPresentationRegistrationIsWrittenOnce) {
    for (std::string role : {"default", "secondary"}) {
        SCOPED_TRACE(role);
        int installs = 0;
        DispatcherFixture f;
        f.options.daemon_role = role;
        f.options.daemon_identity = "daemon-1";
        f.options.hooks.install_task_presentation_executor = [&] { ++installs; };
        BackendDispatcher dispatcher(f.options);
        EXPECT_EQ(dispatcher.task_presentation_identity(), "");
        ASSERT_TRUE(dispatcher.run_gated_request(context_for(DomainId::git), invoke("git", "status")));
        EXPECT_EQ(dispatcher.task_presentation_identity(), "");
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(dispatcher.run_gated_request(context_for(DomainId::agent), invoke("agent", "taskPresentation:list")));
        }
        EXPECT_EQ(dispatcher.task_presentation_identity(), "daemon-1");
        EXPECT_EQ(installs, role == "default" ? 1 : 0);
    }
}

TEST(RuntimeCommandDispatcher, IdWithoutAHandlerFailsWithTheCallersDomainName) {
    DispatcherFixture f;
    BackendDispatcher dispatcher(f.options);
    auto out = dispatcher.dispatch_runtime_command({}, DomainId::backend_events, "backend-events", "x", "{}");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "backend domain is not registered: backend-events");

    BackendDispatcher bare(BackendDispatcherOptions{});
    out = bare.dispatch_runtime_command({}, DomainId::filesystem, "fs", "read", "{}");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "backend domain is not registered: fs");  // its server is not built yet
}

TEST(RuntimeCommandDispatcher, ChildRuntimeCommandsAreForwardedOnlyFromTheDefaultDaemon) {
    struct Case {
        std::string_view name;
        std::string role;
        std::string domain;
        std::string params;
        std::optional<std::string> forwarded_key;
    };
    for_each_case<Case>(
        {
            {"pr snapshot key", "default", "prRuntime", R"({"snapshotKey":"k1"})", "k1"},
            {"pr draft", "default", "prRuntime", R"({"snapshotKey":"","draftId":"d"})", "pr-draft::d"},
            {"cicd draft is no key", "default", "cicdRuntime", R"({"draftId":"d"})", std::nullopt},
            {"cicd snapshot key", "default", "cicdRuntime", R"({"snapshotKey":"c"})", "c"},
            {"secondary daemon never forwards", "secondary", "prRuntime", R"({"snapshotKey":"k1"})", std::nullopt},
            {"other domains are not forwarded", "default", "git", R"({"snapshotKey":"k1"})", std::nullopt},
        },
        [](const Case& c) {
            DispatcherFixture f;
            f.options.daemon_role = c.role;
            std::optional<std::string> key;
            f.options.hooks.forward_native_child_runtime = [&](std::string_view k, std::string_view, std::string_view,
                                                               std::string_view) -> std::optional<DomainResult> {
                key = std::string(k);
                return DomainResult(json::value("child"));
            };
            BackendDispatcher dispatcher(f.options);
            auto out = dispatcher.dispatch_runtime_command({}, domain_id_for_name(c.domain), c.domain, "getSnapshot", c.params);
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(key, c.forwarded_key);
            EXPECT_EQ(*out, c.forwarded_key ? json::value("child") : json::value("getSnapshot"));
        });

    DispatcherFixture f;
    BackendDispatcher dispatcher(f.options);
    auto out = dispatcher.dispatch_runtime_command({}, DomainId::pr_runtime, "prRuntime", "getSnapshot", "{");
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().find(" at line 1"), std::string::npos) << out.error();
}

// ------------------------------------------------------------ in-process calls

std::shared_ptr<DomainActorPool> pool_of(std::vector<DomainId> ids) {
    auto pool = build_domain_actor_pool(ids, [](std::unique_ptr<DomainJob>, const JobStart&) {
        ADD_FAILURE() << "in-process jobs run themselves";
    });
    EXPECT_TRUE(pool.has_value());
    return pool ? *pool : nullptr;
}

TEST(InProcessBackendCommands, RunOnTheDomainLaneAndCompleteWithTheResult) {
    DispatcherFixture f;
    std::promise<std::string> lane_seen;
    f.handler->answer = [&](const DomainHandlerRequest& r) -> DomainResult {
        lane_seen.set_value(std::string(lane_name(*current_worker_lane())));
        return json::value(boost::json::string_view(r.command));
    };
    BackendDispatcher dispatcher(f.options);
    auto pool = pool_of({DomainId::filesystem, DomainId::workspace_mutation_runtime});
    std::promise<DomainResult> result;
    ASSERT_TRUE(invoke_filesystem_command(*pool, dispatcher, "fs:read", json::object{{"path", "/x"}},
                                          [&](DomainResult r) { result.set_value(std::move(r)); }));
    auto r = result.get_future().get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, json::value("fs:read"));
    EXPECT_EQ(lane_seen.get_future().get(), "filesystem");
    EXPECT_EQ(f.handler->seen[0].domain, "filesystem");
    EXPECT_EQ(f.handler->seen[0].params, R"({"path":"/x"})");

    auto missing = invoke_pr_runtime_command(*pool, dispatcher, "getSnapshot", nullptr, [](DomainResult) {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Method not found for daemon domain: pr-presentation");
}

TEST(InProcessBackendCommands, HandlerReachingItsOwnBusyLaneQueuesInsteadOfWaiting) {
    DispatcherFixture f;
    std::shared_ptr<DomainActorPool> pool = pool_of({DomainId::feedback});  // one worker
    BackendDispatcher* self = nullptr;
    std::promise<DomainResult> inner;
    f.handler->answer = [&](const DomainHandlerRequest& r) -> DomainResult {
        if (r.command == "outer") {
            auto queued = submit_backend_command(*pool, *self, DomainId::feedback, invoke("feedback", "inner"),
                                                 [&](DomainResult res) { inner.set_value(std::move(res)); });
            EXPECT_TRUE(queued.has_value());
        }
        return json::value(boost::json::string_view(r.command));
    };
    BackendDispatcher dispatcher(f.options);
    self = &dispatcher;
    std::promise<DomainResult> outer;
    ASSERT_TRUE(submit_backend_command(*pool, dispatcher, DomainId::feedback, invoke("feedback", "outer"),
                                       [&](DomainResult res) { outer.set_value(std::move(res)); }));
    auto outer_future = outer.get_future();
    auto inner_future = inner.get_future();
    ASSERT_EQ(outer_future.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(inner_future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*inner_future.get(), json::value("inner"));
}

TEST(InProcessBackendCommands, FullLaneFailsAtOnce) {
    DispatcherFixture f;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    f.handler->answer = [&](const DomainHandlerRequest&) -> DomainResult {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return json::value(nullptr);
    };
    BackendDispatcher dispatcher(f.options);
    auto pool = pool_of({DomainId::feedback, DomainId::tutorial, DomainId::skills, DomainId::ssh});  // 1024 per lane
    std::atomic<int> done{0};
    std::expected<void, std::string> last;
    int accepted = 0;
    for (int i = 0; i < 1100; ++i) {
        last = submit_backend_command(*pool, dispatcher, DomainId::feedback, invoke("feedback", "x"),
                                      [&](DomainResult) { done.fetch_add(1); });
        if (!last) break;
        ++accepted;
    }
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error(), "Daemon busy: request queue is full");
    EXPECT_GE(accepted, 1024);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    pool.reset();
    EXPECT_EQ(done.load(), accepted);
}

// ------------------------------------------------------------ Core API responses

TEST(CoreResponse, SuccessAndFailureRecords) {
    auto success = build_core_response(CoreRequestSuccess{"id-1", json::object{{"x", 1}}, "trace-1"});
    EXPECT_EQ(json::write(success), R"({"jsonrpc":"2.0","id":"id-1","result":{"value":{"x":1},"meta":{"traceId":"trace-1"}}})");

    auto bare = build_core_response(CoreRequestFailure{-32600, "invalid request", std::nullopt, std::nullopt});
    EXPECT_EQ(json::write(bare), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request","data":null}})");

    protocol::CoreErrorData data;
    data.code = protocol::CoreErrorCode::not_found;
    data.details = json::object{{"message", "gone"}};
    data.outcome = protocol::CoreOutcome::known_failed;
    data.failurePhase = protocol::CoreFailurePhase::execution;
    data.requestId = "id-2";
    auto failure = build_core_response(CoreRequestFailure{-32000, "gone", "id-2", data});
    EXPECT_EQ(json::write(failure),
              R"({"jsonrpc":"2.0","id":"id-2","error":{"code":-32000,"message":"gone","data":{"code":"not_found","details":{"message":"gone"},"retryable":false,"retryAfterMs":null,"outcome":"known_failed","failurePhase":"execution","requestId":"id-2","traceId":null}}})");
}

}  // namespace
}  // namespace dovrel::daemon
