// The prompt queue, staged attachment and settings arms of `tasks`.

#include "base/result.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/task_prompt_queue.hpp"
#include "core/domains/db/task_requests.hpp"
#include "core/domains/db/task_settings.hpp"
#include "core/shared/db_time.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace dovrel::domains::db {
namespace {

using settings_args::fail;
using settings_args::optional_text;
using settings_args::required_text;

// The run a request names: absent, null or not a text names none.
std::optional<std::string> session_arg(const json::value& args) { return optional_text(args, "taskAgentSessionId"); }

DbResult queue_list(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto items = list_prompt_queue(database, task_id, session_arg(args));
    if (!items) return fail(items.error());
    return json::value(prompt_queue_items_json(*items));
}

DbResult queue_add(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    const auto session = session_arg(args);
    auto text = DOVREL_TRY(required_text(args, "text"));
    auto item = add_prompt_queue_item(database, task_id, session, text, optional_text(args, "payloadJson"));
    if (!item) return fail(item.error());
    return json::value(prompt_queue_item_json(*item));
}

DbResult queue_update(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    const auto session = session_arg(args);
    auto item_id = DOVREL_TRY(required_text(args, "itemId"));
    auto text = DOVREL_TRY(required_text(args, "text"));
    // Key absent: keep; a text: that text; null or anything else: none.
    PayloadChange payload;
    if (const json::value* given = json::find(args, "payloadJson")) {
        payload.emplace(given->is_string() ? std::optional<std::string>(std::string(given->get_string()))
                                           : std::optional<std::string>());
    }
    auto item = update_prompt_queue_item(database, task_id, session, item_id, text, payload);
    if (!item) return fail(item.error());
    return json::value(prompt_queue_item_json(*item));
}

DbResult queue_remove(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    const auto session = session_arg(args);
    auto item_id = DOVREL_TRY(required_text(args, "itemId"));
    if (auto removed = remove_prompt_queue_item(database, task_id, session, item_id); !removed) {
        return fail(removed.error());
    }
    return json::value(nullptr);
}

DbResult queue_reorder(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    const auto session = session_arg(args);
    // The whole list decodes before any row is read.
    static const json::value null;
    const json::value* given = json::find(args, "orderedIds");
    const json::value& list = given ? *given : null;
    if (!list.is_array()) {
        return std::unexpected(db_bridge::classify_error_message(
            fmt::format("invalid type: {}, expected a sequence", json::describe_unexpected(list))));
    }
    std::vector<std::string> ids;
    for (const json::value& id : list.get_array()) {
        if (!id.is_string()) {
            return std::unexpected(db_bridge::classify_error_message(
                fmt::format("invalid type: {}, expected a string", json::describe_unexpected(id))));
        }
        ids.emplace_back(id.get_string());
    }
    auto items = reorder_prompt_queue(database, task_id, session, ids);
    if (!items) return fail(items.error());
    return json::value(prompt_queue_items_json(*items));
}

DbResult queue_clear(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    if (auto cleared = clear_prompt_queue(database, task_id, session_arg(args)); !cleared) return fail(cleared.error());
    return json::value(nullptr);
}

DbResult queue_auto_send_get(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto enabled = get_prompt_queue_auto_send(database, task_id, session_arg(args));
    if (!enabled) return fail(enabled.error());
    return json::value(*enabled);
}

DbResult queue_auto_send_set(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    const auto session = session_arg(args);
    // Only a JSON true switches it on.
    const json::value* given = json::find(args, "enabled");
    const bool enabled = given && given->is_bool() && given->get_bool();
    auto state = set_prompt_queue_auto_send(database, task_id, session, enabled);
    if (!state) return fail(state.error());
    return json::value(*state);
}

DbResult get_staged_attachments(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto statement = prepare_bound(**c, "SELECT Task.staged_attachments FROM Task WHERE Task.id = ?1 LIMIT 1", {task_id});
    if (!statement) return fail(statement.error());
    auto found = step(*statement);
    if (!found) return fail(found.error());
    if (!*found) return json::value(nullptr);
    const auto stored = statement->column_optional_text(0);
    return stored ? json::text_value(*stored) : json::value(nullptr);
}

DbResult update_staged_attachments(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    const auto attachments = optional_text(args, "json");
    auto c = database.get();
    if (!c) return fail(c.error());
    auto updated = execute(**c, "UPDATE Task SET staged_attachments = ?1, updated_at = ?2 WHERE id = ?3",
                           {attachments, shared::db_time::now_sql_datetime(), task_id});
    if (!updated) return fail(updated.error());
    return json::value(nullptr);
}

// The task settings are the `taskSettings` collection's.
DbResult settings_get(const json::value& args, const DatabasePool& database) {
    return handle_task_settings_command("get", args, database);
}
DbResult settings_update(const json::value& args, const DatabasePool& database) {
    return handle_task_settings_command("update", args, database);
}

}  // namespace

TaskRequest find_task_queue_request(std::string_view method) {
    static const std::unordered_map<std::string_view, TaskRequest> table = {
        {"queueList", queue_list},
        {"queueAdd", queue_add},
        {"queueUpdate", queue_update},
        {"queueRemove", queue_remove},
        {"queueReorder", queue_reorder},
        {"queueClear", queue_clear},
        {"queueAutoSendGet", queue_auto_send_get},
        {"queueAutoSendSet", queue_auto_send_set},
        {"getStagedAttachments", get_staged_attachments},
        {"updateStagedAttachments", update_staged_attachments},
        {"settingsGet", settings_get},
        {"settingsUpdate", settings_update},
    };
    const auto it = table.find(method);
    return it == table.end() ? nullptr : it->second;
}

TaskRequest find_task_request(std::string_view method) {
    for (auto family : {find_task_queue_request, find_task_child_request, find_task_search_request,
                        find_task_trash_request}) {
        if (TaskRequest found = family(method)) return found;
    }
    return nullptr;
}

}  // namespace dovrel::domains::db
