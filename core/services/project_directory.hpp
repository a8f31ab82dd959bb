#pragma once
// The folder a project stores, from what the user typed or picked: a home
// folder prefix is expanded, file URLs and WSL share paths become plain
// paths, and anything that is not a full local path is refused with a
// sentence for the user. Folders on SSH hosts are taken as they are.

#include "base/result.hpp"

#include <expected>
#include <functional>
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

// ------------------------------------------------------------ validation

// One sentence for the user; nothing is stored when a folder fails.
struct FolderValidationError {
    std::string message;
    friend bool operator==(const FolderValidationError&, const FolderValidationError&) = default;
};
inline FolderValidationError folder_error(std::string message) { return {std::move(message)}; }

inline constexpr std::string_view wsl_windows_drive_message =
    "Choose Windows for a Windows drive folder, or choose a Linux folder inside the WSL distribution.";
inline constexpr std::string_view windows_wsl_folder_message =
    "This folder belongs to WSL. Select its WSL distribution under Environment, then choose the folder again.";
inline constexpr std::string_view windows_folder_message = "Windows projects must use a Windows folder.";
inline constexpr std::string_view unix_folder_message = "Choose a folder in the selected Unix environment.";
inline constexpr std::string_view unsupported_environment_message = "Choose a supported workspace environment.";
inline constexpr std::string_view missing_folder_message = "Choose an existing project folder.";
inline constexpr std::string_view folder_permission_message =
    "The selected folder cannot be accessed. Check its permissions.";
inline constexpr std::string_view folder_unavailable_message =
    "The selected folder cannot be accessed. Choose an available folder.";
inline constexpr std::string_view not_a_folder_message = "Choose a folder, not a file.";

// The file-system steps of the validation; each answers 0 or an errno value.
// Tests replace them to produce errors a privileged user never sees.
struct FolderProbe {
    std::function<int(const std::string& path, std::string& canonical)> canonicalize;
    std::function<int(const std::string& path, bool& is_directory)> inspect;
    std::function<int(const std::string& path)> open_directory;
};
// realpath(3), stat(2), open(2) with O_DIRECTORY.
const FolderProbe& system_folder_probe();

// The canonical local folder to store for the environment kind (absent:
// "local-unix"), or the sentence saying why not. SSH folders are returned
// as given; a blank path is the empty path.
std::expected<std::string, FolderValidationError> validate_project_directory(
    std::string_view path, const std::optional<std::string>& environment_kind,
    const FolderProbe& probe = system_folder_probe());

// The current user's home folder: HOME when set and non-empty, else the
// password database; none when neither gives one.
std::optional<std::string> home_folder();

}  // namespace dovrel::services::project_directory
