// Tasks and groups are stored per board and every workspace is backed by
// one: the lookup of the board behind a workspace, the workspace itself and
// the workspace view (the workspace with its board and groups).

#include "core/domains/workspace_mutation_runtime/commands.hpp"

namespace dovrel::domains::workspace_mutation_runtime {

namespace {

const json::value* string_member(const json::value& v, std::string_view name) {
    const auto* m = json::find(v, name);
    return m && m->is_string() ? m : nullptr;
}

// The first string among `name` and its snake_case alias.
std::optional<std::string> first_string(const json::value& v, std::string_view name, std::string_view alias) {
    if (const auto* m = string_member(v, name)) return std::string(m->get_string());
    if (const auto* m = string_member(v, alias)) return std::string(m->get_string());
    return std::nullopt;
}

}  // namespace

std::expected<std::optional<BackingBoard>, std::string> find_backing_board(std::string_view project_id,
                                                                           std::string_view workspace_id) {
    auto boards = DOVREL_TRY(call_db_command("boards:listBoards", json::object{{"projectId", json::text_value(project_id)}}));
    if (!boards.is_array()) return std::optional<BackingBoard>();
    const json::value* entry = nullptr;
    for (const auto& candidate : boards.get_array()) {
        auto owner = first_string(candidate, "workspaceId", "workspace_id");
        const auto* id = string_member(candidate, "id");
        if ((owner && *owner == workspace_id) || (id && std::string_view(id->get_string()) == workspace_id)) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) return std::optional<BackingBoard>();
    const auto* entry_id = string_member(*entry, "id");
    if (!entry_id) return std::optional<BackingBoard>();

    auto found = DOVREL_TRY(call_db_command(
        "boards:findBoard", json::object{{"projectId", json::text_value(project_id)}, {"boardId", *entry_id}}));
    const json::value* board = json::find(found, "board");
    if (board && board->is_null()) board = nullptr;

    BackingBoard b;
    const auto* board_id = board ? string_member(*board, "id") : nullptr;
    b.id = std::string((board_id ? board_id : entry_id)->get_string());
    b.workspace_id = board ? first_string(*board, "workspaceId", "workspace_id") : std::nullopt;
    if (!b.workspace_id) b.workspace_id = first_string(*entry, "workspaceId", "workspace_id");
    if (board) b.open_task_ids = first_string(*board, "openTaskIds", "open_task_ids");
    if (const auto* groups = json::find(found, "groups"); groups && groups->is_array()) b.groups = groups->get_array();
    return std::optional<BackingBoard>(std::move(b));
}

std::expected<BackingBoard, std::string> require_backing_board(std::string_view project_id,
                                                               std::string_view workspace_id) {
    auto board = DOVREL_TRY(find_backing_board(project_id, workspace_id));
    if (!board) return std::unexpected(backing_board_not_found_message(project_id, workspace_id));
    return std::move(*board);
}

MutationResult find_workspace(std::string_view project_id, std::string_view workspace_id) {
    auto found = DOVREL_TRY(call_db_command("workspaces:findWorkspace",
                                            json::object{{"projectId", json::text_value(project_id)},
                                                         {"workspaceId", json::text_value(workspace_id)}}));
    if (found.is_object()) return found;
    if (found.is_null()) return std::unexpected(workspace_not_found_message(project_id, workspace_id));
    return std::unexpected(std::string(workspace_response_not_object));
}

MutationResult load_workspace_with_board(std::string_view project_id, std::string_view workspace_id) {
    auto workspace = DOVREL_TRY(find_workspace(project_id, workspace_id));
    auto board = DOVREL_TRY(require_backing_board(project_id, workspace_id));
    json::object view;
    view["id"] = json::text_value(board.id);
    if (board.workspace_id) view["workspaceId"] = json::text_value(*board.workspace_id);
    if (board.open_task_ids) view["openTaskIds"] = json::text_value(*board.open_task_ids);
    if (!board.groups.empty()) view["groups"] = board.groups;
    auto& o = workspace.get_object();
    o["board"] = std::move(view);
    o["groups"] = std::move(board.groups);
    return workspace;
}

MutationResult get_project_workspace(std::string_view project_id) {
    auto workspace = DOVREL_TRY(
        call_db_command("workspaces:getOrCreateWorkspace", json::object{{"projectId", json::text_value(project_id)}}));
    const auto* id = string_member(workspace, "id");
    if (!id) return std::unexpected(no_workspaces_message(project_id));
    return load_workspace_with_board(project_id, id->get_string());
}

// ------------------------------------------------------------ the four lookups

MutationResult get_workspace(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    return get_project_workspace(project);
}

MutationResult get_workspace_by_id(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    return load_workspace_with_board(project, workspace);
}

MutationResult get_workspace_launch_metadata(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    return find_workspace(project, workspace);
}

MutationResult resolve_workspace_backing_board(const json::value& args) {
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    auto answer = [](std::string_view project, std::string_view board) -> json::value {
        return json::object{{"boardId", json::text_value(board)}, {"projectId", json::text_value(project)}};
    };
    if (const auto* project = string_member(args, "projectId")) {
        auto board = DOVREL_TRY(require_backing_board(project->get_string(), workspace));
        return answer(project->get_string(), board.id);
    }
    auto projects = DOVREL_TRY(call_db_command("projects:findAll", json::object{{"includeArchived", true}}));
    if (projects.is_array()) {
        for (const auto& p : projects.get_array()) {
            const auto* id = string_member(p, "id");
            if (!id) continue;
            auto board = DOVREL_TRY(find_backing_board(id->get_string(), workspace));
            if (board) return answer(id->get_string(), board->id);
        }
    }
    return std::unexpected("Backing board not found for workspace \"" + workspace + "\"");
}

}  // namespace dovrel::domains::workspace_mutation_runtime
