#include "core/services/agent_registry_context_snapshot.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace dovrel::services::agent_registry_runtime_projection {
namespace {

constexpr std::string_view identity_changed = "Active database identity changed before persistence; discard the stale result";
constexpr std::string_view log_target = "agent_registry_runtime_projection";

struct Job {
    ActiveContextSnapshotDescriptor descriptor;
    std::optional<db_lifecycle::ActiveDatabaseConfig> identity;
    std::string capture_error;  // when there is no identity
    std::uint64_t sequence = 0;
};

// Lock order: state before mailbox.
std::mutex state_mutex;
std::optional<ActiveContextSnapshotDescriptor> current;  // guarded by state_mutex
std::uint64_t sequence = 0;                              // guarded by state_mutex

std::mutex mailbox_mutex;
std::condition_variable_any mailbox_ready;
std::optional<Job> mailbox;  // guarded by mailbox_mutex

std::mutex builder_mutex;
RuntimeSnapshotBuilder installed_builder;  // guarded by builder_mutex

struct Worker {
    std::once_flag once;
    std::expected<void, std::string> started = std::unexpected(std::string("not started"));
    std::atomic<bool> running = false;
    dovrel::thread::Thread thread;  // joined by stop_context_snapshot_worker
};
// Never destroyed: a worker that was not stopped is still waiting when the
// process ends, after the thread registry it would report to is gone.
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

std::uint64_t saturating_next(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

void clear_locked() {
    current.reset();
    sequence = 0;
    std::lock_guard mail(mailbox_mutex);
    mailbox.reset();
}

std::expected<json::value, std::string> build(const Job& job) {
    if (!job.identity) return std::unexpected(job.capture_error);
    RuntimeSnapshotBuilder builder;
    {
        std::lock_guard lock(builder_mutex);
        builder = installed_builder;
    }
    if (!builder) return std::unexpected(std::string("agent registry runtime snapshot builder is not installed"));
    return builder(*job.identity);
}

// The job's publication, refused when its database is no longer the active one.
std::expected<bool, std::string> publish_job(const Job& job, const std::expected<json::value, std::string>& result) {
    if (job.identity) {
        auto active = db_lifecycle::active_database_config();
        if (!active) return std::unexpected(std::string(db_lifecycle::not_initialized_message));
        if (*active != *job.identity) return std::unexpected(std::string(identity_changed));
    }
    return publish_context_registry_snapshot(job.descriptor, job.sequence, result);
}

void worker_loop(std::stop_token stop) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mailbox_mutex);
            if (!mailbox_ready.wait(lock, stop, [] { return mailbox.has_value(); })) return;
            job = std::move(*mailbox);
            mailbox.reset();
        }
        if (!is_current_context_snapshot(job.descriptor, job.sequence)) continue;
        const auto began = std::chrono::steady_clock::now();
        auto result = build(job);
        if (!is_current_context_snapshot(job.descriptor, job.sequence)) continue;
        auto published = publish_job(job, result);
        if (published) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            log::event(log::Level::debug, log_target, "agent registry context snapshot refresh completed",
                       {{"event", "active_context_snapshot_refresh_completed"},
                        {"context_id", json::text_value(job.descriptor.contextId)},
                        {"generation", job.descriptor.generation},
                        {"published", *published},
                        {"status", result ? "ready" : "failed"},
                        {"duration_ms", ms.count()}});
        } else {
            log::event(log::Level::warn, log_target, "agent registry context snapshot publish failed",
                       {{"context_id", json::text_value(job.descriptor.contextId)},
                        {"generation", job.descriptor.generation},
                        {"error", json::text_value(published.error())}});
        }
    }
}

std::expected<void, std::string> start_worker() {
    auto& w = worker();
    std::call_once(w.once, [&w] {
        auto spawned = dovrel::thread::spawn("agent-registry-context-snapshot", &worker_loop);
        if (!spawned) {
            w.started = std::unexpected("failed to start agent registry snapshot worker: " + spawned.error().message());
            return;
        }
        w.thread = std::move(*spawned);
        w.started = {};
        w.running = true;
    });
    return w.started;
}

}  // namespace

void set_runtime_snapshot_builder_if_unset(RuntimeSnapshotBuilder builder) {
    std::lock_guard lock(builder_mutex);
    if (!installed_builder) installed_builder = std::move(builder);
}

