#include "core/domains/task_creation_runtime/task_source_control.hpp"

#include "base/text.hpp"
#include "core/git/status_watcher.hpp"
#include "core/runtime/event_emitter.hpp"

#include <limits>
#include <map>
#include <mutex>

namespace dovrel::services::task_source_control {
namespace {

namespace ctx = task_checkout_context;

struct OwnerEntry {
    AcquireResult result;
    std::optional<std::string> normalized_path;
};

struct Generation {
    std::string project_id;
    std::string workspace_id;
    std::uint64_t value = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, OwnerEntry, std::less<>> owners;
    std::map<std::string, Projection, std::less<>> projections;
    std::map<std::string, Generation, std::less<>> generations;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::mutex& acquisition_lock() {
    static std::mutex instance;
    return instance;
}

// Under the registry mutex.
std::expected<std::uint64_t, std::string> next_context_generation(Registry& r, const std::string& task_id,
                                                                  const std::string& project_id,
                                                                  const std::string& workspace_id) {
    auto& entry = r.generations[task_id];
    if (entry.value == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected("task source-control generation overflow: " + task_id);
    entry.value += 1;
    entry.project_id = project_id;
    entry.workspace_id = workspace_id;
    return entry.value;
}

// Under the registry mutex: removes the owner from owners and from the
// task's projection; the projection when it was the last holder.
std::expected<std::optional<Projection>, std::string> drop_owner(Registry& r, std::string_view owner_id,
                                                                 std::string_view task_id) {
    if (auto it = r.owners.find(owner_id); it != r.owners.end()) r.owners.erase(it);
    auto it = r.projections.find(task_id);
    if (it == r.projections.end()) return std::nullopt;
    it->second.owners.erase(std::string(owner_id));
    if (!it->second.owners.empty()) return std::nullopt;
    Projection dropped = std::move(it->second);
    r.projections.erase(it);
    auto generation = next_context_generation(r, dropped.task_id, dropped.project_id, dropped.workspace_id);
    if (!generation) return std::unexpected(generation.error());
    dropped.context_generation = *generation;
    return dropped;
}

}  // namespace

json::object acquire_result_to_json(const AcquireResult& result) {
    json::object o;
    o["targetKind"] = json::text_value(result.targetKind);
    o["targetId"] = json::text_value(result.targetId);
    o["checkout"] = ctx::target_to_json(result.checkout);
    return o;
}

std::optional<std::string> normalize_checkout_path(std::string_view text) {
    return git::status_watcher::normalize_repository_path(text);
}

void publish_task_repo_set(const Projection& projection, const std::vector<std::string>& repository_paths,
                           std::string_view status, const std::optional<std::string>& error) {
    json::array paths;
    for (const auto& p : repository_paths) paths.emplace_back(json::text_value(p));
    json::object payload;
    payload["projectPath"] = json::text_value(projection.checkout_path);
    payload["repoPaths"] = std::move(paths);
    payload["status"] = json::text_value(status);
    payload["error"] = error ? json::text_value(*error) : json::value(nullptr);
    payload["projectId"] = json::text_value(projection.project_id);
    payload["workspaceId"] = json::text_value(projection.workspace_id);
    payload["scope"] = "workspace";
    payload["contextGeneration"] = projection.context_generation;
    payload["target"] = json::object{{"kind", "task"}, {"id", json::text_value(projection.task_id)}};
    runtime::event_emitter::emit_retained(std::string(repo_set_channel), "task:" + projection.task_id,
                                          json::write(payload));
}

std::optional<Projection> release_task_source_control_owner(std::string_view owner_id, std::string_view task_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto dropped = drop_owner(r, owner_id, task_id);
    if (!dropped) return std::nullopt;
    return std::move(*dropped);
}

std::expected<AcquireResult, std::string> acquire_task_source_control(sqlite::Connection& connection,
                                                                      std::string_view owner_id,
                                                                      std::string_view project_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view task_id) {
    return acquire_task_source_control_with(owner_id, project_id, workspace_id, task_id,
                                            [&](std::string_view p, std::string_view w, std::string_view t) {
                                                return ctx::prepare_task_entry(connection, p, w, t);
                                            });
}

std::expected<AcquireResult, std::string> acquire_task_source_control_with(std::string_view owner_raw,
                                                                           std::string_view project_raw,
                                                                           std::string_view workspace_raw,
                                                                           std::string_view task_raw,
                                                                           const TargetResolver& resolve) {
    std::lock_guard acquiring(acquisition_lock());
    const std::string owner_id(text::trim(owner_raw));
    const std::string project_id(text::trim(project_raw));
    const std::string workspace_id(text::trim(workspace_raw));
    const std::string task_id(text::trim(task_raw));
    if (owner_id.empty()) return std::unexpected(std::string("ownerId is required"));
    if (project_id.empty()) return std::unexpected(std::string("projectId is required"));
    if (workspace_id.empty()) return std::unexpected(std::string("workspaceId is required"));
    if (task_id.empty()) return std::unexpected(std::string("taskId is required"));

    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.owners.find(owner_id); it != r.owners.end()) {
            const auto& held = it->second.result.checkout;
            if (held.projectId == project_id && held.workspaceId == workspace_id && held.taskId == task_id)
                return it->second.result;
            return std::unexpected("task source-control owner " + owner_id + " is already registered for another task");
        }
        if (r.owners.size() >= owner_limit)
            return std::unexpected("task source-control owner limit reached (" + std::to_string(owner_limit) + ")");
    }

