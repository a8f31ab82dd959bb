// Pinned task terminals: a task's agent terminal kept at hand in its
// project's terminal area, with the conversation it resumes. A conversation
// the utility transcript classifier refuses is never stored, and is hidden
// when a stored one has been refused since.

#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/terminals.hpp"
#include "core/services/utility_transcript_classifier.hpp"

namespace dovrel::domains::db::terminals {
namespace {

using settings_args::failure;
using settings_args::optional_text;
using settings_args::required_text;
namespace classifier = services::utility_transcript_classifier;

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

constexpr std::string_view pin_columns =
    "task_id, workspace_id, project_id, title, agent_id, conversation_id, created_at, updated_at";

json::value pin_record(const sqlite::Statement& s, std::optional<std::string> conversation_id) {
    json::object o;
    o["taskId"] = json::value(s.column_text(0));
    o["workspaceId"] = json::value(s.column_text(1));
    o["projectId"] = json::value(s.column_text(2));
    o["title"] = json::value(s.column_text(3));
    o["agentId"] = json::value(s.column_text(4));
    o["conversationId"] = conversation_id ? json::value(std::move(*conversation_id)) : json::value(nullptr);
    return o;
}

Result<json::array, DbError> list_pins(sqlite::Connection& c, const std::string& project_id) {
    static const std::string sql = "SELECT " + std::string(pin_columns) +
                                   " FROM PinnedTaskTerminal WHERE project_id = ?1 ORDER BY created_at ASC";
    auto s = DOVREL_TRY(prepare_bound(c, sql, {project_id}));
    // Read every pin first: each classification below runs its own transaction.
    struct Pin {
        json::value record;
        std::string agent_id;
        std::optional<std::string> conversation_id;
    };
    std::vector<Pin> pins;
    while (DOVREL_TRY(step(s))) {
        auto conversation = s.column_optional_text(5);
        pins.push_back({pin_record(s, conversation), s.column_text(4), conversation});
    }
    s = sqlite::Statement();
    json::array out;
    for (auto& pin : pins) {
        if (pin.conversation_id) {
            auto verdict = DOVREL_TRY(
                classifier::classify_session_in_transaction_without_path(c, pin.agent_id, *pin.conversation_id));
            if (verdict != classifier::SessionVerdict::user_conversation) {
                pin.record.as_object()["conversationId"] = nullptr;
            }
        }
        out.push_back(std::move(pin.record));
    }
    return out;
}

struct PinInput {
    std::string task_id;
    std::string workspace_id;
    std::string project_id;
    std::string title;
    std::string agent_id;
    std::optional<std::string> conversation_id;
};

Result<json::value, DbError> upsert_pin(sqlite::Connection& connection, const PinInput& in) {
    return services::db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        if (in.conversation_id) {
            auto verdict = DOVREL_TRY(classifier::classify_provider_session(c, in.agent_id, *in.conversation_id, std::nullopt));
            if (verdict != classifier::SessionVerdict::user_conversation) {
                return std::unexpected(query_error(std::string(classifier::verdict_message(verdict))));
            }
        }
        const std::string now = now_sql_datetime();
        auto existing = DOVREL_TRY(first_text(c, "SELECT task_id FROM PinnedTaskTerminal WHERE task_id = ?1", {in.task_id}));
        if (existing) {
            DOVREL_TRY(execute(c,
                               "UPDATE PinnedTaskTerminal SET workspace_id = ?2, project_id = ?3, title = ?4, "
                               "agent_id = ?5, conversation_id = ?6, updated_at = ?7 WHERE task_id = ?1",
                               {in.task_id, in.workspace_id, in.project_id, in.title, in.agent_id, in.conversation_id,
                                now}));
        } else {
            DOVREL_TRY(execute(c,
                               "INSERT INTO PinnedTaskTerminal (task_id, workspace_id, project_id, title, agent_id, "
                               "conversation_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                               {in.task_id, in.workspace_id, in.project_id, in.title, in.agent_id, in.conversation_id,
                                now}));
        }
        static const std::string sql =
            "SELECT " + std::string(pin_columns) + " FROM PinnedTaskTerminal WHERE task_id = ?1";
        auto s = DOVREL_TRY(prepare_bound(c, sql, {in.task_id}));
        if (!DOVREL_TRY(step(s))) return std::unexpected(not_found_error());
        return pin_record(s, s.column_optional_text(5));
    });
}

DbResult list_pinned(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto pins = list_pins(**c, *project_id);
    if (!pins) return fail(pins.error());
    return json::value(std::move(*pins));
}

DbResult upsert_pinned(const json::value& args, const DatabasePool& database) {
    PinInput in;
    for (auto [key, field] : {std::pair{"taskId", &in.task_id}, std::pair{"workspaceId", &in.workspace_id},
                              std::pair{"projectId", &in.project_id}, std::pair{"title", &in.title},
                              std::pair{"agentId", &in.agent_id}}) {
        auto value = required_text(args, key);
        if (!value) return std::unexpected(std::move(value.error()));
        *field = std::move(*value);
    }
    in.conversation_id = optional_text(args, "conversationId");
    auto c = database.get();
    if (!c) return fail(c.error());
    auto pin = upsert_pin(**c, in);
    if (!pin) return fail(pin.error());
    return std::move(*pin);
}

DbResult delete_pinned(const json::value& args, const DatabasePool& database) {
    auto task_id = required_text(args, "taskId");
    if (!task_id) return std::unexpected(std::move(task_id.error()));
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto deleted = execute(**c, "DELETE FROM PinnedTaskTerminal WHERE task_id = ?1", {*task_id}); !deleted) {
        return fail(deleted.error());
    }
    return nullptr;
}

}  // namespace

std::optional<DbResult> handle_pinned_terminal_method(std::string_view method, const json::value& args,
                                                      const DatabasePool& database) {
    if (method == "listPinned") return list_pinned(args, database);
    if (method == "upsertPinned") return upsert_pinned(args, database);
    if (method == "deletePinned") return delete_pinned(args, database);
    return std::nullopt;
}

}  // namespace dovrel::domains::db::terminals
