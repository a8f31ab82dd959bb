#include "core/daemon/session_registry_actor.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

namespace dovrel::daemon {

namespace {

using Operation = std::function<void(SessionRegistryState&)>;

// The mailbox proper, shared by the handles' owner and the thread.
struct MailboxCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Operation> queue;
    std::size_t capacity = session_registry_mailbox_capacity;
    bool closed = false;
};

void run(MailboxCore& core) {
    SessionRegistryState state;
    while (true) {
        Operation operation;
        {
            std::unique_lock lock(core.mutex);
            core.ready.wait(lock, [&] { return core.closed || !core.queue.empty(); });
            if (core.queue.empty()) break;  // closed and drained
            operation = std::move(core.queue.front());
            core.queue.pop_front();
        }
        // One failing operation must not end the registry: its reply is
        // dropped with it and the next one runs.
        try {
            operation(state);
        } catch (const std::exception& e) {
            log::error("session registry operation failed", {{"error", json::text_value(e.what())}});
        } catch (...) {
            log::error("session registry operation failed", {{"error", "unknown exception"}});
        }
    }
}

// The directory after `command` ran in `cwd`: a plain `cd <dir>` moves it.
std::optional<std::string> directory_after(const std::string& command, const std::optional<std::string>& cwd) {
    auto t = text::trim(command);
    if (t != "cd" && !t.starts_with("cd ")) return cwd;
    auto target = text::trim(t.substr(2));
    if (target.empty() || target == "~") {
        if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
        return cwd;
    }
    if (target.find_first_of(" \t;&|'\"$`") != std::string_view::npos || target == "-") return cwd;
    if (target.starts_with("/")) return std::string(target);
    if (!cwd) return cwd;
    auto base = *cwd;
    if (!base.ends_with('/')) base += '/';
    return base + std::string(target);
}

}  // namespace

class SessionRegistryMailbox {
public:
    std::shared_ptr<MailboxCore> core = std::make_shared<MailboxCore>();
    thread::Thread thread;

    ~SessionRegistryMailbox() {
        {
            std::lock_guard lock(core->mutex);
            core->closed = true;
        }
        core->ready.notify_all();
        if (thread.joinable()) thread.join();  // after the queued operations ran
    }
};

std::expected<void, std::string> SessionRegistryHandle::post(Operation operation) const {
    if (!mailbox_) return std::unexpected(std::string(actor_queue_disconnected));
    auto& core = *mailbox_->core;
    {
        std::lock_guard lock(core.mutex);
        if (core.closed) return std::unexpected(std::string(actor_queue_disconnected));
        if (core.queue.size() >= core.capacity) return std::unexpected(std::string(actor_queue_full));
        core.queue.push_back(std::move(operation));
    }
    core.ready.notify_one();
    return {};
}

std::expected<SessionRegistryHandle, std::string> start_session_registry_actor(std::size_t mailbox_capacity) {
    auto mailbox = std::make_shared<SessionRegistryMailbox>();
    mailbox->core->capacity = mailbox_capacity ? mailbox_capacity : 1;
    auto spawned = thread::spawn("dovrel-session-registry-actor",
                                 [core = mailbox->core](std::stop_token) { run(*core); });
    if (!spawned) return std::unexpected("spawn session registry actor: " + spawned.error().message());
    mailbox->thread = std::move(*spawned);
    SessionRegistryHandle handle;
    handle.mailbox_ = std::move(mailbox);
    return handle;
}

std::expected<bool, ActorCallError> SessionRegistryHandle::service_ext_add(const std::string& session_id,
                                                                          std::optional<std::string> cwd,
                                                                          std::optional<std::string> owner_task_id) const {
    return request<bool>("service_ext_add", [session_id, cwd = std::move(cwd),
                                             owner = std::move(owner_task_id)](SessionRegistryState& s) {
        if (auto it = s.extensions.find(session_id); it != s.extensions.end()) {
            if (owner) it->second.owner_task_id = *owner;
            return true;
        }
        if (s.extensions.size() >= session_registry_max_extensions) return false;
        auto& entry = s.extensions[session_id];
        entry.cwd = cwd;
        entry.owner_task_id = owner.value_or(std::string());
        return true;
    });
}