    auto target = resolve(project_id, workspace_id, task_id);
    if (!target) return std::unexpected(target.error());
    const bool task_target = target->checkoutOwner == ctx::CheckoutOwner::task;
    AcquireResult result{.targetKind = task_target ? "task" : "workspace",
                         .targetId = task_target ? task_id : workspace_id,
                         .checkout = std::move(*target)};
    if (!task_target) {
        std::lock_guard lock(r.mutex);
        r.owners[owner_id] = OwnerEntry{.result = result, .normalized_path = std::nullopt};
        return result;
    }

    auto normalized = normalize_checkout_path(result.checkout.checkoutPath);
    if (!normalized) return std::unexpected(std::string("task source-control checkout path is required"));
    bool created = false;
    Projection snapshot;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.projections.find(task_id);
        if (it != r.projections.end()) {
            if (it->second.project_id != project_id || it->second.workspace_id != workspace_id ||
                it->second.normalized_path != *normalized)
                return std::unexpected("task source-control projection identity changed while active: " + task_id);
        } else {
            auto generation = next_context_generation(r, task_id, project_id, workspace_id);
            if (!generation) return std::unexpected(generation.error());
            it = r.projections
                     .emplace(task_id, Projection{.project_id = project_id, .workspace_id = workspace_id,
                                                  .task_id = task_id, .normalized_path = *normalized,
                                                  .checkout_path = result.checkout.checkoutPath,
                                                  .context_generation = *generation, .owners = {}})
                     .first;
            created = true;
        }
        it->second.owners.insert(owner_id);
        r.owners[owner_id] = OwnerEntry{.result = result, .normalized_path = *normalized};
        snapshot = it->second;
    }
    if (created) publish_task_repo_set(snapshot, {*normalized}, "loading", std::nullopt);

    auto fail = [&](std::string message) -> std::expected<AcquireResult, std::string> {
        if (auto dropped = release_task_source_control_owner(owner_id, task_id))
            publish_task_repo_set(*dropped, {}, "error", message);
        return std::unexpected(std::move(message));
    };
    auto watcher = git::status_watcher::current_watcher();
    if (!watcher) return fail("Git status watcher is unavailable");
    if (auto registered = watcher->register_external_repository(residency_owner_key, *normalized); !registered)
        return fail(registered.error());
    watcher->request_refresh(*normalized, git::status_watcher::RefreshMode::full);
    watcher->publish_resident_snapshot();
    if (created) publish_task_repo_set(snapshot, {*normalized}, "ready", std::nullopt);
    return result;
}

std::expected<void, std::string> release_task_source_control(std::string_view owner_raw) {
    const std::string owner_id(text::trim(owner_raw));
    if (owner_id.empty()) return std::unexpected(std::string("ownerId is required"));
    std::lock_guard acquiring(acquisition_lock());
    auto& r = registry();
    std::optional<std::string> path;
    std::string task_id;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.owners.find(owner_id);
        if (it == r.owners.end()) return {};
        if (!it->second.normalized_path) {
            r.owners.erase(it);
            return {};
        }
        path = it->second.normalized_path;
        task_id = it->second.result.checkout.taskId;
    }
    if (auto watcher = git::status_watcher::current_watcher()) {
        watcher->release_external_repository(residency_owner_key, *path);
        watcher->publish_resident_snapshot();
    }
    std::expected<std::optional<Projection>, std::string> dropped;
    {
        std::lock_guard lock(r.mutex);
        dropped = drop_owner(r, owner_id, task_id);
    }
    if (!dropped) return std::unexpected(dropped.error());
    if (*dropped) publish_task_repo_set(**dropped, {}, "ready", std::nullopt);
    return {};
}

void reset_owners_for_tests() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.owners.clear();
    r.projections.clear();
}

}  // namespace dovrel::services::task_source_control
