#include "core/services/task_inbox.hpp"

#include "base/record.hpp"

#include <boost/json/monotonic_resource.hpp>
#include "base/time.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_inbox_rows.hpp"
#include "core/services/task_view.hpp"
#include "core/shared/db_time.hpp"
#include "core/shared/task_status.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

namespace dovrel::services::task_inbox {

DOVREL_TEXT_ENUM(TaskInboxKind, "needsInput")
DOVREL_TEXT_ENUM(TaskInboxHandledReason, "acknowledged", "dismissed", "opened_workspace")
DOVREL_RECORD(MarkTaskInboxHandledInput, (taskId, kind, statusUpdatedAt, reason), .closed = false, .positional = true)
DOVREL_RECORD(MarkWorkspaceTaskInboxHandledInput, (projectId, workspaceId), .closed = false, .positional = true)

namespace {

namespace dbl = db_lifecycle;
using sqlite::Connection;
using sqlite::Statement;
using Reply = std::expected<json::value, std::string>;

constexpr std::string_view needs_input = "needsInput";

// The listing, and the notifications of one workspace, over the same five
// joins: tasks, groups, boards, workspaces and projects that are all live.
constexpr std::string_view live_scope_joins = R"(
    FROM TaskInboxNotification n
    JOIN Task t ON t.id = n.task_id
    JOIN TaskGroup tg ON tg.id = t.group_id AND tg.deleted_at IS NULL AND tg.deletion_state IS NULL
    JOIN Board b ON b.id = tg.board_id AND b.deleted_at IS NULL
    JOIN Workspace w ON w.id = b.workspace_id AND w.deleted_at IS NULL AND w.deletion_state IS NULL
    JOIN Project p ON p.id = w.project_id AND p.deleted_at IS NULL AND p.deletion_state IS NULL AND p.archived = 0
    WHERE t.deleted_at IS NULL AND t.deletion_state IS NULL AND n.inbox_kind = 'needsInput')";

const std::string list_sql = std::string(R"(SELECT
    t.id AS task_id, t.title AS title, t.agent_status AS agent_status, t.conversation_id AS conversation_id,
    t.agent_id AS agent_id, t.agent_model AS agent_model, t.agent_last_error AS last_error,
    CAST(t.updated_at AS TEXT) AS updated_at,
    p.id AS project_id, p.name AS project_name, p.path AS project_path,
    w.id AS workspace_id, w.title AS workspace_title,
    n.inbox_kind AS kind, n.status_updated_at AS status_updated_at, n.created_at AS created_at,
    CASE WHEN n.inbox_kind = 'needsInput' THEN 0 ELSE 99 END AS priority,
    w.open_task_ids AS workspace_open_task_ids, b.open_task_ids AS board_open_task_ids)") +
                             std::string(live_scope_joins) + "\n    ORDER BY n.created_at DESC, n.task_id ASC";

const std::string workspace_sql =
    "SELECT n.task_id, n.inbox_kind, n.status_updated_at, n.created_at" + std::string(live_scope_joins) +
    " AND p.id = ?1 AND w.id = ?2";

std::string framed(std::string_view message) { return db_bridge::classify_error_message(message); }
std::string framed(const sqlite::Error& error) { return framed(dbl::DbError::from_statement(error).message); }
std::unexpected<std::string> fail(const dbl::DbError& error) { return std::unexpected(framed(error.message)); }

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(json::text_value(*text)) : json::value(nullptr);
}

std::string handled_now() { return time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::millis); }

// "list" and "clear" take no members: absent, null, any object or an empty array.
std::expected<void, std::string> check_no_members(const json::value& args, std::string_view record) {
    if (args.is_null() || args.is_object()) return {};
    if (const auto* array = args.if_array()) {
        if (array->empty()) return {};
        return std::unexpected(framed("invalid length " + std::to_string(array->size()) + ", expected struct " +
                                      std::string(record) + " with 0 elements"));
    }
    return std::unexpected(framed("invalid type: " + json::describe_unexpected(args) + ", expected struct " +
                                  std::string(record)));
}