namespace {
SessionRegistryHandle::RemovedEntry remove_entry(const SessionRegistryHandle& registry, std::string_view operation,
                                                 const std::string& session_id) {
    return registry.request<std::optional<TerminalExtensionState>>(
        operation, [session_id](SessionRegistryState& s) -> std::optional<TerminalExtensionState> {
            auto node = s.extensions.extract(session_id);
            if (node.empty()) return std::nullopt;
            return std::move(node.mapped());
        });
}
}  // namespace

SessionRegistryHandle::RemovedEntry SessionRegistryHandle::service_terminal_extension_remove(
    const std::string& session_id) const {
    return remove_entry(*this, "service_terminal_extension_remove", session_id);
}
SessionRegistryHandle::RemovedEntry SessionRegistryHandle::service_ext_remove(const std::string& session_id) const {
    return remove_entry(*this, "service_ext_remove", session_id);
}
SessionRegistryHandle::RemovedEntry SessionRegistryHandle::resident_terminal_service_ext_remove(
    const std::string& session_id) const {
    return remove_entry(*this, "resident_terminal_service_ext_remove", session_id);
}
SessionRegistryHandle::RemovedEntry SessionRegistryHandle::environment_terminal_service_ext_remove(
    const std::string& session_id) const {
    return remove_entry(*this, "environment_terminal_service_ext_remove", session_id);
}

std::expected<std::optional<std::string>, ActorCallError> SessionRegistryHandle::service_ext_current_cwd(
    const std::string& session_id) const {
    return request<std::optional<std::string>>("service_ext_current_cwd",
                                               [session_id](SessionRegistryState& s) -> std::optional<std::string> {
                                                   auto it = s.extensions.find(session_id);
                                                   if (it == s.extensions.end()) return std::nullopt;
                                                   return it->second.cwd;
                                               });
}

std::expected<bool, ActorCallError> SessionRegistryHandle::service_ext_shell_ready(const std::string& session_id) const {
    return request<bool>("service_ext_shell_ready", [session_id](SessionRegistryState& s) {
        auto it = s.extensions.find(session_id);
        return it != s.extensions.end() && it->second.shell_ready;
    });
}

void remove_registry_session(SessionRegistryState& s, const std::string& session_id) {
    s.extensions.erase(session_id);
    std::erase_if(s.subscriptions, [&](const TerminalSubscription& t) { return t.session_id == session_id; });
}

std::vector<std::string> collect_task_terminal_recovery_owners(SessionRegistryState& s, const std::string& task_id,
                                                               const std::vector<std::string>* leave_alone, bool take) {
    std::vector<std::string> owners;
    for (const auto& [id, entry] : s.extensions) {
        if (entry.owner_task_id != task_id) continue;
        if (leave_alone && std::find(leave_alone->begin(), leave_alone->end(), id) != leave_alone->end()) continue;
        owners.push_back(id);
    }
    std::sort(owners.begin(), owners.end());
    if (take) {
        for (const auto& id : owners) remove_registry_session(s, id);
    }
    return owners;
}

