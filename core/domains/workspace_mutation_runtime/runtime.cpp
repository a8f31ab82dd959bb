#include "core/domains/workspace_mutation_runtime/runtime.hpp"

#include "core/domains/workspace_mutation_runtime/commands.hpp"

#include "base/text.hpp"
#include "core/daemon/backend_dispatch.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/runtime/event_emitter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace dovrel::domains::workspace_mutation_runtime {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A trimmed, non-empty string member.
std::optional<std::string> trimmed_id(const json::value& args, std::string_view name) {
    const auto* v = json::find(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    auto t = text::trim(std::string_view(v->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::string workspace_not_found_message(std::string_view project_id, std::string_view workspace_id) {
    return "Workspace " + quoted(workspace_id) + " not found in project " + quoted(project_id);
}

std::string backing_board_not_found_message(std::string_view project_id, std::string_view workspace_id) {
    return "Backing board not found for workspace " + quoted(workspace_id) + " in project " + quoted(project_id);
}

std::string no_workspaces_message(std::string_view project_id) {
    return "No workspaces found for project " + quoted(project_id);
}

std::string group_not_restored_message(std::string_view group_id, std::string_view workspace_id) {
    return "Task group " + quoted(group_id) + " not found in workspace " + quoted(workspace_id) + " after restore";
}

// ------------------------------------------------------------ arguments

std::expected<std::string, std::string> required_mutation_field(const json::value& args, std::string_view name) {
    const auto* v = json::find(args, name);
    if (!v || !v->is_string() || v->get_string().empty()) {
        return std::unexpected(std::string(missing_field_prefix) + std::string(name));
    }
    return std::string(v->get_string());
}

std::expected<std::string, std::string> required_context_field(const json::value& args) {
    const auto* v = json::find(args, "ctx");
    if (!v || !v->is_string()) return std::unexpected(std::string(missing_field_prefix) + "ctx");
    return std::string(v->get_string());
}

std::optional<json::object> optional_object_field(const json::value& args, std::string_view name) {
    const auto* v = json::find(args, name);
    if (!v || !v->is_object()) return std::nullopt;
    return v->get_object();
}

// ------------------------------------------------------------ db bridge

MutationResult call_db_command(std::string_view command, const json::value& args) {
    return db::handle_db_command(command, json::write(args));
}

// ------------------------------------------------------------ event

void publish_workspace_data_changed(const json::value& args, std::string_view entity, std::string_view operation) {
    auto project_id = trimmed_id(args, "projectId");
    auto workspace_id = trimmed_id(args, "workspaceId");
    if (!project_id || !workspace_id) return;
    json::object payload;
    payload["entity"] = json::text_value(entity);
    payload["operation"] = json::text_value(operation);
    payload["projectId"] = json::text_value(*project_id);
    payload["workspaceId"] = json::text_value(*workspace_id);
    for (std::string_view key : {"groupId", "taskId"}) {
        if (const auto* v = json::find(args, key); v && v->is_string()) payload[key] = v->get_string();
    }
    std::string text = json::write_sorted(payload);
    if (entity == entity::workspace) {
        runtime::event_emitter::emit_retained(std::string(data_changed_channel), *project_id + ":" + *workspace_id,
                                              std::move(text));
    } else {
        runtime::event_emitter::emit(std::string(data_changed_channel), std::move(text));
    }
}

// ------------------------------------------------------------ entry

std::span<const std::string_view> workspace_mutation_commands() { return command_names(); }

MutationResult run_workspace_mutation(std::string_view command, const json::value& args) {
    const auto* body = find_command(command);
    if (!body) return std::unexpected(std::string(unclassified_command_prefix) + std::string(command));
    return (*body)(args);
}

daemon::CommandReply handle_workspace_mutation_command(std::string command, std::string args_text) {
    auto fail = [](std::string message) {
        return std::unexpected(daemon::DomainHandlerError{std::move(message)});
    };
    const auto* body = find_command(command);
    if (!body) return fail(std::string(unclassified_command_prefix) + command);
    auto args = json::read(args_text);
    if (!args) return fail(std::string(invalid_args_prefix) + args.error().message());
    auto result = (*body)(*args);
    if (!result) return fail(std::move(result).error());
    return json::write_sorted(*result);
}

std::shared_ptr<daemon::DomainHandler> make_workspace_mutation_domain_handler() {
    return daemon::make_sync_command_adapter(&handle_workspace_mutation_command);
}

}  // namespace dovrel::domains::workspace_mutation_runtime
