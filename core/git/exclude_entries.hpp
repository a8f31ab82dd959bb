#pragma once
// Keeps the daemon's managed checkout folders out of git's untracked files.
//
// Managed checkouts of a repository live in ".workspaces" and ".worktrees" at
// its top level. Before creating one, the checkout services call
// `ensure_managed_paths_excluded`: it asks git where the repository's exclude
// file is ("info/exclude", in the common git directory for a linked
// worktree) and whether each folder is already ignored by any ignore rule,
// and appends an anchored, directory-only line for each folder that is not.
// Lines are only ever appended, never rewritten or removed; nothing is
// written when both folders are already ignored.

#include "core/git/git_command.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::git {

struct ManagedDirectory {
    std::string_view directory;     // relative to the repository top level
    std::string_view exclude_line;  // the line appended to the exclude file
};

inline constexpr std::array<ManagedDirectory, 2> managed_directories{{
    {".workspaces", "/.workspaces/"},
    {".worktrees", "/.worktrees/"},
}};

// The file name git is asked about inside each managed folder; it is never
// created, git judges the path by its ignore rules alone.
inline constexpr std::string_view managed_ignore_probe_name = ".dovrel-managed-ignore-probe";

// True when at least one line was appended, false when both folders were
// already ignored, or the error text. Blocks for its git commands (each
// bounded by the runner's time limit) and the file access; takes no lock.
// `git_program` replaces "git" for every command of the call.
std::expected<bool, std::string> ensure_managed_paths_excluded(const std::filesystem::path& repository_dir,
                                                               const std::optional<std::filesystem::path>& git_program = std::nullopt);

}  // namespace dovrel::git
