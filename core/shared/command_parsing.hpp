#pragma once
// Which agent command-line program a shell command line starts. Leading
// environment assignments ("A=1 B=x claude") and the `env` and `exec`
// wrappers ("env -i -- claude", "exec codex") are looked through; the program
// word is compared by its file name, lower-cased, without a ".exe", ".cmd"
// or ".bat" ending.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::cli::command_parsing {

struct AgentCommand {
    std::string provider;    // "claude" or "codex"
    std::size_t word_begin;  // the program word's byte range in the line
    std::size_t word_end;
};

// The agent program the line starts, with where its program word is; none
// for a blank line or any other program.
std::optional<AgentCommand> detect_agent_command(std::string_view line);

// "claude", "codex" or none.
std::optional<std::string> parse_agent_command(std::string_view line);

// The agent program a shell command line starts: the line is split into
// commands at the shell's separators (newline, ";", "(", ")", "{", "}", "|",
// "||", "&", "&&"), honouring single and double quotes and backslash
// escapes, and the first command that starts an agent decides ("claude" or
// "codex"); none when no command does.
std::optional<std::string> detect_agent_cli_command(std::string_view line);

// Programs that keep the terminal until the user leaves them (editors,
// pagers, monitors, debuggers, database and language shells): an exact,
// case-sensitive match of the bare program name.
bool is_interactive_program(std::string_view program);

}  // namespace dovrel::cli::command_parsing
