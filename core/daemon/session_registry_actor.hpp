#pragma once
// The session registry: the daemon's in-memory bookkeeping of terminal
// sessions and their service extensions (what the user typed, the last
// command, the working directory). One thread, "dovrel-session-registry-actor",
// owns the state and runs the operations sent to it one at a time, in
// arrival order; nothing else touches the state, so no lock guards it.
//
// Requests are plain functions over `SessionRegistryHandle`; a new request is
// one more function that posts an operation (see `request`) and waits at most
// the reply timeout.
//
//   auto commands = registry.service_ext_track_input(session_id, "ls\r");
//   if (!commands) ...;  // "actor call timed out for session-registry.service_ext_track_input after 30000ms"

#include "core/daemon/daemon_actors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view session_registry_actor_name = "session-registry";

// What the registry keeps of one terminal session for its extensions.
struct TerminalExtensionState {
    std::string current_line;         // the line being typed
    std::uint8_t escape_state = 0;    // 0 normal, 1 after ESC, 2 inside a sequence
    std::optional<std::string> last_command;
    std::optional<std::string> last_command_cwd;
    std::optional<std::string> cwd;   // current working directory
    std::optional<std::string> previous_cwd;
    bool shell_ready = false;
    std::string owner_task_id;        // the task whose agent runs here; empty: none
};

// One completed line typed into a session; "__ctrl_c__" stands for a Ctrl-C.
struct TrackedCommand {
    std::string command;
    std::optional<std::string> cwd;
    friend bool operator==(const TrackedCommand&, const TrackedCommand&) = default;
};
inline constexpr std::string_view ctrl_c_command = "__ctrl_c__";

// One client connection following one terminal session.
struct TerminalSubscription {
    std::string session_id;
    std::uint64_t connection_id = 0;
    std::uint32_t sender_id = 0;
    friend bool operator==(const TerminalSubscription&, const TerminalSubscription&) = default;
};

// The workspace the registry treats as active.
struct RegistryActiveWorkspace {
    std::optional<std::string> project_id;
    std::string workspace_id;
    std::optional<std::string> environment_id;
};

struct SessionRegistryState {
    std::unordered_map<std::string, TerminalExtensionState> extensions;
    std::vector<TerminalSubscription> subscriptions;  // in order of arrival
    std::optional<RegistryActiveWorkspace> active_workspace;
};

// Removes the session's entry and every subscription of it, keeping the
// order of the others; an unregistered id changes nothing. Runs on the
// registry thread.
void remove_registry_session(SessionRegistryState& state, const std::string& session_id);
// The sessions whose owning task is `task_id`, in ascending byte order,
// without those in `leave_alone`; `take` removes each as an exited session.
std::vector<std::string> collect_task_terminal_recovery_owners(SessionRegistryState& state, const std::string& task_id,
                                                               const std::vector<std::string>* leave_alone, bool take);

// At most this many sessions carry extension state; one more is refused.
inline constexpr std::size_t session_registry_max_extensions = 4096;
// At most this many terminal subscriptions; one more is refused with
// `terminal_subscriptions_full_text`.
inline constexpr std::size_t session_registry_max_subscriptions = 16384;
inline constexpr std::string_view terminal_subscriptions_full_text = "terminal subscription registry is full";
inline constexpr std::size_t session_registry_mailbox_capacity = 1024;

class SessionRegistryMailbox;

