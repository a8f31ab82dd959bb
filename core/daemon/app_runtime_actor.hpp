#pragma once
// The app runtime actor: thread "dovrel-app-runtime-actor" (named
// "app-runtime" in request traces) with a mailbox of 2,048 requests. Besides
// the background work that later joins it, it holds the small pieces of
// start-up state that start-up coordination and the internal MCP launchers
// consult: the desktop sign-in retry, the start-up sign-in run, three
// launch-started flags and the workspace database open generation.
//
//   auto app = app_runtime_actor_handle(state);
//   auto consumed = app.consume_auth_startup_retry(generation);  // bounded wait
//   if (consumed && *consumed) ...;
//
// Every request body ends by settling the start-up workspace waiter (a hook
// start-up coordination installs; nothing until then), then replies.

#include "core/daemon/daemon_actors.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

inline constexpr std::string_view app_runtime_actor_name = "app-runtime";
inline constexpr std::string_view app_runtime_thread_name = "dovrel-app-runtime-actor";
inline constexpr std::size_t app_runtime_mailbox_capacity = 2048;

// The record of the workspace database being opened.
struct WorkspaceDatabaseRecord {
    std::string workspace_id;
    std::optional<std::string> path;
};

struct AppRuntimeState {
    std::uint64_t retry_marker = 0;
    std::uint64_t retry_generation = 0;
    std::uint32_t remaining_retries = 0;
    bool retry_pending = false;
    std::uint32_t sign_in_run_active = 0;
    std::uint64_t sign_in_run_token = 0;
    std::uint64_t sign_in_run_binding = 0;
    bool app_mcp_launch_started = false;
    bool exploration_mcp_launch_started = false;
    bool skill_builder_mcp_launch_started = false;
    std::uint64_t workspace_database_generation = 0;
    std::optional<WorkspaceDatabaseRecord> workspace_database_record;
    bool workspace_database_flag = false;
};

// Settles a pending start-up workspace waiter when the state now allows it.
// Installed by start-up coordination; runs on the actor's thread.
using StartupWorkspaceWaiterHook = std::function<void(AppRuntimeState&)>;
void set_settle_workspace_startup_waiter(StartupWorkspaceWaiterHook hook);
void settle_workspace_startup_waiter(AppRuntimeState& state);

namespace app_runtime_state {
bool consume_auth_startup_retry(AppRuntimeState& s, std::uint64_t generation);
bool apply_auth_startup_retry_state(AppRuntimeState& s, std::uint64_t generation, std::uint32_t remaining_retries);
void clear_auth_startup_retry(AppRuntimeState& s);
bool finish_startup_sign_in_run(AppRuntimeState& s, std::uint64_t token);
bool rebind_startup_sign_in_run(AppRuntimeState& s, std::uint64_t token, std::uint64_t binding);
bool workspace_database_open_preflight(const AppRuntimeState& s, std::uint64_t generation);
}  // namespace app_runtime_state

template <class State>
class StateActor;

class AppRuntimeActorHandle {
public:
    AppRuntimeActorHandle() = default;
    explicit operator bool() const { return actor_ != nullptr; }
    std::string_view name() const { return app_runtime_thread_name; }
    std::chrono::milliseconds reply_timeout() const;

    // Runs `body`, then the start-up waiter settlement, on the actor's thread;
    // waits at most the reply timeout for the one reply.
    template <class T>
    std::expected<T, ActorCallError> request(std::string_view operation, std::function<T(AppRuntimeState&)> body) const;

    std::expected<bool, ActorCallError> consume_auth_startup_retry(std::uint64_t generation) const;
    std::expected<bool, ActorCallError> apply_auth_startup_retry_state(std::uint64_t generation,
                                                                       std::uint32_t remaining_retries) const;
    std::expected<void, ActorCallError> clear_auth_startup_retry() const;
    std::expected<bool, ActorCallError> finish_startup_sign_in_run(std::uint64_t token) const;
    std::expected<bool, ActorCallError> rebind_startup_sign_in_run(std::uint64_t token, std::uint64_t binding) const;
    std::expected<bool, ActorCallError> exploration_mcp_startup_guard() const;
    std::expected<bool, ActorCallError> skill_builder_mcp_launch_started() const;
    std::expected<void, ActorCallError> set_app_mcp_launch_started(bool started) const;
    std::expected<void, ActorCallError> set_exploration_mcp_launch_started(bool started) const;
    std::expected<void, ActorCallError> set_skill_builder_mcp_launch_started(bool started) const;
    std::expected<bool, ActorCallError> workspace_database_open_preflight(std::uint64_t generation) const;

    // Stops taking requests; the thread ends once the queued ones ran.
    void close() const;

private:
    friend std::expected<AppRuntimeActorHandle, std::string> start_app_runtime_actor(AppRuntimeState, std::size_t);
    std::expected<void, std::string> post(std::function<void(AppRuntimeState&)> body) const;
    std::shared_ptr<StateActor<AppRuntimeState>> actor_;
};

// Error: "spawn app-runtime actor: <reason>".
std::expected<AppRuntimeActorHandle, std::string> start_app_runtime_actor(
    AppRuntimeState state = {}, std::size_t mailbox_capacity = app_runtime_mailbox_capacity);

template <class T>
std::expected<T, ActorCallError> AppRuntimeActorHandle::request(std::string_view operation,
                                                                std::function<T(AppRuntimeState&)> body) const {
    std::function<std::expected<void, std::string>(ReplySender<T>)> post_fn;
    if (actor_) {
        post_fn = [&](ReplySender<T> reply) -> std::expected<void, std::string> {
            auto shared = std::make_shared<ReplySender<T>>(std::move(reply));
            return post([body = std::move(body), shared](AppRuntimeState& state) {
                auto value = body(state);
                settle_workspace_startup_waiter(state);
                shared->send(std::move(value));
            });
        };
    }
    return call_actor<T>(app_runtime_actor_name, operation, reply_timeout(), post_fn);
}

}  // namespace dovrel::daemon
