#include "core/domains/task_creation_runtime/task_checkout_context.hpp"

#include "base/text.hpp"
#include "core/domains/db/workspace_service.hpp"
#include "core/services/tasks.hpp"
#include "core/services/workspace_shared_repositories.hpp"

#include <filesystem>
#include <system_error>

namespace dovrel::db_bridge::workspaces {

sqlite::Result<std::optional<WorkspaceRow>> query_project_workspace(sqlite::Connection& connection,
                                                                    std::string_view workspace_id,
                                                                    std::string_view project_id) {
    return find_project_workspace(connection, project_id, workspace_id);
}

}  // namespace dovrel::db_bridge::workspaces

namespace dovrel::services::task_checkout_context {
namespace {

namespace ws = db_bridge::workspaces;

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view t = text::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_ssh(const ws::WorkspaceRow& workspace) { return workspace.environment_kind == "ssh"; }

bool has_primary_repository(const ws::WorkspaceRow& workspace) {
    return !text::is_blank(workspace.primary_repository_id.value_or(""));
}

TaskCheckoutTarget base_target(const TaskCheckoutContext& context, CheckoutOwner owner) {
    TaskCheckoutTarget t;
    t.projectId = context.workspace.project_id;
    t.workspaceId = context.workspace.id;
    t.taskId = context.task.id;
    t.worktreeLevel = context.level;
    t.checkoutOwner = owner;
    return t;
}

// The one binding of (workspace, primary repository); its `git_root` or
// `worktree_path` by the caller.
std::expected<ws::WorkspaceRepoBinding, std::string> primary_binding(sqlite::Connection& connection,
                                                                     const ws::WorkspaceRow& workspace) {
    const std::string primary(text::trim(workspace.primary_repository_id.value_or("")));
    if (primary.empty()) return std::unexpected(std::string("workspace primary repository is not configured"));
    auto statement = connection.prepare("SELECT " + std::string(ws::binding_columns) +
                                        " FROM WorkspaceRepoBinding WHERE workspace_id = ?1 AND repository_id = ?2");
    if (!statement) return std::unexpected("failed to read primary checkout metadata: " + statement.error().message);
    (void)statement->bind_text(1, workspace.id);
    (void)statement->bind_text(2, primary);
    std::vector<ws::WorkspaceRepoBinding> rows;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected("failed to read primary checkout metadata: " + row.error().message);
        if (!*row) break;
        rows.push_back(ws::read_binding_row(*statement));
    }
    if (rows.size() != 1) return std::unexpected(std::string("workspace primary repository requires exactly one binding"));
    return std::move(rows.front());
}

}  // namespace

std::string_view level_word(WorktreeLevel level) {
    switch (level) {
        case WorktreeLevel::shared: return "shared";
        case WorktreeLevel::workspace: return "workspace";
        case WorktreeLevel::task: return "task";
    }
    return "shared";
}

std::string_view owner_word(CheckoutOwner owner) {
    switch (owner) {
        case CheckoutOwner::shared: return "shared";
        case CheckoutOwner::workspace: return "workspace";
        case CheckoutOwner::task: return "task";
    }
    return "shared";
}

std::string_view owner_label(CheckoutOwner owner) {
    switch (owner) {
        case CheckoutOwner::shared: return "primary shared checkout";
        case CheckoutOwner::workspace: return "primary workspace worktree";
        case CheckoutOwner::task: return "primary task worktree";
    }
    return "primary shared checkout";
}

json::object target_to_json(const TaskCheckoutTarget& t) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); };
    json::object o;
    o["projectId"] = json::text_value(t.projectId);
    o["workspaceId"] = json::text_value(t.workspaceId);
    o["taskId"] = json::text_value(t.taskId);
    o["worktreeLevel"] = json::text_value(level_word(t.worktreeLevel));
    o["checkoutOwner"] = json::text_value(owner_word(t.checkoutOwner));
    o["checkoutPath"] = json::text_value(t.checkoutPath);
    o["executionPath"] = json::text_value(t.executionPath);
    o["sourceRoot"] = t.sourceRoot ? json::text_value(text::decode_lossy_utf8(*t.sourceRoot)) : json::value(nullptr);
    o["repositoryId"] = opt(t.repositoryId);
    o["workspaceRepoBindingId"] = opt(t.workspaceRepoBindingId);
    o["workspaceRepositoryId"] = opt(t.workspaceRepositoryId);
    o["activeBranch"] = opt(t.activeBranch);
    o["baseBranch"] = opt(t.baseBranch);
    o["baseCommit"] = opt(t.baseCommit);
    return o;
}

