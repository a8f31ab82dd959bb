#pragma once
// The agent registry runtime snapshot, republished on
// "registry:runtime-snapshot" after every mutation of the agent registry, so
// that running agents see the registry as stored. The snapshot builder is
// the agent registry's; it is installed with `set_runtime_snapshot_publisher`
// when that subsystem starts. Without it, publishing fails with
// `publisher_missing_message` (the caller logs it).

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::services::agent_registry_runtime_projection {

inline constexpr std::string_view runtime_snapshot_channel = "registry:runtime-snapshot";
inline constexpr std::string_view publisher_missing_message = "agent registry runtime snapshot publisher is not installed";

using RuntimeSnapshotPublisher =
    std::function<std::expected<void, std::string>(const db_lifecycle::ActiveDatabaseConfig& config)>;
void set_runtime_snapshot_publisher(RuntimeSnapshotPublisher publisher);
// Installs `publisher` only when none is installed; true when it did.
bool set_runtime_snapshot_publisher_if_unset(RuntimeSnapshotPublisher publisher);

// Rebuilds the runtime snapshot from the database of `config` (captured
// before the mutation) and publishes it.
std::expected<void, std::string> publish_runtime_snapshot(const db_lifecycle::ActiveDatabaseConfig& config);

inline constexpr std::string_view environment_id_variable = "DOVREL_CORE_DAEMON_ENVIRONMENT_ID";
inline constexpr std::string_view local_environment_id = "local-native";

// `DOVREL_CORE_DAEMON_ENVIRONMENT_ID` trimmed, when set and not blank;
// otherwise "local-native".
std::string daemon_environment_id();

// How a provider is shown: "claude" and "codex" have their own; any other
// key shows itself with a grey brand colour. Case-sensitive.
struct ProviderPresentation {
    std::string label;
    std::string brand_color;
    std::string icon_name;
};
ProviderPresentation provider_presentation(std::string_view provider);

// The revision of the next snapshot of database generation `generation`:
// counts from 1 per generation; a newer generation starts again, an older
// one is answered without moving the counter.
std::uint64_t next_revision(std::uint64_t generation);

// The revision the snapshot of `generation` shows without a bump: the
// current one, at least 1.
std::uint64_t current_revision(std::uint64_t generation);

// ------------------------------------------------------------ runtime facts

// A control-free copy of a status text, at most 512 characters.
std::string sanitize_status_text(std::string_view text);

// What the last CLI availability refresh found for a provider.
struct AvailabilityDiscoveryState {
    enum class Kind { Running, Succeeded, Failed };
    Kind kind = Kind::Running;
    bool available = false;
    std::string error;
};
// The runtime facts are recorded under a database generation: an older one
// is ignored, a newer one empties the facts (and the revision) first; each
// accepted write raises the revision.
void record_availability(std::uint64_t generation, const std::string& provider, AvailabilityDiscoveryState state);
// A provider's refresh record (`refreshByAgent`), as the provider refresh
// keeps it.
void record_refresh(std::uint64_t generation, const std::string& provider, json::value record);
// Permission capabilities the provider refresh obtained
// (`permissionProfilesByAgent`); they win over the capability cache.
void record_permission_profiles(std::uint64_t generation, const std::string& provider, json::value capabilities);

// Readers of the runtime facts other subsystems own, each answering the
// object of its snapshot member ("authByAgent", "cliVersionsByAgent",
// "permissionProfilesByAgent") from the snapshot's final `agents`. Installed
// by their owners; members the reader answers replace those of the database.
using SectionReader = std::function<json::object(const json::array& agents)>;
void set_section_reader(std::string_view member, SectionReader reader);

// Applies the runtime facts to a snapshot built from the database:
// availability overlaid on `agents` (an agent added for a provider known only
// here, the list kept ascending by `agent`), and the members of the
// installed readers.
void apply_runtime_overlays(json::object& snapshot, std::uint64_t generation);

}  // namespace dovrel::services::agent_registry_runtime_projection
