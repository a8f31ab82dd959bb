#include "core/daemon/resident_terminal_runtime.hpp"

#include "base/record.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/terminal_snapshots.hpp"

#include <algorithm>
#include <limits>

namespace dovrel::daemon::resident_terminal_runtime {
namespace {

// A missing, negative or non-integer member counts as 0.
std::uint64_t unsigned_member(const json::object& o, std::string_view key) {
    const auto* n = json::find(o, key);
    if (!n) return 0;
    if (n->is_uint64()) return n->get_uint64();
    if (n->is_int64() && n->get_int64() >= 0) return static_cast<std::uint64_t>(n->get_int64());
    return 0;
}

json::value opt_text(const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); }

json::value pty_profile(const ResidentTerminalDefinition& d) {
    json::object o;
    if (d.launch_action == LaunchAction::terminal) {
        o["kind"] = "general";
        return o;
    }
    o["kind"] = "agent";
    o["sessionType"] = json::text_value(launch_action_name(d.launch_action));
    o["conversationId"] = opt_text(d.provider_conversation_id);
    return o;
}

json::object status_base(const ResidentTerminalDefinition& d) {
    json::object o;
    o["terminalInstanceId"] = json::text_value(d.terminal_instance_id);
    o["scope"] = record::to_json(d.scope);
    o["terminalGroupId"] = json::text_value(d.terminal_group_id);
    o["instanceId"] = std::max<std::uint32_t>(d.instance_number, 1);
    o["launchAction"] = json::text_value(launch_action_name(d.launch_action));
    o["snapshotVersion"] = d.snapshot_version ? json::value(*d.snapshot_version) : json::value(nullptr);
    o["snapshotUpdatedAt"] = opt_text(d.snapshot_updated_at);
    return o;
}

}  // namespace

std::string_view launch_action_name(LaunchAction a) {
    switch (a) {
        case LaunchAction::claude: return "claude";
        case LaunchAction::codex: return "codex";
        case LaunchAction::terminal: break;
    }
    return "terminal";
}

LaunchAction parse_launch_action(std::string_view t) {
    if (t == "claude") return LaunchAction::claude;
    if (t == "codex") return LaunchAction::codex;
    return LaunchAction::terminal;
}

std::string initial_recovery_outcome(const ResidentTerminalDefinition& d) {
    if (d.launch_action == LaunchAction::terminal) return "idle-shell";
    return d.provider_conversation_id && !d.provider_conversation_id->empty() ? "resume" : "ineligible";
}

json::value status_from_prepare(const ResidentTerminalPrepareEntry& e) {
    auto o = status_base(e.definition);
    o["daemonInstanceId"] = json::text_value(e.daemon_instance_id);
    o["recoveryGeneration"] = e.recovery_generation;
    o["restorationRunId"] = json::text_value(e.restoration_run_id);
    o["activeContextGeneration"] = e.active_context_generation;
    o["sessionId"] = nullptr;
    o["ptyProfile"] = pty_profile(e.definition);
    o["state"] = json::text_value(e.state);
    o["error"] = opt_text(e.error);
    return o;
}

json::value status_from_runtime(const ResidentTerminalRuntimeEntry& e) {
    auto o = status_base(e.definition);
    o["daemonInstanceId"] = json::text_value(e.daemon_instance_id);
    o["recoveryGeneration"] = e.recovery_generation;
    o["restorationRunId"] = opt_text(e.restoration_run_id);
    o["activeContextGeneration"] = e.active_context_generation;
    o["sessionId"] = json::text_value(e.session_id);
    o["ptyProfile"] = pty_profile(e.definition);
    o["state"] = json::text_value(e.state);
    o["error"] = nullptr;
    return o;
}

