#pragma once
// What can be learnt about a git repository from its files alone (its git
// directory, the common directory of a linked worktree, the remotes of its
// configuration) and the two small git queries repository bookkeeping runs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::git::repository {

// The git directory of `folder`: its `.git` folder when that holds `HEAD`;
// or, for a `.git` file, the folder named after "gitdir:" (absolute, or
// relative to `folder`) when it holds `HEAD`. None otherwise; never fails.
std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& folder);

// The directory a `commondir` file inside `git_dir` names (relative to
// `git_dir` unless absolute), else `git_dir` itself.
std::filesystem::path resolve_common_dir(const std::filesystem::path& git_dir);

struct ConfigRemote {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> push_url;
    friend bool operator==(const ConfigRemote&, const ConfigRemote&) = default;
};

// The `[remote "NAME"]` sections of a git config text in file order, each
// with its first `url` and first `pushurl`. Other sections are skipped.
std::vector<ConfigRemote> parse_config_remotes(std::string_view config_text);

// Runs git with `args` in `folder`; its trimmed standard output, or none when
// git cannot be started or fails.
std::optional<std::string> run_git_sync(const std::filesystem::path& folder, const std::vector<std::string>& args);

// `git rev-parse --show-toplevel` in `folder`; none when git fails or prints
// nothing.
std::optional<std::string> show_toplevel(const std::filesystem::path& folder);

struct BranchInfo {
    std::string name;        // the full ref name ("refs/heads/main", "refs/remotes/origin/main")
    std::string short_name;  // "main", "origin/main"
    std::string short_commit;
    std::optional<std::string> upstream;  // "origin/main"
    bool current = false;
    bool remote = false;
    friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

// The local and remote branches of the repository at `folder`, newest
// commit first (a remote's symbolic HEAD is left out); git's error text when
// git fails.
std::expected<std::vector<BranchInfo>, std::string> list_branches(const std::filesystem::path& folder);

}  // namespace dovrel::git::repository