template <class T>
std::expected<T, std::string> decode(const json::value& args) {
    auto decoded = record::from_json<T>(args);
    if (!decoded) return std::unexpected(framed(decoded.error().message));
    return std::move(*decoded);
}

// ------------------------------------------------------------ rows

struct Notification {
    std::string task_id;
    std::string inbox_kind;
    std::string status_updated_at;
    std::string created_at;
};

// The listing's columns, found by name once per statement.
class RowReader {
public:
    explicit RowReader(const Statement& statement) {
        for (int i = 0; i < statement.column_count(); ++i) {
            const std::string name = statement.column_name(i);
            for (std::size_t f = 0; f < std::size(fields); ++f) {
                if (name == fields[f]) index_[f] = i;
            }
        }
    }
    std::expected<TaskInboxRow, std::string> read(const Statement& s) const {
        TaskInboxRow row;
        std::string_view missing;
        auto text = [&](Field f, std::string_view& out) {
            auto value = index_[f] < 0 ? std::nullopt : s.column_optional_text_view(index_[f]);
            if (!value) {
                if (missing.empty()) missing = fields[f];
                return;
            }
            out = *value;
        };
        auto optional = [&](Field f, std::optional<std::string_view>& out) {
            if (const int i = index_[f]; i >= 0) out = s.column_optional_text_view(i);
        };
        text(task_id, row.task_id);
        text(project_id, row.project_id);
        text(project_name, row.project_name);
        text(project_path, row.project_path);
        text(workspace_id, row.workspace_id);
        text(workspace_title, row.workspace_title);
        text(title, row.title);
        text(agent_status, row.agent_status);
        text(kind, row.kind);
        if (const int i = index_[priority]; i >= 0) row.priority = static_cast<std::int32_t>(s.column_int(i));
        optional(status_updated_at, row.status_updated_at);
        optional(conversation_id, row.conversation_id);
        text(agent_id, row.agent_id);
        text(agent_model, row.agent_model);
        optional(last_error, row.last_error);
        text(created_at, row.created_at);
        text(updated_at, row.updated_at);
        optional(workspace_open_task_ids, row.workspace_open_task_ids);
        optional(board_open_task_ids, row.board_open_task_ids);
        if (!missing.empty()) {
            return std::unexpected(framed("error decoding column " + std::string(missing) + ": unexpected null"));
        }
        return row;
    }

private:
    enum Field : std::size_t {
        task_id, project_id, project_name, project_path, workspace_id, workspace_title, title, agent_status, kind,
        priority, status_updated_at, conversation_id, agent_id, agent_model, last_error, created_at, updated_at,
        workspace_open_task_ids, board_open_task_ids,
    };
    static constexpr std::string_view fields[] = {
        "task_id", "project_id", "project_name", "project_path", "workspace_id", "workspace_title", "title",
        "agent_status", "kind", "priority", "status_updated_at", "conversation_id", "agent_id", "agent_model",
        "last_error", "created_at", "updated_at", "workspace_open_task_ids", "board_open_task_ids",
    };
    std::array<int, std::size(fields)> index_ = [] {
        std::array<int, std::size(fields)> a{};
        a.fill(-1);
        return a;
    }();
};

using boost::json::storage_ptr;
using JsonText = boost::json::string_view;

JsonText view(std::string_view text) { return JsonText(text.data(), text.size()); }