json::value prepare_event_from_entry(const ResidentTerminalPrepareEntry& e) {
    json::object o;
    o["terminal"] = status_base(e.definition);
    o["daemonInstanceId"] = json::text_value(e.daemon_instance_id);
    o["recoveryGeneration"] = e.recovery_generation;
    o["restorationRunId"] = json::text_value(e.restoration_run_id);
    o["activeContextGeneration"] = e.active_context_generation;
    o["reservedSessionId"] = json::text_value(e.reserved_session_id);
    o["ptyProfile"] = pty_profile(e.definition);
    o["continuity"] = "fresh-session";
    o["recoveryOutcome"] = json::text_value(e.recovery_outcome);
    return o;
}

// ------------------------------------------------------------ registry

std::expected<std::uint32_t, std::string> ResidentTerminalRegistry::next_recovery_generation(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = generations_.find(id);
    if (it == generations_.end()) {
        if (generations_.size() >= max_registry_entries) return std::unexpected(std::string(registry_full));
        generations_.emplace(id, 0);
        return 0u;
    }
    if (it->second == std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(std::string("resident terminal recovery generation exhausted"));
    }
    return ++it->second;
}

bool ResidentTerminalRegistry::has_room_for(const std::string& id) const {
    return prepares_.contains(id) || runtimes_.contains(id) || prepares_.size() + runtimes_.size() < max_registry_entries;
}

std::expected<void, std::string> ResidentTerminalRegistry::put_prepare(ResidentTerminalPrepareEntry entry) {
    std::lock_guard lock(mutex_);
    const auto id = entry.definition.terminal_instance_id;
    if (!has_room_for(id)) return std::unexpected(std::string(registry_full));
    prepares_.insert_or_assign(id, std::move(entry));
    return {};
}

std::expected<void, std::string> ResidentTerminalRegistry::put_runtime(ResidentTerminalRuntimeEntry entry) {
    std::lock_guard lock(mutex_);
    const auto id = entry.definition.terminal_instance_id;
    if (!has_room_for(id)) return std::unexpected(std::string(registry_full));
    prepares_.erase(id);
    runtimes_.insert_or_assign(id, std::move(entry));
    return {};
}

std::optional<ResidentTerminalPrepareEntry> ResidentTerminalRegistry::prepare(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = prepares_.find(id);
    if (it == prepares_.end()) return std::nullopt;
    return it->second;
}

std::optional<ResidentTerminalRuntimeEntry> ResidentTerminalRegistry::runtime(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(id);
    if (it == runtimes_.end()) return std::nullopt;
    return it->second;
}

void ResidentTerminalRegistry::remove_runtime(const std::string& id) {
    std::lock_guard lock(mutex_);
    runtimes_.erase(id);
}

void ResidentTerminalRegistry::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    prepares_.erase(id);
    runtimes_.erase(id);
    generations_.erase(id);
}

ResidentTerminalRegistry::Records ResidentTerminalRegistry::records() const {
    std::vector<ResidentTerminalPrepareEntry> prepares;
    std::vector<ResidentTerminalRuntimeEntry> runtimes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [_, e] : prepares_) prepares.push_back(e);
        for (const auto& [_, e] : runtimes_) runtimes.push_back(e);
    }
    Records out;
    for (const auto& e : prepares) {
        out.prepares.push_back(prepare_event_from_entry(e));
        out.statuses.push_back(status_from_prepare(e));
    }
    for (const auto& e : runtimes) {
        if (e.restoration_run_id) {
            json::object o;
            o["terminal"] = status_base(e.definition);
            o["daemonInstanceId"] = json::text_value(e.daemon_instance_id);
            o["recoveryGeneration"] = e.recovery_generation;
            o["restorationRunId"] = json::text_value(*e.restoration_run_id);
            o["activeContextGeneration"] = e.active_context_generation;
            o["reservedSessionId"] = json::text_value(e.session_id);
            o["ptyProfile"] = pty_profile(e.definition);
            o["continuity"] = "same-session";
            o["recoveryOutcome"] = json::text_value(e.recovery_outcome);
            out.prepares.push_back(std::move(o));
        }
        out.statuses.push_back(status_from_runtime(e));
    }
    sort_statuses(out.statuses);
    return out;
}

ResidentTerminalRegistry& resident_terminal_registry() {
    static ResidentTerminalRegistry registry;
    return registry;
}

