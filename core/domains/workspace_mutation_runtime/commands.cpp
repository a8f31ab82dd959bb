// The workspace, task, task-group and board commands and the table of all
// 53 names. Most commands forward one `db` command; the task and group
// commands first find the workspace's backing board, whose id the `tasks`
// collection reads as `workspaceId` and the `taskGroups` and `boards`
// collections as `boardId`.

#include "core/domains/workspace_mutation_runtime/commands.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dovrel::domains::workspace_mutation_runtime {

namespace {

constexpr std::string_view create_log_target = "workspace_create";

json::value text(std::string_view s) { return json::text_value(s); }

// ------------------------------------------------------------ forwarding commands

enum class Answer { reply, null };

struct Forward {
    std::string_view db_command;
    std::initializer_list<std::string_view> required;
    std::initializer_list<std::string_view> optional;
    Answer answer = Answer::reply;
    std::string_view event_entity = {};
    std::string_view event_operation = {};
};

MutationResult run_forward(const Forward& f, const json::value& args) {
    json::object out;
    for (auto name : f.required) out[name] = text(DOVREL_TRY(required_mutation_field(args, name)));
    for (auto name : f.optional) out[name] = member_or_null(args, name);
    auto reply = DOVREL_TRY(call_db_command(f.db_command, out));
    if (!f.event_entity.empty()) publish_workspace_data_changed(args, f.event_entity, f.event_operation);
    if (f.answer == Answer::null) return nullptr;
    return reply;
}

#define DOVREL_FORWARD(name, ...)                                  \
    MutationResult name(const json::value& args) {                \
        static const Forward spec{__VA_ARGS__};                    \
        return run_forward(spec, args);                            \
    }

DOVREL_FORWARD(list_workspaces, "workspaces:listWorkspaces", {"projectId"}, {})
DOVREL_FORWARD(list_trash_workspaces, "workspaces:listTrash", {"projectId"}, {})
DOVREL_FORWARD(empty_workspace_trash, "workspaces:emptyTrash", {"projectId"}, {})
DOVREL_FORWARD(get_active_process_id, "workspaces:getActiveProcessId", {"workspaceId"}, {})
DOVREL_FORWARD(set_active_view, "workspaces:setActiveView", {"workspaceId", "view"}, {}, Answer::null)
DOVREL_FORWARD(set_active_process_id, "workspaces:setActiveProcessId", {"workspaceId"}, {"processId"}, Answer::null)
DOVREL_FORWARD(touch_workspace_access, "workspaces:touchAccess", {"workspaceId"}, {}, Answer::null)
DOVREL_FORWARD(get_workspace_operational_snapshot, "workspaces:getWorkspaceOperationalSnapshot",
               {"projectId", "workspaceId"}, {})
DOVREL_FORWARD(get_workspace_environment_defaults, "workspaces:getWorkspaceEnvironmentDefaults", {"projectId"},
               {"sourceCheckoutPath"})
DOVREL_FORWARD(get_workspace_repository_creation_preference, "workspaces:getWorkspaceRepositoryCreationPreference",
               {"projectId"}, {"repositoryId", "sourceCheckoutPath"})
DOVREL_FORWARD(get_last_workspace_repository_creation_preference,
               "workspaces:getLastWorkspaceRepositoryCreationPreference", {"projectId"}, {})
DOVREL_FORWARD(update_workspace_repository_creation_preference,
               "workspaces:updateWorkspaceRepositoryCreationPreference", {"projectId"},
               {"repositoryId", "sourceCheckoutPath", "worktreeLevel", "checkoutMode", "baseBranch"})
DOVREL_FORWARD(update_workspace_environment_defaults, "workspaces:updateWorkspaceEnvironmentDefaults", {"projectId"},
               {"defaultCheckoutMode", "sourceCheckoutPath", "repositoryId", "workstreamConfigId", "checkoutMode",
                "baseBranch"})
DOVREL_FORWARD(delete_workspace, "workspaces:deleteWorkspace", {"projectId", "workspaceId"}, {}, Answer::reply,
               entity::workspace, operation::remove)
DOVREL_FORWARD(permanent_delete_workspace, "workspaces:permanentDeleteWorkspace", {"projectId", "workspaceId"}, {},
               Answer::reply, entity::workspace, operation::remove)

#undef DOVREL_FORWARD

// ------------------------------------------------------------ workspace commands

// "restore" is published only once the db restored something: a workspace
// object comes back. A null reply (nothing in the trash) announces nothing
// and the view lookup then reports the workspace missing.
MutationResult restore_workspace(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    auto restored = DOVREL_TRY(call_db_command(
        "workspaces:restoreWorkspace", json::object{{"projectId", text(project)}, {"workspaceId", text(workspace)}}));
    if (restored.is_object()) publish_workspace_data_changed(args, entity::workspace, operation::restore);
    return load_workspace_with_board(project, workspace);
}

std::string first_string_or(const json::value& v, std::initializer_list<std::string_view> names,
                            std::string_view fallback) {
    for (auto name : names) {
        if (const auto* m = json::find(v, name); m && m->is_string()) return std::string(m->get_string());
    }
    return std::string(fallback);
}

MutationResult create_workspace(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    const std::string path(text::trim(first_string_or(args, {"path"}, "")));
    const std::string title(text::trim(first_string_or(args, {"title"}, "")));
    json::value depth = nullptr;
    if (!path.empty()) {
        std::int64_t segments = 0;
        for (std::size_t at = 0; at <= path.size();) {
            auto slash = std::min(path.find('/', at), path.size());
            if (slash > at) ++segments;
            at = slash + 1;
        }
        depth = segments;
    }
    log::event(log::Level::info, create_log_target, "workspace creation stage",
                    {{"stage", "mutation_runtime_start"},
                     {"project_id", text(project)},
                     {"worktree_level", text(first_string_or(args, {"worktreeLevel", "worktree_level"}, "legacy"))},
                     {"repository_id", text(first_string_or(args, {"repositoryId"}, ""))},
                     {"base_branch", text(first_string_or(args, {"baseBranch"}, ""))},
                     {"has_path", !path.empty()},
                     {"path_depth", depth},
                     {"title_length", static_cast<std::int64_t>(title.size())}});

    json::object request = args.get_object();
    request["projectId"] = text(project);
    auto created = call_db_command("workspaces:createWorkspace", request);
    if (!created) {
        log::event(log::Level::warn, create_log_target, "workspace creation stage",
                   {{"stage", "mutation_runtime_db_failed"}, {"project_id", text(project)}, {"error", text(created.error())}});
        return created;
    }
    const std::string id = first_string_or(*created, {"id"}, "");
    log::event(log::Level::info, create_log_target, "workspace creation stage",
                    {{"stage", "mutation_runtime_db_complete"},
                     {"project_id", text(project)},
                     {"workspace_id", text(id)},
                     {"workspace_mode", text(first_string_or(*created, {"workspaceMode", "workspace_mode"}, ""))},
                     {"primary_repository_id",
                      text(first_string_or(*created, {"primaryRepositoryId", "primary_repository_id"}, ""))}});
    auto view = load_workspace_with_board(project, id);
    if (!view) {
        log::event(log::Level::warn, create_log_target, "workspace creation stage",
                   {{"stage", "mutation_runtime_load_failed"},
                    {"project_id", text(project)},
                    {"workspace_id", text(id)},
                    {"error", text(view.error())}});
        return view;
    }
    log::event(log::Level::info, create_log_target, "workspace creation stage",
                    {{"stage", "mutation_runtime_load_complete"}, {"project_id", text(project)}, {"workspace_id", text(id)}});
    return view;
}

MutationResult update_workspace_with(std::string_view project, std::string_view workspace,
                                     const std::optional<json::object>& payload) {
    if (!payload || payload->empty()) return load_workspace_with_board(project, workspace);
    auto updated = DOVREL_TRY(call_db_command(
        "workspaces:updateWorkspace",
        forwarded({{"projectId", text(project)}, {"workspaceId", text(workspace)}}, payload)));
    if (updated.is_null()) return std::unexpected(workspace_not_found_message(project, workspace));
    return load_workspace_with_board(project, workspace);
}

MutationResult update_workspace(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    return update_workspace_with(project, workspace, optional_object_field(args, "payload"));
}

MutationResult update_workspace_context(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    auto ctx = DOVREL_TRY(required_context_field(args));
    return update_workspace_with(project, workspace, json::object{{"workspaceContext", text(ctx)}});
}

MutationResult merge_workspaces(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto source = DOVREL_TRY(required_mutation_field(args, "sourceWorkspaceId"));
    auto target = DOVREL_TRY(required_mutation_field(args, "targetWorkspaceId"));
    auto source_board = DOVREL_TRY(require_backing_board(project, source));
    auto target_board = DOVREL_TRY(require_backing_board(project, target));
    DOVREL_TRY(call_db_command("boards:mergeBoards", json::object{{"projectId", text(project)},
                                                                  {"sourceBoardId", text(source_board.id)},
                                                                  {"targetBoardId", text(target_board.id)}}));
    DOVREL_TRY(call_db_command("workspaces:deleteWorkspace",
                               json::object{{"projectId", text(project)}, {"workspaceId", text(source)}}));
    return load_workspace_with_board(project, target);
}

// ------------------------------------------------------------ task and group commands

// The project and workspace of the arguments and the board behind them.
struct Scope {
    std::string project;
    std::string workspace;
    BackingBoard board;
};

std::expected<Scope, std::string> scope_of(const json::value& args) {
    Scope s;
    s.project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    s.workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    s.board = DOVREL_TRY(require_backing_board(s.project, s.workspace));
    return s;
}

// Issues the db command and, when it succeeded, publishes the event.
MutationResult write_and_publish(const json::value& args, std::string_view db_command, const json::object& request,
                                 std::string_view entity, std::string_view operation) {
    auto reply = DOVREL_TRY(call_db_command(db_command, request));
    if (!entity.empty()) publish_workspace_data_changed(args, entity, operation);
    return reply;
}

MutationResult create_task_on_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto group = DOVREL_TRY(required_mutation_field(args, "groupId"));
    return write_and_publish(args, "tasks:create",
                             forwarded({{"workspaceId", text(s.board.id)}, {"groupId", text(group)}},
                                       optional_object_field(args, "payload")),
                             entity::task, operation::create);
}