// One listed item, built in the reply's storage, keys in their order.
void append_item(json::array& items, const TaskInboxRow& row, std::string& scratch) {
    auto& item = items.emplace_back(boost::json::object(items.storage())).as_object();
    item.reserve(19);
    auto optional = [&](std::string_view key, const std::optional<std::string_view>& text) {
        if (text) {
            item.emplace(key, view(*text));
        } else {
            item.emplace(key, nullptr);
        }
    };
    const auto status = shared::task_status::agent_status_word(shared::task_status::parse_agent_status(row.agent_status));
    item.emplace("taskId", view(row.task_id));
    item.emplace("projectId", view(row.project_id));
    item.emplace("projectName", view(row.project_name));
    item.emplace("projectPath", view(row.project_path));
    item.emplace("workspaceId", view(row.workspace_id));
    item.emplace("workspaceTitle", view(row.workspace_title));
    item.emplace("title", view(row.title));
    item.emplace("status", JsonText(status.data(), status.size()));
    item.emplace("kind", JsonText(needs_input.data(), needs_input.size()));
    item.emplace("priority", row.priority);
    optional("statusUpdatedAt", row.status_updated_at);
    optional("conversationId", row.conversation_id);
    item.emplace("agentId", view(row.agent_id));
    item.emplace("agentModel", view(row.agent_model));
    optional("lastError", row.last_error);
    shared::db_time::sqlite_datetime_to_iso(row.created_at, scratch);
    item.emplace("createdAt", view(scratch));
    shared::db_time::sqlite_datetime_to_iso(row.updated_at, scratch);
    item.emplace("updatedAt", view(scratch));
    item.emplace("isCurrentProject", false);
    item.emplace("isCurrentWorkspace", false);
}

// The receipt of one occurrence; handling it again overwrites time and reason.
sqlite::Result<void> upsert_task_inbox_receipt(Connection& c, std::string_view task_id, std::string_view status_updated_at,
                                               std::string_view handled_at, std::string_view reason) {
    auto s = c.prepare(
        "INSERT INTO TaskInboxReceipt (task_id, inbox_kind, status_updated_at, handled_at, handled_reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (task_id, inbox_kind, status_updated_at) "
        "DO UPDATE SET handled_at = excluded.handled_at, handled_reason = excluded.handled_reason");
    if (!s) return std::unexpected(s.error());
    for (auto [i, v] : std::array<std::pair<int, std::string_view>, 5>{
             {{1, task_id}, {2, needs_input}, {3, status_updated_at}, {4, handled_at}, {5, reason}}}) {
        if (auto b = s->bind_text(i, v); !b) return b;
    }
    return s->run();
}

// A receipt for a needsInput notification; nothing (false) for any other kind.
sqlite::Result<bool> write_inbox_receipt(Connection& c, const Notification& n, std::string_view handled_at,
                                         TaskInboxHandledReason reason) {
    if (n.inbox_kind != needs_input) return false;
    if (auto w = upsert_task_inbox_receipt(c, n.task_id, n.status_updated_at, handled_at, record::to_string(reason)); !w) {
        return std::unexpected(w.error());
    }
    return true;
}

sqlite::Result<std::int64_t> delete_inbox_notification(Connection& c, std::string_view task_id, std::string_view kind,
                                                       std::string_view status_updated_at) {
    auto s = c.prepare(
        "DELETE FROM TaskInboxNotification WHERE task_id = ?1 AND inbox_kind = ?2 AND status_updated_at = ?3");
    if (!s) return std::unexpected(s.error());
    for (auto [i, v] :
         std::array<std::pair<int, std::string_view>, 3>{{{1, task_id}, {2, kind}, {3, status_updated_at}}}) {
        if (auto b = s->bind_text(i, v); !b) return std::unexpected(b.error());
    }
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return c.changes();
}

sqlite::Result<std::vector<Notification>> read_notifications(Statement& s) {
    std::vector<Notification> out;
    for (;;) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back({s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)});
    }
}

sqlite::Result<std::vector<Notification>> load_all_inbox_notifications(Connection& c) {
    auto s = c.prepare("SELECT task_id, inbox_kind, status_updated_at, created_at FROM TaskInboxNotification");
    if (!s) return std::unexpected(s.error());
    return read_notifications(*s);
}

json::object ok_reply() { return json::object{{"ok", true}}; }

// ------------------------------------------------------------ methods

