// Whether a workspace's saved folder can be launched, and which other
// workspaces the desktop could fall back to when the active one is gone.

#include "core/domains/workspace_mutation_runtime/commands.hpp"

#include "base/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dovrel::domains::workspace_mutation_runtime {

namespace {

constexpr std::string_view unknown_workspace_id = "unknown-workspace";
constexpr std::string_view wsl_display_name = "WSL environment";

namespace code {
constexpr std::string_view external_unchecked = "external_root_unchecked";
constexpr std::string_view missing = "workspace_root_missing";
constexpr std::string_view ready = "ready";
constexpr std::string_view not_directory = "workspace_root_not_directory";
constexpr std::string_view not_found = "workspace_root_not_found";
constexpr std::string_view unavailable = "workspace_root_unavailable";
}  // namespace code

// A trimmed string member; none when absent, of another type or blank.
std::optional<std::string> trimmed(const json::value& v, std::string_view name) {
    const auto* m = json::find(v, name);
    if (!m || !m->is_string()) return std::nullopt;
    auto t = text::trim(std::string_view(m->get_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> first_trimmed(const json::value& v, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (auto t = trimmed(v, name)) return t;
    }
    return std::nullopt;
}

// A member that is present with a value: a non-blank string, or any other
// non-null value.
bool has_marker(const json::value& v, std::string_view name) {
    const auto* m = json::find(v, name);
    if (!m || m->is_null()) return false;
    if (m->is_string()) return !text::is_blank(std::string_view(m->get_string()));
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The ordering key of a project or workspace: last access and last update
// newest first, then the name ascending; all as lower-cased text.
struct Recency {
    std::string accessed, updated, name;
};
Recency recency(const json::value& v, std::string_view name_key) {
    auto get = [&](std::string_view key) {
        const auto* m = json::find(v, key);
        return m && m->is_string() ? lower(std::string_view(m->get_string())) : std::string();
    };
    return {get("lastAccessed"), get("updatedAt"), get(name_key)};
}
bool more_recent(const Recency& a, const Recency& b) {
    if (a.accessed != b.accessed) return a.accessed > b.accessed;
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.name < b.name;
}

std::string string_or_empty(const json::value& v, std::string_view name) {
    const auto* m = json::find(v, name);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

std::optional<std::string> workspace_environment(const json::value& w) {
    if (auto id = first_trimmed(w, {"environmentId", "environment_id"})) return id;
    return first_trimmed(w, {"originEnvironmentId", "origin_environment_id"});
}

}  // namespace

json::value readiness_to_json(const WorkspaceLaunchReadiness& r) {
    return json::object{{"code", json::text_value(r.code)},
                        {"message", json::text_value(r.message)},
                        {"path", r.path ? json::text_value(*r.path) : json::value(nullptr)},
                        {"ready", r.ready},
                        {"workspaceId", json::text_value(r.workspace_id)}};
}

WorkspaceLaunchReadiness check_saved_workspace_folder(const json::value& workspace) {
    WorkspaceLaunchReadiness r;
    r.workspace_id = trimmed(workspace, "id").value_or(std::string(unknown_workspace_id));
    auto kind = first_trimmed(workspace, {"environmentKind", "environment_kind"});
    r.path = trimmed(workspace, "path");
    if (!r.path) r.path = first_trimmed(workspace, {"workspaceRootPath", "workspace_root_path"});
    auto verdict = [&](bool ready, std::string_view c, std::string message) {
        r.ready = ready;
        r.code = std::string(c);
        r.message = std::move(message);
        return r;
    };
    if (kind == "ssh" || kind == "remote") {
        return verdict(true, code::external_unchecked,
                       "The external workspace root is checked by its remote filesystem provider.");
    }
    if (!r.path) return verdict(false, code::missing, "The workspace has no saved folder path.");
    struct stat st {};
    if (::stat(r.path->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return verdict(true, code::ready, "The workspace folder is available.");
        return verdict(false, code::not_directory, "The saved workspace path is not a directory: " + *r.path);
    }
    const int error = errno;
    if (error == ENOENT) {
        return verdict(false, code::not_found, "The saved workspace folder does not exist: " + *r.path);
    }
    return verdict(false, code::unavailable,
                   "The saved workspace folder cannot be accessed: " + *r.path + " (" + std::strerror(error) + ")");
}

bool is_project_live(const json::value& project) {
    if (const auto* archived = json::find(project, "archived"); archived && archived->is_bool() && archived->get_bool()) {
        return false;
    }
    for (auto key : {"deletedAt", "deleted_at", "deletionState", "deletion_state"}) {
        if (const auto* m = json::find(project, key); m && m->is_string() && !m->get_string().empty()) return false;
    }
    return true;
}

std::set<std::string, std::less<>> string_set_field(const json::value& args, std::string_view name) {
    std::set<std::string, std::less<>> out;
    const auto* v = json::find(args, name);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) continue;
        auto t = text::trim(std::string_view(e.get_string()));
        if (!t.empty()) out.emplace(t);
    }
    return out;
}

std::vector<WorkspaceFallbackCandidate> build_workspace_fallback_candidates(
    const json::array& projects, const std::map<std::string, json::array, std::less<>>& workspaces,
    const FallbackCandidateFilter& filter) {
    struct Kept {
        const json::value* project;
        std::string id;
        Recency order;
    };
    std::vector<Kept> kept;
    for (const auto& p : projects) {
        auto id = trimmed(p, "id");
        if (!id || !is_project_live(p)) continue;
        if (filter.project_id && *filter.project_id != *id) continue;
        kept.push_back({&p, *id, recency(p, "name")});
    }
    std::ranges::stable_sort(kept, [&](const Kept& a, const Kept& b) {
        const bool ap = filter.preferred_project_id && a.id == *filter.preferred_project_id;
        const bool bp = filter.preferred_project_id && b.id == *filter.preferred_project_id;
        if (ap != bp) return ap;
        return more_recent(a.order, b.order);
    });

    std::vector<WorkspaceFallbackCandidate> out;
    for (const auto& project : kept) {
        auto list = workspaces.find(project.id);
        if (list == workspaces.end()) continue;
        struct Item {
            const json::value* workspace;
            Recency order;
        };
        std::vector<Item> items;
        for (const auto& w : list->second) {
            if (has_marker(w, "deletedAt") || has_marker(w, "deletionState")) continue;
            auto id = trimmed(w, "id");
            if (!id || filter.blocked_workspace_ids.contains(*id)) continue;
            if (auto env = workspace_environment(w); env && filter.blocked_environment_ids.contains(*env)) continue;
            items.push_back({&w, recency(w, "title")});
        }
        std::ranges::stable_sort(items, [](const Item& a, const Item& b) { return more_recent(a.order, b.order); });
        for (const auto& item : items) {
            const auto& w = *item.workspace;
            WorkspaceFallbackCandidate c;
            c.project_id = project.id;
            c.project_name = string_or_empty(*project.project, "name");
            c.workspace_id = *trimmed(w, "id");
            c.workspace_title = string_or_empty(w, "title");
            auto env = workspace_environment(w);
            if (env && *env != local_environment_id) c.environment_id = env;
            c.environment_display_name = trimmed(w, "environmentDisplayName").value_or(
                env ? *env : std::string(wsl_display_name));
            out.push_back(std::move(c));
        }
    }
    return out;
}

// ------------------------------------------------------------ commands

MutationResult check_workspace_launch_readiness(const json::value& args) {
    auto project = DOVREL_TRY(required_mutation_field(args, "projectId"));
    auto workspace = DOVREL_TRY(required_mutation_field(args, "workspaceId"));
    auto found = DOVREL_TRY(find_workspace(project, workspace));
    return readiness_to_json(check_saved_workspace_folder(found));
}

MutationResult find_workspace_fallback_candidates(const json::value& args) {
    FallbackCandidateFilter filter;
    filter.project_id = trimmed(args, "projectId");
    filter.preferred_project_id = trimmed(args, "preferredProjectId");
    if (!filter.preferred_project_id) filter.preferred_project_id = filter.project_id;
    filter.blocked_workspace_ids = string_set_field(args, "blockedWorkspaceIds");
    filter.blocked_environment_ids = string_set_field(args, "blockedEnvironmentIds");
    const auto allowed = string_set_field(args, "allowedEnvironmentIds");
    const auto* require = json::find(args, "requireLaunchReady");
    const bool require_ready = !(require && require->is_bool() && !require->get_bool());
    std::uint64_t limit = 1;
    if (const auto* l = json::find(args, "limit")) {
        if (l->is_uint64() && l->get_uint64() > 0) limit = l->get_uint64();
        if (l->is_int64() && l->get_int64() > 0) limit = static_cast<std::uint64_t>(l->get_int64());
    }

    auto projects = DOVREL_TRY(call_db_command("projects:findAll", json::object{{"includeArchived", true}}));
    const json::array empty;
    const json::array& project_list = projects.is_array() ? projects.get_array() : empty;
    std::map<std::string, json::array, std::less<>> workspaces;
    for (const auto& p : project_list) {
        auto id = trimmed(p, "id");
        if (!id || !is_project_live(p) || (filter.project_id && *filter.project_id != *id)) continue;
        auto list = DOVREL_TRY(call_db_command("workspaces:listWorkspaces", json::object{{"projectId", json::text_value(*id)}}));
        workspaces[*id] = list.is_array() ? std::move(list.get_array()) : json::array();
    }

    json::array accepted;
    for (const auto& c : build_workspace_fallback_candidates(project_list, workspaces, filter)) {
        if (accepted.size() >= limit) break;
        if (!allowed.empty() && !allowed.contains(c.environment_id.value_or(std::string(local_environment_id)))) continue;
        if (require_ready) {
            const auto& list = workspaces[c.project_id];
            auto it = std::ranges::find_if(list, [&](const json::value& w) { return trimmed(w, "id") == c.workspace_id; });
            if (it == list.end() || !check_saved_workspace_folder(*it).ready) continue;
        }
        json::object o{{"projectId", json::text_value(c.project_id)},
                       {"projectName", json::text_value(c.project_name)},
                       {"workspaceId", json::text_value(c.workspace_id)},
                       {"workspaceTitle", json::text_value(c.workspace_title)},
                       {"environmentDisplayName", json::text_value(c.environment_display_name)}};
        if (c.environment_id) o["environmentId"] = json::text_value(*c.environment_id);
        accepted.push_back(std::move(o));
    }
    return accepted;
}

}  // namespace dovrel::domains::workspace_mutation_runtime
