#include "core/daemon/startup_steps.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/daemon/health.hpp"
#include "core/daemon/host_resume.hpp"
#include "core/daemon/memory_pressure.hpp"
#include "core/daemon/shutdown.hpp"
#include "core/daemon/startup_hooks.hpp"
#include "core/runtime/chat_stream_scheduler.hpp"
#include "core/runtime/daemon_jobs.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/terminal_data/chat_stream.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/services/background_job_scheduler.hpp"

#include <atomic>
#include <utility>

#include <unistd.h>

namespace dovrel::daemon {
namespace {

namespace cs = runtime::chat_stream;

// The chat session runtime registry before any chat session exists.
class EmptyChatRuntimeRegistry final : public cs::ChatRuntimeRegistryPort {
public:
    std::optional<cs::ChatRuntimeBaseline> read_runtime_baseline(const std::string&) override { return std::nullopt; }
};

}  // namespace

std::expected<void, std::string> start_chat_stream(const DaemonState& state) {
    // The server's per-class counters start with every priority class at 0.
    ChatStreamCounters counters;
    for (std::size_t c = 0; c < runtime::priority_class_count; ++c) {
        auto name = std::string(runtime::priority_class_name(static_cast<runtime::PriorityClass>(c)));
        counters.servedBytesByClass[name] = 0;
        counters.maxWaitMsByClass[name] = 0;
    }
    chat_stream_counters().store(std::move(counters));

    auto shared = std::make_shared<cs::ChatStreamShared>();
    auto server = std::make_shared<terminal_data::chat::ChatStreamServer>(shared, state->daemon_instance_id);
    auto scheduler = cs::ChatStreamScheduler::start(shared, server, std::make_shared<EmptyChatRuntimeRegistry>());
    if (!scheduler) return std::unexpected(scheduler.error().message);
    server->set_observer([](const terminal_data::chat::ChatStreamServer::View& v) {
        auto c = chat_stream_counters().load_or_default();
        c.activeConnections = v.active ? 1 : 0;
        c.subscribedRuntimes = v.subscribed_runtimes;
        c.replayBatches = v.replay_batches;
        c.replayBytes = v.replay_bytes;
        c.registryIndexedRuntimes = v.registry_entries;
        c.registryRevision = v.registry_revision;
        c.writerQueuedBytes = v.writer_queued_bytes;
        c.reconnects = v.counters.reconnections;
        c.protocolErrors = v.counters.failed_controls;
        c.authenticationAccepted = v.counters.handshakes;
        c.authenticationFailures = v.counters.handshake_failures;
        c.authenticationTimedOut = v.counters.handshake_timeouts;
        chat_stream_counters().store(std::move(c));
    });
    auto token = std::make_shared<const std::string>(state->client_token().value_or(std::string()));
    // At most this many chat stream connections are served at once (only
    // one is active; the others are in their handshake or being replaced).
    static constexpr std::uint64_t max_chat_connections = 64;
    auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
    set_stream_connection_handler(EndpointLabel::chat_stream, [server, token, live](std::uint64_t, AcceptedConnection connection) {
        if (live->fetch_add(1) >= max_chat_connections) {
            live->fetch_sub(1);
            ::close(connection.fd);
            return;
        }
        terminal_data::chat::serve_chat_stream_connection(connection.fd, token, server);
        live->fetch_sub(1);
    });
    state->set_chat_stream(std::move(shared), std::make_shared<cs::ChatStreamScheduler>(std::move(*scheduler)));
    return {};
}

std::expected<void, std::string> start_event_subscribers(const DaemonState& state, StartupSubscriberServices services) {
    auto subscribers = StartupSubscribers::start(state, runtime::event_emitter::emitter(), std::move(services));
    if (!subscribers) return std::unexpected(subscribers.error());
    state->set_startup_subscribers(std::move(*subscribers));
    return {};
}

std::expected<void, std::string> start_background_machinery(const DaemonState& state) {
    // Memory pressure: without PSI the daemon runs on, and admission never
    // defers for pressure.
    if (auto monitor = MemoryPressureMonitor::start(state->memory_pressure)) {
        state->keep_alive(std::shared_ptr<MemoryPressureMonitor>(std::move(*monitor)));
    } else {
        log::warn(memory_pressure_unavailable_warning, {{"error", json::value(monitor.error())}});
    }

    // Daemon jobs and background jobs report through the process-wide emitter.
    runtime::DaemonJobRuntimeConfig jobs_config;
    jobs_config.publish = [](std::string_view channel, std::string payload) {
        runtime::event_emitter::emit(std::string(channel), std::move(payload));
    };
    state->set_daemon_jobs(std::make_shared<runtime::DaemonJobRuntime>(std::move(jobs_config)));

    services::background_job_scheduler::BackgroundJobSystemOptions background;
    background.publish = [](std::string_view channel, json::value payload) {
        runtime::event_emitter::emit(std::string(channel), json::write(payload));
    };
    auto system = std::make_shared<services::background_job_scheduler::BackgroundJobSystem>(
        services::background_job_scheduler::start_background_jobs(std::move(background)));
    state->set_background_jobs(system);
    register_shutdown_step(ShutdownStep{"stop-background-jobs", "Stopping background jobs",
                                        [weak = std::weak_ptr(system)](const DaemonState&, const ShutdownRequest&) {
                                            if (auto s = weak.lock()) s->scheduler->shutdown(background_jobs_shutdown_reason);
                                        }});

    auto watcher = HostResumeWatcher::start();
    if (!watcher) {
        log::warn("host resume is not observed; resume recovery runs only on other signals",
                  {{"error", json::value(watcher.error())}});
    } else {
        state->keep_alive(std::shared_ptr<HostResumeWatcher>(std::move(*watcher)));
    }
    return {};
}

void register_state_startup_steps(StartupSubscriberServices services) {
    register_startup_hook(StartupPhase::chat_stream, "chat-stream-scheduler", &start_chat_stream);
    register_startup_hook(StartupPhase::event_subscribers, "event-subscribers",
                          [services = std::move(services)](const DaemonState& state) {
                              return start_event_subscribers(state, services);
                          });
    register_startup_hook(StartupPhase::background_threads, "background-machinery", &start_background_machinery);
}

}  // namespace dovrel::daemon
