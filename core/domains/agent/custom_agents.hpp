#pragma once
// Custom agents: named instruction sets kept as Markdown definitions (a
// front matter block of "key: value" lines between two "---" lines, then
// the instructions) in the Claude CLI's agents directories, the personal
// one (~/.claude/agents) and one per project (<project>/.claude/agents),
// each saved agent mirrored as a marked section into the AGENTS.md file the
// Codex CLI reads (~/.codex/AGENTS.md, <project>/AGENTS.md).
//
//   agents customAgentsListAll {projectPath?}          -> [AgentSummary]
//   agents customAgentsRead    {dirPath}                -> AgentConfig
//   agents customAgentsWrite   {config, projectPath?}   -> null
//   agents customAgentsDelete  {dirPath, projectPath?}  -> null
//
// Every path the desktop sends is resolved (links followed) and confined:
// inside the personal root, or inside the agents root of a project folder
// that is a registered project's folder or the request's own projectPath.
// Definitions and AGENTS.md are replaced atomically, each under a lock of
// its path, so a crash or a concurrent save never leaves half a file.

#include "base/json.hpp"
#include "core/daemon/domain_command.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::domains::custom_agents {

inline constexpr std::string_view command_prefix = "customAgents";
inline constexpr std::size_t max_agent_name_bytes = 128;

using Error = daemon::domains::DomainCommandError;
template <class T>
using Result = std::expected<T, Error>;

// ------------------------------------------------------------ file format

struct AgentFrontMatter {
    std::string body;
    std::map<std::string, std::variant<std::string, std::vector<std::string>>> fields;

    std::optional<std::string> string_value(std::string_view key) const;
    std::vector<std::string> list_value(std::string_view key) const;
};

AgentFrontMatter parse_front_matter(std::string_view content);
std::string unquote_value(std::string_view raw);
std::string yaml_single_quote(std::string_view value);
std::string collapse_blank_lines(std::string text);

enum class AgentScope { personal, project };
std::string_view scope_text(AgentScope scope);

struct AgentConfig {
    std::string id;
    AgentScope scope = AgentScope::personal;
    std::string dir_path;
    std::string name;
    std::string description;
    std::optional<std::string> model;
    std::vector<std::string> tools;
    std::vector<std::string> disallowed_tools;
    std::optional<std::string> permission_mode;
    std::string body;
};

// The definition file's content for a config and its validated name.
std::string definition_content(const AgentConfig& config, std::string_view name);
// AGENTS.md with the agent's section added or replaced.
std::string mirror_section_added(std::string_view existing, std::string_view name, std::string_view description,
                                 std::string_view body);
// AGENTS.md without the agent's section; nothing when it has none; an empty
// text when the file is to be removed.
std::optional<std::string> mirror_section_removed(std::string_view existing, std::string_view name);

// ------------------------------------------------------------ commands

// Runs one "customAgents..." command.
Result<std::string> handle(std::string_view command, const json::value& args);

}  // namespace dovrel::domains::custom_agents
