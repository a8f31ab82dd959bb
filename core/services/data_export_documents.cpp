// The project documents of the user data export: boards with their tasks,
// designs, conversations and terminal history; side chat conversations;
// architecture sessions; browser history. Reads are plain nested statements
// on the export's own connection; every failed read degrades to an empty
// list so the export completes with whatever could be read.

#include "core/services/data_export.hpp"

#include "base/text.hpp"

#include <functional>
#include <utility>

namespace dovrel::services::data_export {
namespace {

using sqlite::ColumnType;
using sqlite::Statement;

// ------------------------------------------------------------ column rules

// The column's text; "" when it is NULL, missing or not text.
std::string text_or_empty(const Statement& row, int index) {
    if (index >= row.column_count() || row.column_type(index) != ColumnType::text) return {};
    return row.column_text(index);
}

// The column's text, or null.
json::value optional_text(const Statement& row, int index) {
    if (index >= row.column_count() || row.column_type(index) != ColumnType::text) return nullptr;
    return json::text_value(row.column_text(index));
}

// The column's text when it is not blank (written untrimmed), else none.
std::optional<std::string> non_blank_text(const Statement& row, int index) {
    if (index >= row.column_count() || row.column_type(index) != ColumnType::text) return std::nullopt;
    std::string text = row.column_text(index);
    if (text::is_blank(text)) return std::nullopt;
    return text;
}

// The column's text, or `fallback` when it is NULL or not text.
json::value text_or(const Statement& row, int index, std::string_view fallback) {
    if (index >= row.column_count() || row.column_type(index) != ColumnType::text) return json::text_value(fallback);
    return json::text_value(row.column_text(index));
}

std::int64_t integer_or_zero(const Statement& row, int index) {
    if (index >= row.column_count() || row.column_type(index) != ColumnType::integer) return 0;
    return row.column_int(index);
}

json::value timestamp(const Statement& row, int index) {
    return json::text_value(normalize_timestamp(text_or_empty(row, index)));
}

// Runs a list statement: prepare, bind, step, map. Any failure ends the list
// quietly with what was mapped so far.
json::array read_list(ExportConnection& db, std::string_view sql, std::initializer_list<std::string_view> params,
                      const std::function<std::optional<json::value>(const Statement&)>& map) {
    json::array out;
    auto prepared = db.statement(sql);
    if (!prepared) return out;
    Statement& statement = **prepared;
    int index = 1;
    for (auto param : params) {
        if (!statement.bind_text(index++, param)) return out;
    }
    for (;;) {
        auto more = statement.step();
        if (!more || !*more) break;
        if (auto value = map(statement)) out.push_back(std::move(*value));
    }
    // A statement left on a row would keep its read snapshot open.
    (void)statement.reset();
    return out;
}

// The texts of the rows' columns, for the nested lookups that only need keys.
std::vector<std::vector<std::string>> read_keys(ExportConnection& db, std::string_view sql,
                                                std::initializer_list<std::string_view> params, int columns) {
    std::vector<std::vector<std::string>> rows;
    read_list(db, sql, params, [&](const Statement& row) -> std::optional<json::value> {
        std::vector<std::string> keys;
        for (int i = 0; i < columns; ++i) keys.push_back(text_or_empty(row, i));
        rows.push_back(std::move(keys));
        return std::nullopt;
    });
    return rows;
}

json::object message_document(const Statement& row) {
    json::object message;
    message["role"] = json::text_value(text_or_empty(row, 0));
    message["content"] = json::text_value(text_or_empty(row, 1));
    message["tool"] = optional_text(row, 2);
    message["created_at"] = timestamp(row, 3);
    return message;
}

std::optional<json::object> worktree_object(const Statement& row) {
    // Columns 7..13 of the task statement.
    const auto branch = non_blank_text(row, 7);
    const auto path = non_blank_text(row, 8);
    const std::string state = non_blank_text(row, 9).value_or("unmanaged");
    const auto base_branch = non_blank_text(row, 10);
    const auto base_commit = non_blank_text(row, 11);
    const auto checkpoint_commit = non_blank_text(row, 12);
    const std::string integration_state = non_blank_text(row, 13).value_or("not_ready");
    const bool present = branch || path || base_branch || base_commit || checkpoint_commit || state != "unmanaged" ||
                         integration_state != "not_ready";
    if (!present) return std::nullopt;
    json::object worktree;
    if (branch) worktree["branch"] = json::text_value(*branch);
    if (path) worktree["path"] = json::text_value(*path);
    worktree["state"] = json::text_value(state);
    if (base_branch) worktree["baseBranch"] = json::text_value(*base_branch);
    if (base_commit) worktree["baseCommit"] = json::text_value(*base_commit);
    if (checkpoint_commit) worktree["checkpointCommit"] = json::text_value(*checkpoint_commit);
    worktree["integrationState"] = json::text_value(integration_state);
    return worktree;
}

}  // namespace

// ------------------------------------------------------------ connection

sqlite::Result<Statement*> ExportConnection::statement(std::string_view sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        auto prepared = db_.prepare(sql);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        found = statements_.emplace(std::string(sql), std::move(*prepared)).first;
    } else {
        (void)found->second.reset();
        found->second.clear_bindings();
    }
    return &found->second;
}

