#pragma once
// The daemon-side life of resident (project and workspace) terminals: the
// registry of terminals prepared for their client and of terminals whose PTY
// session is live, their recovery generations, the status and prepare
// records published on "resident-terminal:status" and
// "resident-terminal:prepare", and the client-ready step that checks a
// client's restoration identity against the registry.

#include "base/json.hpp"
#include "core/services/resident_terminal_scope.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon::resident_terminal_runtime {

using services::terminals::ResidentTerminalScope;

inline constexpr std::string_view prepare_channel = "resident-terminal:prepare";
inline constexpr std::string_view status_channel = "resident-terminal:status";
inline constexpr std::string_view deleted_channel = "resident-terminal:deleted";
// Terminals the registry tracks at once (prepared plus running); one more is
// refused.
inline constexpr std::size_t max_registry_entries = 4096;
inline constexpr std::string_view registry_full = "resident terminal registry is full";

enum class LaunchAction : std::uint8_t { terminal, claude, codex };
std::string_view launch_action_name(LaunchAction a);
LaunchAction parse_launch_action(std::string_view text);  // "terminal" for anything else

struct ResidentTerminalDefinition {
    std::string terminal_instance_id;
    ResidentTerminalScope scope;
    std::string terminal_group_id;
    std::uint32_t instance_number = 1;  // at least 1
    LaunchAction launch_action = LaunchAction::terminal;
    std::optional<std::uint32_t> snapshot_version;
    std::optional<std::string> snapshot_updated_at;
    std::optional<std::string> provider_conversation_id;
};

struct ResidentTerminalPrepareEntry {
    ResidentTerminalDefinition definition;
    std::string daemon_instance_id;
    std::uint32_t recovery_generation = 0;
    std::string restoration_run_id;
    std::uint64_t active_context_generation = 0;
    std::string reserved_session_id;
    std::string state = "preparing";
    std::string recovery_outcome;
    std::string activation_class = "foreground";
    bool client_ready = false;
    std::optional<std::string> error;
    std::string local_cwd;  // the resolved launch directory
};

struct ResidentTerminalRuntimeEntry {
    ResidentTerminalDefinition definition;
    std::string session_id;
    std::string daemon_instance_id;
    std::uint32_t recovery_generation = 0;
    std::optional<std::string> restoration_run_id;
    std::uint64_t active_context_generation = 0;
    std::string state = "running";
    std::string recovery_outcome;
};

// "idle-shell" for a shell pane; "resume" for an agent pane with a
// conversation id, else "ineligible".
std::string initial_recovery_outcome(const ResidentTerminalDefinition& d);

json::value status_from_prepare(const ResidentTerminalPrepareEntry& e);
json::value status_from_runtime(const ResidentTerminalRuntimeEntry& e);
// continuity "fresh-session".
json::value prepare_event_from_entry(const ResidentTerminalPrepareEntry& e);

class ResidentTerminalRegistry {
public:
    // The next recovery generation of the terminal (0 first), or "resident
    // terminal recovery generation exhausted".
    std::expected<std::uint32_t, std::string> next_recovery_generation(const std::string& id);
    // Adds or replaces the terminal's prepare entry; refused past the bound.
    std::expected<void, std::string> put_prepare(ResidentTerminalPrepareEntry entry);
    std::expected<void, std::string> put_runtime(ResidentTerminalRuntimeEntry entry);
    std::optional<ResidentTerminalPrepareEntry> prepare(const std::string& id) const;
    std::optional<ResidentTerminalRuntimeEntry> runtime(const std::string& id) const;
    void remove_runtime(const std::string& id);
    // Deletion: every entry and the recovery counter of the terminal.
    void forget(const std::string& id);
    // The prepare events and status records of every entry, statuses ordered
    // by terminal instance id.
    struct Records {
        std::vector<json::value> prepares;
        std::vector<json::value> statuses;
    };
    Records records() const;
    // Runs `f` on the terminal's prepare entry under the lock.
    template <class F>
    bool update_prepare(const std::string& id, F&& f) {
        std::lock_guard lock(mutex_);
        auto it = prepares_.find(id);
        if (it == prepares_.end()) return false;
        f(it->second);
        return true;
    }

private:
    bool has_room_for(const std::string& id) const;
    mutable std::mutex mutex_;
    std::map<std::string, ResidentTerminalPrepareEntry> prepares_;
    std::map<std::string, ResidentTerminalRuntimeEntry> runtimes_;
    std::map<std::string, std::uint32_t> generations_;
};

// The daemon's registry.
ResidentTerminalRegistry& resident_terminal_registry();
// The lock every restoration and client-ready step holds for its whole run.
std::mutex& resident_restoration_lock();

// The current active resident generation (raised when the active context
// changes); restorations and client-ready checks compare against it.
std::uint64_t active_resident_generation();

void publish_resident_terminal_prepare(const json::value& record);
void publish_resident_terminal_status(const json::value& record);

struct ClientReadyRequest {
    std::string terminal_instance_id;
    ResidentTerminalScope scope;
    std::string daemon_instance_id;
    std::uint32_t recovery_generation = 0;
    std::string restoration_run_id;
    std::uint64_t active_context_generation = 0;
    std::string reserved_session_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// The client-ready step: checks the request against the terminal's entry
// (a live runtime entry first, else its pending prepare) and marks a
// prepared terminal ready for its client; the answer is the terminal's
// status. The caller holds `resident_restoration_lock()`.
std::expected<json::value, std::string> resident_terminal_client_ready(ResidentTerminalRegistry& registry,
                                                                       const ClientReadyRequest& request,
                                                                       bool from_client);

// Statuses ordered by `terminalInstanceId` (byte order), then
// `activeContextGeneration`, then `recoveryGeneration`.
void sort_statuses(std::vector<json::value>& statuses);

}  // namespace dovrel::daemon::resident_terminal_runtime
