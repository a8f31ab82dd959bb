#pragma once
// Chat storage of the `db` domain: the sidechat record of a workspace and
// the message pairs of a thread (one user and one assistant message each,
// the assistant message with its cited sources and its artifacts), plus the
// exploration and visualizer thread artifact sets (thread_artifacts.hpp).
//
// Collections served here (all arms):
//   threads           sidechatEnsure, sidechatGet, sidechatUpdate,
//                     messagePairsList, messagePairsCreate, messagePairsClear,
//                     messagePairsDelete, userMessageSave, assistantMessageSave,
//                     messageSourcesSave, messageSourcesList,
//                     messageArtifactsSave, messageArtifactsList,
//                     exploration/visualizerArtifactsList, ...Replace, ...Clear
//   messagePairs      delete
//   userMessage       save
//   assistantMessage  save
//   messageSources    save, list
//   messageArtifacts  save, list
// A method reached under two names runs the same operation. Rows are
// snake_case objects in column order with times as stored (rows.hpp).
//
// Replacing the sources or artifacts of a message deletes the old set and
// inserts the new one in one transaction: a failing insert keeps the old set.

#include "core/db_bridge/design/rows.hpp"
#include "core/domains/db/dispatcher.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

// ------------------------------------------------------------ sidechat

// The workspace an id names: the id of a Workspace row, else the workspace
// of the Board row with that id, else the id itself.
Stored<std::string> resolve_sidechat_workspace_id(sqlite::Connection& c, std::string_view id);
// The Sidechat rows of the resolved workspace.
Stored<json::array> list_workspace_sidechats(sqlite::Connection& c, std::string_view id);
// The first Sidechat row of a workspace id (not resolved), or none.
Stored<std::optional<json::object>> sidechat_find_by_workspace_id(sqlite::Connection& c, std::string_view workspace_id);
// The first row of `list_workspace_sidechats`, or none.
Stored<std::optional<json::object>> sidechat_get_by_workspace(sqlite::Connection& c, std::string_view id);

// ------------------------------------------------------------ messages

Stored<json::object> user_message_save(const DatabasePool& pool, std::string_view message_pair_id,
                                       std::string_view content);
Stored<json::object> assistant_message_save(const DatabasePool& pool, std::string_view message_pair_id,
                                            std::string_view content, const std::optional<std::string>& tool_calls_json,
                                            const std::optional<std::string>& error_message);
// `sources_json` / `artifacts_json`: a JSON array of input records; a text
// that does not decode fails before anything is written.
Stored<json::array> message_sources_save(const DatabasePool& pool, std::string_view assistant_message_id,
                                         std::string_view sources_json);
Stored<json::array> message_artifacts_save(const DatabasePool& pool, std::string_view assistant_message_id,
                                           std::string_view artifacts_json);
Stored<json::array> message_sources_list_json(const DatabasePool& pool, std::string_view assistant_message_id);
Stored<json::array> message_artifacts_list_json(const DatabasePool& pool, std::string_view assistant_message_id);
Stored<void> message_pair_delete(const DatabasePool& pool, std::string_view message_pair_id);

// ------------------------------------------------------------ collections

DbResult handle_threads_command(std::string_view method, const json::value& args, const DatabasePool& database);
DbResult handle_message_pairs_command(std::string_view method, const json::value& args, const DatabasePool& database);
DbResult handle_user_message_command(std::string_view method, const json::value& args, const DatabasePool& database);
DbResult handle_assistant_message_command(std::string_view method, const json::value& args,
                                          const DatabasePool& database);
DbResult handle_message_sources_command(std::string_view method, const json::value& args,
                                        const DatabasePool& database);
DbResult handle_message_artifacts_command(std::string_view method, const json::value& args,
                                          const DatabasePool& database);

}  // namespace dovrel::domains::db