MutationResult update_task_on_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto task = DOVREL_TRY(required_mutation_field(args, "taskId"));
    return write_and_publish(args, "tasks:update",
                             forwarded({{"workspaceId", text(s.board.id)}, {"taskId", text(task)}},
                                       optional_object_field(args, "payload")),
                             entity::task, operation::update);
}

MutationResult move_task_on_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto payload = optional_object_field(args, "payload");
    auto task = DOVREL_TRY(required_mutation_field(args, "taskId"));
    json::object request{{"workspaceId", text(s.board.id)}, {"taskId", text(task)}};
    if (payload) {
        for (std::string_view key : {"groupId", "position"}) {
            if (auto it = payload->find(key); it != payload->end()) request[key] = it->value();
        }
    }
    return write_and_publish(args, "tasks:moveTask", request, entity::task, operation::update);
}

MutationResult move_task_to_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto task = DOVREL_TRY(required_mutation_field(args, "taskId"));
    return call_db_command("tasks:moveToWorkspace",
                           forwarded({{"workspaceId", text(s.board.id)}, {"taskId", text(task)}},
                                     optional_object_field(args, "payload")));
}

MutationResult delete_task_on_workspace(const json::value& args) {
    DOVREL_TRY(scope_of(args));  // the workspace must have a board
    auto task = DOVREL_TRY(required_mutation_field(args, "taskId"));
    return write_and_publish(args, "tasks:delete", json::object{{"taskId", text(task)}}, entity::task,
                             operation::remove);
}

