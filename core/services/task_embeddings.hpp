#pragma once
// Keeps one embedding per task current for semantic task search. A
// subscriber to committed task mutations hands the ids of changed tasks to
// one worker thread, "task-embedding-events", which recomputes a task's
// embedding when its text or the model version changed and stores it in
// `TaskEmbedding`. A failed refresh is logged ("asynchronous task embedding
// refresh deferred to reconciliation") and left to the periodic
// reconciliation, which calls `refresh_task_embedding` itself.
//
// The worker's queue holds at most `queue_limit` ids; past it the subscriber
// fails with "task embedding worker is unavailable: ..." and the mutation
// stands (the reconciliation catches the task up later).

#include "core/sqlite/connection.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_embeddings {

inline constexpr std::string_view model_version = "minilm-v2";
inline constexpr std::string_view subscriber_name = "task_embedding_mutation_subscriber";
inline constexpr std::string_view worker_thread_name = "task-embedding-events";
inline constexpr std::string_view log_target = "dovrel_core::services::task_embeddings";
inline constexpr std::string_view deferred_message = "asynchronous task embedding refresh deferred to reconciliation";
inline constexpr std::string_view service_unavailable_message = "embedding service is unavailable";
inline constexpr std::size_t queue_limit = 65536;

// The text a task is embedded on: the title alone when the description is
// blank, else title, one blank and the description as stored.
std::string embedded_text(std::string_view title, std::optional<std::string_view> description);

// The vector as consecutive little-endian 32-bit floats.
std::vector<std::byte> encode_vector(std::span<const float> vector);

enum class RefreshOutcome { skipped, unchanged, written };

// One task on the given connection: reads the live task and its stored
// embedding, and computes and writes a new one when the text hash or the
// model version differ. Errors are the full "task embedding reconciliation
// failed: task_id=... stage=... failed=1 error=..." text (or the service's
// unavailability).
std::expected<RefreshOutcome, std::string> refresh_task_embedding_on(sqlite::Connection& connection,
                                                                     std::string_view task_id);

// The worker's step on the active database; failures are logged as
// deferred to reconciliation.
void refresh_task_embedding(std::string_view task_id);

// Deletion kinds queue nothing.
bool is_deletion_mutation(std::string_view mutation);

// Queues non-blank ids for the worker, starting it on first use.
std::expected<void, std::string> queue_task_ids(std::span<const std::string> task_ids);

// Registers the mutation subscriber on the global hub (once per process).
void register_mutation_subscriber();

// True once every queued id has been processed, within `timeout`.
bool wait_until_idle(std::chrono::milliseconds timeout);

}  // namespace dovrel::services::task_embeddings