class SessionRegistryHandle {
public:
    SessionRegistryHandle() = default;
    explicit operator bool() const { return mailbox_ != nullptr; }
    std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }

    // Posts `operation` and waits for its reply. An operation that throws is
    // logged, its reply dropped ("actor reply channel disconnected"), and the
    // registry keeps serving.
    template <class T>
    std::expected<T, ActorCallError> request(std::string_view operation, std::function<T(SessionRegistryState&)> body) const;

    // Creates the session's extension state (kept when it exists); false when
    // the registry is full. `owner_task_id`: the task whose agent runs there.
    std::expected<bool, ActorCallError> service_ext_add(const std::string& session_id, std::optional<std::string> cwd,
                                                       std::optional<std::string> owner_task_id = std::nullopt) const;
    // Forgets the session's entry (its subscriptions stay); the removed entry,
    // none when the session was not registered. One body under the four
    // names the terminal, service, resident and environment callers use.
    using RemovedEntry = std::expected<std::optional<TerminalExtensionState>, ActorCallError>;
    RemovedEntry service_terminal_extension_remove(const std::string& session_id) const;
    RemovedEntry service_ext_remove(const std::string& session_id) const;
    RemovedEntry resident_terminal_service_ext_remove(const std::string& session_id) const;
    RemovedEntry environment_terminal_service_ext_remove(const std::string& session_id) const;
    // The session's current working directory; none when unregistered or unknown.
    std::expected<std::optional<std::string>, ActorCallError> service_ext_current_cwd(const std::string& session_id) const;
    // The session's shell-ready flag; false when unregistered.
    std::expected<bool, ActorCallError> service_ext_shell_ready(const std::string& session_id) const;
    // Removes the session and its subscriptions, and waits for it.
    std::expected<void, ActorCallError> terminal_session_exit_cleanup(const std::string& session_id) const;
    // Replaces the registry's active workspace.
    std::expected<void, ActorCallError> registry_activate_workspace(RegistryActiveWorkspace workspace) const;
    // The active workspace's project id, if any.
    std::expected<std::optional<std::string>, ActorCallError> environment_terminal_active_project() const;
    // The sessions owned by `task_id`, sorted. With `leave_alone` (the taking
    // form) the others are removed as exited sessions; without it nothing changes.
    std::expected<std::vector<std::string>, ActorCallError> take_task_terminal_recovery_owners(
        const std::string& task_id, std::optional<std::vector<std::string>> leave_alone = std::nullopt) const;
    // The same without waiting for the outcome (for callers that must not wait).
    void forget_session(const std::string& session_id) const;
    // The commands completed by `input` (none without extension state).
    std::expected<std::vector<TrackedCommand>, ActorCallError> service_ext_track_input(const std::string& session_id,
                                                                                      std::string input) const;
    // Stores the session's last command and follows `cd` in its directory.
    std::expected<bool, ActorCallError> service_ext_record_command(const std::string& session_id, std::string command,
                                                                  std::optional<std::string> cwd) const;
    std::expected<bool, ActorCallError> service_ext_clear_command(const std::string& session_id) const;
    // True exactly when this call marked the session's shell ready.
    std::expected<bool, ActorCallError> service_ext_mark_shell_ready(const std::string& session_id) const;
    // The shell reported `cwd`; a different one moves the current to the
    // previous. False for an unregistered session (the value is dropped).
    std::expected<bool, ActorCallError> service_ext_track_cwd(const std::string& session_id,
                                                             std::optional<std::string> cwd) const;
    std::expected<std::optional<TerminalExtensionState>, ActorCallError> service_ext_state(
        const std::string& session_id) const;

    // The connection follows the session (kept once). Reply: false when the
    // registry holds its maximum of subscriptions.
    std::expected<bool, ActorCallError> terminal_subscribe(const std::string& session_id, std::uint64_t connection_id,
                                                           std::uint32_t sender_id) const;
    // Removes the connection's subscriptions that match the session and
    // sender given (absent: any).
    std::expected<void, ActorCallError> terminal_unsubscribe(std::optional<std::string> session_id,
                                                             std::uint64_t connection_id,
                                                             std::optional<std::uint32_t> sender_id) const;
    // Removes every subscription of a connection that went away.
    std::expected<void, ActorCallError> session_remove_conn(std::uint64_t connection_id) const;
    std::expected<std::vector<TerminalSubscription>, ActorCallError> terminal_subscriptions() const;

private:
    friend std::expected<SessionRegistryHandle, std::string> start_session_registry_actor(std::size_t);
    std::expected<void, std::string> post(std::function<void(SessionRegistryState&)> operation) const;
    std::shared_ptr<SessionRegistryMailbox> mailbox_;
    std::chrono::milliseconds reply_timeout_ = default_actor_reply_timeout;
};

// Spawns the thread. Error: "spawn session registry actor: <reason>". The
// thread ends once every handle is gone and the operations sent before have
// run.
std::expected<SessionRegistryHandle, std::string> start_session_registry_actor(
    std::size_t mailbox_capacity = session_registry_mailbox_capacity);

// The tracker over one session's state: walks `input` and returns the lines
// it completes. Runs on the registry thread.
std::vector<TrackedCommand> track_typed_commands(TerminalExtensionState& state, std::string_view input);

template <class T>
std::expected<T, ActorCallError> SessionRegistryHandle::request(std::string_view operation,
                                                               std::function<T(SessionRegistryState&)> body) const {
    return call_actor<T>(session_registry_actor_name, operation, reply_timeout_,
                         [&](ReplySender<T> reply) -> std::expected<void, std::string> {
                             if (!mailbox_) return std::unexpected(std::string(actor_queue_disconnected));
                             auto shared = std::make_shared<ReplySender<T>>(std::move(reply));
                             return post([body = std::move(body), shared](SessionRegistryState& state) {
                                 shared->send(body(state));
                             });
                         });
}

}  // namespace dovrel::daemon
