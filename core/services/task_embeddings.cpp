#include "core/services/task_embeddings.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/files/filesystem_utils.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/embeddings.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace dovrel::services::task_embeddings {
namespace {

constexpr std::string_view candidate_sql =
    "SELECT t.id, t.title, t.description, te.text_hash, te.model_version FROM Task t "
    "JOIN TaskGroup tg ON tg.id = t.group_id JOIN Board b ON b.id = tg.board_id "
    "JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = w.project_id "
    "LEFT JOIN TaskEmbedding te ON te.task_id = t.id "
    "WHERE t.id = ?1 AND t.deleted_at IS NULL AND t.deletion_state IS NULL "
    "AND tg.deleted_at IS NULL AND tg.deletion_state IS NULL AND b.deleted_at IS NULL "
    "AND w.deleted_at IS NULL AND w.deletion_state IS NULL "
    "AND p.deleted_at IS NULL AND p.deletion_state IS NULL AND p.archived = 0 LIMIT 1";

constexpr std::string_view write_sql =
    "INSERT OR REPLACE INTO TaskEmbedding (task_id, embedding, text_hash, model_version) VALUES (?1, ?2, ?3, ?4)";

std::string stage_failure(std::string_view task_id, std::string_view stage, std::string_view error) {
    return "task embedding reconciliation failed: task_id=" + std::string(task_id) + " stage=" + std::string(stage) +
           " failed=1 error=" + std::string(error);
}

void log_deferred(std::string_view task_id, std::string_view error) {
    log::event(log::Level::warn, log_target, deferred_message,
               {{"task_id", boost::json::value(boost::json::string_view(task_id))},
                {"error", boost::json::value(boost::json::string_view(error))}});
}

struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool started = false;
    bool busy = false;
};

// Lives until the process ends: the detached worker may still wait on it
// while static objects are destroyed.
Worker& worker() {
    static Worker* instance = new Worker;
    return *instance;
}

void run_worker(std::stop_token) {
    auto& w = worker();
    for (;;) {
        std::string task_id;
        {
            std::unique_lock lock(w.mutex);
            w.busy = false;
            w.changed.notify_all();
            w.changed.wait(lock, [&] { return !w.queue.empty(); });
            task_id = std::move(w.queue.front());
            w.queue.pop_front();
            w.busy = true;
        }
        refresh_task_embedding(task_id);
    }
}

}  // namespace

std::string embedded_text(std::string_view title, std::optional<std::string_view> description) {
    if (!description || text::is_blank(*description)) return std::string(title);
    std::string out(title);
    out += ' ';
    out += *description;
    return out;
}

std::vector<std::byte> encode_vector(std::span<const float> vector) {
    std::vector<std::byte> out(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xffu);
    }
    return out;
}

std::expected<RefreshOutcome, std::string> refresh_task_embedding_on(sqlite::Connection& connection,
                                                                     std::string_view task_id) {
    if (!embeddings::model_ready()) return std::unexpected(std::string(service_unavailable_message));
    auto select = connection.prepare_cached(candidate_sql);
    if (!select) return std::unexpected(stage_failure(task_id, "load", select.error().message));
    if (auto bound = (*select)->bind_text(1, task_id); !bound)
        return std::unexpected(stage_failure(task_id, "load", bound.error().message));
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stage_failure(task_id, "load", stepped.error().message));
    if (!*stepped) return RefreshOutcome::skipped;
    const std::string title = (*select)->column_text(1);
    const std::optional<std::string> description = (*select)->column_optional_text(2);
    const std::optional<std::string> stored_hash = (*select)->column_optional_text(3);
    const std::optional<std::string> stored_version = (*select)->column_optional_text(4);
    (void)(*select)->reset();

    const std::string text = embedded_text(title, description);
    const std::string hash = files::filesystem_utils::sha256_hex(text);
    if (stored_hash == hash && stored_version == model_version) return RefreshOutcome::unchanged;

    auto vector = embeddings::embed_text(text);
    if (!vector) return std::unexpected(stage_failure(task_id, "inference", vector.error()));
    const auto blob = encode_vector(*vector);
    auto write = connection.prepare_cached(write_sql);
    if (!write) return std::unexpected(stage_failure(task_id, "storage", write.error().message));
    sqlite::Result<void> bound = (*write)->bind_text(1, task_id);
    if (bound) bound = (*write)->bind_blob(2, blob);
    if (bound) bound = (*write)->bind_text(3, hash);
    if (bound) bound = (*write)->bind_text(4, model_version);
    if (!bound) return std::unexpected(stage_failure(task_id, "storage", bound.error().message));
    if (auto done = (*write)->step(); !done) return std::unexpected(stage_failure(task_id, "storage", done.error().message));
    return RefreshOutcome::written;
}

void refresh_task_embedding(std::string_view task_id) {
    auto pool = db_lifecycle::current_database();
    if (!pool) {
        log_deferred(task_id, "task embedding database is unavailable: " + std::string(db_lifecycle::not_initialized_message));
        return;
    }
    auto connection = pool->get();
    if (!connection) {
        log_deferred(task_id, "task embedding database connection failed: " + connection.error().message);
        return;
    }
    if (auto refreshed = refresh_task_embedding_on(**connection, task_id); !refreshed)
        log_deferred(task_id, refreshed.error());
}

bool is_deletion_mutation(std::string_view mutation) {
    static constexpr std::string_view words[] = {"delete",           "deleted",          "task_deleted",
                                                 "task_group_deleted", "permanent_delete", "permanently_deleted",
                                                 "purged"};
    return std::ranges::find(words, mutation) != std::end(words);
}

std::expected<void, std::string> queue_task_ids(std::span<const std::string> task_ids) {
    auto& w = worker();
    std::lock_guard lock(w.mutex);
    for (const auto& raw : task_ids) {
        const std::string_view id = text::trim(raw);
        if (id.empty()) continue;
        if (!w.started) {
            auto spawned = thread::spawn(std::string(worker_thread_name), run_worker);
            if (!spawned)
                return std::unexpected("task embedding worker is unavailable: spawn task embedding event worker: " +
                                       spawned.error().message());
            spawned->detach();
            w.started = true;
        }
        if (w.queue.size() >= queue_limit)
            return std::unexpected("task embedding worker is unavailable: the queue is full (" +
                                   std::to_string(queue_limit) + " task ids)");
        w.queue.emplace_back(id);
    }
    w.changed.notify_all();
    return {};
}

void register_mutation_subscriber() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::DomainEventHub::global().subscribe(
            std::string(subscriber_name), runtime::DomainEventKind::task_mutation_committed,
            [](const runtime::DomainEvent& event) -> std::expected<void, std::string> {
                const auto* mutation = std::get_if<runtime::TaskMutationCommitted>(&event.payload.value);
                if (!mutation || is_deletion_mutation(mutation->mutation)) return {};
                return queue_task_ids(mutation->task_ids);
            });
    });
}

bool wait_until_idle(std::chrono::milliseconds timeout) {
    auto& w = worker();
    std::unique_lock lock(w.mutex);
    return w.changed.wait_for(lock, timeout, [&] { return w.queue.empty() && !w.busy; });
}

}  // namespace dovrel::services::task_embeddings
