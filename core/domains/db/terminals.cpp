// Resident terminal groups and their instances: listing, create-or-update,
// order, deletion, the active group, the group's fields, the whole-group
// synchronisation of instances and the per-instance fields.

#include "core/domains/db/terminals.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/resident_terminals.hpp"
#include "core/services/utility_transcript_classifier.hpp"
#include "core/shared/command_parsing.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace dovrel::domains::db::terminals {

using settings_args::failure;
using settings_args::optional_text;
using settings_args::required_integer;
using settings_args::required_text;

namespace {

constexpr std::string_view launch_actions[] = {"terminal", "claude", "codex"};
// Temporary instance numbers while kept instances move: above every 32-bit
// number, so they never meet a final one.
constexpr std::int64_t renumber_base = std::int64_t{1} << 32;

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

// ------------------------------------------------------------ owners

enum class OwnerScope { workspace, project };

struct Owner {
    OwnerScope scope;
    std::string id;

    std::string_view scope_text() const { return scope == OwnerScope::workspace ? "workspace" : "project"; }
    // A fixed column name, never from the request.
    std::string_view column() const { return scope == OwnerScope::workspace ? "workspace_id" : "project_id"; }
    // "scope = ?1 AND kind = 'resident' AND <column> = ?2"
    std::string filter() const {
        return "scope = ?1 AND kind = 'resident' AND " + std::string(column()) + " = ?2";
    }
};

std::expected<Owner, std::string> read_owner(const json::value& args, OwnerScope scope) {
    auto id = required_text(args, scope == OwnerScope::workspace ? "workspaceId" : "projectId");
    if (!id) return std::unexpected(std::move(id.error()));
    return Owner{scope, std::move(*id)};
}

// ------------------------------------------------------------ deleted instances

struct DeletedInstance {
    std::string id;
    json::object scope;
    std::string group_id;
    std::int32_t instance_number;
};

void publish_deleted_instances(const std::vector<DeletedInstance>& deleted) {
    for (const auto& d : deleted) {
        json::object payload;
        payload["terminalInstanceId"] = json::value(d.id);
        payload["scope"] = d.scope;
        payload["terminalGroupId"] = json::value(d.group_id);
        payload["instanceNumber"] = d.instance_number;
        runtime::event_emitter::emit(std::string(resident_instance_deleted_channel), json::write(payload));
    }
}

void publish_after_commit(const std::vector<DeletedInstance>& deleted, std::optional<std::string_view> group_id) {
    publish_deleted_instances(deleted);
    if (group_id) services::terminals::publish_group_mutated(*group_id);
}

// ------------------------------------------------------------ rows

TerminalInstanceStateResponse read_instance_record(const sqlite::Statement& s) {
    TerminalInstanceStateResponse r;
    r.id = s.column_text(0);
    r.instanceId = static_cast<std::int32_t>(s.column_int(1));
    r.label = s.column_optional_text(2);
    r.launchAction = s.column_optional_text(3);
    r.startupCommand = s.column_optional_text(4);
    r.startupCommandCwd = s.column_optional_text(5);
    r.conversationId = s.column_optional_text(6);
    r.autoRun = s.column_int(7) != 0;
    return r;
}

constexpr std::string_view instance_columns =
    "id, terminal_group_id, instance_number, label, launch_action, startup_command, startup_command_cwd, "
    "conversation_id, created_at, updated_at, auto_run, last_working_directory, snapshot_version, "
    "snapshot_updated_at";

InstanceRow read_instance_row(const sqlite::Statement& s) {
    InstanceRow r;
    r.id = s.column_text(0);
    r.terminal_group_id = s.column_text(1);
    r.instance_number = static_cast<std::int32_t>(s.column_int(2));
    r.label = s.column_optional_text(3);
    r.launch_action = s.column_optional_text(4);
    r.startup_command = s.column_optional_text(5);
    r.startup_command_cwd = s.column_optional_text(6);
    r.conversation_id = s.column_optional_text(7);
    r.created_at = s.column_text(8);
    r.updated_at = s.column_text(9);
    r.auto_run = s.column_int(10) != 0;
    r.last_working_directory = s.column_optional_text(11);
    r.snapshot_version = s.column_optional_int(12);
    r.snapshot_updated_at = s.column_optional_text(13);
    return r;
}

Result<std::optional<InstanceRow>, DbError> find_instance_by_id(sqlite::Connection& c, std::string_view id) {
    static const std::string sql = "SELECT " + std::string(instance_columns) + " FROM TerminalInstance WHERE id = ?1";
    auto s = DOVREL_TRY(prepare_bound(c, sql, {id}));
    if (!DOVREL_TRY(step(s))) return std::optional<InstanceRow>();
    return std::optional<InstanceRow>(read_instance_row(s));
}

// The group's stored record: its row's fields and its instances.
Result<TerminalGroupStateResponse, DbError> load_group_record(sqlite::Connection& c, std::string_view group_id) {
    auto s = DOVREL_TRY(prepare_bound(
        c, "SELECT id, name, split_fractions_json, default_launch_action FROM TerminalGroup WHERE id = ?1 AND kind = "
           "'resident'",
        {group_id}));
    if (!DOVREL_TRY(step(s))) return std::unexpected(not_found_error());
    TerminalGroupStateResponse g;
    g.id = s.column_text(0);
    g.name = s.column_text(1);
    g.splitFractions = s.column_optional_text(2);
    g.defaultLaunchAction = normalize_launch_action(s.column_optional_text(3));
    g.instances = DOVREL_TRY(load_group_instances(c, group_id));
    return g;
}

// ------------------------------------------------------------ instance synchronisation

struct PreparedInstance {
    std::string id;  // the resolved row id
    const TerminalInstanceStateResponse* input;
};

// Step A: every input instance with its row id resolved, in input order.
Result<std::vector<PreparedInstance>, DbError> prepare_group_instances(
    sqlite::Connection& c, std::string_view group_id, const std::vector<TerminalInstanceStateResponse>& instances) {
    std::set<std::int32_t> numbers;
    std::set<std::string> ids;
    std::vector<PreparedInstance> prepared;
    prepared.reserve(instances.size());
    for (const auto& input : instances) {
        if (!numbers.insert(input.instanceId).second) {
            return std::unexpected(query_error("terminal instance layout ids must be unique within a group"));
        }
        std::string id(text::trim(input.id));
        if (!id.empty()) {
            auto owner = DOVREL_TRY(first_text(c, "SELECT terminal_group_id FROM TerminalInstance WHERE id = ?1", {id}));
            if (owner && *owner != group_id) {
                return std::unexpected(query_error("terminal instance id belongs to a different group"));
            }
        } else {
            auto existing = DOVREL_TRY(first_text(
                c, "SELECT id FROM TerminalInstance WHERE terminal_group_id = ?1 AND instance_number = ?2",
                {group_id, input.instanceId}));
            id = existing ? std::move(*existing) : uuid::v4();
        }
        if (!ids.insert(id).second) {
            return std::unexpected(query_error("terminal instance ids must be unique within a group"));
        }
        prepared.push_back({std::move(id), &input});
    }
    return prepared;
}

// Step B: deletes the group's instances that are not kept and describes them.
Result<std::vector<DeletedInstance>, DbError> remove_dropped_instances(sqlite::Connection& c,
                                                                       std::string_view group_id,
                                                                       const std::set<std::string>& kept) {
    auto group = DOVREL_TRY(prepare_bound(
        c, "SELECT scope, workspace_id, project_id FROM TerminalGroup WHERE id = ?1 AND kind = 'resident'",
        {group_id}));
    if (!DOVREL_TRY(step(group))) return std::vector<DeletedInstance>();
    const std::string scope_text = group.column_text(0);
    json::object scope;
    if (scope_text == "workspace") {
        auto workspace_id = group.column_optional_text(1);
        if (!workspace_id) return std::unexpected(query_error("workspace terminal group has no workspace id"));
        auto s = DOVREL_TRY(prepare_bound(c, "SELECT project_id FROM Workspace WHERE id = ?1", {*workspace_id}));
        if (!DOVREL_TRY(step(s))) return std::unexpected(not_found_error());
        scope["kind"] = "workspace";
        scope["projectId"] = json::value(s.column_text(0));
        scope["workspaceId"] = json::value(*workspace_id);
    } else if (scope_text == "project") {
        auto project_id = group.column_optional_text(2);
        if (!project_id) return std::unexpected(query_error("project terminal group has no project id"));
        scope["kind"] = "project";
        scope["projectId"] = json::value(*project_id);
    } else {
        return std::vector<DeletedInstance>();
    }

    std::vector<DeletedInstance> deleted;
    auto rows = DOVREL_TRY(
        prepare_bound(c, "SELECT id, instance_number FROM TerminalInstance WHERE terminal_group_id = ?1", {group_id}));
    while (DOVREL_TRY(step(rows))) {
        std::string id = rows.column_text(0);
        if (kept.contains(id)) continue;
        deleted.push_back({std::move(id), scope, std::string(group_id), static_cast<std::int32_t>(rows.column_int(1))});
    }
    if (deleted.empty()) return deleted;
    json::array ids;
    for (const auto& d : deleted) ids.emplace_back(d.id);
    DOVREL_TRY(execute(c,
                       "DELETE FROM TerminalInstance WHERE terminal_group_id = ?1 AND id IN (SELECT value FROM "
                       "json_each(?2))",
                       {group_id, json::write(ids)}));
    return deleted;
}

// Kept instances whose number changes first move to temporary numbers, so
// that two of them may exchange their numbers under the per-group unique
// index; their final numbers are written by `upsert_group_instance`.
Result<void, DbError> move_renumbered_instances(sqlite::Connection& c, std::string_view group_id,
                                                const std::vector<PreparedInstance>& prepared) {
    std::unordered_map<std::string, std::int32_t> wanted;
    for (const auto& p : prepared) wanted.emplace(p.id, p.input->instanceId);
    std::vector<std::string> moving;
    {
        auto rows = DOVREL_TRY(prepare_bound(
            c, "SELECT id, instance_number FROM TerminalInstance WHERE terminal_group_id = ?1", {group_id}));
        while (DOVREL_TRY(step(rows))) {
            auto it = wanted.find(rows.column_text(0));
            if (it != wanted.end() && it->second != rows.column_int(1)) moving.push_back(it->first);
        }
    }
    std::int64_t temporary = renumber_base;
    for (const auto& id : moving) {
        DOVREL_TRY(execute(c, "UPDATE TerminalInstance SET instance_number = ?1 WHERE id = ?2", {temporary++, id}));
    }
    return {};
}

// Step C: inserts or updates one prepared instance.
Result<void, DbError> upsert_group_instance(sqlite::Connection& c, std::string_view group_id,
                                            const PreparedInstance& instance, const std::string& default_action,
                                            const std::string& now) {
    const std::string id(text::trim(instance.id));
    if (id.empty()) return std::unexpected(query_error("terminal instance id is required"));
    const auto& in = *instance.input;
    auto row = DOVREL_TRY(find_instance_by_id(c, id));
    if (!row) {
        const auto action = valid_launch_action(in.launchAction).value_or(normalize_launch_action(default_action));
        DOVREL_TRY(execute(c,
                           "INSERT INTO TerminalInstance (id, terminal_group_id, instance_number, label, launch_action, "
                           "startup_command, startup_command_cwd, conversation_id, created_at, updated_at, auto_run, "
                           "last_working_directory) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?9, ?10)",
                           {id, group_id, in.instanceId, in.label, action, in.startupCommand, in.startupCommandCwd, now,
                            *in.autoRun, in.startupCommandCwd}));
        return {};
    }
    if (row->terminal_group_id != group_id) {
        return std::unexpected(query_error("terminal instance id belongs to a different group"));
    }
    std::optional<std::string> action = valid_launch_action(in.launchAction);
    if (!action) action = row->launch_action;
    if (!DOVREL_TRY(conversation_resumable(c, in.startupCommand, action, row->conversation_id, in.startupCommandCwd))) {
        return std::unexpected(query_error(std::string(not_resumable_prefix)));
    }
    DOVREL_TRY(execute(c,
                       "UPDATE TerminalInstance SET instance_number = ?2, label = ?3, launch_action = ?4, "
                       "startup_command = ?5, startup_command_cwd = ?6, auto_run = ?7, updated_at = ?8 WHERE id = ?1",
                       {id, in.instanceId, in.label, action, in.startupCommand, in.startupCommandCwd, *in.autoRun,
                        now}));
    return {};
}

// Steps A to C for one group: the deleted instances.
Result<std::vector<DeletedInstance>, DbError> write_group_instances(
    sqlite::Connection& c, std::string_view group_id, const std::vector<TerminalInstanceStateResponse>& instances,
    const std::string& default_action, const std::string& now, bool sort_by_number) {
    auto prepared = DOVREL_TRY(prepare_group_instances(c, group_id, instances));
    if (sort_by_number) {
        std::ranges::stable_sort(prepared, {}, [](const PreparedInstance& p) { return p.input->instanceId; });
    }
    std::set<std::string> kept;
    for (const auto& p : prepared) kept.insert(p.id);
    auto deleted = DOVREL_TRY(remove_dropped_instances(c, group_id, kept));
    DOVREL_TRY(move_renumbered_instances(c, group_id, prepared));
    for (const auto& p : prepared) DOVREL_TRY(upsert_group_instance(c, group_id, p, default_action, now));
    return deleted;
}

// ------------------------------------------------------------ groups

Result<std::vector<TerminalGroupStateResponse>, DbError> list_resident_groups(sqlite::Connection& c,
                                                                              const Owner& owner) {
    auto s = DOVREL_TRY(prepare_bound(c,
                                      "SELECT id, name, split_fractions_json, default_launch_action FROM TerminalGroup "
                                      "WHERE " + owner.filter() + " ORDER BY sort_order ASC, created_at ASC",
                                      {owner.scope_text(), owner.id}));
    std::vector<TerminalGroupStateResponse> groups;
    while (DOVREL_TRY(step(s))) {
        TerminalGroupStateResponse g;
        g.id = s.column_text(0);
        g.name = s.column_text(1);
        g.splitFractions = s.column_optional_text(2);
        g.defaultLaunchAction = normalize_launch_action(s.column_optional_text(3));
        groups.push_back(std::move(g));
    }
    for (auto& g : groups) g.instances = DOVREL_TRY(load_group_instances(c, g.id));
    return groups;
}

struct Written {
    TerminalGroupStateResponse group;
    std::vector<DeletedInstance> deleted;
};

Result<Written, DbError> upsert_resident_group(sqlite::Connection& connection, const Owner& owner,
                                               const TerminalGroupStateResponse& group) {
    return services::db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<Written, DbError> {
        const std::string now = now_sql_datetime();
        const std::string filter = owner.filter();
        auto next = DOVREL_TRY(prepare_bound(
            c, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM TerminalGroup WHERE " + filter,
            {owner.scope_text(), owner.id}));
        DOVREL_TRY(step(next));
        const auto sort_order = static_cast<std::int32_t>(next.column_int(0));

        auto existing = DOVREL_TRY(prepare_bound(
            c, "SELECT default_launch_action FROM TerminalGroup WHERE " + filter + " AND id = ?3",
            {owner.scope_text(), owner.id, group.id}));
        const bool exists = DOVREL_TRY(step(existing));

        std::string action;
        if (group.defaultLaunchAction) {
            action = normalize_launch_action(group.defaultLaunchAction);
        } else if (exists) {
            action = normalize_launch_action(existing.column_optional_text(0));
        } else {
            auto preferred = DOVREL_TRY(first_text(
                c, "SELECT default_launch_action FROM TerminalGroup WHERE " + filter +
                       " ORDER BY is_active DESC, sort_order ASC, created_at ASC LIMIT 1",
                {owner.scope_text(), owner.id}));
            action = normalize_launch_action(preferred);
        }

        if (exists) {
            DOVREL_TRY(execute(c,
                               "UPDATE TerminalGroup SET name = ?2, split_fractions_json = ?3, "
                               "default_launch_action = ?4, updated_at = ?5 WHERE id = ?1 AND kind = 'resident'",
                               {group.id, group.name, group.splitFractions, action, now}));
        } else {
            DOVREL_TRY(execute(c,
                               "INSERT INTO TerminalGroup (id, name, kind, scope, " + std::string(owner.column()) +
                                   ", split_fractions_json, default_launch_action, sort_order, is_active, "
                                   "created_at, updated_at) VALUES (?1, ?2, 'resident', ?3, ?4, ?5, ?6, ?7, 0, ?8, ?8)",
                               {group.id, group.name, owner.scope_text(), owner.id, group.splitFractions, action,
                                sort_order, now}));
        }
        Written out;
        out.deleted = DOVREL_TRY(write_group_instances(c, group.id, group.instances, action, now, false));
        out.group.id = group.id;
        out.group.name = group.name;
        out.group.splitFractions = group.splitFractions;
        out.group.defaultLaunchAction = action;
        out.group.instances = DOVREL_TRY(load_group_instances(c, group.id));
        return out;
    });
}

