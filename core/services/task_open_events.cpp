#include "core/services/task_open_events.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/services/task_inbox.hpp"
#include "core/services/task_inbox_rows.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/db_time.hpp"

#include <algorithm>
#include <set>

namespace dovrel::services::task_open_events {

namespace {

using db_lifecycle::DbError;

DbError statement_error(const sqlite::Error& error) { return DbError::from_statement(error); }

// The workspace's list, cleaned.
Result<std::vector<std::string>, DbError> load_list(sqlite::Connection& c, const tasks::TaskWorkspaceContext& context) {
    auto raw = load_workspace_open_task_ids(c, context.workspace_id, context.project_id);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::vector<std::string>{};
    return decode_string_list(**raw);
}

}  // namespace

std::optional<std::string> encode_string_list(const std::vector<std::string>& list) {
    if (list.empty()) return std::nullopt;
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::write_string(out, list[i]);
    }
    out.push_back(']');
    return out;
}

std::vector<std::string> decode_string_list(std::string_view json_text) {
    std::vector<std::string> out;
    auto parsed = json::read(json_text);
    if (!parsed || !parsed->is_array()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& item : parsed->get_array()) {
        if (!item.is_string()) continue;
        auto t = text::trim(std::string_view(item.get_string()));
        if (t.empty() || seen.contains(t)) continue;
        seen.emplace(t);
        out.emplace_back(t);
    }
    return out;
}

Result<std::optional<std::string>, DbError> load_workspace_open_task_ids(sqlite::Connection& connection,
                                                                         std::string_view workspace_id,
                                                                         std::string_view project_id) {
    auto s = connection.prepare_cached("SELECT open_task_ids FROM Workspace WHERE id = ?1 AND project_id = ?2");
    if (!s) return std::unexpected(statement_error(s.error()));
    if (auto b = (*s)->bind_text(1, workspace_id); !b) return std::unexpected(statement_error(b.error()));
    if (auto b = (*s)->bind_text(2, project_id); !b) return std::unexpected(statement_error(b.error()));
    auto row = (*s)->step();
    if (!row) return std::unexpected(statement_error(row.error()));
    if (!*row) return std::optional<std::string>();
    return (*s)->column_optional_text(0);
}

Result<bool, DbError> store_workspace_open_task_ids(sqlite::Connection& connection, std::string_view workspace_id,
                                                    std::string_view project_id,
                                                    const std::optional<std::string>& encoded) {
    auto s = connection.prepare_cached(
        "UPDATE Workspace SET open_task_ids = ?1, updated_at = ?2 WHERE id = ?3 AND project_id = ?4");
    if (!s) return std::unexpected(statement_error(s.error()));
    const auto now = shared::db_time::now_sql_datetime();
    if (auto b = (*s)->bind_optional_text(1, encoded); !b) return std::unexpected(statement_error(b.error()));
    if (auto b = (*s)->bind_text(2, now); !b) return std::unexpected(statement_error(b.error()));
    if (auto b = (*s)->bind_text(3, workspace_id); !b) return std::unexpected(statement_error(b.error()));
    if (auto b = (*s)->bind_text(4, project_id); !b) return std::unexpected(statement_error(b.error()));
    if (auto r = (*s)->run(); !r) return std::unexpected(statement_error(r.error()));
    return connection.changes() > 0;
}

Result<std::optional<TaskOpened>, DbError> mark_task_opened(sqlite::Connection& connection, std::string_view task_id) {
    auto context = tasks::find_task_workspace_context(connection, task_id);
    if (!context) return std::unexpected(context.error());
    if (!*context) return std::optional<TaskOpened>();
    const auto now = shared::db_time::now_sql_datetime();
    {
        auto s = connection.prepare_cached("UPDATE Task SET last_accessed = ?1 WHERE (id = ?2 AND deleted_at IS NULL)");
        if (!s) return std::unexpected(statement_error(s.error()));
        if (auto b = (*s)->bind_text(1, now); !b) return std::unexpected(statement_error(b.error()));
        if (auto b = (*s)->bind_text(2, task_id); !b) return std::unexpected(statement_error(b.error()));
        if (auto r = (*s)->run(); !r) return std::unexpected(statement_error(r.error()));
    }
    TaskOpened opened;
    auto listed = db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<void, DbError> {
        auto list = load_list(c, **context);
        if (!list) return std::unexpected(list.error());
        if (std::find(list->begin(), list->end(), task_id) != list->end()) return {};
        list->emplace_back(task_id);
        auto stored = store_workspace_open_task_ids(c, (*context)->workspace_id, (*context)->project_id,
                                                    encode_string_list(*list));
        if (!stored) return std::unexpected(stored.error());
        opened.list_changed = true;
        return {};
    });
    if (!listed) return std::unexpected(listed.error());

    auto cleared = db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<std::uint64_t, DbError> {
        auto s = c.prepare_cached("SELECT inbox_kind, status_updated_at FROM TaskInboxNotification WHERE task_id = ?1");
        if (!s) return std::unexpected(statement_error(s.error()));
        if (auto b = (*s)->bind_text(1, task_id); !b) return std::unexpected(statement_error(b.error()));
        std::vector<std::string> needs_input_times;
        std::uint64_t rows = 0;
        while (true) {
            auto row = (*s)->step();
            if (!row) return std::unexpected(statement_error(row.error()));
            if (!*row) break;
            ++rows;
            if ((*s)->column_text(0) == "needsInput") needs_input_times.push_back((*s)->column_text(1));
        }
        for (const auto& time : needs_input_times) {
            auto receipt = task_inbox::record_inbox_receipt(c, task_id, time, now, opened_workspace_reason);
            if (!receipt) return std::unexpected(receipt.error());
        }
        if (rows == 0) return std::uint64_t{0};
        if (auto d = task_inbox::clear_task_inbox_notifications(c, task_id); !d) return std::unexpected(d.error());
        return static_cast<std::uint64_t>(c.changes());
    });
    if (!cleared) return std::unexpected(cleared.error());
    opened.cleared_notifications = *cleared;
    if (opened.cleared_notifications > 0) {
        task_inbox::publish_inbox_updated(task_inbox::InboxUpdate{.task_id = std::string(task_id),
                                                                  .project_id = (*context)->project_id,
                                                                  .workspace_id = (*context)->workspace_id,
                                                                  .reason = task_inbox::reason_receipt_changed});
    }
    return std::optional<TaskOpened>(opened);
}

Result<bool, DbError> mark_task_closed(sqlite::Connection& connection, std::string_view task_id) {
    auto context = tasks::find_task_workspace_context(connection, task_id);
    if (!context) return std::unexpected(context.error());
    if (!*context) return false;
    return db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<bool, DbError> {
        auto list = load_list(c, **context);
        if (!list) return std::unexpected(list.error());
        const auto before = list->size();
        std::erase(*list, std::string(task_id));
        if (list->size() == before) return false;
        return store_workspace_open_task_ids(c, (*context)->workspace_id, (*context)->project_id,
                                             encode_string_list(*list));
    });
}

Result<bool, DbError> record_task_opened(sqlite::Connection& connection, std::string_view task_id) {
    auto opened = mark_task_opened(connection, task_id);
    if (!opened) return std::unexpected(opened.error());
    return *opened && (*opened)->list_changed;
}

Result<bool, DbError> record_task_closed(sqlite::Connection& connection, std::string_view task_id) {
    return mark_task_closed(connection, task_id);
}

}  // namespace dovrel::services::task_open_events