bool is_current_context_snapshot(const ActiveContextSnapshotDescriptor& descriptor, std::uint64_t seq) {
    std::lock_guard lock(state_mutex);
    return current && *current == descriptor && sequence == seq;
}

std::optional<std::pair<ActiveContextSnapshotDescriptor, std::uint64_t>> current_context_snapshot() {
    std::lock_guard lock(state_mutex);
    if (!current) return std::nullopt;
    return std::pair{*current, sequence};
}

std::expected<void, std::string> request_context_registry_snapshot(const ActiveContext& context, std::uint64_t generation) {
    if (generation == 0) return std::unexpected(std::string("active-context registry generation must be positive"));
    ActiveContextSnapshotDescriptor descriptor{context.id, context.project_id, context.workspace_id,
                                               context.project_scope ? "project" : "workspace", generation};
    Job job{descriptor, db_lifecycle::active_database_config(), {}, 0};
    if (!job.identity) job.capture_error = std::string(db_lifecycle::not_initialized_message);
    auto started = start_worker();
    {
        std::lock_guard lock(state_mutex);
        if (current && *current == descriptor) {
            sequence = saturating_next(sequence);
        } else {
            current = descriptor;
            sequence = 1;
        }
        job.sequence = sequence;
        if (started && worker().running) {
            {
                std::lock_guard mail(mailbox_mutex);
                mailbox = std::move(job);
            }
            mailbox_ready.notify_one();
            return {};
        }
    }
    // No worker: publish the failure at once.
    const std::string why = started ? std::string("agent registry snapshot worker stopped") : started.error();
    auto published = publish_job(job, std::unexpected(why));
    if (!published) return std::unexpected(published.error());
    return {};
}

std::expected<bool, std::string> publish_context_registry_snapshot(const ActiveContextSnapshotDescriptor& d, std::uint64_t seq,
                                                                   const std::expected<json::value, std::string>& result) {
    json::object envelope;
    envelope.reserve(11);
    envelope.emplace("schemaVersion", 1);
    envelope.emplace("contextId", json::text_value(d.contextId));
    envelope.emplace("activeContextProjectionId", json::text_value(d.contextId));
    envelope.emplace("generation", d.generation);
    envelope.emplace("sequence", seq);
    envelope.emplace("projectId", json::text_value(d.projectId));
    envelope.emplace("workspaceId", json::text_value(d.workspaceId));
    envelope.emplace("scope", json::text_value(d.scope));
    if (result) {
        envelope.emplace("status", "ready");
        envelope.emplace("error", nullptr);
        envelope.emplace("registry", *result);
    } else {
        std::string error = sanitize_status_text(result.error());
        if (text::is_blank(error)) error = std::string(context_snapshot_unavailable);
        envelope.emplace("status", "failed");
        envelope.emplace("error", json::text_value(error));
        envelope.emplace("registry", nullptr);
    }
    std::string text;
    text.reserve(128);
    json::write(text, envelope);
    std::lock_guard lock(state_mutex);
    if (!current || *current != d || sequence != seq) return false;
    runtime::event_emitter::emit_retained(std::string(context_snapshot_channel), "current", std::move(text));
    return true;
}

std::expected<void, std::string> republish_context_snapshot(const json::value& snapshot) {
    ActiveContextSnapshotDescriptor d;
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(state_mutex);
        if (!current) return {};
        sequence = saturating_next(sequence);
        d = *current;
        seq = sequence;
    }
    auto published = publish_context_registry_snapshot(d, seq, snapshot);
    if (!published) return std::unexpected(published.error());
    return {};
}

void clear_context_registry_snapshot() {
    std::lock_guard lock(state_mutex);
    clear_locked();
}

void retain_context_registry_snapshot(std::string_view context_id) {
    const auto trimmed = text::trim(context_id);
    std::lock_guard lock(state_mutex);
    if (current && current->contextId != trimmed) clear_locked();
}

void stop_context_snapshot_worker() {
    auto& w = worker();
    if (!w.running.exchange(false)) return;
    w.thread.request_stop();
    mailbox_ready.notify_all();
    w.thread.join();
}

}  // namespace dovrel::services::agent_registry_runtime_projection
