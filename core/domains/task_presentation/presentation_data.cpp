#include "core/domains/task_presentation/presentation_data.hpp"

#include "base/text.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/project_rows.hpp"
#include "core/domains/db/task_search.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/task_external_source.hpp"
#include "core/services/task_record.hpp"
#include "core/services/tasks.hpp"

#include <algorithm>
#include <mutex>

namespace dovrel::domains::task_presentation {

namespace {

std::string_view message_for(std::string_view c) {
    using namespace code;
    if (c == host_unavailable) return "No connected app window is available to display this task.";
    if (c == host_ambiguous) return "More than one app window is available; open this task from the intended window.";
    if (c == task_not_found) return "This task was deleted or is no longer accessible.";
    if (c == workspace_not_found) return "The task's home workspace is no longer available.";
    if (c == environment_mismatch)
        return "The task's home environment changed or is unavailable. Refresh the task search and try again.";
    if (c == execution_unavailable || c == continuation_unavailable)
        return "This task cannot continue in its current environment. Its saved content remains available for "
               "inspection.";
    if (c == task_moved) return "The task moved to another workspace while this view was open. Refresh it before continuing.";
    if (c == stale_acknowledgement || c == stale_presentation || c == origin_changed || c == superseded)
        return "This task view was replaced or closed before the request completed.";
    if (c == permission_denied) return "This task is outside the caller's permitted project.";
    if (c == idempotency_conflict) return "This retry key was already used for a different task request.";
    if (c == request_capacity || c == host_capacity) return "Too many task views are pending. Close a task view and try again.";
    if (c == invalid_identity) return "The task request contains an invalid identity.";
    return "The task view could not complete this request.";
}

std::mutex environment_mutex;
std::optional<std::string>& recorded_environment() {
    static std::optional<std::string> id;
    return id;
}

json::value nullable(const std::optional<std::string>& value) {
    return value ? json::text_value(*value) : json::value(nullptr);
}
json::value nullable_nonempty(std::string_view value) {
    return value.empty() ? json::value(nullptr) : json::text_value(value);
}

// The first `max` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max) return std::string(text.substr(0, i));
        ++chars;
    }
    return std::string(text);
}

bool is_remote_kind(std::string_view kind) {
    auto k = text::trim(kind);
    return k == "ssh" || k == "remote" || k == "wsl";
}

std::optional<std::string> string_member(const json::value& args, std::string_view key) {
    if (const auto* v = json::find(args, key); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

std::int64_t clamp_limit(std::optional<std::int64_t> limit) {
    if (!limit) return search_default_limit;
    return std::clamp<std::int64_t>(*limit, 1, search_max_limit);
}

}  // namespace

std::string presentation_error(std::string_view c) {
    std::string out(error_prefix);
    out.append(c).append(": ").append(message_for(c));
    return out;
}

std::expected<void, std::string> validate_identity(std::string_view value) {
    if (value.size() > identity_max_bytes || text::is_blank(value))
        return std::unexpected(presentation_error(code::invalid_identity));
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F) return std::unexpected(presentation_error(code::invalid_identity));
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return std::unexpected(presentation_error(code::invalid_identity));
        }
    }
    return {};
}

std::string current_environment_id() {
    std::lock_guard lock(environment_mutex);
    return recorded_environment().value_or(std::string(default_environment_id));
}

void set_current_environment_id(std::string id) {
    std::lock_guard lock(environment_mutex);
    recorded_environment() = std::move(id);
}

json::object ResolvedTask::to_json() const {
    json::object out;
    out["task"] = task;
    out["conversation"] = conversation;
    out["canContinue"] = canContinue;
    return out;
}

std::string ResolvedTask::text(std::string_view key) const { return optional_text(key).value_or(""); }

