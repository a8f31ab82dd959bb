#include "core/daemon/app_runtime_actor.hpp"

#include "core/daemon/state_actor.hpp"

#include <mutex>

namespace dovrel::daemon {

namespace {
std::mutex waiter_hook_mutex;
StartupWorkspaceWaiterHook waiter_hook;
}  // namespace

void set_settle_workspace_startup_waiter(StartupWorkspaceWaiterHook hook) {
    std::lock_guard lock(waiter_hook_mutex);
    waiter_hook = std::move(hook);
}

void settle_workspace_startup_waiter(AppRuntimeState& state) {
    StartupWorkspaceWaiterHook hook;
    {
        std::lock_guard lock(waiter_hook_mutex);
        hook = waiter_hook;
    }
    if (hook) hook(state);
}

namespace app_runtime_state {

bool consume_auth_startup_retry(AppRuntimeState& s, std::uint64_t generation) {
    if (!s.retry_pending || generation != s.retry_generation) return false;
    s.retry_pending = false;
    s.retry_marker = 0;
    return true;
}

bool apply_auth_startup_retry_state(AppRuntimeState& s, std::uint64_t generation, std::uint32_t remaining_retries) {
    if (!s.retry_pending || generation != s.retry_generation || remaining_retries != s.remaining_retries) return false;
    s.retry_pending = false;
    s.retry_marker = 0;
    s.remaining_retries = remaining_retries == 0 ? 0 : remaining_retries - 1;
    s.retry_generation = saturating_increment(generation);
    return true;
}

void clear_auth_startup_retry(AppRuntimeState& s) {
    s.retry_generation = saturating_increment(s.retry_generation);
    s.remaining_retries = 0;
    s.retry_pending = false;
    s.retry_marker = 0;
}

bool finish_startup_sign_in_run(AppRuntimeState& s, std::uint64_t token) {
    if (token != s.sign_in_run_token || s.sign_in_run_active == 0) return false;
    s.sign_in_run_active = 0;
    return true;
}

bool rebind_startup_sign_in_run(AppRuntimeState& s, std::uint64_t token, std::uint64_t binding) {
    if (token != s.sign_in_run_token || s.sign_in_run_active == 0) return false;
    s.sign_in_run_binding = binding;
    return true;
}

bool workspace_database_open_preflight(const AppRuntimeState& s, std::uint64_t generation) {
    return s.workspace_database_generation == generation && s.workspace_database_record.has_value() &&
           !s.workspace_database_flag;
}

}  // namespace app_runtime_state

namespace ars = app_runtime_state;

std::chrono::milliseconds AppRuntimeActorHandle::reply_timeout() const {
    return actor_ ? actor_->reply_timeout() : default_actor_reply_timeout;
}

std::expected<void, std::string> AppRuntimeActorHandle::post(std::function<void(AppRuntimeState&)> body) const {
    if (!actor_) return std::unexpected(std::string(actor_queue_disconnected));
    return actor_->post(std::move(body));
}

void AppRuntimeActorHandle::close() const {
    if (actor_) actor_->close();
}

namespace {
std::expected<void, ActorCallError> as_void(std::expected<bool, ActorCallError> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}
}  // namespace

std::expected<bool, ActorCallError> AppRuntimeActorHandle::consume_auth_startup_retry(std::uint64_t generation) const {
    return request<bool>("consume_auth_startup_retry",
                         [generation](AppRuntimeState& s) { return ars::consume_auth_startup_retry(s, generation); });
}

std::expected<bool, ActorCallError> AppRuntimeActorHandle::apply_auth_startup_retry_state(
    std::uint64_t generation, std::uint32_t remaining_retries) const {
    return request<bool>("apply_auth_startup_retry_state", [generation, remaining_retries](AppRuntimeState& s) {
        return ars::apply_auth_startup_retry_state(s, generation, remaining_retries);
    });
}

std::expected<void, ActorCallError> AppRuntimeActorHandle::clear_auth_startup_retry() const {
    return as_void(request<bool>("clear_auth_startup_retry", [](AppRuntimeState& s) {
        ars::clear_auth_startup_retry(s);
        return true;
    }));
}

std::expected<bool, ActorCallError> AppRuntimeActorHandle::finish_startup_sign_in_run(std::uint64_t token) const {
    return request<bool>("finish_startup_sign_in_run",
                         [token](AppRuntimeState& s) { return ars::finish_startup_sign_in_run(s, token); });
}

std::expected<bool, ActorCallError> AppRuntimeActorHandle::rebind_startup_sign_in_run(std::uint64_t token,
                                                                                      std::uint64_t binding) const {
    return request<bool>("rebind_startup_sign_in_run", [token, binding](AppRuntimeState& s) {
        return ars::rebind_startup_sign_in_run(s, token, binding);
    });
}

std::expected<bool, ActorCallError> AppRuntimeActorHandle::exploration_mcp_startup_guard() const {
    return request<bool>("exploration_mcp_startup_guard",
                         [](AppRuntimeState& s) { return s.exploration_mcp_launch_started; });
}

std::expected<bool, ActorCallError> AppRuntimeActorHandle::skill_builder_mcp_launch_started() const {
    return request<bool>("skill_builder_mcp_launch_started",
                         [](AppRuntimeState& s) { return s.skill_builder_mcp_launch_started; });
}

std::expected<void, ActorCallError> AppRuntimeActorHandle::set_app_mcp_launch_started(bool started) const {
    return as_void(request<bool>("set_app_mcp_launch_started", [started](AppRuntimeState& s) {
        s.app_mcp_launch_started = started;
        return true;
    }));
}

std::expected<void, ActorCallError> AppRuntimeActorHandle::set_exploration_mcp_launch_started(bool started) const {
    return as_void(request<bool>("set_exploration_mcp_launch_started", [started](AppRuntimeState& s) {
        s.exploration_mcp_launch_started = started;
        return true;
    }));
}

std::expected<void, ActorCallError> AppRuntimeActorHandle::set_skill_builder_mcp_launch_started(bool started) const {
    return as_void(request<bool>("set_skill_builder_mcp_launch_started", [started](AppRuntimeState& s) {
        s.skill_builder_mcp_launch_started = started;
        return true;
    }));
}

std::expected<bool, ActorCallError> AppRuntimeActorHandle::workspace_database_open_preflight(
    std::uint64_t generation) const {
    return request<bool>("workspace_database_open_preflight", [generation](AppRuntimeState& s) {
        return ars::workspace_database_open_preflight(s, generation);
    });
}

std::expected<AppRuntimeActorHandle, std::string> start_app_runtime_actor(AppRuntimeState state,
                                                                         std::size_t mailbox_capacity) {
    auto actor = start_state_actor<AppRuntimeState>(std::string(app_runtime_thread_name), app_runtime_actor_name,
                                                    mailbox_capacity, std::move(state));
    if (!actor) return std::unexpected(actor.error());
    AppRuntimeActorHandle handle;
    handle.actor_ = std::move(*actor);
    return handle;
}

}  // namespace dovrel::daemon