Result<Written, DbError> sync_group_instances(sqlite::Connection& connection, const std::string& group_id,
                                              const std::vector<TerminalInstanceStateResponse>& instances) {
    return services::db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<Written, DbError> {
        if (!DOVREL_TRY(resident_group_exists(c, group_id))) return std::unexpected(not_found_error());
        auto stored = DOVREL_TRY(
            first_text(c, "SELECT default_launch_action FROM TerminalGroup WHERE id = ?1 AND kind = 'resident'",
                       {group_id}));
        const std::string action = normalize_launch_action(stored);
        const std::string now = now_sql_datetime();
        Written out;
        out.deleted = DOVREL_TRY(write_group_instances(c, group_id, instances, action, now, true));
        out.group = DOVREL_TRY(load_group_record(c, group_id));
        return out;
    });
}

Result<std::vector<DeletedInstance>, DbError> delete_resident_group(sqlite::Connection& connection, const Owner& owner,
                                                                    const std::string& group_id) {
    return services::db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) -> Result<std::vector<DeletedInstance>, DbError> {
            const std::string filter = owner.filter() + " AND id = ?3";
            auto found = DOVREL_TRY(
                first_text(c, "SELECT id FROM TerminalGroup WHERE " + filter, {owner.scope_text(), owner.id, group_id}));
            if (!found) return std::vector<DeletedInstance>();
            auto deleted = DOVREL_TRY(remove_dropped_instances(c, group_id, {}));
            DOVREL_TRY(execute(c, "DELETE FROM TerminalGroup WHERE " + filter, {owner.scope_text(), owner.id, group_id}));
            return deleted;
        });
}

