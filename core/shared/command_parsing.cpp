#include "core/shared/command_parsing.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace dovrel::cli::command_parsing {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Word {
    std::string_view text;
    std::size_t begin;
};

std::vector<Word> split_words(std::string_view line) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t begin = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > begin) words.push_back({line.substr(begin, i - begin), begin});
    }
    return words;
}

// NAME=value, NAME of ASCII letters, digits and "_", not starting with a digit.
bool is_assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (word[0] >= '0' && word[0] <= '9') return false;
    for (char c : word.substr(0, eq)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The file name of a program word, lower-cased, without a Windows ending.
std::string program_name(std::string_view word) {
    if (const auto slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    std::string name(word);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view ending : std::array<std::string_view, 3>{".exe", ".cmd", ".bat"}) {
        if (name.size() > ending.size() && name.ends_with(ending)) {
            name.resize(name.size() - ending.size());
            break;
        }
    }
    return name;
}

}  // namespace

std::optional<AgentCommand> detect_agent_command(std::string_view line) {
    const auto words = split_words(line);
    std::size_t i = 0;
    auto skip_assignments = [&] {
        while (i < words.size() && is_assignment(words[i].text)) ++i;
    };
    skip_assignments();
    if (i < words.size() && program_name(words[i].text) == "env") {
        ++i;
        while (i < words.size() && words[i].text.starts_with('-') && words[i].text != "--") ++i;
        skip_assignments();
        if (i < words.size() && words[i].text == "--") ++i;
    } else if (i < words.size() && program_name(words[i].text) == "exec") {
        ++i;
        skip_assignments();
    }
    if (i >= words.size()) return std::nullopt;
    std::string name = program_name(words[i].text);
    if (name != "claude" && name != "codex") return std::nullopt;
    return AgentCommand{std::move(name), words[i].begin, words[i].begin + words[i].text.size()};
}

std::optional<std::string> parse_agent_command(std::string_view line) {
    auto detected = detect_agent_command(line);
    if (!detected) return std::nullopt;
    return std::move(detected->provider);
}

std::optional<std::string> detect_agent_cli_command(std::string_view line) {
    // Each command's text with its quotes and escapes removed; separators
    // inside quotes or after a backslash belong to the word.
    std::string current;
    auto finish = [&]() -> std::optional<std::string> {
        auto found = parse_agent_command(current);
        current.clear();
        return found;
    };
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else current += c;
            continue;
        }
        if (c == '\\' && quote != '\'') {
            if (i + 1 < line.size()) current += line[++i];
            continue;
        }
        if (quote == '"') {
            if (c == '"') quote = 0;
            else current += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (c == '\n' || c == ';' || c == '(' || c == ')' || c == '{' || c == '}' || c == '|' || c == '&') {
            if (auto found = finish()) return found;
            continue;
        }
        current += c;
    }
    return finish();
}

bool is_interactive_program(std::string_view program) {
    static constexpr std::array<std::string_view, 42> names = {
        "vim",     "vi",      "nvim",     "nano",       "emacs",     "ed",     "joe",    "mcedit",  "micro",
        "helix",   "hx",      "less",     "more",       "most",      "man",    "top",    "htop",    "btop",
        "iotop",   "iftop",   "nethogs",  "ncdu",       "nmon",      "lazygit", "lazydocker", "tig", "screen",
        "tmux",    "gdb",     "lldb",     "psql",       "mysql",     "mongo",  "mongosh", "redis-cli", "sqlite3",
        "irb",     "ipython", "bpython",  "ghci",       "erl",       "iex"};
    return std::find(names.begin(), names.end(), program) != names.end();
}

}  // namespace dovrel::cli::command_parsing