Reply list(const json::value& args, const dbl::DatabasePool& database) {
    if (auto checked = check_no_members(args, "TaskInboxListInput"); !checked) return std::unexpected(checked.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    auto s = (*c)->prepare(list_sql);
    if (!s) return std::unexpected(framed(s.error()));
    const RowReader reader(*s);

    // The reply lives in one arena that it keeps alive. It is built as the
    // rows are read; a row that fails to decode fails the whole listing.
    const storage_ptr sp = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    std::uint64_t count = 0;
    json::array groups(sp);
    // Groups in the order first met; linear searches, as the lists are short.
    struct WorkspaceGroup {
        JsonText id;
        json::array* items;
    };
    struct ProjectGroup {
        JsonText id;
        json::array* list;
        std::vector<WorkspaceGroup> workspaces;
    };
    std::vector<ProjectGroup> projects;
    const tasks::TaskViewCheck view_check;
    std::string scratch;
    for (;;) {
        auto step = s->step();
        if (!step) return std::unexpected(framed(step.error()));
        if (!*step) break;
        auto row = reader.read(*s);
        if (!row) return std::unexpected(std::move(row.error()));
        if (view_check.viewed(row->task_id, row->workspace_id, row->project_id, row->workspace_open_task_ids,
                              row->board_open_task_ids)) {
            continue;
        }
        if (row->kind != needs_input) continue;
        ++count;
        auto project = std::find_if(projects.begin(), projects.end(),
                                    [&](const ProjectGroup& g) { return g.id == view(row->project_id); });
        if (project == projects.end()) {
            auto& object = groups.emplace_back(boost::json::object(sp)).as_object();
            const auto& id = object.emplace("projectId", view(row->project_id)).first->value().as_string();
            object.emplace("projectName", view(row->project_name));
            auto& list = object.emplace("workspaces", boost::json::array(sp)).first->value().as_array();
            project = projects.insert(projects.end(), ProjectGroup{id, &list, {}});
        }
        auto workspace = std::find_if(project->workspaces.begin(), project->workspaces.end(),
                                      [&](const WorkspaceGroup& w) { return w.id == view(row->workspace_id); });
        if (workspace == project->workspaces.end()) {
            auto& object = project->list->emplace_back(boost::json::object(sp)).as_object();
            const auto& id = object.emplace("workspaceId", view(row->workspace_id)).first->value().as_string();
            object.emplace("workspaceTitle", view(row->workspace_title));
            auto& items = object.emplace("items", boost::json::array(sp)).first->value().as_array();
            workspace = project->workspaces.insert(project->workspaces.end(), WorkspaceGroup{id, &items});
        }
        append_item(*workspace->items, *row, scratch);
    }
    json::object reply(sp);
    reply.emplace("counts", json::object({{"failed", 0u},
                                          {"needsInput", count},
                                          {"readyToReview", 0u},
                                          {"running", 0u},
                                          {"actionable", count}},
                                         sp));
    reply.emplace("groups", std::move(groups));
    return reply;
}

Reply mark_handled(const json::value& args, const dbl::DatabasePool& database) {
    auto input = decode<MarkTaskInboxHandledInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    {
        auto c = database.get();
        if (!c) return fail(c.error());
        // Two autocommit statements: the receipt stays if the delete fails.
        if (auto w = upsert_task_inbox_receipt(**c, input->taskId, input->statusUpdatedAt, handled_now(),
                                               record::to_string(input->reason));
            !w) {
            return std::unexpected(framed(w.error()));
        }
        if (auto d = delete_inbox_notification(**c, input->taskId, needs_input, input->statusUpdatedAt); !d) {
            return std::unexpected(framed(d.error()));
        }
    }
    publish_inbox_updated({input->taskId, std::nullopt, std::nullopt, reason_receipt_changed});
    return ok_reply();
}

Reply mark_workspace_handled(const json::value& args, const dbl::DatabasePool& database) {
    auto input = decode<MarkWorkspaceTaskInboxHandledInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    std::int64_t removed = 0;
    {
        auto c = database.get();
        if (!c) return fail(c.error());
        const std::string handled_at = handled_now();
        auto done = dbl::with_transaction(**c, [&](Connection& tx) -> Result<void, dbl::DbError> {
            auto s = tx.prepare(workspace_sql);
            if (!s) return std::unexpected(dbl::DbError::from_statement(s.error()));
            if (auto b = s->bind_text(1, input->projectId); !b) return std::unexpected(dbl::DbError::from_statement(b.error()));
            if (auto b = s->bind_text(2, input->workspaceId); !b) return std::unexpected(dbl::DbError::from_statement(b.error()));
            auto notifications = read_notifications(*s);
            if (!notifications) return std::unexpected(dbl::DbError::from_statement(notifications.error()));
            for (const auto& n : *notifications) {
                auto wrote = write_inbox_receipt(tx, n, handled_at, TaskInboxHandledReason::opened_workspace);
                if (!wrote) return std::unexpected(dbl::DbError::from_statement(wrote.error()));
                if (!*wrote) continue;
                auto d = delete_inbox_notification(tx, n.task_id, n.inbox_kind, n.status_updated_at);
                if (!d) return std::unexpected(dbl::DbError::from_statement(d.error()));
                removed += *d;
            }
            return {};
        });
        if (!done) return fail(done.error());
    }
    if (removed > 0) publish_inbox_updated({std::nullopt, input->projectId, input->workspaceId, reason_receipt_changed});
    return ok_reply();
}

// Receipts for every open notification and the removal of exactly the
// notifications read, in one immediate transaction: a notification raised
// meanwhile waits for the next clear instead of vanishing without a receipt,
// and a failure changes nothing.
Reply clear(const json::value& args, const dbl::DatabasePool& database) {
    if (auto checked = check_no_members(args, "TaskInboxClearInput"); !checked) return std::unexpected(checked.error());
    std::uint64_t cleared = 0;
    {
        auto c = database.get();
        if (!c) return fail(c.error());
        const std::string handled_at = handled_now();
        auto done = dbl::with_transaction(**c, [&](Connection& tx) -> Result<void, dbl::DbError> {
            auto notifications = load_all_inbox_notifications(tx);
            if (!notifications) return std::unexpected(dbl::DbError::from_statement(notifications.error()));
            for (const auto& n : *notifications) {
                auto wrote = write_inbox_receipt(tx, n, handled_at, TaskInboxHandledReason::dismissed);
                if (!wrote) return std::unexpected(dbl::DbError::from_statement(wrote.error()));
                cleared += *wrote ? 1 : 0;
                auto d = delete_inbox_notification(tx, n.task_id, n.inbox_kind, n.status_updated_at);
                if (!d) return std::unexpected(dbl::DbError::from_statement(d.error()));
            }
            return {};
        });
        if (!done) return fail(done.error());
    }
    publish_inbox_updated({std::nullopt, std::nullopt, std::nullopt, reason_receipt_changed});
    return json::object{{"ok", true}, {"clearedCount", cleared}};
}

}  // namespace

