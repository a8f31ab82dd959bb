#pragma once
// The command that starts an agent terminal again: a terminal whose launch
// command starts an agent CLI and that remembers the agent's conversation
// resumes that conversation instead of opening a new one.
//
//   resume_launch_commands("claude", "c-1")         // {"claude --resume c-1"}
//   resume_launch_commands("codex -m o3", "c-1")    // {"codex -m o3 resume c-1"}
//   resume_launch_commands("ls -l", "c-1")          // {}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::terminals {

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_usable_conversation_id(std::string_view id);

// Nothing to run for a blank command or one that starts no agent; the
// command unchanged when the conversation id is missing or unusable, or when
// the command resumes already; otherwise the command rewritten to resume the
// conversation. At most one command.
std::vector<std::string> resume_launch_commands(const std::optional<std::string>& launch_command,
                                                const std::optional<std::string>& conversation_id);

}  // namespace dovrel::services::terminals
