#pragma once
// The bounded walk that finds the git repositories inside a folder. It reads
// directory listings and `.git` entries only, never follows a symbolic link
// and never starts a process.
//
//   auto found = git::discovery::discover_git_repositories(folder, limits);
//   if (found.truncated) { /* the root list is incomplete */ }

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::git::discovery {

inline constexpr std::uint32_t default_max_entered_directories = 10000;
inline constexpr std::uint32_t max_entered_directories_ceiling = 100000;
inline constexpr std::uint32_t default_max_depth = 3;
inline constexpr std::uint32_t max_depth_ceiling = 12;

// Never entered, whatever the ignored set says: git's own folder and the
// daemon's checkout container and worktree folders.
inline constexpr std::string_view always_skipped_folders[] = {".git", ".workspaces", ".worktrees"};

struct RepositoryDiscoveryLimits {
    std::uint32_t max_entered_directories = default_max_entered_directories;
    std::uint32_t max_depth = default_max_depth;
    std::set<std::string, std::less<>> ignored_folders;
};

struct RepositoryDiscoveryResult {
    std::vector<std::string> roots;  // byte-wise sorted, no duplicates
    std::uint32_t entered_directory_count = 0;
    bool truncated = false;  // stopped at max_entered_directories
};

// The directory limit clamped to 1..100000 and the depth to 0..12.
std::uint32_t clamp_max_entered_directories(std::int64_t value);
std::uint32_t clamp_max_depth(std::int64_t value);

// Whether a configured ignored-folder name is kept (already trimmed): not
// empty, not "." or "..", no "/", "\\" or control character, not one of the
// always-skipped names.
bool is_valid_ignored_folder_name(std::string_view name);

// Depth first, children in byte-wise order. A folder is a repository root
// when it holds a `.git` folder with `HEAD`, or a `.git` file naming such a
// folder. Unreadable folders are skipped; never fails.
RepositoryDiscoveryResult discover_git_repositories(const std::string& root, const RepositoryDiscoveryLimits& limits);

}  // namespace dovrel::git::discovery