MutationResult list_task_trash(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    return call_db_command("tasks:listTrash", json::object{{"workspaceId", text(s.board.id)}});
}

MutationResult restore_task(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto task = DOVREL_TRY(required_mutation_field(args, "taskId"));
    return call_db_command("tasks:restore", json::object{{"workspaceId", text(s.board.id)}, {"taskId", text(task)}});
}

MutationResult permanent_delete_task(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto task = DOVREL_TRY(required_mutation_field(args, "taskId"));
    return write_and_publish(args, "tasks:permanentDelete",
                             json::object{{"workspaceId", text(s.board.id)}, {"taskId", text(task)}}, entity::task,
                             operation::remove);
}

MutationResult empty_task_trash(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    return write_and_publish(args, "tasks:emptyTrash", json::object{{"workspaceId", text(s.board.id)}}, entity::task,
                             operation::remove);
}

MutationResult list_trash_groups(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    return call_db_command("boards:listTrashGroups", json::object{{"boardId", text(s.board.id)}});
}

MutationResult restore_task_group(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    auto group = DOVREL_TRY(required_mutation_field(args, "groupId"));
    auto board = DOVREL_TRY(require_backing_board(project, workspace));
    DOVREL_TRY(call_db_command("tasks:restoreTaskGroup",
                               json::object{{"workspaceId", text(board.id)}, {"groupId", text(group)}}));
    auto view = DOVREL_TRY(load_workspace_with_board(project, workspace));
    if (const auto* groups = json::find(view, "groups"); groups && groups->is_array()) {
        for (const auto& g : groups->get_array()) {
            const auto* id = json::find(g, "id");
            if (id && id->is_string() && std::string_view(id->get_string()) == group) return g;
        }
    }
    return std::unexpected(group_not_restored_message(group, workspace));
}