// ------------------------------------------------------------ text helpers

std::string normalize_timestamp(std::string_view text) {
    if (text.find('T') != std::string_view::npos) return std::string(text);
    std::string out(text);
    for (char& c : out) {
        if (c == ' ') c = 'T';
    }
    out.push_back('Z');
    return out;
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// ------------------------------------------------------------ nested lists

json::array thread_messages(ExportConnection& db, ThreadTable table, std::string_view thread_id) {
    // Neither message table has a deletion marker.
    const std::string_view sql =
        table == ThreadTable::design
            ? "SELECT role, content, tool_name, created_at FROM DesignThreadMessage WHERE thread_id = ? "
              "ORDER BY created_at ASC"
            : "SELECT role, content, tool_name, created_at FROM VisualizerThreadMessage WHERE thread_id = ? "
              "ORDER BY created_at ASC";
    return read_list(db, sql, {thread_id},
                     [](const Statement& row) -> std::optional<json::value> { return message_document(row); });
}

json::array document_conversations(ExportConnection& db, std::string_view document_id, std::string_view project_id) {
    return read_list(db,
                     "SELECT id, title, created_at, updated_at FROM VisualizerThread "
                     "WHERE document_id = ? AND project_id = ? AND deleted_at IS NULL ORDER BY created_at ASC",
                     {document_id, project_id}, [&](const Statement& row) -> std::optional<json::value> {
                         json::object conversation;
                         conversation["title"] = text_or(row, 1, "Untitled");
                         conversation["created_at"] = timestamp(row, 2);
                         conversation["updated_at"] = timestamp(row, 3);
                         conversation["messages"] =
                             thread_messages(db, ThreadTable::visualizer, text_or_empty(row, 0));
                         return conversation;
                     });
}

json::array design_documents(ExportConnection& db, std::string_view design_id) {
    return read_list(
        db,
        "SELECT doc_id, label, phase, created_at, updated_at FROM DesignDocument "
        "WHERE design_id = ? AND deleted_at IS NULL",
        {design_id}, [&](const Statement& row) -> std::optional<json::value> {
            json::object document;
            document["label"] = json::text_value(text_or_empty(row, 1));
            document["phase"] = optional_text(row, 2);
            document["created_at"] = timestamp(row, 3);
            document["updated_at"] = timestamp(row, 4);
            json::array conversations = read_list(
                db, "SELECT id, title FROM DesignThread WHERE document_id = ? AND design_id = ? AND deleted_at IS NULL",
                {text_or_empty(row, 0), design_id}, [&](const Statement& thread) -> std::optional<json::value> {
                    json::object conversation;
                    conversation["title"] = text_or(thread, 1, "Untitled");
                    conversation["messages"] = thread_messages(db, ThreadTable::design, text_or_empty(thread, 0));
                    return conversation;
                });
            if (!conversations.empty()) document["conversations"] = std::move(conversations);
            return document;
        });
}

json::array collect_terminal_history(ExportConnection& db, std::string_view workspace_id) {
    json::array history;
    for (const auto& group : read_keys(db, "SELECT id, name FROM TerminalGroup WHERE workspace_id = ?", {workspace_id}, 2)) {
        for (const auto& instance :
             read_keys(db, "SELECT id FROM TerminalInstance WHERE terminal_group_id = ?", {group[0]}, 1)) {
            json::array commands = read_list(
                db,
                "SELECT command_text FROM TerminalCommandLog WHERE terminal_instance_id = ? "
                "ORDER BY sequence_number ASC",
                {instance[0]}, [&](const Statement& row) -> std::optional<json::value> {
                    json::object entry;
                    entry["group"] = json::text_value(group[1]);
                    entry["command"] = json::text_value(text_or_empty(row, 0));
                    return entry;
                });
            for (auto& entry : commands) history.push_back(std::move(entry));
        }
    }
    return history;
}

json::array task_documents(ExportConnection& db, std::string_view group_id, std::string_view group_title) {
    return read_list(
        db,
        "SELECT title, description, agent_status, agent_id, agent_model, created_at, updated_at, worktree_branch, "
        "worktree_path, worktree_state, base_branch, base_commit, checkpoint_commit, integration_state "
        "FROM Task WHERE group_id = ? AND deleted_at IS NULL ORDER BY position",
        {group_id}, [&](const Statement& row) -> std::optional<json::value> {
            json::object task;
            task["group"] = json::text_value(group_title);
            task["title"] = json::text_value(text_or_empty(row, 0));
            task["description"] = optional_text(row, 1);
            task["status"] = optional_text(row, 2);
            task["agent"] = optional_text(row, 3);
            task["model"] = optional_text(row, 4);
            task["created_at"] = timestamp(row, 5);
            task["updated_at"] = timestamp(row, 6);
            if (auto worktree = worktree_object(row)) task["worktree"] = std::move(*worktree);
            return task;
        });
}

// ------------------------------------------------------------ project lists

json::array collect_board_documents(ExportConnection& db, std::string_view project_id) {
    return read_list(
        db,
        "SELECT id, workspace_id, title, description, path, created_at, updated_at FROM Board "
        "WHERE workspace_id IN (SELECT id FROM Workspace WHERE project_id = ? AND deleted_at IS NULL) "
        "AND deleted_at IS NULL",
        {project_id}, [&](const Statement& row) -> std::optional<json::value> {
            const std::string board_id = text_or_empty(row, 0);
            // Designs and terminal groups belong to the board's workspace.
            const std::string workspace_id = text_or_empty(row, 1);
            json::object board;
            board["title"] = optional_text(row, 2);
            board["description"] = optional_text(row, 3);
            board["path"] = optional_text(row, 4);
            board["created_at"] = timestamp(row, 5);
            board["updated_at"] = timestamp(row, 6);

            json::array tasks;
            for (const auto& group : read_keys(
                     db, "SELECT id, title FROM TaskGroup WHERE board_id = ? AND deleted_at IS NULL ORDER BY position",
                     {board_id}, 2)) {
                for (auto& task : task_documents(db, group[0], group[1])) tasks.push_back(std::move(task));
            }
            board["tasks"] = std::move(tasks);

            json::array designs;
            auto design = read_keys(db, "SELECT id FROM Design WHERE workspace_id = ? LIMIT 1", {workspace_id}, 1);
            if (!design.empty()) designs = design_documents(db, design.front()[0]);
            board["designs"] = std::move(designs);

            auto visibility = document_conversations(db, "__visibility__:" + board_id, project_id);
            if (!visibility.empty()) board["visibility_conversations"] = std::move(visibility);
            auto planner = document_conversations(db, "__vask-planner__:" + board_id, project_id);
            if (!planner.empty()) board["planner_conversations"] = std::move(planner);

            board["terminal_history"] = collect_terminal_history(db, workspace_id);
            return board;
        });
}

json::array collect_sidechat_conversations(ExportConnection& db, std::string_view project_id) {
    return read_list(db,
                     "SELECT id, title, created_at, updated_at FROM SidechatThread "
                     "WHERE project_id = ? AND deleted_at IS NULL ORDER BY created_at ASC",
                     {project_id}, [](const Statement& row) -> std::optional<json::value> {
                         json::object conversation;
                         conversation["title"] = text_or(row, 1, "Untitled");
                         conversation["created_at"] = timestamp(row, 2);
                         conversation["updated_at"] = timestamp(row, 3);
                         // Side chat messages are not exported.
                         conversation["messages"] = json::array{};
                         return conversation;
                     });
}

json::array collect_architecture_sessions(ExportConnection& db, std::string_view project_id) {
    return read_list(db,
                     "SELECT title, status, created_at, updated_at, events_json FROM ArchSession WHERE project_id = ?",
                     {project_id}, [](const Statement& row) -> std::optional<json::value> {
                         json::object session;
                         session["title"] = text_or(row, 0, "Untitled session");
                         session["status"] = json::text_value(text_or_empty(row, 1));
                         session["created_at"] = timestamp(row, 2);
                         session["updated_at"] = timestamp(row, 3);
                         auto events = json::read(text_or_empty(row, 4));
                         session["events"] = events ? std::move(*events) : json::value(nullptr);
                         return session;
                     });
}

json::array collect_browser_history(ExportConnection& db, std::string_view project_id) {
    return read_list(db,
                     "SELECT url, title, visit_count, last_visited_at FROM BrowserHistory "
                     "WHERE browser_id IN (SELECT id FROM Browser WHERE project_id = ?)",
                     {project_id}, [](const Statement& row) -> std::optional<json::value> {
                         json::object entry;
                         entry["url"] = json::text_value(text_or_empty(row, 0));
                         entry["title"] = optional_text(row, 1);
                         entry["visit_count"] = integer_or_zero(row, 2);
                         if (row.column_type(3) == ColumnType::text) {
                             entry["last_visited_at"] = json::text_value(normalize_timestamp(row.column_text(3)));
                         } else {
                             entry["last_visited_at"] = nullptr;
                         }
                         return entry;
                     });
}

json::object project_document(ExportConnection& db, std::string_view project_id, std::string_view name) {
    json::object document;
    document["name"] = json::text_value(name);
    document["conversations"] = collect_sidechat_conversations(db, project_id);
    document["workspaces"] = collect_board_documents(db, project_id);
    document["architecture_sessions"] = collect_architecture_sessions(db, project_id);
    document["browser_history"] = collect_browser_history(db, project_id);
    read_list(db, "SELECT project_context, path FROM Project WHERE id = ?", {project_id},
              [&](const Statement& row) -> std::optional<json::value> {
                  if (auto context = text_or_empty(row, 0); !context.empty()) {
                      document["context"] = json::text_value(context);
                  }
                  if (auto path = text_or_empty(row, 1); !path.empty()) document["path"] = json::text_value(path);
                  return std::nullopt;
              });
    return document;
}

void drop_empty_arrays(json::value& value) {
    if (auto* array = value.if_array()) {
        for (auto& element : *array) drop_empty_arrays(element);
        return;
    }
    auto* object = value.if_object();
    if (object == nullptr) return;
    for (auto it = object->begin(); it != object->end();) {
        if (it->value().is_array() && it->value().get_array().empty()) {
            it = object->erase(it);
            continue;
        }
        drop_empty_arrays(it->value());
        ++it;
    }
}

}  // namespace dovrel::services::data_export
