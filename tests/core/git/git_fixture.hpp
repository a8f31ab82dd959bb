#pragma once
// Temporary directories and real git repositories for the git tests. Every
// repository is isolated from the user's and the system's git configuration.

#include "tests/support/temp_dir.hpp"
#include "core/git/git_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dovrel::git::testing {

namespace fs = std::filesystem;

using TempDir = ::dovrel::testing::TempDir;

inline void isolate_git_configuration() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// Runs git in `dir`, failing the test when it does not succeed.
inline std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
    auto out = run_git_in_repository(std::nullopt, dir, args);
    EXPECT_TRUE(out.has_value()) << "git failed: " << (out ? "" : out.error().message);
    return out.value_or("");
}

inline fs::path init_repository(const fs::path& dir) {
    fs::create_directories(dir);
    git_ok(dir, {"init", "--quiet", "--initial-branch=main"});
    return dir;
}

inline void commit_empty(const fs::path& dir) {
    git_ok(dir, {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "--quiet",
                 "--allow-empty", "-m", "init"});
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace dovrel::git::testing