Result<void, DbError> set_active_group(sqlite::Connection& connection, const Owner& owner,
                                       const std::optional<std::string>& group_id) {
    return services::db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<void, DbError> {
        const std::string filter = owner.filter();
        if (group_id) {
            auto s = DOVREL_TRY(prepare_bound(c, "SELECT COUNT(*) FROM TerminalGroup WHERE " + filter + " AND id = ?3",
                                              {owner.scope_text(), owner.id, *group_id}));
            DOVREL_TRY(step(s));
            // A group that is not one of the owner's changes nothing.
            if (s.column_int(0) == 0) return std::unexpected(not_found_error());
        }
        DOVREL_TRY(execute(c, "UPDATE TerminalGroup SET is_active = 0 WHERE " + filter, {owner.scope_text(), owner.id}));
        if (group_id) {
            DOVREL_TRY(execute(c, "UPDATE TerminalGroup SET is_active = 1 WHERE id = ?1 AND kind = 'resident'",
                               {*group_id}));
        }
        return {};
    });
}

Result<void, DbError> update_default_launch_action(sqlite::Connection& c, const std::string& group_id,
                                                   const std::string& given) {
    const std::string action = normalize_launch_action(given);
    auto s = DOVREL_TRY(prepare_bound(
        c, "SELECT scope, workspace_id, project_id FROM TerminalGroup WHERE id = ?1 AND kind = 'resident'", {group_id}));
    if (!DOVREL_TRY(step(s))) return {};
    const std::string scope = s.column_text(0);
    const auto workspace_id = s.column_optional_text(1);
    const auto project_id = s.column_optional_text(2);
    std::optional<Owner> owner;
    if (scope == "workspace" && workspace_id) owner = Owner{OwnerScope::workspace, *workspace_id};
    if (scope == "project" && project_id) owner = Owner{OwnerScope::project, *project_id};
    if (!owner) return {};
    DOVREL_TRY(execute(c, "UPDATE TerminalGroup SET default_launch_action = ?3, updated_at = ?4 WHERE " + owner->filter(),
                       {owner->scope_text(), owner->id, action, now_sql_datetime()}));
    return {};
}

