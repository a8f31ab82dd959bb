#pragma once
// The folder a project stores, from what the user typed or picked: a home
// folder prefix is expanded, file URLs and WSL share paths become plain
// paths, and anything that is not a full local path is refused with a
// sentence for the user. Folders on SSH hosts are taken as they are.

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::project_directory {

inline constexpr std::string_view home_unresolved_message =
    "Could not resolve ~. Choose a folder from the picker or enter a full local path.";
inline constexpr std::string_view wsl_linux_path_message = "WSL projects must use a Linux path inside the selected distro.";
inline constexpr std::string_view full_local_path_message = "Use a full local path for the project folder.";

// Environment kinds whose folders are handled specially.
inline constexpr std::string_view ssh_kind = "ssh";
inline constexpr std::string_view wsl_kind = "wsl";

// The folder to store, or the user-facing message. `environment_config` is
// the environment's configuration JSON text (unused by the rules here).
Result<std::string, TextError> normalize_project_folder(std::string_view folder,
                                                        const std::optional<std::string>& environment_kind,
                                                        const std::optional<std::string>& environment_config);

// The current user's home folder: HOME when set and non-empty, else the
// password database; none when neither gives one.
std::optional<std::string> home_folder();

}  // namespace dovrel::services::project_directory
