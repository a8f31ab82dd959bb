#pragma once
// The daemon's command line, its start-up environment and the desktop owner
// contract: the seven options with their environment fallbacks, the checks
// that turn them into the start-up configuration, and the texts of every
// failure.

#include "core/daemon/diagnostics.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::daemon {

namespace fs = std::filesystem;

inline constexpr std::string_view runtime_check_flag = "--dovrel-runtime-check";
inline constexpr std::string_view runtime_ready_line = "DOVREL_RUNTIME_READY 1";
inline constexpr std::string_view legacy_env_prefix = "TAMBERLOW_";
inline constexpr std::string_view env_prefix = "DOVREL_";

// The six endpoints in binding order.
enum class EndpointLabel : std::uint8_t { rpc, events, terminal, terminal_data, chat_stream, terminal_input };
inline constexpr std::size_t endpoint_count = 6;
inline constexpr std::array<EndpointLabel, endpoint_count> all_endpoint_labels = {
    EndpointLabel::rpc,           EndpointLabel::events,      EndpointLabel::terminal,
    EndpointLabel::terminal_data, EndpointLabel::chat_stream, EndpointLabel::terminal_input};

// "rpc", "events", "terminal", "terminal-data", "chat-stream", "terminal-input".
std::string_view endpoint_label_name(EndpointLabel label);

// The parsed command line: each option from its flag, else from its
// environment variable (an empty variable counts as absent).
struct Cli {
    std::optional<std::string> namespace_root;
    std::array<std::optional<std::string>, endpoint_count> endpoints;  // by EndpointLabel
};

// The process must end now: help (status 0, text on standard output) or a
// usage error (status 2, text on standard error).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// `args` excludes the program name.
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args, const EnvLookup& env);

struct StartupPaths {
    fs::path namespace_root;
    std::array<std::string, endpoint_count> endpoints;
};

// The namespace root (absolute) and the six endpoint values, or the message
// of the first check that fails ("--namespace-root must be provided", ...).
std::expected<StartupPaths, std::string> require_start_up_paths(const Cli& cli);

struct DesktopOwnerContract {
    std::uint32_t owner_pid = 0;
    std::string owner_instance_id;
    std::string owner_mode;
    std::int32_t owner_death_fd = -1;
    friend bool operator==(const DesktopOwnerContract&, const DesktopOwnerContract&) = default;
};

inline constexpr std::string_view owner_mode_desktop = "desktop";

// The contract, or "invalid desktop daemon owner contract: " followed by the
// first failing check.
std::expected<DesktopOwnerContract, std::string> read_desktop_owner_contract(const EnvLookup& env);

// The owner-death descriptor must be an open pipe or socket; it is marked
// close-on-exec so no child inherits it.
std::expected<void, std::string> adopt_owner_death_fd(int fd);

// The trimmed DOVREL_CORE_DAEMON_INSTANCE_ID, or its error text.
std::expected<std::string, std::string> read_daemon_instance_id(const EnvLookup& env);

// The trimmed DOVREL_NATIVE_RUNTIME_GENERATION_ID; none when unset or blank.
std::optional<std::string> read_runtime_generation_id(const EnvLookup& env);

// The `config_parsed` summary fields.
json::object startup_summary(const Cli& cli);

// For every variable TAMBERLOW_X with a non-empty value, sets DOVREL_X to
// that value unless DOVREL_X already holds a non-empty value. Process-wide;
// call before any thread starts.
void migrate_legacy_environment();

// Secrets the daemon needs once: read them, then remove them (and their
// legacy copies) from the process environment, wiping the values in place,
// so that no child process inherits them. Call before any thread starts.
struct StartupSecrets {
    std::optional<std::string> client_token;    // DOVREL_CORE_DAEMON_CLIENT_TOKEN, blank counts as absent
    std::optional<std::string> database_key_hex;  // DOVREL_CORE_DAEMON_DB_KEY_HEX, blank counts as absent
};
StartupSecrets take_startup_secrets();

}  // namespace dovrel::daemon
