#pragma once
// The user data export: one ZIP archive of everything the user created, read
// from the local data database on a read-only connection of its own (never
// the connection pool, so it runs while the daemon writes).
//
//   projects/<name>.json     one document per live project, in name order
//   coding-time.csv          date,minutes per day (only when there are rows)
//   settings.json            a few application settings
//   agent-preferences.json   one object per agent
//   agent-usage.json         one object per agent usage row
//   export-errors.txt        what could not be exported (only when anything)
//
// Every entry is a deflated regular file dated 1980-01-01 00:00 with mode
// 0644; JSON is indented by two spaces with keys in byte order, and members
// whose value is an empty array are left out at every depth. The archive is
// written to a temporary file beside the target and renamed over it only
// when complete: a failed export leaves no new file and an existing target
// untouched. Failures of single sections are recorded in
// "export-errors.txt" and the export still succeeds.
//
//   auto done = services::data_export::export_user_data(
//       {.output_path = file, .database_path = db, .key_hex = key, .progress = {{"export:progress"}}});

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dovrel::services::data_export {

// Where progress goes: a backend event channel. Each report publishes the
// JSON array [done, total] there through the process-wide event emitter.
struct ExportProgress {
    std::string channel;
};

struct DataExportRequest {
    std::filesystem::path output_path{};
    std::filesystem::path database_path{};
    // The database key as hexadecimal digits; absent for a database without one.
    std::optional<std::string> key_hex{};
    std::optional<ExportProgress> progress{};
};

using ExportResult = std::expected<void, std::string>;

// Runs `write_export_archive` on a worker thread of its own and waits for it.
// A worker that ends abnormally gives "export task panicked: <cause>".
ExportResult export_user_data(DataExportRequest request);

// The export itself, on the calling thread. Fatal errors: "Cannot open
// database for export: ...", "Database key contains non-hex characters",
// "SqlCipher key error: ...", "Query error: ...", "Cannot create output
// file: ...", "Failed to finalize ZIP: ...".
ExportResult write_export_archive(DataExportRequest request);

// Counts one step and, with a channel, publishes [done, total] on it.
void report_export_progress(std::uint32_t total, std::uint32_t& done, const std::optional<ExportProgress>& progress);

// ------------------------------------------------------------ project documents
// Builders over the export's connection. None fails: a statement that cannot
// be prepared or started gives an empty list, a row that cannot be mapped is
// left out, and a failure while stepping ends the list with the rows read.

// The export's connection with the statements it has prepared: the nested
// lookups run once per board, group, document and thread, and each text is
// prepared once per run (a fixed set of texts, so the cache stays small).
class ExportConnection {
public:
    explicit ExportConnection(sqlite::Connection& db) : db_(db) {}
    ExportConnection(const ExportConnection&) = delete;
    ExportConnection& operator=(const ExportConnection&) = delete;

    // The statement for `sql`, reset and without bindings. A text is not
    // asked for again while its own rows are still being read.
    sqlite::Result<sqlite::Statement*> statement(std::string_view sql);
    sqlite::Connection& connection() { return db_; }

private:
    sqlite::Connection& db_;
    std::map<std::string, sqlite::Statement, std::less<>> statements_;
};

// The boards of the project's live workspaces, each with its tasks (all task
// groups, by position), its workspace's designs and terminal history, and its
// visibility and planner conversations.
json::array collect_board_documents(ExportConnection& db, std::string_view project_id);
json::array collect_sidechat_conversations(ExportConnection& db, std::string_view project_id);
json::array collect_architecture_sessions(ExportConnection& db, std::string_view project_id);
json::array collect_browser_history(ExportConnection& db, std::string_view project_id);

json::array task_documents(ExportConnection& db, std::string_view group_id, std::string_view group_title);
// The documents of a design, each with the conversations of its design threads.
json::array design_documents(ExportConnection& db, std::string_view design_id);
// The conversations of a board-level document of the project (visualizer threads).
json::array document_conversations(ExportConnection& db, std::string_view document_id, std::string_view project_id);

// Conversations live in two thread tables, each with its own message table.
enum class ThreadTable { design, visualizer };
json::array thread_messages(ExportConnection& db, ThreadTable table, std::string_view thread_id);

// {"group", "command"} for every logged command of the workspace's terminals.
json::array collect_terminal_history(ExportConnection& db, std::string_view workspace_id);

// The whole document of one project: "name", "conversations", "workspaces",
// "architecture_sessions", "browser_history", and "context" and "path" when
// they are non-empty text.
json::object project_document(ExportConnection& db, std::string_view project_id, std::string_view name);

// ------------------------------------------------------------ text helpers

// A stored time "2025-03-01 14:05:09" as "2025-03-01T14:05:09Z"; a text that
// already holds a "T" is returned unchanged.
std::string normalize_timestamp(std::string_view text);

// A CSV field: quoted, with inner quotes doubled, when the text holds a
// comma, a double quote, a line feed or a carriage return.
std::string csv_field(std::string_view text);

// Coding-time minutes: seconds / 60 rounded to the nearest integer, halves
// away from zero.
std::int64_t rounded_minutes(std::int64_t seconds);

// "projects/<safe name>.json" for a project name: its first 100 characters
// with / \ : * ? " < > | replaced by "_" ("untitled" when nothing is left),
// made unique against `used` with "_2", "_3", ... before the extension; the
// chosen name is added to `used`.
std::string project_entry_name(std::string_view project_name, std::set<std::string, std::less<>>& used);

// Removes every object member whose value is an empty array, at every depth.
void drop_empty_arrays(json::value& value);

}  // namespace dovrel::services::data_export