MutationResult permanent_delete_task_group(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto group = DOVREL_TRY(required_mutation_field(args, "groupId"));
    return write_and_publish(args, "tasks:permanentDeleteTaskGroup",
                             json::object{{"workspaceId", text(s.board.id)}, {"groupId", text(group)}},
                             entity::task_group, operation::remove);
}

MutationResult create_task_group_on_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto title = DOVREL_TRY(required_mutation_field(args, "title"));
    return write_and_publish(args, "taskGroups:createTaskGroup",
                             json::object{{"boardId", text(s.board.id)}, {"title", text(title)}}, entity::task_group,
                             operation::create);
}

MutationResult delete_task_group_on_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    auto group = DOVREL_TRY(required_mutation_field(args, "groupId"));
    return write_and_publish(args, "taskGroups:deleteTaskGroup",
                             json::object{{"boardId", text(s.board.id)}, {"groupId", text(group)}}, entity::task_group,
                             operation::remove);
}

// The body the three group updates share.
MutationResult update_task_group_on_workspace(const json::value& args, const std::optional<json::object>& changes,
                                              std::string_view operation) {
    auto s = DOVREL_TRY(scope_of(args));
    auto group = DOVREL_TRY(required_mutation_field(args, "groupId"));
    return write_and_publish(args, "taskGroups:updateTaskGroup",
                             forwarded({{"boardId", text(s.board.id)}, {"groupId", text(group)}}, changes),
                             entity::task_group, operation);
}

MutationResult rename_task_group_on_workspace(const json::value& args) {
    auto title = DOVREL_TRY(required_mutation_field(args, "title"));
    return update_task_group_on_workspace(args, json::object{{"title", text(title)}}, operation::rename);
}

MutationResult update_task_group_context_on_workspace(const json::value& args) {
    auto ctx = DOVREL_TRY(required_context_field(args));
    return update_task_group_on_workspace(args, json::object{{"taskGroupContext", text(ctx)}}, operation::update);
}

MutationResult update_task_group_fields_on_workspace(const json::value& args) {
    return update_task_group_on_workspace(args, optional_object_field(args, "data"), operation::update);
}

MutationResult reorder_task_groups_on_workspace(const json::value& args) {
    auto s = DOVREL_TRY(scope_of(args));
    DOVREL_TRY(call_db_command("taskGroups:reorderTaskGroups",
                               json::object{{"boardId", text(s.board.id)}, {"groups", member_or_null(args, "groups")}}));
    auto view = DOVREL_TRY(load_workspace_with_board(s.project, s.workspace));
    publish_workspace_data_changed(args, entity::task_group, operation::reorder);
    return view;
}

// The project-level twins work on the project's default workspace: its id
// replaces any `workspaceId` of the caller, in the command and its event.
template <CommandBody Twin>
MutationResult on_default_workspace(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto view = DOVREL_TRY(get_project_workspace(project));
    const auto* id = json::find(view, "id");
    if (!id || !id->is_string()) return std::unexpected(no_workspaces_message(project));
    json::object copy = args.get_object();
    copy["workspaceId"] = *id;
    return Twin(copy);
}

// ------------------------------------------------------------ the table

struct Entry {
    std::string_view name;
    CommandBody body;
};

