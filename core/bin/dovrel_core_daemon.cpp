// dovrel-core-daemon: the process entry. One straight start-up sequence on
// the main thread, which ends serving the RPC endpoint for the rest of the
// process's life. Normal shutdown does not come back here: the shutdown job
// or the emergency exit end the process themselves.

#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/core_api/workspaces.hpp"
#include "core/daemon/backend_dispatch.hpp"
#include "core/daemon/backend_subscriptions.hpp"
#include "core/daemon/command_line.hpp"
#include "core/daemon/connection_close.hpp"
#include "core/daemon/core_api_adapter.hpp"
#include "core/daemon/control.hpp"
#include "core/daemon/diagnostics.hpp"
#include "core/daemon/domain_actor.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/dovrel_core_daemon_panic_runtime.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/daemon/namespace_lease.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/shutdown.hpp"
#include "core/daemon/startup_hooks.hpp"
#include "core/daemon/startup_steps.hpp"
#include "core/daemon/task_terminal_requests.hpp"
#include "core/daemon/terminal_requests.hpp"
#include "core/daemon/router.hpp"
#include "core/daemon/text.hpp"
#include "core/daemon/transport.hpp"
#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/auth/auth_domain.hpp"
#include "core/domains/db/domain_handler.hpp"
#include "core/domains/speech/speech_domain.hpp"
#include "core/domains/system.hpp"
#include "core/domains/task_creation_runtime/runtime.hpp"
#include "core/domains/task_presentation/presentation_state.hpp"
#include "core/services/task_terminal_binding.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_embeddings.hpp"
#include "core/services/task_worktree_events.hpp"
#include "core/domains/workspace_mutation_runtime/runtime.hpp"
#include "core/domains/workspace_warmup/workspace_warmup.hpp"
#include "core/services/agent_registry_context_snapshot.hpp"
#include "core/services/palette_runtime.hpp"
#include "core/services/resource_deletion.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dovrel;
using namespace dovrel::daemon;

// A start-up failure: the process ends with `status`, after writing
// `Error: ` and the quoted text on standard error.
struct StartupFailure {
    std::string text;
    int status = 1;
};

std::unexpected<StartupFailure> fail(std::string text, int status = 1) {
    return std::unexpected(StartupFailure{std::move(text), status});
}

// A termination signal that came before the watcher runs ends start-up
// here, cleanly: what was acquired is released on the way out.
bool stop_requested() { return termination_flag_set(); }
std::unexpected<StartupFailure> stopped() { return fail({}, 0); }

