#pragma once
// The `designThreads`, `designThreadMessages`, `designThreadArtifacts` and
// `designDocuments` collections of the `db` domain: argument reading and
// reply encodings over the design storage operations
// (core/db_bridge/design/design_storage.hpp).
//
//   designThreads          list, listByDocumentId, get*, create, update*, delete,
//                          listBranches (always fails)
//   designThreadMessages   list, create, delete, clear, createBatch (always fails)
//   designThreadArtifacts  list, replace (one transaction), clear
//   designDocuments        updateSnapshot, updatePhase, getContent
// * `get` and `update` reply null or a JSON string holding the row's JSON
//   text; `getContent` replies {canvasSnapshot, notesHtml, phase} or null.

#include "core/domains/db/dispatcher.hpp"

#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view design_list_branches_not_served = "designThreads listBranches not yet in dispatcher";
inline constexpr std::string_view design_create_batch_not_served =
    "designThreadMessages createBatch not yet in dispatcher";
inline constexpr std::string_view design_missing_artifacts = "missing artifacts";

DbResult handle_design_threads_command(std::string_view method, const json::value& args, const DatabasePool& database);
DbResult handle_design_thread_messages_command(std::string_view method, const json::value& args,
                                               const DatabasePool& database);
DbResult handle_design_thread_artifacts_command(std::string_view method, const json::value& args,
                                                const DatabasePool& database);
DbResult handle_design_documents_command(std::string_view method, const json::value& args,
                                         const DatabasePool& database);

}  // namespace dovrel::domains::db
