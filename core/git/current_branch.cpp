#include "core/git/current_branch.hpp"

#include "core/git/git_command.hpp"

namespace dovrel::git {

std::optional<std::string> current_branch(const std::filesystem::path& working_tree) {
    auto branch = run_git_in_repository(std::nullopt, working_tree, {"rev-parse", "--abbrev-ref", "HEAD"});
    // git answers "HEAD" for a detached HEAD.
    if (!branch || *branch == "HEAD") return std::nullopt;
    return std::move(*branch);
}

}  // namespace dovrel::git