std::optional<std::string> ResolvedTask::optional_text(std::string_view key) const {
    if (const auto* v = json::find(task, key); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

std::expected<ResolvedTask, std::string> resolve_task_presentation(std::string_view task_id,
                                                                   const std::optional<std::string>& environment_id,
                                                                   const std::optional<std::string>& permitted_project_id,
                                                                   bool include_history, bool include_details) {
    const std::string current = current_environment_id();
    if (environment_id && *environment_id != current) return std::unexpected(presentation_error(code::environment_mismatch));
    auto pool = services::db_lifecycle::current_database();
    if (!pool) return std::unexpected(std::string(services::db_lifecycle::not_initialized_message));
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error().message);
    auto& c = **connection;

    auto context = services::tasks::find_live_task_workspace_context(c, task_id);
    if (!context) return std::unexpected(context.error().message);
    if (!*context) return std::unexpected(presentation_error(code::task_not_found));
    if (permitted_project_id && *permitted_project_id != (*context)->project_id)
        return std::unexpected(presentation_error(code::permission_denied));
    auto row = services::tasks::find_task_row(c, task_id);
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::unexpected(presentation_error(code::task_not_found));
    auto workspace = db_bridge::workspaces::find_active_workspace_by_id(c, (*context)->workspace_id);
    if (!workspace) return std::unexpected(workspace.error().message);
    if (!*workspace) return std::unexpected(presentation_error(code::workspace_not_found));
    auto project = db::load_project_row(c, (*context)->project_id);
    if (!project) return std::unexpected(project.error().message);

    const auto& task = **row;
    const bool remote = current == default_environment_id && is_remote_kind(project->environment_kind);

    json::object conversation;
    conversation["events"] = json::array();
    conversation["conversationId"] = nullable(task.conversation_id);
    conversation["unavailableReason"] = json::text_value(no_saved_conversation_reason);

    ResolvedTask resolved;
    std::optional<json::object> view_task;
    bool available = !remote;
    if (remote) {
        conversation["unavailableReason"] = json::text_value(remote_unavailable_reason);
    } else {
        // Live runtime sessions and saved provider history are read by the
        // chat runtime registry; until it serves this daemon the starting
        // values above stand.
        (void)include_history;
        resolved.canContinue = (task.core_task_spec_json && !text::is_blank(*task.core_task_spec_json)) ||
                               task.agent_launch_mode == "manual";
        if (include_details) {
            auto hydrated = services::task_external_source::hydrate_task_external_source(c, task);
            if (!hydrated) return std::unexpected(hydrated.error().message);
            auto value = services::tasks::task_to_json_value(*hydrated, services::tasks::TaskKeys::camel_case);
            value["environmentId"] = json::text_value(current);
            view_task = std::move(value);
        }
    }

    json::object& out = resolved.task;
    out["taskId"] = json::text_value(task.id);
    out["title"] = json::text_value(task.title);
    out["description"] = json::text_value(first_chars(task.description, description_max_chars));
    out["projectId"] = json::text_value((*context)->project_id);
    out["projectName"] = json::text_value((*context)->project_name);
    out["workspaceId"] = json::text_value((*context)->workspace_id);
    out["workspaceTitle"] = json::text_value((*context)->workspace_title);
    out["environmentId"] = available ? json::text_value(current) : json::value(nullptr);
    out["projectPath"] = nullable_nonempty(project->path);
    out["workspacePath"] = nullable_nonempty((*workspace)->path);
    out["status"] = json::text_value(task.agent_status);
    out["createdAt"] = json::text_value(task.created_at);
    out["updatedAt"] = json::text_value(task.updated_at);
    out["availability"] = json::text_value(available ? "available" : "unavailable");
    if (view_task) out["viewTask"] = std::move(*view_task);
    resolved.conversation = std::move(conversation);
    return resolved;
}

std::expected<ResolvedTask, std::string> resolve_task(std::string_view task_id,
                                                      const std::optional<std::string>& environment_id,
                                                      const std::optional<std::string>& permitted_project_id) {
    if (auto valid = validate_identity(task_id); !valid) return std::unexpected(valid.error());
    return resolve_task_presentation(task_id, environment_id, permitted_project_id, true, true);
}

std::expected<json::array, std::string> search_tasks(const SearchInput& input) {
    if (input.query.size() > query_max_bytes) return std::unexpected(presentation_error(code::query_too_long));
    json::object args;
    args["query"] = json::text_value(input.query);
    args["projectId"] = nullable(input.projectId);
    args["workspaceId"] = nullable(input.workspaceId);
    args["status"] = nullable(input.status);
    args["limit"] = clamp_limit(input.limit);
    return search_tasks_local(json::value(std::move(args)));
}

std::expected<json::array, std::string> search_tasks_local(const json::value& args) {
    auto query = string_member(args, "query");
    if (!query) return std::unexpected(presentation_error(code::query_required));
    if (query->size() > query_max_bytes) return std::unexpected(presentation_error(code::query_too_long));
    const auto project = string_member(args, "projectId");
    const auto workspace = string_member(args, "workspaceId");
    std::optional<std::int64_t> limit;
    if (const auto* v = json::find(args, "limit"); v && v->is_int64()) limit = v->get_int64();
    else if (v && v->is_uint64()) limit = static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), 1000));
    const auto wanted = static_cast<std::size_t>(clamp_limit(limit));

    json::array candidates;
    {
        auto pool = services::db_lifecycle::current_database();
        if (!pool) return std::unexpected(std::string(services::db_lifecycle::not_initialized_message));
        auto connection = pool->get();
        if (!connection) return std::unexpected(connection.error().message);
        db::TaskSearchQuery search{.query = *query,
                                   .current_project_id = project.value_or(""),
                                   .current_workspace_id = workspace.value_or(""),
                                   .limit = static_cast<std::int32_t>(search_max_limit),
                                   .project_filter = project,
                                   .workspace_filter = workspace,
                                   .status_filter = string_member(args, "status")};
        auto found = db::search_tasks(**connection, search);
        if (!found) return std::unexpected(found.error());
        candidates = std::move(*found);
    }
    // Each candidate resolves on its own connection; the search's is back
    // in the pool by now.
    json::array out;
    for (const auto& candidate : candidates) {
        if (out.size() >= wanted) break;
        const auto task_id = string_member(candidate, "taskId");
        if (!task_id) continue;
        if (project && string_member(candidate, "projectId") != project) continue;
        if (workspace && string_member(candidate, "workspaceId") != workspace) continue;
        auto resolved = resolve_task_presentation(*task_id, std::nullopt, project, false, false);
        if (!resolved) continue;
        if (workspace && resolved->text("workspaceId") != *workspace) continue;
        out.emplace_back(std::move(resolved->task));
    }
    return out;
}

}  // namespace dovrel::domains::task_presentation
