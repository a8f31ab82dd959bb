#include "core/domains/agent/switch_readiness.hpp"

#include "base/text.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/agent_folder_trust.hpp"
#include "core/services/workspace_shared_repositories.hpp"

namespace dovrel::domains::agent::switch_readiness {

namespace {

// One text column of one row, or the database layer's error.
std::expected<std::optional<std::string>, std::string> one_text(sqlite::Connection& c, std::string_view sql,
                                                                const std::string& id) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error().message);
    if (!s->bind_text(1, id)) return std::unexpected(std::string("failed to bind the id"));
    auto row = s->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row || s->column_is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(s->column_text(0));
}

std::expected<std::optional<std::vector<std::string>>, std::string> selection_checkouts(sqlite::Connection& c,
                                                                                      const std::string& workspace_id) {
    auto set = services::workspace_shared_repositories::load_shared_repository_set(c, workspace_id);
    if (!set) return std::unexpected(set.error().message);
    if (!*set) return std::optional<std::vector<std::string>>();
    std::vector<std::string> paths;
    for (const auto& r : **set) paths.push_back(r.path);
    return std::optional<std::vector<std::string>>(std::move(paths));
}

std::expected<std::string, std::string> task_worktree(sqlite::Connection& c, const std::string& task_id) {
    auto path = one_text(c,
                         "SELECT COALESCE(NULLIF(TRIM(t.worktree_path), ''), w.path) FROM Task t "
                         "JOIN TaskGroup g ON g.id = t.group_id JOIN Board b ON b.id = g.board_id "
                         "JOIN Workspace w ON w.id = b.workspace_id WHERE t.id = ?1",
                         task_id);
    if (!path) return std::unexpected(path.error());
    if (!*path || text::is_blank(**path)) return std::unexpected("task has no checkout: " + task_id);
    return **path;
}

Readiness blocked(std::uint8_t failure_class, json::object diagnostic) { return {false, failure_class, std::move(diagnostic)}; }

}  // namespace

std::optional<std::string> hooks_required_notice(const HookStatusOperation& status_operation, std::string_view provider,
                                                 std::string_view task_id_text) {
    const auto task_id = text::trim(task_id_text);
    if (task_id.empty()) return std::nullopt;
    ManagedHooksProviderStatus status;
    if (status_operation) {
        auto got = status_operation(provider);
        if (got) status = std::move(*got);
        else status.setup_state = json::text_value(got.error());
    }
    if (status.launch_readiness == "ready") return std::nullopt;
    const std::string label = provider == "codex" ? "Codex" : provider == "claude" ? "Claude" : std::string(provider);
    json::object gate{{"code", "managed_agent_hooks_required"},
                      {"provider", json::text_value(provider)},
                      {"taskId", json::text_value(task_id)},
                      {"actionRequired", status.action_required},
                      {"setupState", status.setup_state},
                      {"detail", json::text_value("Dovrel depends on " + label +
                                                  " hooks to update task status and run status-dependent operations.")}};
    return "managed-agent-hook-gate-error:" + json::write(gate);
}