void write_stderr(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(2, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::string> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p.string();
}

void record_duration(std::string_view phase, StartInstant start, std::chrono::steady_clock::time_point since) {
    record_startup_phase(phase, start, {{"durationMs", elapsed_ms_since(since)}});
}

// One RPC-kind endpoint: its control scope, its domain actor pool and the
// handlers of its domains.
struct RpcEndpoint {
    std::shared_ptr<RouterState> router;
    transport::RpcConnectionHandlers handlers;

    RpcConnectionServe serve(const DaemonState& state) const {
        return [state, router = router, handlers = handlers](std::uint64_t id, AcceptedConnection connection) {
            transport::serve_rpc_connection(
                transport::RpcConnectionContext{id, connection.kind, connection.fd, state, router, handlers});
        };
    }
};

std::expected<RpcEndpoint, std::string> build_rpc_endpoint(const DaemonState& state, ControlScope scope,
                                                           std::vector<DomainId> domains,
                                                           std::shared_ptr<RequestDispatcher> dispatcher) {
    auto pool = build_domain_actor_pool(domains, &execute_domain_job);
    if (!pool) return std::unexpected(pool.error());
    RpcEndpoint endpoint;
    endpoint.router = std::make_shared<RouterState>(std::move(*pool), state, dispatcher);
    endpoint.handlers.is_control_method = &is_control_method;
    endpoint.handlers.handle_control_request = [scope](const DaemonState& s, const transport::JsonRpcRequest& r) {
        return handle_control_request(scope, s, r);
    };
    // Only the terminal endpoint answers requests on a fast path (set by its
    // builder); every other request goes to the router.
    endpoint.handlers.handle_fast_path = nullptr;
    endpoint.handlers.dispatcher = std::move(dispatcher);
    endpoint.handlers.connection_closed = [](const DaemonState&, std::uint64_t) {};
    return endpoint;
}

std::expected<void, StartupFailure> run(int argc, char** argv) {
    // 2. Legacy variables, then the secrets out of the environment before
    // anything can start a child or a thread.
    migrate_legacy_environment();
    StartupSecrets secrets = take_startup_secrets();
    // A client that disconnects must never end the daemon.
    ::signal(SIGPIPE, SIG_IGN);

    if (stop_requested()) return stopped();

    // 3. The process start instant; the diagnostics settings.
    const StartInstant start = std::chrono::steady_clock::now();
    const EnvLookup env = &process_env;
    const DiagnosticsSettings diagnostics = diagnostics_settings(env);
    thread::set_current_name("main");
    recover_panic_report();

    // 4.-6. Logging.
    record_startup_phase("process_entry", start);
    record_startup_phase("tracing_init_start", start);
    log::configure(log_configuration(diagnostics, env));
    daemon_event_log_ready();
    record_startup_phase("tracing_init_complete", start);
    // Connections, pidfds and the terminals all need descriptors; the
    // usual soft limit of 1024 runs out long before the hard one.
    if (auto limits = raise_descriptor_soft_limit()) {
        log::info("descriptor limit", {{"fd_soft_limit", limits->soft ? json::value(*limits->soft) : json::value(nullptr)}});
    } else {
        log::warn("failed to raise the descriptor limit", {{"error", json::value(limits.error())}});
    }
    // 7. From here on an internal failure leaves a private panic report.
    install_daemon_panic_hook();
    record_startup_phase("panic_hook_installed", start);

    // 8. Configuration.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parse_command_line(args, env);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        if (!exit->out.empty()) std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
        if (!exit->err.empty()) write_stderr(exit->err);
        std::fflush(stdout);
        ::_exit(exit->status);
    }
    const Cli& cli = std::get<Cli>(parsed);
    auto paths = require_start_up_paths(cli);
    if (!paths) return fail(paths.error(), 2);
    auto owner = read_desktop_owner_contract(env);
    if (!owner) return fail(owner.error());
    auto instance_id = read_daemon_instance_id(env);
    if (!instance_id) return fail(instance_id.error());
    // The descriptor itself is looked at only once every variable checked out.
    if (auto adopted = adopt_owner_death_fd(owner->owner_death_fd); !adopted) return fail(adopted.error());
    auto generation_id = read_runtime_generation_id(env);
    record_startup_phase("config_parsed", start, startup_summary(cli));

    // 9. The running executable.
    auto binary = executable_path();
    if (!binary) return fail("failed to resolve daemon binary path: " + binary.error());

    // 10. The namespace lease, held until the process ends.
    NamespaceLeaseMetadata record;
    record.daemonPid = static_cast<std::uint32_t>(::getpid());
    record.daemonInstanceId = *instance_id;
    record.ownerPid = owner->owner_pid;
    record.ownerInstanceId = owner->owner_instance_id;
    record.ownerMode = owner->owner_mode;
    record.rpcEndpoint = paths->endpoints[0];
    record.runtimeGenerationId = generation_id;
    record.binaryPath = *binary;
    record.startedAt = lease_timestamp(std::chrono::system_clock::now());
    if (stop_requested()) return stopped();
    auto lease = acquire_namespace_lease(paths->namespace_root, record);
    if (!lease) {
        const auto& e = lease.error();
        if (e.kind == NamespaceLeaseErrorKind::busy) {
            write_stderr("[daemon-namespace-busy]\n");
            log::error("daemon namespace remains locked after handoff timeout",
                       {{"event", "daemon_namespace_busy"},
                        {"namespace_root", json::value(paths->namespace_root.string())},
                        {"holder_daemon_pid", e.holder ? json::value(e.holder->daemonPid) : json::value("")},
                        {"holder_owner_pid", e.holder ? json::value(e.holder->ownerPid) : json::value("")}});
        }
        return fail("failed to acquire daemon namespace lease: " + e.text());
    }

    // 11. The six endpoints, in order. The bound set removes what it bound
    // should start-up fail from here on.
    BoundDaemonListeners bound;
    for (auto label : all_endpoint_labels) {
        const auto& value = paths->endpoints[static_cast<std::size_t>(label)];
        auto listener = bind_daemon_endpoint(label, value, start);
        if (!listener) return fail(listener.error());
        bound.put(label, std::move(*listener));
        bound.register_socket_cleanup_path(value);
    }

    if (stop_requested()) return stopped();

    // 12. The legacy owner file beside the RPC socket.
    remove_legacy_owner_metadata(paths->endpoints[0]);

    // 13. The daemon state.
    BootstrapInputs inputs;
    inputs.start = start;
    inputs.namespace_root = paths->namespace_root;
    inputs.socket_cleanup_paths = bound.socket_cleanup_paths();
    inputs.runtime_generation_id = generation_id;
    inputs.daemon_instance_id = *instance_id;
    inputs.owner = *owner;
    inputs.secrets = std::move(secrets);
    auto state = bootstrap_daemon_state(std::move(inputs), env);
    if (!state) return fail(state.error());
    const DaemonState& daemon_state = *state;
    if (stop_requested()) return stopped();

    // The backend dispatcher (its handlers are built on first use) and the
    // Core API adapter exist before the event bridge starts, which delivers
    // network status changes to the adapter's subscriptions.
    BackendDispatcherOptions backend_options;
    backend_options.daemon_role = std::string(daemon_role_name(daemon_state->role));
    backend_options.daemon_identity = daemon_state->daemon_instance_id;
    backend_options.make_dispatch_context = [role = backend_options.daemon_role, daemon_state] {
        RuntimeDispatchContext context;
        context.daemon_role = role;
        context.backend_events = backend_events_actor_handle(daemon_state);
        return context;
    };
    dovrel::domains::system::set_workspace_warmup_starter(&dovrel::domains::workspace_warmup::start_workspace_warmup);
    dovrel::services::task_terminal_binding::register_removal_subscriber();
    dovrel::services::task_embeddings::register_mutation_subscriber();
    dovrel::services::task_worktree_events::register_broadcast_subscriber();
    dovrel::services::task_agent_sessions::register_activity_subscriber();
    dovrel::domains::system::set_task_presentation_commands([](std::string_view command, std::string_view params) {
        return dovrel::domains::task_presentation::handle_command(command, params);
    });
    backend_options.install_handlers = [daemon_state](DomainHandlerRegistry::Builder& handlers) {
        handlers.set(DomainId::system, dovrel::domains::system::make_system_domain_handler());
        handlers.set(DomainId::database, dovrel::domains::db::make_db_domain_handler(daemon_state));
        handlers.set(DomainId::network_status_runtime, make_network_status_domain_handler(daemon_state));
        handlers.set(DomainId::agent, dovrel::domains::agent::make_agent_domain_handler());
        handlers.set(DomainId::speech, dovrel::domains::speech::make_speech_domain_handler());
        handlers.set(DomainId::auth, dovrel::domains::auth::make_auth_domain_handler());
        handlers.set(DomainId::workspace_mutation_runtime,
                     dovrel::domains::workspace_mutation_runtime::make_workspace_mutation_domain_handler());
        handlers.set(DomainId::task_creation_runtime,
                     dovrel::domains::task_creation_runtime::make_task_creation_domain_handler());
    };
    auto backend = std::make_shared<BackendDispatcher>(std::move(backend_options));
    auto core_api = CoreApiAdapter::create(
        core_api::make_workspace_read_commands(make_daemon_workspace_read_service(daemon_state, backend)));
    if (!core_api) return fail(core_api.error());

    // The state's own machinery joins the phases below.
    StartupSubscriberServices subscriber_services;
    subscriber_services.bridge_hooks.deliver_network_status = [adapter = *core_api](const CoreNetworkStatusBridgeRecord& r) {
        adapter->deliver_network_status(r);
    };
    register_state_startup_steps(std::move(subscriber_services));

    // 14.-15. The terminal data server and the chat stream.
    if (auto r = run_startup_hooks(StartupPhase::terminal_data_server, *state); !r) return fail(r.error());
    if (auto r = run_startup_hooks(StartupPhase::chat_stream, *state); !r) return fail(r.error());

    // 16. Termination signals only set the flag; the watcher acts on it.
    // The handler is in place since the first instruction of `main`.
    if (stop_requested()) return stopped();
    record_startup_phase("termination_signal_handler_installed", start);

    // 17. Watchers.
    auto watchers_begin = std::chrono::steady_clock::now();
    record_startup_phase("watcher_threads_start", start);
    if (auto r = spawn_owner_death_watcher(*state, owner->owner_death_fd); !r) {
        return fail("failed to start owner-death watcher: " + r.error());
    }
    if (auto r = spawn_owner_process_watcher(*state, owner->owner_pid); !r) {
        return fail("failed to start owner process watcher: " + r.error());
    }
    if (auto r = spawn_owner_heartbeat_watcher(time::unix_ms_now()); !r) {
        return fail("failed to start owner heartbeat watcher: " + r.error());
    }
    if (auto r = spawn_termination_watcher(*state); !r) {
        log::warn("failed to start the termination watcher; signals have no effect", {{"error", json::value(r.error())}});
    }
    record_duration("watcher_threads_complete", start, watchers_begin);

    // 18. Event subscribers.
    auto subscribers_begin = std::chrono::steady_clock::now();
    record_startup_phase("event_subscribers_start", start);
    if (auto r = run_startup_hooks(StartupPhase::event_subscribers, *state); !r) return fail(r.error());
    record_duration("event_subscribers_complete", start, subscribers_begin);

    // 19. Background threads.
    auto background_begin = std::chrono::steady_clock::now();
    record_startup_phase("background_threads_start", start);
    if (auto r = run_startup_hooks(StartupPhase::background_threads, *state); !r) return fail(r.error());
    record_duration("background_threads_complete", start, background_begin);
    if (auto r = run_startup_hooks(StartupPhase::child_process_audit, *state); !r) return fail(r.error());

    // 20. Nothing runs between these two markers.
    auto mcp_begin = std::chrono::steady_clock::now();
    record_startup_phase("mcp_preconditions_start", start);
    record_duration("mcp_preconditions_complete", start, mcp_begin);

    // 21. Domain actors: one pool per RPC-kind endpoint. On the RPC endpoint
    // domains 3 to 55 are `backend.invoke`; the terminal, task terminal and
    // Core API handlers join as their subsystems land.
    auto connection_ids = new_connection_id_counter();
    if (auto r = run_startup_hooks(StartupPhase::domain_actor_pools, *state); !r) return fail(r.error());
    auto rpc_dispatcher = std::make_shared<RequestDispatcher>();
    for (std::uint8_t i = 3; i <= 55; ++i) rpc_dispatcher->set(static_cast<DomainId>(i), make_backend_invoke_handler(backend));
    rpc_dispatcher->set(DomainId::backend_events, make_core_api_domain_handler(*core_api));
    std::vector<DomainId> rpc_domains;
    for (std::uint8_t i = 0; i <= 55; ++i) rpc_domains.push_back(static_cast<DomainId>(i));
    auto rpc_endpoint = build_rpc_endpoint(daemon_state, ControlScope::rpc, rpc_domains, rpc_dispatcher);
    if (!rpc_endpoint) return fail(rpc_endpoint.error());
    rpc_endpoint->router->set_admission(make_core_api_admission(*core_api));
    rpc_endpoint->handlers.connection_closed = [adapter = *core_api](const DaemonState&, std::uint64_t id) {
        adapter->connection_closed(id);
        rpc_endpoint_connection_closed(ConnectionCloseHooks{}, id);
    };

    // The events and terminal events endpoints serve backend subscriptions.
    auto events = backend_events_actor_handle(daemon_state);
    auto events_dispatcher = std::make_shared<RequestDispatcher>();
    events_dispatcher->set(DomainId::backend_events, make_backend_subscription_handler(events, false));
    auto events_endpoint =
        build_rpc_endpoint(daemon_state, ControlScope::events, {DomainId::backend_events}, events_dispatcher);
    if (!events_endpoint) return fail(events_endpoint.error());
    events_endpoint->handlers.connection_closed = [events](const DaemonState&, std::uint64_t id) {
        events_connection_closed(events, id);
    };
    auto terminal_runtime = start_terminal_runtime(daemon_state);
    if (!terminal_runtime) return fail(terminal_runtime.error());
    daemon_state->set_terminal_data_server((*terminal_runtime)->data_server);
    // After the terminal sessions stopped, the PTY runtime gets no new
    // sender on the data server.
    register_shutdown_step(ShutdownStep{"close-terminal-data-server", "Closing the terminal data server",
                                        [](const DaemonState& s, const ShutdownRequest&) {
                                            s->mark_terminal_data_server_closed();
                                        }});
    auto terminal_dispatcher = std::make_shared<RequestDispatcher>();
    terminal_dispatcher->set(DomainId::terminal, make_terminal_request_handler(*terminal_runtime));
    terminal_dispatcher->set(DomainId::task_terminal, make_task_terminal_request_handler());
    terminal_dispatcher->set(DomainId::backend_events, make_backend_subscription_handler(events, true));
    auto terminal_endpoint = build_rpc_endpoint(
        daemon_state, ControlScope::terminal, {DomainId::terminal, DomainId::task_terminal, DomainId::backend_events},
        terminal_dispatcher);
    if (!terminal_endpoint) return fail(terminal_endpoint.error());
    terminal_endpoint->handlers.handle_fast_path = make_terminal_fast_path(terminal_dispatcher);
    ConnectionCloseHooks terminal_close_hooks;
    terminal_close_hooks.remove_terminal_session_connection = [runtime = *terminal_runtime](std::uint64_t id) {
        terminal_connection_gone(*runtime, id);
    };
    terminal_endpoint->handlers.connection_closed = [events, terminal_close_hooks](const DaemonState&, std::uint64_t id) {
        terminal_connection_closed(events, terminal_close_hooks, id);
    };

    // The last answers (the accepted shutdown signal among them) reach their
    // clients before the process ends.
    register_shutdown_step(ShutdownStep{"drain-connections", "Flushing client connections",
                                        [](const DaemonState&, const ShutdownRequest&) {
                                            transport::drain_connections(std::chrono::milliseconds(20),
                                                                         std::chrono::milliseconds(500));
                                        }});

    // The threads the `db` domain starts after its writes end with the daemon.
    register_shutdown_step(ShutdownStep{"stop-db-follow-up-threads", "Stopping database follow-up work",
                                        [](const DaemonState&, const ShutdownRequest&) {
                                            services::resource_deletion::stop_recovery_sweep_threads();
                                            services::palette_runtime::stop_snapshot_refresh();
                                            services::agent_registry_runtime_projection::stop_context_snapshot_worker();
                                        }});

    // The task runtime and app runtime actors take no further requests;
    // what they had queued still runs.
    register_shutdown_step(ShutdownStep{"stop-runtime-actors", "Stopping runtime actors",
                                        [](const DaemonState& s, const ShutdownRequest&) {
                                            if (auto actors = s->actor_set(); actors->close_runtime_actors) {
                                                actors->close_runtime_actors();
                                            }
                                        }});

    // 22.-23. Listener threads.
    auto rpc = bound.take(EndpointLabel::rpc);
    if (!rpc) return fail(rpc.error());
    for (auto [label, endpoint] : {std::pair{EndpointLabel::events, &*events_endpoint},
                                   std::pair{EndpointLabel::terminal, &*terminal_endpoint}}) {
        auto listener = bound.take(label);
        if (!listener) return fail(listener.error());
        if (auto r = spawn_daemon_listener_thread(label, std::move(*listener), connection_ids,
                                                  endpoint->serve(daemon_state));
            !r) {
            return fail(r.error());
        }
    }
    for (auto label : {EndpointLabel::terminal_data, EndpointLabel::chat_stream, EndpointLabel::terminal_input}) {
        auto listener = bound.take(label);
        if (!listener) return fail(listener.error());
        if (auto r = spawn_stream_listener_thread(label, std::move(*listener)); !r) return fail(r.error());
    }

    // 24. Serve the RPC endpoint on the main thread; this does not return.
    serve_rpc_listener(*rpc, connection_ids, rpc_endpoint->serve(daemon_state));
}

}  // namespace

// Before anything else runs, static initialisers included, so that a
// termination signal at any moment of start-up ends the process through its
// own clean-up. The flag it sets is a constant-initialised atomic.
__attribute__((constructor(101))) void install_early_termination_handler() {
    install_termination_signal_handler();
    memory::configure_allocator();
}

int main(int argc, char** argv) {
    // 1. The readiness probe touches nothing else.
    if (argc == 2 && std::strcmp(argv[1], "--dovrel-runtime-check") == 0) {
        std::fputs("DOVREL_RUNTIME_READY 1\n", stdout);
        return 0;
    }
    auto result = run(argc, argv);
    // Only failures come back here; whatever was acquired has been released.
    if (result.error().status == 0) {
        log::info("termination signal received during start-up; exiting");
        log::flush();
        ::_exit(0);
    }
    write_stderr("Error: " + debug_quote(result.error().text) + "\n");
    log::flush();
    ::_exit(result.error().status);
}
