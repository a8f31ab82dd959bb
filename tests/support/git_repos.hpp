#pragma once
// Real git repositories for tests: `git init` in a folder, an empty commit,
// a linked worktree. Each helper fails the test when git does.

#include "core/git/git_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dovrel::testing {

inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                     "-c", "init.defaultBranch=main"};
    full.insert(full.end(), args.begin(), args.end());
    auto out = git::run_git_in_repository(std::nullopt, dir, full);
    EXPECT_TRUE(out) << "git failed in " << dir << ": " << (out ? "" : out.error().message);
    return out.value_or("");
}

// A repository with one empty commit on "main".
inline std::filesystem::path init_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    git_in(dir, {"init", "-q"});
    git_in(dir, {"commit", "-q", "--allow-empty", "-m", "start"});
    return dir;
}

}  // namespace dovrel::testing