std::expected<void, std::string> ensure_launch_folder_trust(sqlite::Connection& c, std::string_view provider,
                                                            const LaunchTrustTarget& target, const LaunchFolderSources& sources) {
    std::string workspace_id;
    if (const auto* w = std::get_if<WorkspaceTarget>(&target)) {
        workspace_id = w->id;
    } else {
        const bool group = std::holds_alternative<TaskGroupTarget>(target);
        const std::string& id = group ? std::get<TaskGroupTarget>(target).id : std::get<TaskTarget>(target).id;
        auto found = one_text(c,
                              group ? "SELECT b.workspace_id FROM TaskGroup g JOIN Board b ON b.id = g.board_id WHERE g.id = ? "
                                      "AND g.deleted_at IS NULL AND b.deleted_at IS NULL"
                                    : "SELECT b.workspace_id FROM Task t JOIN TaskGroup g ON g.id = t.group_id JOIN Board b "
                                      "ON b.id = g.board_id WHERE t.id = ? AND t.deleted_at IS NULL AND g.deleted_at IS NULL "
                                      "AND b.deleted_at IS NULL",
                              id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(std::string(services::db_lifecycle::not_found_message));
        workspace_id = **found;
    }
    auto kind = one_text(c,
                         "SELECT p.environment_kind FROM Workspace w JOIN Project p ON p.id = w.project_id WHERE w.id = ?1",
                         workspace_id);
    if (!kind) return std::unexpected(kind.error());
    auto root = one_text(c, "SELECT path FROM Workspace WHERE id = ?1", workspace_id);
    if (!root) return std::unexpected(root.error());
    if (!*root) return std::unexpected(std::string(services::db_lifecycle::not_found_message));
    if (*kind && (**kind == "ssh" || **kind == "remote")) return std::unexpected(std::string(remote_unsupported_message));

    auto shared = (sources.shared_checkouts ? sources.shared_checkouts : SharedCheckouts(&selection_checkouts))(c, workspace_id);
    if (!shared) return std::unexpected(shared.error());
    std::vector<std::string> folders;
    if (*shared) {
        folders = std::move(**shared);
        if (folders.empty()) return std::unexpected(std::string(no_launch_folders_message));
    } else if (const auto* t = std::get_if<TaskTarget>(&target)) {
        auto checkout = (sources.task_checkout ? sources.task_checkout : TaskCheckout(&task_worktree))(c, t->id);
        if (!checkout) return std::unexpected(checkout.error());
        folders.push_back(std::move(*checkout));
    } else {
        folders.push_back(**root);
    }
    const std::string first = folders.front();
    folders.erase(folders.begin());
    return services::agent_folder_trust::ensure_folder_trust(provider, first, folders);
}

Readiness check_switch_provider_readiness(const SwitchContext& context, std::string_view provider_view,
                                          std::string_view task_id, bool second_class_set) {
    const std::string provider(provider_view);
    const std::uint8_t registry_class = second_class_set ? 8 : 0;
    const std::uint8_t auth_class = second_class_set ? 9 : 1;
    const std::uint8_t setup_class = second_class_set ? 10 : 2;
    {
        auto c = context.connect();
        if (!c) return std::move(c).error();
        auto entry = db::agent_registry_get_with_models(**c, provider);
        if (!entry) {
            return blocked(registry_class, json::object{{"stage", "provider_registry"}, {"error", json::text_value(entry.error().message)}});
        }
        if (!*entry) {
            return blocked(registry_class, json::object{{"stage", "provider_registry"},
                                                        {"reason", "provider_missing"},
                                                        {"provider", json::text_value(provider)}});
        }
        const auto& agent = (*entry)->agent;
        if (agent.disabled || !agent.available) {
            return blocked(registry_class,
                           json::object{{"stage", "provider_registry"},
                                        {"provider", json::text_value(provider)},
                                        {"disabled", agent.disabled},
                                        {"availability", json::text_value(agent.availability_discovery_status)},
                                        {"diagnostic", agent.availability_discovery_error
                                                           ? json::text_value(*agent.availability_discovery_error)
                                                           : json::value(nullptr)}});
        }
    }
    if (provider == "claude" || provider == "codex") {
        auto signed_in = services::agent_auth_runtime::get_provider_auth_status(provider, true);
        if (!signed_in) {
            return blocked(auth_class, json::object{{"stage", "provider_auth"},
                                                    {"provider", json::text_value(provider)},
                                                    {"error", json::text_value(signed_in.error())}});
        }
        if (!*signed_in) return blocked(auth_class, json::object{{"stage", "provider_auth"}, {"provider", json::text_value(provider)}});
    }
    if (auto notice = hooks_required_notice(context.hook_status, provider, task_id)) {
        return blocked(setup_class, json::object{{"stage", "managed_hook_setup"}, {"error", json::text_value(*notice)}});
    }
    auto c = context.connect();
    if (!c) return std::move(c).error();
    if (auto trusted = ensure_launch_folder_trust(**c, provider, TaskTarget{std::string(task_id)}, context.folders); !trusted) {
        return blocked(setup_class, json::object{{"stage", "folder_trust_setup"}, {"error", json::text_value(trusted.error())}});
    }
    return {};
}

}  // namespace dovrel::domains::agent::switch_readiness
