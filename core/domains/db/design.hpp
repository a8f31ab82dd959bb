#pragma once
// The `design` collection of the `db` domain: a workspace's design documents
// in the desktop's tab strip, their threads, messages and artifact blocks,
// in 30 methods over the design storage operations
// (core/db_bridge/design/design_storage.hpp).
//
// Documents are live while `deleted_at` is NULL and open while `is_active`;
// the open documents of a design carry the dense positions 0..n-1 of the tab
// strip (a closed document sits at 0). Every method taking `workspaceId` and
// `projectId` first ensures the workspace's Design row; `getDesign` only
// looks. At most 200 live documents survive a `documentsCreate`.
//
// Replies: row objects with snake_case keys in column order, arrays of
// them, or null; `getDesign`, `documentsGet`, `documentsUpdate`,
// `threadsGet`, `threadsUpdateTitle`, `threadsUpdateAgent` and
// `artifactsUpdate` answer the row's JSON text as one JSON string (or
// null). Each method holds one pooled connection; its statements commit one
// by one.

#include "core/domains/db/dispatcher.hpp"

#include <cstdint>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::int64_t design_documents_list_default_limit = 50;
inline constexpr std::int64_t design_live_documents_kept = 200;

DbResult handle_design_collection(std::string_view method, std::string_view args_text, const DatabasePool& database);

}  // namespace dovrel::domains::db
