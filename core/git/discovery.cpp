#include "core/git/discovery.hpp"

#include "base/text.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace dovrel::git::discovery {

namespace {

constexpr std::size_t pointer_file_limit = 64 * 1024;

bool is_always_skipped(std::string_view name) {
    for (std::string_view skipped : always_skipped_folders) {
        if (name == skipped) return true;
    }
    return false;
}

// `.git` of the folder open as `dir_fd` marks a repository root.
bool holds_repository(int dir_fd, const std::string& path) {
    struct stat st {};
    if (::fstatat(dir_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) return ::fstatat(dir_fd, ".git/HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!S_ISREG(st.st_mode)) return false;
    int fd = ::openat(dir_fd, ".git", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string content;
    char buffer[4096];
    while (content.size() < pointer_file_limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view line = text::trim(content);
    if (line.starts_with("gitdir:")) line.remove_prefix(7);
    line = text::trim(line);
    if (line.empty()) return false;
    std::filesystem::path target(line);
    if (!target.is_absolute()) target = std::filesystem::path(path) / target;
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::lstat((target / "HEAD").c_str(), &st) == 0;
}

// One entry of a getdents64 listing.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

struct Walk {
    const RepositoryDiscoveryLimits& limits;
    RepositoryDiscoveryResult result;
    // The listing buffer, shared by every level: a folder is read to the end
    // before any of its children is entered.
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    // The kept child names of each level, reused from folder to folder.
    std::vector<std::vector<std::string>> levels;

    bool kept(std::string_view name) const {
        if (is_always_skipped(name)) return false;
        if (limits.ignored_folders.empty()) return true;
        return !limits.ignored_folders.contains(text::decode_lossy_utf8(name));
    }

    // `dir_fd` is owned here and closed before returning; `path` is the
    // folder's path, extended for its children and restored on return.
    void enter(int dir_fd, std::string& path, std::uint32_t depth) {
        if (result.entered_directory_count >= limits.max_entered_directories) {
            result.truncated = true;
            if (dir_fd >= 0) ::close(dir_fd);
            return;
        }
        ++result.entered_directory_count;
        if (dir_fd < 0) return;  // entered but unreadable

        if (depth >= limits.max_depth) {
            if (holds_repository(dir_fd, path)) result.roots.push_back(path);
            ::close(dir_fd);
            return;
        }
        if (levels.size() <= depth) levels.resize(depth + 1);
        std::vector<std::string>& children = levels[depth];
        children.clear();
        // The listing tells whether `.git` is there at all, which saves a
        // lookup in the many folders without one.
        bool has_dot_git = false;
        bool listing_failed = false;
        while (true) {
            long n = ::syscall(SYS_getdents64, dir_fd, buffer.data(), buffer.size());
            if (n < 0) {
                listing_failed = true;
                break;
            }
            if (n == 0) break;
            for (long offset = 0; offset < n;) {
                const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + offset);
                offset += entry->d_reclen;
                std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                if (name == ".git") {
                    has_dot_git = true;
                    continue;
                }
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                }
                if (type != DT_DIR || !kept(name)) continue;
                children.emplace_back(name);
            }
        }
        if ((has_dot_git || listing_failed) && holds_repository(dir_fd, path)) result.roots.push_back(path);
        if (listing_failed) {
            ::close(dir_fd);
            return;
        }
        std::sort(children.begin(), children.end());
        const std::size_t base = path.size();
        // Entering a child reuses the deeper levels only, so this level's
        // names stay put while they are walked.
        for (std::size_t i = 0; i < levels[depth].size(); ++i) {
            if (result.entered_directory_count >= limits.max_entered_directories) {
                result.truncated = true;
                break;
            }
            const std::string& name = levels[depth][i];
            int child_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (path.empty() || path.back() != '/') path.push_back('/');
            path.append(name);
            enter(child_fd, path, depth + 1);
            path.resize(base);
            if (result.truncated) break;
        }
        ::close(dir_fd);
    }
};

}  // namespace

std::uint32_t clamp_max_entered_directories(std::int64_t value) {
    if (value < 1) return 1;
    if (value > max_entered_directories_ceiling) return max_entered_directories_ceiling;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t clamp_max_depth(std::int64_t value) {
    if (value < 0) return 0;
    if (value > max_depth_ceiling) return max_depth_ceiling;
    return static_cast<std::uint32_t>(value);
}

bool is_valid_ignored_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || is_always_skipped(name)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c < 32 || c == 127) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < name.size()) {
            unsigned char next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

RepositoryDiscoveryResult discover_git_repositories(const std::string& root, const RepositoryDiscoveryLimits& limits) {
    Walk walk{limits, {}, std::vector<char>(64 * 1024), {}};
    walk.levels.resize(limits.max_depth + 1);
    std::string path = root;
    // A missing or unreadable root is still the one folder entered.
    walk.enter(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), path, 0);
    std::sort(walk.result.roots.begin(), walk.result.roots.end());
    walk.result.roots.erase(std::unique(walk.result.roots.begin(), walk.result.roots.end()), walk.result.roots.end());
    return std::move(walk.result);
}

}  // namespace dovrel::git::discovery
