#pragma once
// The `workspaces` collection of the `db` domain: lists with counts, lookups,
// the operational snapshot with bindings, creation and update, per-workspace
// view state, trash, deletion jobs and restore. Each method runs on one
// pooled connection and answers one JSON value or the error text.

#include "core/domains/db/dispatcher.hpp"

#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view workspaces_collection = "workspaces";
inline constexpr std::string_view workspace_not_found_message = "workspace not found";
inline constexpr std::string_view workspace_id_or_id_missing_message = "missing required field: workspaceId or id";
inline constexpr std::string_view managed_workspace_message =
    "A managed repository workspace must retain its recorded folder and checkout mode.";

DbResult handle_workspaces_collection(std::string_view method, std::string_view args_text,
                                      const DatabasePool& database);

}  // namespace dovrel::domains::db
