#include "core/services/agent_registry_runtime_projection.hpp"

#include "base/text.hpp"

#include "base/time.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <limits>
#include <mutex>
#include <utility>

namespace dovrel::services::agent_registry_runtime_projection {

namespace {

std::mutex publisher_mutex;
RuntimeSnapshotPublisher installed_publisher;  // guarded by publisher_mutex

}  // namespace

void set_runtime_snapshot_publisher(RuntimeSnapshotPublisher publisher) {
    std::lock_guard lock(publisher_mutex);
    installed_publisher = std::move(publisher);
}

bool set_runtime_snapshot_publisher_if_unset(RuntimeSnapshotPublisher publisher) {
    std::lock_guard lock(publisher_mutex);
    if (installed_publisher) return false;
    installed_publisher = std::move(publisher);
    return true;
}

std::expected<void, std::string> publish_runtime_snapshot(const db_lifecycle::ActiveDatabaseConfig& config) {
    RuntimeSnapshotPublisher publisher;
    {
        std::lock_guard lock(publisher_mutex);
        publisher = installed_publisher;
    }
    if (!publisher) return std::unexpected(std::string(publisher_missing_message));
    return publisher(config);
}

std::string daemon_environment_id() {
    const char* value = std::getenv(std::string(environment_id_variable).c_str());
    if (value == nullptr) return std::string(local_environment_id);
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return std::string(local_environment_id);
    return std::string(trimmed);
}

ProviderPresentation provider_presentation(std::string_view provider) {
    if (provider == "claude") return {"Claude", "#D97757", "claude"};
    if (provider == "codex") return {"Codex", "#10A37F", "codex"};
    return {std::string(provider), "#888888", std::string(provider)};
}

// The runtime facts of one database generation and the revision of its
// snapshots, under one lock. A newer generation starts empty at revision 0;
// an older one changes nothing.
namespace {

struct RegistryRuntimeState {
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::map<std::string, AvailabilityDiscoveryState> availability;
    std::map<std::string, json::value> refresh_by_agent;
    std::map<std::string, json::value> permission_profiles_by_agent;
};

std::mutex state_mutex;
RegistryRuntimeState runtime_state;  // guarded by state_mutex

bool accept_generation_locked(std::uint64_t generation) {
    if (generation < runtime_state.generation) return false;
    if (generation > runtime_state.generation) runtime_state = RegistryRuntimeState{generation, 0, {}, {}, {}};
    return true;
}

void bump_locked() {
    if (runtime_state.revision < std::numeric_limits<std::uint64_t>::max()) ++runtime_state.revision;
}

}  // namespace

std::uint64_t next_revision(std::uint64_t generation) {
    std::lock_guard lock(state_mutex);
    if (accept_generation_locked(generation)) bump_locked();
    return std::max<std::uint64_t>(runtime_state.revision, 1);
}

std::uint64_t current_revision(std::uint64_t generation) {
    std::lock_guard lock(state_mutex);
    if (accept_generation_locked(generation) && runtime_state.revision == 0) runtime_state.revision = 1;
    return std::max<std::uint64_t>(runtime_state.revision, 1);
}

std::string sanitize_status_text(std::string_view text_in) {
    const std::string decoded = text::decode_lossy_utf8(text_in);
    std::string out;
    out.reserve(std::min<std::size_t>(decoded.size(), 2048));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < decoded.size() && chars < 512;) {
        auto c = static_cast<unsigned char>(decoded[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        len = std::min(len, decoded.size() - i);
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(decoded[i + 1]) & 0x3Fu);
        bool control = cp < 32 || (cp >= 127 && cp <= 159);
        if (!control) {
            out.append(decoded, i, len);
            ++chars;
        }
        i += len;
    }
    return out;
}

namespace {

std::mutex readers_mutex;
std::map<std::string, SectionReader, std::less<>> section_readers;  // guarded by readers_mutex

json::value agent_from_provider(const std::string& provider, const std::string& generated_at) {
    const auto display = provider_presentation(provider);
    json::object a;
    a.emplace("agent", json::text_value(provider));
    a.emplace("environment_id", json::text_value(daemon_environment_id()));
    a.emplace("available", false);
    a.emplace("availability_discovery_status", "idle");
    a.emplace("availability_discovery_error", nullptr);
    a.emplace("disabled", false);
    a.emplace("model_discovery_status", "idle");
    a.emplace("model_discovery_error", nullptr);
    a.emplace("default_model", "");
    a.emplace("permission_profile", "");
    a.emplace("max_turns", nullptr);
    a.emplace("effort", "");
    a.emplace("fast_mode", false);
    a.emplace("settings_json", "{}");
    a.emplace("slash_commands_json", "[]");
    a.emplace("slash_commands_updated_at", nullptr);
    a.emplace("label", json::text_value(display.label));
    a.emplace("brand_color", json::text_value(display.brand_color));
    a.emplace("icon_name", json::text_value(display.icon_name));
    a.emplace("created_at", json::text_value(generated_at));
    a.emplace("updated_at", json::text_value(generated_at));
    return a;
}

}  // namespace

void record_availability(std::uint64_t generation, const std::string& provider, AvailabilityDiscoveryState state) {
    state.error = sanitize_status_text(state.error);
    std::lock_guard lock(state_mutex);
    if (!accept_generation_locked(generation)) return;
    runtime_state.availability.insert_or_assign(provider, std::move(state));
    bump_locked();
}

void record_refresh(std::uint64_t generation, const std::string& provider, json::value record) {
    std::lock_guard lock(state_mutex);
    if (!accept_generation_locked(generation)) return;
    runtime_state.refresh_by_agent.insert_or_assign(provider, std::move(record));
    bump_locked();
}

void record_permission_profiles(std::uint64_t generation, const std::string& provider, json::value capabilities) {
    std::lock_guard lock(state_mutex);
    if (!accept_generation_locked(generation)) return;
    runtime_state.permission_profiles_by_agent.insert_or_assign(provider, std::move(capabilities));
    bump_locked();
}

void set_section_reader(std::string_view member, SectionReader reader) {
    std::lock_guard lock(readers_mutex);
    section_readers.insert_or_assign(std::string(member), std::move(reader));
}

void apply_runtime_overlays(json::object& snapshot, std::uint64_t generation) {
    std::map<std::string, AvailabilityDiscoveryState> facts;
    std::vector<std::pair<std::string_view, std::map<std::string, json::value>>> recorded;
    {
        std::lock_guard lock(state_mutex);
        if (generation == runtime_state.generation) {
            facts = runtime_state.availability;
            if (!runtime_state.refresh_by_agent.empty()) recorded.emplace_back("refreshByAgent", runtime_state.refresh_by_agent);
            if (!runtime_state.permission_profiles_by_agent.empty()) {
                recorded.emplace_back("permissionProfilesByAgent", runtime_state.permission_profiles_by_agent);
            }
        }
    }
    std::vector<std::pair<std::string, SectionReader>> readers;
    {
        std::lock_guard lock(readers_mutex);
        for (const auto& [member, reader] : section_readers) readers.emplace_back(member, reader);
    }
    if (!facts.empty()) {
        auto* agents = snapshot.if_contains("agents");
        if (agents && agents->is_array()) {
            auto& list = agents->as_array();
            const auto* generated = json::find(snapshot, "generatedAt");
            const std::string generated_at = generated && generated->is_string() ? std::string(generated->as_string()) : "";
            for (const auto& [provider, state] : facts) {
                json::object* target = nullptr;
                for (auto& a : list) {
                    const auto* key = json::find(a, "agent");
                    if (a.is_object() && key && key->is_string() && key->as_string() == provider) target = &a.as_object();
                }
                if (!target) target = &list.emplace_back(agent_from_provider(provider, generated_at)).as_object();
                switch (state.kind) {
                    case AvailabilityDiscoveryState::Kind::Running:
                        (*target)["availability_discovery_status"] = "running";
                        (*target)["availability_discovery_error"] = nullptr;
                        break;
                    case AvailabilityDiscoveryState::Kind::Succeeded:
                        (*target)["availability_discovery_status"] = "success";
                        (*target)["available"] = state.available;
                        (*target)["availability_discovery_error"] = nullptr;
                        break;
                    case AvailabilityDiscoveryState::Kind::Failed:
                        (*target)["availability_discovery_status"] = "failed";
                        (*target)["availability_discovery_error"] = json::text_value(state.error);
                        break;
                }
            }
            std::ranges::stable_sort(list, [](const json::value& a, const json::value& b) {
                const auto* ka = json::find(a, "agent");
                const auto* kb = json::find(b, "agent");
                std::string_view sa = ka && ka->is_string() ? std::string_view(ka->as_string()) : "";
                std::string_view sb = kb && kb->is_string() ? std::string_view(kb->as_string()) : "";
                return sa < sb;
            });
        }
    }
    // A copy: inserting a member below may move the snapshot's values.
    json::array agent_list;
    if (const auto* listed = snapshot.if_contains("agents"); listed && listed->is_array()) agent_list = listed->as_array();
    auto merge = [&snapshot](std::string_view member, auto&& section) {
        auto* existing = snapshot.if_contains(member);
        if (!existing || !existing->is_object()) existing = &snapshot.insert_or_assign(member, json::object()).first->value();
        for (auto& [k, v] : section) existing->as_object().insert_or_assign(k, std::move(v));
    };
    for (auto& [member, reader] : readers) merge(member, reader(agent_list));
    // What the refresh recorded wins over what the readers know.
    for (auto& [member, records] : recorded) merge(member, std::move(records));
}

}  // namespace dovrel::services::agent_registry_runtime_projection
