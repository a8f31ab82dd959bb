#include "core/daemon/shell_directory.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace dovrel::daemon {

std::expected<std::string, std::string> shell_change_directory_command(ShellKind kind, std::string_view directory) {
    const auto dir = text::trim(directory);
    const bool control = std::any_of(dir.begin(), dir.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    if (dir.empty() || control) return std::unexpected(std::string(shell_directory_invalid));
    std::string out;
    switch (kind) {
        case ShellKind::posix:
            out = "cd '";
            for (char c : dir) {
                if (c == '\'') out += "'\\''";
                else out += c;
            }
            out += "'\r";
            return out;
        case ShellKind::power_shell:
            out = "Set-Location -LiteralPath '";
            for (char c : dir) {
                out += c;
                if (c == '\'') out += '\'';
            }
            out += "'\r";
            return out;
        case ShellKind::command_prompt:
            if (dir.find('"') != std::string_view::npos) {
                return std::unexpected(std::string("Command Prompt working directory contains an unsupported quote"));
            }
            return "cd /d \"" + std::string(dir) + "\"\r";
    }
    return std::unexpected(std::string(shell_directory_invalid));
}

}  // namespace dovrel::daemon
