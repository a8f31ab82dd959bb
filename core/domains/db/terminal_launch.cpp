// Resident terminals' command logs, the command lines that relaunch them and
// the terminals to relaunch at start-up.

#include "base/text.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/terminals.hpp"
#include "core/services/resident_terminals.hpp"

namespace dovrel::domains::db::terminals {
namespace {

using settings_args::failure;
using settings_args::optional_text;
using settings_args::required_integer;
using settings_args::required_text;

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

struct InstanceKey {
    std::string group_id;
    std::int32_t number;
};

std::expected<InstanceKey, std::string> instance_key(const json::value& args) {
    auto group_id = required_text(args, "groupId");
    if (!group_id) return std::unexpected(std::move(group_id.error()));
    auto number = required_integer(args, "instanceId");
    if (!number) return std::unexpected(std::move(number.error()));
    return InstanceKey{std::move(*group_id), static_cast<std::int32_t>(static_cast<std::uint32_t>(*number))};
}

DbResult append_command_log(const json::value& args, const DatabasePool& database) {
    auto key = instance_key(args);
    if (!key) return std::unexpected(std::move(key.error()));
    auto command = required_text(args, "commandText");
    if (!command) return std::unexpected(std::move(command.error()));
    const auto cwd = optional_text(args, "commandCwd");
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto appended = services::terminals::append_instance_command_log(**c, key->group_id, key->number, *command, cwd);
        !appended) {
        return fail(appended.error());
    }
    return nullptr;
}

json::value latest_command_record(std::string text, std::optional<std::string> cwd) {
    json::object o;
    o["commandText"] = json::value(std::move(text));
    o["commandCwd"] = cwd ? json::value(std::move(*cwd)) : json::value(nullptr);
    return o;
}

Result<json::value, DbError> latest_command(sqlite::Connection& c, const InstanceKey& key) {
    if (!DOVREL_TRY(resident_group_exists(c, key.group_id))) return json::value(nullptr);
    auto instance = DOVREL_TRY(prepare_bound(c,
                                             "SELECT id, startup_command, startup_command_cwd FROM TerminalInstance "
                                             "WHERE terminal_group_id = ?1 AND instance_number = ?2 LIMIT 1",
                                             {key.group_id, key.number}));
    if (!DOVREL_TRY(step(instance))) return json::value(nullptr);
    const std::string id = instance.column_text(0);
    auto logged = DOVREL_TRY(prepare_bound(c,
                                           "SELECT command_text, command_cwd FROM TerminalCommandLog WHERE "
                                           "terminal_instance_id = ?1 ORDER BY sequence_number DESC LIMIT 1",
                                           {id}));
    if (DOVREL_TRY(step(logged))) return latest_command_record(logged.column_text(0), logged.column_optional_text(1));
    const auto startup = instance.column_optional_text(1);
    if (!startup || text::is_blank(*startup)) return json::value(nullptr);
    std::optional<std::string> cwd = instance.column_optional_text(2);
    if (cwd && text::is_blank(*cwd)) cwd.reset();
    if (cwd) cwd = std::string(text::trim(*cwd));
    return latest_command_record(std::string(text::trim(*startup)), std::move(cwd));
}

DbResult get_latest_command(const json::value& args, const DatabasePool& database) {
    auto key = instance_key(args);
    if (!key) return std::unexpected(std::move(key.error()));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto latest = latest_command(**c, *key);
    if (!latest) return fail(latest.error());
    return std::move(*latest);
}

json::value command_list(const std::vector<std::string>& commands) {
    json::array out;
    for (const auto& command : commands) out.emplace_back(command);
    return out;
}

Result<json::value, DbError> launch_commands(sqlite::Connection& c, const InstanceKey& key) {
    if (!DOVREL_TRY(resident_group_exists(c, key.group_id))) return json::value(json::array());
    auto row = DOVREL_TRY(find_instance_by_number(c, key.group_id, key.number));
    if (!row) return json::value(json::array());
    if (!DOVREL_TRY(conversation_resumable_in_transaction(c, row->startup_command, row->conversation_id,
                                                          row->startup_command_cwd))) {
        return std::unexpected(query_error(std::string(not_resumable_prefix)));
    }
    return command_list(services::terminals::build_instance_launch_commands(row->startup_command, row->conversation_id));
}

DbResult get_launch_commands(const json::value& args, const DatabasePool& database) {
    auto key = instance_key(args);
    if (!key) return std::unexpected(std::move(key.error()));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto commands = launch_commands(**c, *key);
    if (!commands) return fail(commands.error());
    return std::move(*commands);
}

// ------------------------------------------------------------ start-up candidates

Result<void, DbError> owner_launch_candidates(sqlite::Connection& c, std::string_view scope,
                                              const std::string& project_id,
                                              const std::optional<std::string>& workspace_id,
                                              const std::string& fallback_folder, json::array& out) {
    std::vector<std::string> groups;
    {
        std::optional<sqlite::Statement> s;
        if (scope == "project") {
            s = DOVREL_TRY(prepare_bound(c,
                                         "SELECT id FROM TerminalGroup WHERE scope = 'project' AND project_id = ?1 "
                                         "AND kind = 'resident' ORDER BY created_at ASC",
                                         {project_id}));
        } else if (scope == "workspace" && workspace_id) {
            s = DOVREL_TRY(prepare_bound(c,
                                         "SELECT id FROM TerminalGroup WHERE scope = 'workspace' AND workspace_id = ?1 "
                                         "AND kind = 'resident' ORDER BY sort_order ASC, created_at ASC",
                                         {*workspace_id}));
        } else {
            return {};
        }
        while (DOVREL_TRY(step(*s))) groups.push_back(s->column_text(0));
    }
    for (const auto& group_id : groups) {
        const auto instances = DOVREL_TRY(load_group_instances(c, group_id));
        for (const auto& instance : instances) {
            std::string folder = fallback_folder;
            if (instance.startupCommandCwd && !text::is_blank(*instance.startupCommandCwd)) {
                folder = std::string(text::trim(*instance.startupCommandCwd));
            }
            if (!DOVREL_TRY(conversation_resumable_in_transaction(c, instance.startupCommand, instance.conversationId,
                                                                  folder))) {
                continue;
            }
            auto commands =
                services::terminals::build_instance_launch_commands(instance.startupCommand, instance.conversationId);
            if (commands.empty()) continue;
            json::object candidate;
            candidate["scope"] = json::text_value(scope);
            candidate["projectId"] = json::value(project_id);
            candidate["workspaceId"] = workspace_id ? json::value(*workspace_id) : json::value(nullptr);
            candidate["groupId"] = json::value(group_id);
            candidate["instanceId"] = instance.instanceId;
            candidate["cwd"] = json::value(folder);
            candidate["commands"] = command_list(commands);
            out.emplace_back(std::move(candidate));
        }
    }
    return {};
}

Result<json::array, DbError> startup_launch_candidates(sqlite::Connection& c) {
    struct Place {
        std::string id;
        std::string path;
    };
    auto read_places = [&](sqlite::Statement& s) -> Result<std::vector<Place>, DbError> {
        std::vector<Place> places;
        while (DOVREL_TRY(step(s))) places.push_back({s.column_text(0), s.column_text(1)});
        return places;
    };
    auto projects_query = DOVREL_TRY(prepare_bound(c,
                                                   "SELECT id, path FROM Project WHERE archived = 0 AND deleted_at IS "
                                                   "NULL AND deletion_state IS NULL ORDER BY updated_at DESC"));
    const auto projects = DOVREL_TRY(read_places(projects_query));
    json::array out;
    for (const auto& project : projects) {
        DOVREL_TRY(owner_launch_candidates(c, "project", project.id, std::nullopt, project.path, out));
        auto workspaces_query = DOVREL_TRY(prepare_bound(c,
                                                         "SELECT id, path FROM Workspace WHERE project_id = ?1 AND "
                                                         "deleted_at IS NULL AND deletion_state IS NULL "
                                                         "ORDER BY last_accessed DESC, created_at ASC",
                                                         {project.id}));
        const auto workspaces = DOVREL_TRY(read_places(workspaces_query));
        for (const auto& workspace : workspaces) {
            const std::string& folder = text::is_blank(workspace.path) ? project.path : workspace.path;
            DOVREL_TRY(owner_launch_candidates(c, "workspace", project.id, workspace.id, folder, out));
        }
    }
    return out;
}

DbResult list_startup_launch_candidates(const DatabasePool& database) {
    auto c = database.get();
    if (!c) return fail(c.error());
    auto candidates = startup_launch_candidates(**c);
    if (!candidates) return fail(candidates.error());
    return json::value(std::move(*candidates));
}

}  // namespace

std::optional<DbResult> handle_terminal_launch_method(std::string_view method, const json::value& args,
                                                      const DatabasePool& database) {
    if (method == "appendInstanceCommandLog") return append_command_log(args, database);
    if (method == "getInstanceLatestCommand") return get_latest_command(args, database);
    if (method == "getInstanceLaunchCommands") return get_launch_commands(args, database);
    if (method == "listStartupLaunchCandidates") return list_startup_launch_candidates(database);
    return std::nullopt;
}

}  // namespace dovrel::domains::db::terminals
