#pragma once
// The launch builder: turns a terminal start (a shell, a command line, a
// program) into one concrete launch plan (program, arguments, working
// directory, environment), or a structured launch error whose text form is
// "dovrel-terminal-error:" followed by its JSON object. It decides only; it
// never starts anything.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dovrel::terminal {

inline constexpr std::string_view terminal_error_prefix = "dovrel-terminal-error:";

enum class TerminalLaunchPurpose : std::uint8_t { interactive = 0, automation = 1, agent = 2 };
std::string_view purpose_name(TerminalLaunchPurpose purpose);

enum class TerminalLaunchErrorCode : std::uint8_t {
    conpty_unavailable = 0,
    terminal_shell_not_found,
    terminal_cwd_invalid,
    agent_binary_not_found,
    agent_binary_invalid,
    terminal_spawn_failed,
    terminal_process_spawn_failed,
    terminal_io_failed,
    terminal_environment_mismatch,
};
std::string_view error_code_name(TerminalLaunchErrorCode code);
std::optional<TerminalLaunchErrorCode> parse_error_code(std::string_view name);
// terminal_spawn_failed, terminal_process_spawn_failed and terminal_io_failed.
bool is_retryable(TerminalLaunchErrorCode code);

enum class ProcessSpawnResource : std::uint8_t {
    system_memory = 0,
    file_descriptors,
    process_limit,
    handles,
    system_resources,
    unknown,
};
std::string_view resource_name(ProcessSpawnResource resource);

struct TerminalLaunchError {
    TerminalLaunchErrorCode code = TerminalLaunchErrorCode::terminal_spawn_failed;
    std::string environment_id;
    TerminalLaunchPurpose purpose = TerminalLaunchPurpose::interactive;
    std::optional<std::string> executable_basename;
    std::optional<std::string> cwd;
    std::uint64_t arg_count = 0;
    std::uint64_t env_key_count = 0;
    std::optional<std::string> redacted_detail;
    std::optional<ProcessSpawnResource> process_spawn_resource;
    std::optional<std::int32_t> native_error_code;

    void set_executable_basename_from(std::string_view path);
};

// "dovrel-terminal-error:" followed by the error's JSON object, keys in
// field order, absent optionals as null.
std::string terminal_spawn_error_json(const TerminalLaunchError& error);
// The launch error carried by such a text; none for any other text.
std::optional<TerminalLaunchError> parse_terminal_launch_error(std::string_view text);

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The final environment of a child: entries keep their names as written;
// lookups compare names exactly on Unix hosts and ignoring ASCII case on
// Windows hosts.
struct LaunchEnvironment {
    EnvEntries entries;
    bool windows = false;
    std::optional<std::string> get(std::string_view name) const;
    void set(std::string name, std::string value);
};

struct LaunchShell {
    std::optional<std::string> explicit_path;
};
struct LaunchShellCommand {
    std::string command_line;
    bool keep_open = false;
};
struct LaunchExec {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> managed_provider;  // "claude" or "codex"
};
using TerminalLaunchCommand = std::variant<LaunchShell, LaunchShellCommand, LaunchExec>;

struct TerminalLaunchRequest {
    std::string environment_id;
    LaunchEnvironment environment;
    std::optional<std::string> explicit_cwd;
    std::optional<std::string> workspace_cwd;
    std::optional<std::string> profile_cwd;
    TerminalLaunchCommand command;
    bool windows_host = false;
    TerminalLaunchPurpose purpose = TerminalLaunchPurpose::interactive;
};

struct TerminalLaunchPlan {
    std::string program;
    std::vector<std::string> args;  // without argument 0
    std::string cwd;
    EnvEntries env;
    std::string environment_id;
    TerminalLaunchPurpose purpose = TerminalLaunchPurpose::interactive;
};

// What the builder asks of the file system.
class AgentCliPathProbe {
public:
    virtual ~AgentCliPathProbe() = default;
    virtual bool is_file(std::string_view path) const;
    virtual bool is_dir(std::string_view path) const;
    // The first regular file called `name` in the directories of the
    // environment's PATH (else Path); none when neither is set or nothing matches.
    virtual std::optional<std::string> find_executable(std::string_view name, const LaunchEnvironment& env) const;
};
const AgentCliPathProbe& filesystem_probe();

std::expected<TerminalLaunchPlan, TerminalLaunchError> build_terminal_launch_plan(TerminalLaunchRequest request,
                                                                                  const AgentCliPathProbe& probe);

// The trimmed text is "codex" or "claude", ignoring ASCII case.
bool is_managed_agent_provider(std::string_view provider);

}  // namespace dovrel::terminal
