#pragma once
// The desktop application's data directory, under which the daemon keeps the
// files it shares with the desktop (terminal snapshots, ...):
// "$XDG_DATA_HOME/Dovrel", else "$HOME/.local/share/Dovrel".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovrel::services::auth_runtime {

inline constexpr std::string_view app_data_dir_name = "Dovrel";
inline constexpr std::string_view app_data_dir_unresolved = "Unable to resolve application data directory";

// Read from the environment on every call; blank variables count as unset.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

}  // namespace dovrel::services::auth_runtime