// ------------------------------------------------------------ arguments

// `instanceId`: a 64-bit JSON integer; its low 32 bits are the number.
std::expected<std::int32_t, std::string> instance_number_arg(const json::value& args) {
    auto v = required_integer(args, "instanceId");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

template <class T>
std::expected<T, std::string> decode_member(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    auto decoded = record::from_json<T>(v ? *v : json::value(nullptr));
    if (!decoded) return std::unexpected(failure(decoded.error()));
    return std::move(*decoded);
}

#define DOVREL_ARG(name, expr)              \
    auto name = (expr);                     \
    if (!name) return std::unexpected(std::move(name.error()))

// ------------------------------------------------------------ methods

DbResult list_groups(const json::value& args, const DatabasePool& database, OwnerScope scope) {
    DOVREL_ARG(owner, read_owner(args, scope));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto groups = list_resident_groups(**c, *owner);
    if (!groups) return fail(groups.error());
    return record::to_json(*groups);
}

DbResult upsert_group(const json::value& args, const DatabasePool& database, OwnerScope scope) {
    DOVREL_ARG(owner, read_owner(args, scope));
    DOVREL_ARG(group, decode_member<TerminalGroupStateResponse>(args, "group"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto written = upsert_resident_group(**c, *owner, *group);
    if (!written) return fail(written.error());
    publish_after_commit(written->deleted, written->group.id);
    return record::to_json(written->group);
}

DbResult reorder_groups(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(ids, decode_member<std::vector<std::string>>(args, "groupIds"));
    auto c = database.get();
    if (!c) return fail(c.error());
    const std::string now = now_sql_datetime();
    for (std::size_t i = 0; i < ids->size(); ++i) {
        auto updated = execute(**c, "UPDATE TerminalGroup SET sort_order = ?1, updated_at = ?2 WHERE id = ?3 AND kind = 'resident'",
                               {static_cast<std::int32_t>(i), now, (*ids)[i]});
        if (!updated) return fail(updated.error());
    }
    return nullptr;
}

DbResult delete_group(const json::value& args, const DatabasePool& database, OwnerScope scope) {
    DOVREL_ARG(owner, read_owner(args, scope));
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto deleted = delete_resident_group(**c, *owner, *group_id);
    if (!deleted) return fail(deleted.error());
    publish_after_commit(*deleted, std::nullopt);
    return nullptr;
}

DbResult get_active_group(const json::value& args, const DatabasePool& database, OwnerScope scope) {
    DOVREL_ARG(owner, read_owner(args, scope));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto id = first_text(**c, "SELECT id FROM TerminalGroup WHERE " + owner->filter() +
                                  " AND is_active = 1 ORDER BY created_at ASC LIMIT 1",
                         {owner->scope_text(), owner->id});
    if (!id) return fail(id.error());
    return *id ? json::value(**id) : json::value(nullptr);
}

DbResult set_active(const json::value& args, const DatabasePool& database, OwnerScope scope) {
    DOVREL_ARG(owner, read_owner(args, scope));
    const auto group_id = optional_text(args, "groupId");
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto set = set_active_group(**c, *owner, group_id); !set) return fail(set.error());
    return nullptr;
}

DbResult update_group_name(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    DOVREL_ARG(name, required_text(args, "name"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto updated = execute(**c, "UPDATE TerminalGroup SET name = ?1, updated_at = ?2 WHERE id = ?3 AND kind = 'resident'",
                           {*name, now_sql_datetime(), *group_id});
    if (!updated) return fail(updated.error());
    return nullptr;
}

DbResult update_group_layout(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    std::optional<std::string> layout;
    if (const auto* v = json::find(args, "splitFractions")) {
        if (v->is_string()) layout = std::string(v->get_string());
        if (v->is_array()) layout = json::write(*v);
    }
    auto c = database.get();
    if (!c) return fail(c.error());
    auto updated = execute(
        **c, "UPDATE TerminalGroup SET split_fractions_json = ?1, updated_at = ?2 WHERE id = ?3 AND kind = 'resident'",
        {layout, now_sql_datetime(), *group_id});
    if (!updated) return fail(updated.error());
    return nullptr;
}

DbResult update_group_default_launch_action(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    DOVREL_ARG(action, required_text(args, "defaultLaunchAction"));
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto updated = update_default_launch_action(**c, *group_id, *action); !updated) return fail(updated.error());
    return nullptr;
}

DbResult sync_instances(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    DOVREL_ARG(instances, decode_member<std::vector<TerminalInstanceStateResponse>>(args, "instances"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto written = sync_group_instances(**c, *group_id, *instances);
    if (!written) return fail(written.error());
    publish_after_commit(written->deleted, *group_id);
    return record::to_json(written->group);
}

DbResult update_instance_startup_command(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    DOVREL_ARG(number, instance_number_arg(args));
    const auto command = optional_text(args, "startupCommand");
    const auto cwd = optional_text(args, "startupCommandCwd");
    auto c = database.get();
    if (!c) return fail(c.error());
    auto updated =
        services::db_lifecycle::with_transaction(**c, [&](sqlite::Connection& conn) -> Result<void, DbError> {
            if (!DOVREL_TRY(resident_group_exists(conn, *group_id))) return {};
            auto row = DOVREL_TRY(find_instance_by_number(conn, *group_id, *number));
            if (!row) return {};
            if (!DOVREL_TRY(conversation_resumable(conn, command, row->launch_action, row->conversation_id, cwd))) {
                return std::unexpected(query_error(std::string(not_resumable_prefix)));
            }
            DOVREL_TRY(execute(conn,
                               "UPDATE TerminalInstance SET startup_command = ?1, startup_command_cwd = ?2, "
                               "updated_at = ?3 WHERE id = ?4",
                               {command, cwd, now_sql_datetime(), row->id}));
            return {};
        });
    if (!updated) return fail(updated.error());
    services::terminals::publish_group_mutated(*group_id);
    return nullptr;
}

DbResult update_instance_auto_run(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    DOVREL_ARG(number, instance_number_arg(args));
    const auto auto_run = settings_args::optional_bool(args, "autoRun");
    if (!auto_run) return std::unexpected(missing_field_error("autoRun"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto exists = resident_group_exists(**c, *group_id);
    if (!exists) return fail(exists.error());
    if (*exists) {
        auto updated = execute(**c,
                               "UPDATE TerminalInstance SET auto_run = ?1, updated_at = ?2 WHERE terminal_group_id = ?3 "
                               "AND instance_number = ?4",
                               {*auto_run, now_sql_datetime(), *group_id, *number});
        if (!updated) return fail(updated.error());
    }
    services::terminals::publish_group_mutated(*group_id);
    return nullptr;
}

DbResult update_instance_label(const json::value& args, const DatabasePool& database) {
    DOVREL_ARG(group_id, required_text(args, "groupId"));
    DOVREL_ARG(number, instance_number_arg(args));
    const auto label = optional_text(args, "label");
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto updated = services::terminals::update_resident_instance_label(**c, *group_id, *number, label); !updated) {
        return fail(updated.error());
    }
    return nullptr;
}

#undef DOVREL_ARG

}  // namespace

// ------------------------------------------------------------ shared

std::string normalize_launch_action(const std::optional<std::string>& action) {
    if (action && std::ranges::find(launch_actions, *action) != std::end(launch_actions)) return *action;
    return "terminal";
}

std::optional<std::string> valid_launch_action(const std::optional<std::string>& action) {
    if (!action) return std::nullopt;
    const auto trimmed = text::trim(*action);
    if (std::ranges::find(launch_actions, trimmed) == std::end(launch_actions)) return std::nullopt;
    return std::string(trimmed);
}

Result<bool, DbError> resident_group_exists(sqlite::Connection& c, std::string_view group_id) {
    auto s = DOVREL_TRY(prepare_bound(c, "SELECT COUNT(*) FROM TerminalGroup WHERE id = ?1 AND kind = 'resident'",
                                      {group_id}));
    DOVREL_TRY(step(s));
    return s.column_int(0) > 0;
}

Result<std::optional<InstanceRow>, DbError> find_instance_by_number(sqlite::Connection& c, std::string_view group_id,
                                                                    std::int32_t instance_number) {
    static const std::string sql = "SELECT " + std::string(instance_columns) +
                                   " FROM TerminalInstance WHERE terminal_group_id = ?1 AND instance_number = ?2 LIMIT 1";
    auto s = DOVREL_TRY(prepare_bound(c, sql, {group_id, instance_number}));
    if (!DOVREL_TRY(step(s))) return std::optional<InstanceRow>();
    return std::optional<InstanceRow>(read_instance_row(s));
}

Result<std::vector<TerminalInstanceStateResponse>, DbError> load_group_instances(sqlite::Connection& c,
                                                                                 std::string_view group_id) {
    auto s = DOVREL_TRY(prepare_bound(c,
                                      "SELECT id, instance_number, label, launch_action, startup_command, "
                                      "startup_command_cwd, conversation_id, auto_run FROM TerminalInstance "
                                      "WHERE terminal_group_id = ?1 ORDER BY instance_number ASC",
                                      {group_id}));
    std::vector<TerminalInstanceStateResponse> out;
    while (DOVREL_TRY(step(s))) out.push_back(read_instance_record(s));
    return out;
}

Result<bool, DbError> conversation_resumable(sqlite::Connection& c, const std::optional<std::string>& startup_command,
                                             const std::optional<std::string>& launch_action,
                                             const std::optional<std::string>& conversation_id,
                                             const std::optional<std::string>& startup_cwd) {
    if (!conversation_id) return true;
    const auto conversation = text::trim(*conversation_id);
    const auto command_provider =
        cli::command_parsing::parse_agent_command(startup_command ? text::trim(*startup_command) : "");
    std::optional<std::string> action_provider;
    if (launch_action) {
        const auto action = text::trim(*launch_action);
        if (action == "claude" || action == "codex") action_provider = std::string(action);
    }
    if (!command_provider && !action_provider) return true;
    if (!services::terminals::is_resumable_conversation_id(conversation)) return false;
    std::optional<std::string_view> folder;
    if (startup_cwd && !text::is_blank(*startup_cwd)) folder = text::trim(*startup_cwd);
    std::vector<std::string> providers;
    if (command_provider) providers.push_back(*command_provider);
    if (action_provider && action_provider != command_provider) providers.push_back(*action_provider);
    for (const auto& provider : providers) {
        namespace classifier = services::utility_transcript_classifier;
        auto verdict = DOVREL_TRY(classifier::classify_provider_session(c, provider, conversation, folder));
        if (verdict != classifier::SessionVerdict::user_conversation) return false;
    }
    return true;
}

Result<bool, DbError> conversation_resumable_in_transaction(sqlite::Connection& connection,
                                                            const std::optional<std::string>& startup_command,
                                                            const std::optional<std::string>& conversation_id,
                                                            const std::optional<std::string>& startup_cwd) {
    return services::db_lifecycle::with_transaction(connection, [&](sqlite::Connection& c) -> Result<bool, DbError> {
        return conversation_resumable(c, startup_command, std::nullopt, conversation_id, startup_cwd);
    });
}

std::optional<DbResult> handle_terminal_layout_method(std::string_view method, const json::value& args,
                                                      const DatabasePool& database) {
    constexpr auto W = OwnerScope::workspace;
    constexpr auto P = OwnerScope::project;
    if (method == "listWorkspaceGroups") return list_groups(args, database, W);
    if (method == "listProjectGroups") return list_groups(args, database, P);
    if (method == "upsertWorkspaceGroup") return upsert_group(args, database, W);
    if (method == "upsertProjectGroup") return upsert_group(args, database, P);
    if (method == "reorderGroups") return reorder_groups(args, database);
    if (method == "deleteWorkspaceGroup") return delete_group(args, database, W);
    if (method == "deleteProjectGroup") return delete_group(args, database, P);
    if (method == "getWorkspaceActiveGroup") return get_active_group(args, database, W);
    if (method == "getProjectActiveGroup") return get_active_group(args, database, P);
    if (method == "setWorkspaceActiveGroup") return set_active(args, database, W);
    if (method == "setProjectActiveGroup") return set_active(args, database, P);
    if (method == "updateGroupName") return update_group_name(args, database);
    if (method == "updateGroupLayout") return update_group_layout(args, database);
    if (method == "updateGroupDefaultLaunchAction") return update_group_default_launch_action(args, database);
    if (method == "syncGroupInstances") return sync_instances(args, database);
    if (method == "updateInstanceStartupCommand") return update_instance_startup_command(args, database);
    if (method == "updateInstanceAutoRun") return update_instance_auto_run(args, database);
    if (method == "updateInstanceLabel") return update_instance_label(args, database);
    return std::nullopt;
}

}  // namespace dovrel::domains::db::terminals

namespace dovrel::domains::db {

DbResult handle_terminals_command(std::string_view method, std::string_view args_text, const DatabasePool& database) {
    auto args = daemon::domains::decode_command_args_details(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    if (auto r = terminals::handle_terminal_layout_method(method, *args, database)) return std::move(*r);
    if (auto r = terminals::handle_terminal_launch_method(method, *args, database)) return std::move(*r);
    if (auto r = terminals::handle_quick_command_method(method, *args, database)) return std::move(*r);
    if (auto r = terminals::handle_pinned_terminal_method(method, *args, database)) return std::move(*r);
    return std::unexpected(unknown_method_error("terminals", method));
}

}  // namespace dovrel::domains::db
