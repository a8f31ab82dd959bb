#pragma once
// The command typed into a live shell to change its directory, quoted for
// the shell's kind so that the directory is one word whatever it holds.

#include <expected>
#include <string>
#include <string_view>

namespace dovrel::daemon {

enum class ShellKind { posix, power_shell, command_prompt };

inline constexpr std::string_view shell_directory_invalid = "shell working directory is invalid";

// POSIX: cd '<dir>'\r (a quote written '\''); PowerShell: Set-Location
// -LiteralPath '<dir>'\r (a quote doubled); Command Prompt: cd /d "<dir>"\r.
// The directory is trimmed; an empty one, or one holding a control byte
// (below 0x20, or 0x7F: the terminal acts on them before the shell reads
// the quotes), is "shell working directory is invalid"; a double quote for
// Command Prompt is "Command Prompt working directory contains an
// unsupported quote".
std::expected<std::string, std::string> shell_change_directory_command(ShellKind kind, std::string_view directory);

}  // namespace dovrel::daemon