std::expected<void, ActorCallError> SessionRegistryHandle::terminal_session_exit_cleanup(const std::string& session_id) const {
    auto done = request<bool>("terminal_session_exit_cleanup", [session_id](SessionRegistryState& s) {
        remove_registry_session(s, session_id);
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<void, ActorCallError> SessionRegistryHandle::registry_activate_workspace(
    RegistryActiveWorkspace workspace) const {
    auto done = request<bool>("registry_activate_workspace", [workspace = std::move(workspace)](SessionRegistryState& s) {
        s.active_workspace = workspace;
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<std::optional<std::string>, ActorCallError> SessionRegistryHandle::environment_terminal_active_project()
    const {
    return request<std::optional<std::string>>(
        "environment_terminal_active_project", [](SessionRegistryState& s) -> std::optional<std::string> {
            if (!s.active_workspace) return std::nullopt;
            return s.active_workspace->project_id;
        });
}

std::expected<std::vector<std::string>, ActorCallError> SessionRegistryHandle::take_task_terminal_recovery_owners(
    const std::string& task_id, std::optional<std::vector<std::string>> leave_alone) const {
    return request<std::vector<std::string>>(
        "take_task_terminal_recovery_owners", [task_id, leave_alone = std::move(leave_alone)](SessionRegistryState& s) {
            const bool take = leave_alone.has_value();
            return collect_task_terminal_recovery_owners(s, task_id, take ? &*leave_alone : nullptr, take);
        });
}

void SessionRegistryHandle::forget_session(const std::string& session_id) const {
    (void)post([session_id](SessionRegistryState& s) { remove_registry_session(s, session_id); });
}

std::expected<bool, ActorCallError> SessionRegistryHandle::terminal_subscribe(const std::string& session_id,
                                                                             std::uint64_t connection_id,
                                                                             std::uint32_t sender_id) const {
    return request<bool>("terminal_subscribe", [entry = TerminalSubscription{session_id, connection_id, sender_id}](
                                                   SessionRegistryState& s) {
        if (std::find(s.subscriptions.begin(), s.subscriptions.end(), entry) != s.subscriptions.end()) return true;
        if (s.subscriptions.size() >= session_registry_max_subscriptions) return false;
        s.subscriptions.push_back(entry);
        return true;
    });
}

std::expected<void, ActorCallError> SessionRegistryHandle::terminal_unsubscribe(std::optional<std::string> session_id,
                                                                               std::uint64_t connection_id,
                                                                               std::optional<std::uint32_t> sender_id) const {
    auto removed = request<bool>("terminal_unsubscribe", [session_id = std::move(session_id), connection_id,
                                                          sender_id](SessionRegistryState& s) {
        std::erase_if(s.subscriptions, [&](const TerminalSubscription& t) {
            return t.connection_id == connection_id && (!session_id || t.session_id == *session_id) &&
                   (!sender_id || t.sender_id == *sender_id);
        });
        return true;
    });
    if (!removed) return std::unexpected(removed.error());
    return {};
}

std::expected<void, ActorCallError> SessionRegistryHandle::session_remove_conn(std::uint64_t connection_id) const {
    auto removed = request<bool>("session_remove_conn", [connection_id](SessionRegistryState& s) {
        std::erase_if(s.subscriptions, [&](const TerminalSubscription& t) { return t.connection_id == connection_id; });
        return true;
    });
    if (!removed) return std::unexpected(removed.error());
    return {};
}

std::expected<std::vector<TerminalSubscription>, ActorCallError> SessionRegistryHandle::terminal_subscriptions() const {
    return request<std::vector<TerminalSubscription>>("terminal_subscriptions",
                                                      [](SessionRegistryState& s) { return s.subscriptions; });
}

std::expected<std::vector<TrackedCommand>, ActorCallError> SessionRegistryHandle::service_ext_track_input(
    const std::string& session_id, std::string input) const {
    return request<std::vector<TrackedCommand>>(
        "service_ext_track_input", [session_id, input = std::move(input)](SessionRegistryState& s) {
            auto it = s.extensions.find(session_id);
            if (it == s.extensions.end()) return std::vector<TrackedCommand>{};
            return track_typed_commands(it->second, input);
        });
}

std::expected<bool, ActorCallError> SessionRegistryHandle::service_ext_record_command(
    const std::string& session_id, std::string command, std::optional<std::string> cwd) const {
    return request<bool>("service_ext_record_command",
                         [session_id, command = std::move(command), cwd = std::move(cwd)](SessionRegistryState& s) {
                             auto it = s.extensions.find(session_id);
                             if (it == s.extensions.end()) return false;
                             it->second.last_command = command;
                             it->second.last_command_cwd = cwd;
                             it->second.cwd = directory_after(command, cwd ? cwd : it->second.cwd);
                             return true;
                         });
}

std::expected<bool, ActorCallError> SessionRegistryHandle::service_ext_clear_command(const std::string& session_id) const {
    return request<bool>("service_ext_clear_command", [session_id](SessionRegistryState& s) {
        auto it = s.extensions.find(session_id);
        if (it == s.extensions.end()) return false;
        it->second.last_command.reset();
        it->second.last_command_cwd.reset();
        return true;
    });
}

std::expected<bool, ActorCallError> SessionRegistryHandle::service_ext_mark_shell_ready(const std::string& session_id) const {
    return request<bool>("service_ext_mark_shell_ready", [session_id](SessionRegistryState& s) {
        auto it = s.extensions.find(session_id);
        if (it == s.extensions.end() || it->second.shell_ready) return false;
        it->second.shell_ready = true;
        return true;
    });
}

std::expected<bool, ActorCallError> SessionRegistryHandle::service_ext_track_cwd(const std::string& session_id,
                                                                               std::optional<std::string> cwd) const {
    return request<bool>("service_ext_track_cwd", [session_id, cwd = std::move(cwd)](SessionRegistryState& s) mutable {
        auto it = s.extensions.find(session_id);
        if (it == s.extensions.end()) return false;
        if (it->second.cwd != cwd) it->second.previous_cwd = std::move(it->second.cwd);
        it->second.cwd = std::move(cwd);
        return true;
    });
}

std::expected<std::optional<TerminalExtensionState>, ActorCallError> SessionRegistryHandle::service_ext_state(
    const std::string& session_id) const {
    return request<std::optional<TerminalExtensionState>>(
        "service_ext_state", [session_id](SessionRegistryState& s) -> std::optional<TerminalExtensionState> {
            auto it = s.extensions.find(session_id);
            if (it == s.extensions.end()) return std::nullopt;
            return it->second;
        });
}

std::vector<TrackedCommand> track_typed_commands(TerminalExtensionState& st, std::string_view input) {
    constexpr std::size_t line_limit = 4095;
    std::vector<TrackedCommand> out;
    std::size_t i = 0;
    while (i < input.size()) {
        // One character: an ASCII byte, or a whole UTF-8 sequence.
        const auto lead = static_cast<unsigned char>(input[i]);
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        len = std::min(len, input.size() - i);
        const std::string_view ch = input.substr(i, len);
        i += len;
        if (st.escape_state == 2) {
            if (len == 1 && lead >= 0x40 && lead <= 0x7E) st.escape_state = 0;
            continue;
        }
        if (st.escape_state == 1) {
            st.escape_state = (ch == "O" || ch == "[") ? 2 : 0;
            continue;
        }
        switch (lead) {
        case 0x03:
            st.last_command.reset();
            st.last_command_cwd.reset();
            st.current_line.clear();
            out.push_back({std::string(ctrl_c_command), std::nullopt});
            break;
        case 0x08:
        case 0x7F:
            if (!st.current_line.empty()) {
                // Drop the whole last character.
                auto n = st.current_line.size() - 1;
                while (n > 0 && (static_cast<unsigned char>(st.current_line[n]) & 0xC0) == 0x80) --n;
                st.current_line.resize(n);
            }
            break;
        case 0x0A:
        case 0x0D: {
            std::string command(text::trim(st.current_line));
            st.current_line.clear();
            if (!command.empty()) out.push_back({std::move(command), st.cwd});
            break;
        }
        case 0x15:
            st.current_line.clear();
            break;
        case 0x17: {
            auto& line = st.current_line;
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
            auto ws = line.find_last_of(" \t\n\r\f\v");
            line.resize(ws == std::string::npos ? 0 : ws + 1);
            break;
        }
        case 0x1B:
            st.escape_state = 1;
            break;
        default:
            if (lead > 0x1F && st.current_line.size() <= line_limit) st.current_line.append(ch);
            break;
        }
    }
    return out;
}

}  // namespace dovrel::daemon