constexpr std::array<Entry, 53> table{{
    {"getWorkspace", &get_workspace},
    {"listWorkspaces", &list_workspaces},
    {"findWorkspaceFallbackCandidates", &find_workspace_fallback_candidates},
    {"checkWorkspaceLaunchReadiness", &check_workspace_launch_readiness},
    {"approveFolderTrust", &approve_folder_trust},
    {"getWorkspaceLaunchMetadata", &get_workspace_launch_metadata},
    {"setActiveView", &set_active_view},
    {"getActiveProcessId", &get_active_process_id},
    {"setActiveProcessId", &set_active_process_id},
    {"createWorkspace", &create_workspace},
    {"getWorkspaceOperationalSnapshot", &get_workspace_operational_snapshot},
    {"getWorkspaceEnvironmentDefaults", &get_workspace_environment_defaults},
    {"getWorkspaceRepositoryCreationPreference", &get_workspace_repository_creation_preference},
    {"getLastWorkspaceRepositoryCreationPreference", &get_last_workspace_repository_creation_preference},
    {"updateWorkspaceRepositoryCreationPreference", &update_workspace_repository_creation_preference},
    {"updateWorkspaceEnvironmentDefaults", &update_workspace_environment_defaults},
    {"getWorkspaceById", &get_workspace_by_id},
    {"updateWorkspace", &update_workspace},
    {"updateWorkspaceContext", &update_workspace_context},
    {"deleteWorkspace", &delete_workspace},
    {"mergeWorkspaces", &merge_workspaces},
    {"touchWorkspaceAccess", &touch_workspace_access},
    {"listTrashWorkspaces", &list_trash_workspaces},
    {"restoreWorkspace", &restore_workspace},
    {"permanentDeleteWorkspace", &permanent_delete_workspace},
    {"emptyWorkspaceTrash", &empty_workspace_trash},
    {"resolveWorkspaceBackingBoard", &resolve_workspace_backing_board},
    {"createTaskOnWorkspace", &create_task_on_workspace},
    {"updateTaskOnWorkspace", &update_task_on_workspace},
    {"moveTaskOnWorkspace", &move_task_on_workspace},
    {"moveTaskToWorkspace", &move_task_to_workspace},
    {"deleteTaskOnWorkspace", &delete_task_on_workspace},
    {"listTrash", &list_task_trash},
    {"restoreTask", &restore_task},
    {"permanentDeleteTask", &permanent_delete_task},
    {"emptyTaskTrash", &empty_task_trash},
    {"listTrashGroups", &list_trash_groups},
    {"restoreTaskGroup", &restore_task_group},
    {"permanentDeleteTaskGroup", &permanent_delete_task_group},
    {"createTaskGroupOnWorkspace", &create_task_group_on_workspace},
    {"deleteTaskGroupOnWorkspace", &delete_task_group_on_workspace},
    {"renameTaskGroupOnWorkspace", &rename_task_group_on_workspace},
    {"updateTaskGroupContextOnWorkspace", &update_task_group_context_on_workspace},
    {"updateTaskGroupOnWorkspace", &update_task_group_fields_on_workspace},
    {"reorderTaskGroupsOnWorkspace", &reorder_task_groups_on_workspace},
    {"createTask", &on_default_workspace<&create_task_on_workspace>},
    {"updateTask", &on_default_workspace<&update_task_on_workspace>},
    {"moveTask", &on_default_workspace<&move_task_on_workspace>},
    {"deleteTask", &on_default_workspace<&delete_task_on_workspace>},
    {"createTaskGroup", &on_default_workspace<&create_task_group_on_workspace>},
    {"deleteTaskGroup", &on_default_workspace<&delete_task_group_on_workspace>},
    {"renameTaskGroup", &on_default_workspace<&rename_task_group_on_workspace>},
    {"reorderTaskGroups", &on_default_workspace<&reorder_task_groups_on_workspace>},
}};

constexpr auto names = [] {
    std::array<std::string_view, table.size()> out{};
    for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i].name;
    return out;
}();

}  // namespace

json::object forwarded(std::initializer_list<std::pair<std::string_view, json::value>> fixed,
                       const std::optional<json::object>& payload) {
    json::object out;
    for (const auto& [key, value] : fixed) out[key] = value;
    if (payload) {
        for (const auto& member : *payload) out[member.key()] = member.value();
    }
    return out;
}

json::value member_or_null(const json::value& args, std::string_view name) {
    const auto* v = json::find(args, name);
    return v ? *v : json::value(nullptr);
}

const CommandBody* find_command(std::string_view command) {
    for (const auto& entry : table) {
        if (entry.name == command) return &entry.body;
    }
    return nullptr;
}

std::span<const std::string_view> command_names() { return names; }

}  // namespace dovrel::domains::workspace_mutation_runtime