const std::string& list_statement_sql() { return list_sql; }

std::expected<json::value, std::string> handle_task_inbox_command(std::string_view method, const json::value& args,
                                                                  const db_lifecycle::DatabasePool& database) {
    if (method == "list") return list(args, database);
    if (method == "markHandled") return mark_handled(args, database);
    if (method == "markWorkspaceHandled") return mark_workspace_handled(args, database);
    if (method == "clear") return clear(args, database);
    return std::unexpected("unknown taskInbox method: " + std::string(method));
}

void publish_inbox_updated(const InboxUpdate& update) {
    json::object payload{{"reason", json::text_value(update.reason)},
                         {"taskId", optional_text(update.task_id)},
                         {"projectId", optional_text(update.project_id)},
                         {"workspaceId", optional_text(update.workspace_id)}};
    runtime::event_emitter::emit(std::string(inbox_updated_channel), json::write(payload));
}

Result<void, db_lifecycle::DbError> record_inbox_receipt(sqlite::Connection& connection, std::string_view task_id,
                                                         std::string_view status_updated_at,
                                                         std::string_view handled_at, std::string_view reason) {
    auto written = upsert_task_inbox_receipt(connection, task_id, status_updated_at, handled_at, reason);
    if (!written) return std::unexpected(db_lifecycle::DbError::from_statement(written.error()));
    return {};
}

}  // namespace dovrel::services::task_inbox
