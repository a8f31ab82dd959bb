#include "core/services/terminal_resume.hpp"

#include "core/shared/command_parsing.hpp"

#include <algorithm>

namespace dovrel::services::terminals {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool has_word(std::string_view line, std::string_view word) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (line.substr(begin, i - begin) == word) return true;
    }
    return false;
}

}  // namespace

bool is_usable_conversation_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::vector<std::string> resume_launch_commands(const std::optional<std::string>& launch_command,
                                                const std::optional<std::string>& conversation_id) {
    if (!launch_command || launch_command->empty()) return {};
    const std::string& command = *launch_command;
    auto agent = cli::command_parsing::detect_agent_command(command);
    if (!agent) return {};
    if (!conversation_id || !is_usable_conversation_id(*conversation_id)) return {command};
    const std::string& id = *conversation_id;
    if (agent->provider == "claude") {
        const std::string_view c = command;
        if (c.find("--resume ") != std::string_view::npos || c.ends_with("--resume")) return {command};
        return {command + " --resume " + id};
    }
    if (has_word(command, "resume")) return {command};
    const std::string_view c = command;
    const auto before = c.substr(0, agent->word_begin);
    const auto program = c.substr(agent->word_begin, agent->word_end - agent->word_begin);
    const auto rest = trim(c.substr(agent->word_end));
    std::string out;
    out.append(before).append(program);
    if (!rest.empty()) out.append(" ").append(rest);
    out.append(" resume ").append(id);
    return {out};
}

}  // namespace dovrel::services::terminals
