#pragma once
// Design storage: the threads, messages and artifact blocks of design
// documents, and the document content the canvas writes. One place for
// every caller: the `designThreads`, `designThreadMessages`,
// `designThreadArtifacts` and `designDocuments` collections of the `db`
// domain, and the `design` collection.
//
// Each operation takes the shared pool, holds one pooled connection for its
// statements and answers row objects (snake_case keys in column order, see
// rows.hpp) or the framed error text. A live thread or document is one whose
// `deleted_at` is NULL. New ids are random UUIDs; "now" is
// `now_sql_datetime()`.
//
//   operation                              result
//   design_threads_list_by_document        live threads of a document, latest update first
//   design_thread_get                      the live thread, or none
//   design_thread_create                   the new thread
//   design_thread_update_title / _agent    the updated live thread, or none
//   design_thread_soft_delete              stamps deleted_at (messages and artifacts stay)
//   design_thread_messages_list            messages by created_at
//   design_thread_message_create           the new message (the thread's updated_at moves)
//   design_thread_message_delete / _clear
//   design_thread_artifacts_list           blocks by event, then block index
//   design_thread_artifact_insert          one new block, on the caller's connection
//   design_thread_artifacts_replace        clear and insert in one transaction: the new blocks
//   design_thread_artifacts_clear
//   design_document_update_snapshot / _phase   on the live document; no document is no error
//   load_design_document_content_row       notes, snapshot and phase of the live document, or none

#include "core/db_bridge/design/rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

struct DesignThreadCreate {
    std::string document_id;
    std::string design_id;
    std::optional<std::string> title;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_model;
    std::optional<std::string> parent_thread_id;
    std::optional<std::string> branch_meta;
};

struct DesignThreadMessageCreate {
    std::string thread_id;
    std::string role;
    std::string content;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_input;
    std::optional<std::string> conversation_id;
    std::optional<std::string> tool_use_id;
    std::optional<std::string> metadata;
};

struct DesignThreadArtifactInput {
    std::string artifact_type;
    std::optional<std::string> title;
    std::string content;
    std::optional<std::string> structured_json;
    std::int32_t event_index = 0;
    std::int32_t block_index = 0;
};

struct DesignDocumentContent {
    std::string notes_html;
    std::string canvas_snapshot;
    std::string phase;
};

// Threads.
Stored<json::array> design_threads_list_by_document(const DatabasePool& pool, std::string_view document_id);
Stored<std::optional<json::object>> design_thread_get(const DatabasePool& pool, std::string_view thread_id);
Stored<json::object> design_thread_create(const DatabasePool& pool, const DesignThreadCreate& thread);
Stored<std::optional<json::object>> design_thread_update_title(const DatabasePool& pool, std::string_view thread_id,
                                                               std::string_view title, bool title_enriched);
Stored<std::optional<json::object>> design_thread_update_agent(const DatabasePool& pool, std::string_view thread_id,
                                                               const std::optional<std::string>& agent_id,
                                                               const std::optional<std::string>& agent_model);
Stored<void> design_thread_soft_delete(const DatabasePool& pool, std::string_view thread_id);

// Messages.
Stored<json::array> design_thread_messages_list(const DatabasePool& pool, std::string_view thread_id);
Stored<json::object> design_thread_message_create(const DatabasePool& pool, const DesignThreadMessageCreate& message);
Stored<void> design_thread_message_delete(const DatabasePool& pool, std::string_view message_id);
Stored<void> design_thread_messages_clear(const DatabasePool& pool, std::string_view thread_id);

// Artifact blocks.
Stored<json::array> design_thread_artifacts_list(const DatabasePool& pool, std::string_view thread_id);
Stored<json::object> design_thread_artifact_insert(sqlite::Connection& c, std::string_view thread_id,
                                                   const DesignThreadArtifactInput& artifact);
Stored<json::array> design_thread_artifacts_replace(const DatabasePool& pool, std::string_view thread_id,
                                                    const std::vector<DesignThreadArtifactInput>& artifacts);
Stored<void> design_thread_artifacts_clear(const DatabasePool& pool, std::string_view thread_id);

// Documents.
Stored<void> design_document_update_snapshot(const DatabasePool& pool, std::string_view document_id,
                                             std::string_view snapshot);
Stored<void> design_document_update_phase(const DatabasePool& pool, std::string_view document_id,
                                          std::string_view phase);
Stored<std::optional<DesignDocumentContent>> load_design_document_content_row(const DatabasePool& pool,
                                                                              std::string_view document_id);

}  // namespace dovrel::domains::db