Loaded load_task_checkout_context(sqlite::Connection& connection, std::string_view project_id_raw,
                                  std::string_view workspace_id_raw, std::string_view task_id_raw) {
    const std::string_view project_id = text::trim(project_id_raw);
    const std::string_view workspace_id = text::trim(workspace_id_raw);
    const std::string_view task_id = text::trim(task_id_raw);
    if (project_id.empty()) return std::unexpected(std::string("projectId is required"));
    if (workspace_id.empty()) return std::unexpected(std::string("workspaceId is required"));
    if (task_id.empty()) return std::unexpected(std::string("taskId is required"));
    const std::string tid(task_id);

    auto task = tasks::find_task_by_id(connection, task_id);
    if (!task) return std::unexpected("failed to load task " + tid + ": " + task.error().message);
    if (!*task) return std::unexpected("task " + tid + " was not found");
    auto placement = tasks::find_task_workspace_context(connection, task_id);
    if (!placement) return std::unexpected("failed to load task checkout ownership: " + placement.error().message);
    if (!*placement) return std::unexpected("task " + tid + " workspace context was not found");
    if ((*placement)->workspace_id != workspace_id || (*placement)->project_id != project_id)
        return std::unexpected("task " + tid + " does not belong to project " + std::string(project_id) +
                               " and workspace " + std::string(workspace_id));
    auto workspace = ws::query_project_workspace(connection, workspace_id, project_id);
    if (!workspace)
        return std::unexpected("failed to load workspace " + std::string(workspace_id) + ": " + workspace.error().message);
    if (!*workspace) return std::unexpected("workspace " + std::string(workspace_id) + " was not found");
    auto level = ws::parse_worktree_level((*workspace)->worktree_level);
    if (!level) return std::unexpected("workspace_worktree_level_invalid: " + level.error());
    TaskCheckoutContext context{.task = std::move(**task), .workspace = std::move(**workspace)};
    context.level = *level == "task" ? WorktreeLevel::task
                    : *level == "workspace" ? WorktreeLevel::workspace
                                            : WorktreeLevel::shared;
    return context;
}

Loaded load_checked_task_checkout_context(sqlite::Connection& connection, std::string_view project_id,
                                          std::string_view workspace_id, std::string_view task_id) {
    auto context = load_task_checkout_context(connection, project_id, workspace_id, task_id);
    if (context && context->level == WorktreeLevel::task)
        return std::unexpected(
            std::string("workspace_worktree_level_invalid: task worktrees are not available in this release"));
    return context;
}

std::expected<std::string, std::string> resolve_task_checkout(sqlite::Connection& connection,
                                                              std::string_view project_id,
                                                              std::string_view workspace_id, std::string_view task_id) {
    auto context = load_task_checkout_context(connection, project_id, workspace_id, task_id);
    if (!context) return std::unexpected(context.error());
    std::optional<std::string> chosen;
    const auto& workspace = context->workspace;
    switch (context->level) {
        case WorktreeLevel::task: chosen = context->task.worktree_path; break;
        case WorktreeLevel::workspace: {
            auto container = workspace_checkout_containers::load_container_root_path(connection, workspace.id);
            if (!container) return std::unexpected("failed to read workspace container metadata: " + container.error().message);
            if (*container) {
                chosen = **container;
            } else {
                auto binding = primary_binding(connection, workspace);
                if (!binding) return std::unexpected(binding.error());
                chosen = binding->worktree_path;
            }
            break;
        }
        case WorktreeLevel::shared:
            if (is_ssh(workspace)) {
                chosen = workspace.ssh_remote_path;
            } else if (!has_primary_repository(workspace)) {
                chosen = workspace.path;
            } else {
                auto binding = primary_binding(connection, workspace);
                if (!binding) return std::unexpected(binding.error());
                chosen = binding->git_root;
            }
            break;
    }
    auto value = trimmed_or_none(chosen);
    if (!value) return std::unexpected(std::string("task transcript checkout directory is not recorded"));
    return *value;
}

std::expected<std::string, std::string> canonical_checkout_directory(const std::optional<std::string>& path,
                                                                     std::string_view label) {
    const std::string name(label);
    if (!path || text::is_blank(*path)) return std::unexpected(name + " is missing");
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(*path), ec);
    if (ec) return std::unexpected(name + " is unavailable: " + ec.message());
    if (!std::filesystem::is_directory(canonical, ec)) return std::unexpected(name + " is not a directory");
    std::string out = canonical.string();
    if (!text::is_valid_utf8(out)) return std::unexpected(name + " is not valid UTF-8");
    return out;
}

