#include "core/git/exclude_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace dovrel::git {
namespace {

constexpr std::string_view exclude_git_path = "info/exclude";

// The whole file, an empty text when it does not exist, or the system's
// error text.
std::expected<std::string, std::string> read_exclude_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
    }
    ::close(fd);
    if (decode_lossy_utf8(text) != text) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// Writes all of `bytes`; the system's error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
        } else if (put == 0) {
            return std::unexpected(std::string("failed to write whole buffer"));
        } else if (errno != EINTR) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
    return {};
}

}  // namespace

std::expected<bool, std::string> ensure_managed_paths_excluded(const std::filesystem::path& repository_dir,
                                                               const std::optional<std::filesystem::path>& git_program) {
    auto answer = run_git_in_repository(git_program, repository_dir,
                                        {"rev-parse", "--git-path", std::string(exclude_git_path)});
    if (!answer) return std::unexpected(std::move(answer).error().message);
    std::string_view trimmed = trim_ascii_whitespace(*answer);
    if (trimmed.empty()) {
        return std::unexpected("Git returned an empty path for " + std::string(exclude_git_path) + " in " +
                               repository_dir.string());
    }
    // An ordinary repository answers relative to the directory git ran in; a
    // linked worktree answers an absolute path into the common git directory.
    const std::filesystem::path exclude_path =
        trimmed.front() == '/' ? std::filesystem::path(trimmed) : repository_dir / std::filesystem::path(trimmed);

    auto existing = read_exclude_file(exclude_path);
    if (!existing) {
        return std::unexpected("Failed to read git exclude file " + exclude_path.string() + ": " + existing.error());
    }

    std::vector<std::string_view> missing;
    for (const auto& managed : managed_directories) {
        std::string probe = std::string(managed.directory) + "/" + std::string(managed_ignore_probe_name);
        // Status 0 means ignored; anything else (1, another status, a git
        // that did not run) counts as not ignored.
        auto ignored = run_git_in_repository(git_program, repository_dir,
                                             {"check-ignore", "--no-index", "--quiet", "--", probe});
        if (!ignored) missing.push_back(managed.exclude_line);
    }
    if (missing.empty()) return false;

    const std::filesystem::path parent = exclude_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return std::unexpected("Failed to prepare git exclude directory " + parent.string() + ": " + ec.message());
        }
    }

    int fd = ::open(exclude_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected("Failed to open git exclude file " + exclude_path.string() + ": " +
                               std::strerror(errno));
    }
    std::string addition;
    if (!existing->empty() && existing->back() != '\n') addition += '\n';
    for (auto line : missing) {
        addition += line;
        addition += '\n';
    }
    auto written = write_all(fd, addition);
    ::close(fd);
    if (!written) {
        return std::unexpected("Failed to update git exclude file " + exclude_path.string() + ": " + written.error());
    }
    return true;
}

}  // namespace dovrel::git