std::mutex& resident_restoration_lock() {
    static std::mutex lock;
    return lock;
}

std::uint64_t active_resident_generation() { return 0; }

void publish_resident_terminal_prepare(const json::value& record) {
    runtime::event_emitter::emit(std::string(prepare_channel), json::write(record));
}

void publish_resident_terminal_status(const json::value& record) {
    runtime::event_emitter::emit(std::string(status_channel), json::write(record));
}

// ------------------------------------------------------------ client ready

std::expected<json::value, std::string> resident_terminal_client_ready(ResidentTerminalRegistry& registry,
                                                                       const ClientReadyRequest& r, bool from_client) {
    using services::terminal_snapshots::validate_terminal_instance_id;
    auto id = validate_terminal_instance_id(r.terminal_instance_id);
    if (!id) return std::unexpected(id.error());
    if (auto reserved = validate_terminal_instance_id(r.reserved_session_id); !reserved) {
        return std::unexpected(reserved.error());
    }
    struct View {
        const ResidentTerminalDefinition* definition;
        const std::string* daemon;
        std::uint32_t generation;
        std::optional<std::string> run;
        std::uint64_t active;
        const std::string* session;
    };
    auto runtime = registry.runtime(*id);
    auto prepare = runtime ? std::nullopt : registry.prepare(*id);
    if (!runtime && !prepare) return std::unexpected(std::string("no pending resident terminal prepare"));
    const View v = runtime ? View{&runtime->definition, &runtime->daemon_instance_id, runtime->recovery_generation,
                                  runtime->restoration_run_id, runtime->active_context_generation, &runtime->session_id}
                           : View{&prepare->definition, &prepare->daemon_instance_id, prepare->recovery_generation,
                                  prepare->restoration_run_id, prepare->active_context_generation,
                                  &prepare->reserved_session_id};
    if (v.definition->terminal_instance_id != *id || !(v.definition->scope == r.scope)) {
        return std::unexpected(std::string("resident terminal client ready owner mismatch"));
    }
    if (*v.daemon != r.daemon_instance_id) {
        return std::unexpected(std::string("resident terminal client ready daemon mismatch"));
    }
    if (v.generation != r.recovery_generation) {
        return std::unexpected(std::string("resident terminal client ready generation mismatch"));
    }
    if (!v.run || *v.run != r.restoration_run_id) {
        return std::unexpected(std::string("resident terminal client ready restoration run mismatch"));
    }
    if (v.active != r.active_context_generation || r.active_context_generation != active_resident_generation()) {
        return std::unexpected(std::string("resident terminal client ready active context mismatch"));
    }
    if (*v.session != r.reserved_session_id) {
        return std::unexpected(std::string("resident terminal client ready reservation mismatch"));
    }
    if (r.cols == 0 || r.rows == 0) {
        return std::unexpected(std::string("resident terminal client ready dimensions are invalid"));
    }
    if (runtime) return status_from_runtime(*runtime);
    ResidentTerminalPrepareEntry marked = *prepare;
    registry.update_prepare(*id, [&](ResidentTerminalPrepareEntry& e) {
        if (from_client) e.client_ready = true;
        marked = e;
    });
    return status_from_prepare(marked);
}

void sort_statuses(std::vector<json::value>& statuses) {
    auto key = [](const json::value& v) {
        std::string id;
        std::uint64_t active = 0, recovery = 0;
        if (const auto* o = v.if_object()) {
            if (const auto* t = json::find(*o, "terminalInstanceId"); t && t->is_string()) id = std::string(t->get_string());
            active = unsigned_member(*o, "activeContextGeneration");
            recovery = unsigned_member(*o, "recoveryGeneration");
        }
        return std::tuple(std::move(id), active, recovery);
    };
    std::stable_sort(statuses.begin(), statuses.end(),
                     [&](const json::value& a, const json::value& b) { return key(a) < key(b); });
}

}  // namespace dovrel::daemon::resident_terminal_runtime
