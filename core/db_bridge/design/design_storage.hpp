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
//
// The design of a workspace and its documents (the `design` collection's
// tab strip) run on a connection the caller holds for the whole method:
//
//   design_ensure                          the workspace's Design row, created when missing
//   design_get                             the workspace's Design row, or none
//   design_documents_by_activity           live open (or closed) documents by position
//   design_document_find_id                id of the live document with that doc id, or none
//   design_document_get                    the live document, or none
//   design_document_insert                 a new closed document at position 0
//   design_documents_soft_delete_except    stamps deleted_at on the live documents not kept
//   design_documents_set_active            every document of the design, live or not
//   design_thread_artifact_update          the block's present fields and updated_at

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

// One artifact block's changes (`changesetJson` of the `design` collection):
// an absent or null member leaves its column unchanged.
struct DesignThreadArtifactUpdate {
    std::optional<std::string> artifact_type;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> structured_json;
    std::optional<std::int32_t> event_index;
    std::optional<std::int32_t> block_index;
};

// Designs and documents.
Stored<json::object> design_ensure(sqlite::Connection& c, std::string_view workspace_id, std::string_view project_id);
Stored<std::optional<json::object>> design_get(sqlite::Connection& c, std::string_view workspace_id);
Stored<json::array> design_documents_by_activity(sqlite::Connection& c, std::string_view design_id, bool active);
Stored<std::optional<std::string>> design_document_find_id(sqlite::Connection& c, std::string_view design_id,
                                                           std::string_view doc_id);
Stored<std::optional<json::object>> design_document_get(sqlite::Connection& c, std::string_view document_id);
// Returns the new document's id.
Stored<std::string> design_document_insert(sqlite::Connection& c, std::string_view design_id, std::string_view doc_id,
                                           std::string_view label, std::string_view now);
Stored<void> design_documents_soft_delete_except(sqlite::Connection& c, std::string_view now,
                                                 std::string_view design_id, const std::vector<std::string>& keep);
Stored<void> design_documents_set_active(sqlite::Connection& c, std::string_view design_id, bool active,
                                         std::optional<std::int64_t> position);
Stored<void> design_thread_artifact_update(sqlite::Connection& c, std::string_view artifact_id,
                                           const DesignThreadArtifactUpdate& changes, std::string_view now);
Stored<std::optional<json::object>> design_thread_artifact_get(sqlite::Connection& c, std::string_view artifact_id);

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