std::expected<TaskCheckoutTarget, std::string> resolve_primary_checkout_target(
    sqlite::Connection& connection, const TaskCheckoutContext& context, CheckoutOwner owner,
    std::string_view expected_mode, const std::optional<std::string>& explicit_path) {
    auto loaded = workspace_repo_bindings::load_primary_repository_binding(connection, context.workspace.id);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& binding = loaded->binding;
    const std::string_view mode = text::trim(binding.checkout_mode);
    if (mode != expected_mode)
        return std::unexpected("primary repository checkout mode is " + std::string(mode) + ", expected " +
                               std::string(expected_mode));
    const std::string_view state = text::trim(binding.checkout_state);
    if (state != "ready") return std::unexpected("primary repository checkout is not ready: " + std::string(state));

    const std::string& repository_id = loaded->repository.id;
    auto statement = connection.prepare(
        "SELECT id FROM WorkspaceRepository WHERE workspace_id = ?1 AND repository_id = ?2 AND status = 'active'");
    if (!statement)
        return std::unexpected("failed to load workspace repository membership: " + statement.error().message);
    (void)statement->bind_text(1, context.workspace.id);
    (void)statement->bind_text(2, repository_id);
    std::vector<std::string> memberships;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected("failed to load workspace repository membership: " + row.error().message);
        if (!*row) break;
        memberships.push_back(statement->column_text(0));
    }
    if (memberships.size() != 1)
        return std::unexpected("workspace " + context.workspace.id + " requires exactly one active membership for repository " +
                               repository_id + "; found " + std::to_string(memberships.size()));

    auto source_root = canonical_checkout_directory(binding.git_root, "primary Git root");
    if (!source_root) return std::unexpected(source_root.error());
    auto checkout = canonical_checkout_directory(explicit_path ? explicit_path : binding.worktree_path, owner_label(owner));
    if (!checkout) return std::unexpected(checkout.error());

    TaskCheckoutTarget t = base_target(context, owner);
    t.checkoutPath = *checkout;
    t.executionPath = *checkout;
    t.sourceRoot = *source_root;
    t.repositoryId = repository_id;
    t.workspaceRepoBindingId = binding.id;
    t.workspaceRepositoryId = memberships.front();
    t.activeBranch = trimmed_or_none(binding.active_branch);
    t.baseCommit = trimmed_or_none(binding.base_commit);
    t.baseBranch = trimmed_or_none(binding.base_branch);
    if (!t.baseBranch) t.baseBranch = trimmed_or_none(loaded->workstream.base_branch);
    return t;
}

std::expected<TaskCheckoutTarget, std::string> resolve_shared_checkout_target(sqlite::Connection& connection,
                                                                              const TaskCheckoutContext& context) {
    const auto& workspace = context.workspace;
    if (is_ssh(workspace)) {
        if (text::is_blank(workspace.ssh_remote_path))
            return std::unexpected(std::string("workspace SSH checkout path is missing"));
        TaskCheckoutTarget t = base_target(context, CheckoutOwner::shared);
        t.checkoutPath = workspace.ssh_remote_path;
        t.executionPath = workspace.ssh_remote_path;
        t.baseBranch = trimmed_or_none(workspace.base_branch);
        return t;
    }
    if (!has_primary_repository(workspace)) {
        auto directory = canonical_checkout_directory(workspace.path, "non-repository workspace path");
        if (!directory) return std::unexpected(directory.error());
        TaskCheckoutTarget t = base_target(context, CheckoutOwner::shared);
        t.checkoutPath = *directory;
        t.executionPath = *directory;
        t.baseBranch = trimmed_or_none(workspace.base_branch);
        return t;
    }
    auto target = resolve_primary_checkout_target(connection, context, CheckoutOwner::shared, "shared", std::nullopt);
    if (target && !target->sourceRoot) return std::unexpected(std::string("primary shared checkout Git root is missing"));
    return target;
}

std::expected<TaskCheckoutTarget, std::string> prepare_task_entry(sqlite::Connection& connection,
                                                                  std::string_view project_id,
                                                                  std::string_view workspace_id,
                                                                  std::string_view task_id) {
    auto context = load_checked_task_checkout_context(connection, project_id, workspace_id, task_id);
    if (!context) return std::unexpected(context.error());
    if (text::trim(context->task.task_phase) == "drafting")
        return std::unexpected(std::string("drafting tasks use draft context and cannot prepare task entry"));
    if (context->level == WorktreeLevel::workspace) {
        if (auto container = workspace_checkout_containers::load_container_root_path(connection, context->workspace.id);
            !container)
            return std::unexpected("workspace container is unavailable: " + container.error().message);
        return resolve_primary_checkout_target(connection, *context, CheckoutOwner::workspace, "worktree", std::nullopt);
    }
    return resolve_shared_checkout_target(connection, *context);
}

}  // namespace dovrel::services::task_checkout_context
