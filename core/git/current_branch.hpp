#pragma once
// The branch checked out in a working tree.

#include <filesystem>
#include <optional>
#include <string>

namespace dovrel::git {

// The name of the branch checked out in `working_tree` (git's
// `rev-parse --abbrev-ref HEAD`, run with the standard git runner). None when
// HEAD is detached, when the directory is not a git working tree, or when
// git cannot be run; the cause is not reported.
std::optional<std::string> current_branch(const std::filesystem::path& working_tree);

}  // namespace dovrel::git
