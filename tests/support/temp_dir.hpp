#pragma once
// A private temporary directory for a test or benchmark, removed with
// everything in it. Created under `base`, by default $TMPDIR or /tmp; tests
// that bind Unix sockets pass "/tmp" to keep socket paths short.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovrel::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "dovrel-test", std::filesystem::path base = {}) {
        if (base.empty()) base = std::filesystem::temp_directory_path();
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        // Nothing in a test can go on without its directory.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace dovrel::testing
