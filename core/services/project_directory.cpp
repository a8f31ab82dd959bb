#include "core/services/project_directory.hpp"

#include "base/text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace dovrel::services::project_directory {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%2F" and the like decoded; a malformed escape is kept as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "file:///a/b" and "file://localhost/a/b" give "/a/b"; a URL naming
// another host is no local folder and gives none.
std::optional<std::string> file_url_path(std::string_view url) {
    std::string_view rest = url.substr(7);  // after "file://"
    if (starts_with_ci(rest, "localhost/")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    auto end = rest.find_first_of("?#");
    return percent_decode(rest.substr(0, end));
}

// "//wsl$/<distro>/<path>" and "//wsl.localhost/<distro>/<path>" (either
// slash direction) give "/<path>"; the distribution's root gives "/".
std::optional<std::string> wsl_share_path(std::string_view text) {
    std::string slashes(text);
    for (char& c : slashes)
        if (c == '\\') c = '/';
    std::string_view rest = slashes;
    if (starts_with_ci(rest, "//wsl$/")) {
        rest.remove_prefix(7);
    } else if (starts_with_ci(rest, "//wsl.localhost/")) {
        rest.remove_prefix(16);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string("/");
    return std::string(rest.substr(slash));
}

bool looks_like_windows_path(std::string_view text) {
    return (text.size() >= 2 && text[1] == ':') || text.starts_with("\\\\") || text.starts_with("//");
}

}  // namespace

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

Result<std::string, TextError> normalize_project_folder(std::string_view folder,
                                                        const std::optional<std::string>& environment_kind,
                                                        const std::optional<std::string>& /*environment_config*/) {
    if (environment_kind && *environment_kind == ssh_kind) return std::string(folder);
    const bool wsl = environment_kind && *environment_kind == wsl_kind;
    std::string_view text = text::trim(folder);

    std::string path;
    if (text == "~" || text.starts_with("~/")) {
        auto home = home_folder();
        if (!home) return text_error(std::string(home_unresolved_message));
        path = *home;
        if (text.size() > 2) {
            if (!path.ends_with('/')) path += '/';
            path += text.substr(2);
        }
    } else if (starts_with_ci(text, "file://")) {
        auto local = file_url_path(text);
        if (!local) return text_error(std::string(full_local_path_message));
        path = std::move(*local);
    } else if (auto share = wsl_share_path(text)) {
        path = std::move(*share);
    } else {
        if (wsl && looks_like_windows_path(text)) return text_error(std::string(wsl_linux_path_message));
        path = std::string(text);
    }

    if (path.empty() || path.front() != '/' || path.starts_with("//")) {
        return text_error(std::string(full_local_path_message));
    }
    return path;
}

const FolderProbe& system_folder_probe() {
    static const FolderProbe probe{
        .canonicalize =
            [](const std::string& path, std::string& canonical) {
                char buffer[PATH_MAX];
                if (::realpath(path.c_str(), buffer) == nullptr) return errno;
                canonical = buffer;
                return 0;
            },
        .inspect =
            [](const std::string& path, bool& is_directory) {
                struct stat info {};
                if (::stat(path.c_str(), &info) != 0) return errno;
                is_directory = S_ISDIR(info.st_mode);
                return 0;
            },
        .open_directory =
            [](const std::string& path) {
                int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) return errno;
                ::close(fd);
                return 0;
            },
    };
    return probe;
}

std::expected<std::string, FolderValidationError> validate_project_directory(
    std::string_view path, const std::optional<std::string>& environment_kind, const FolderProbe& probe) {
    const std::string kind = environment_kind.value_or("local-unix");
    if (kind == ssh_kind) return std::string(path);
    std::string_view trimmed = text::trim(path);
    if (trimmed.empty()) return std::string();
    std::string expanded;
    if (trimmed == "~" || trimmed.starts_with("~/")) {
        auto home = home_folder();
        if (!home) return std::unexpected(folder_error(std::string(home_unresolved_message)));
        expanded = *home;
        if (trimmed.size() > 2) {
            if (!expanded.ends_with('/')) expanded += '/';
            expanded += trimmed.substr(2);
        }
    } else {
        expanded = std::string(trimmed);
    }
    if (expanded.empty() || expanded.front() != '/') {
        return std::unexpected(folder_error(std::string(full_local_path_message)));
    }
    std::string folded = expanded;
    for (char& c : folded) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool windows_like = (folded.size() > 1 && folded[1] == ':') || folded.starts_with("//");
    if (kind == wsl_kind) {
        if (windows_like) return std::unexpected(folder_error(std::string(wsl_linux_path_message)));
        if (folded.size() >= 6 && folded.starts_with("/mnt/") && folded[5] >= 'a' && folded[5] <= 'z' &&
            (folded.size() == 6 || folded[6] == '/')) {
            return std::unexpected(folder_error(std::string(wsl_windows_drive_message)));
        }
    } else if (kind == "local-windows") {
        if (folded.starts_with("//wsl$/") || folded.starts_with("//wsl.localhost/")) {
            return std::unexpected(folder_error(std::string(windows_wsl_folder_message)));
        }
        return std::unexpected(folder_error(std::string(windows_folder_message)));
    } else if (kind == "local-unix") {
        if (windows_like) return std::unexpected(folder_error(std::string(unix_folder_message)));
    } else {
        return std::unexpected(folder_error(std::string(unsupported_environment_message)));
    }
    std::string canonical;
    if (int error = probe.canonicalize(expanded, canonical); error != 0) {
        if (error == ENOENT) return std::unexpected(folder_error(std::string(missing_folder_message)));
        if (error == EACCES || error == EPERM) {
            return std::unexpected(folder_error(std::string(folder_permission_message)));
        }
        return std::unexpected(folder_error(std::string(folder_unavailable_message)));
    }
    bool is_directory = false;
    if (int error = probe.inspect(canonical, is_directory); error != 0) {
        if (error == ENOENT) return std::unexpected(folder_error(std::string(missing_folder_message)));
        if (error == EACCES || error == EPERM) {
            return std::unexpected(folder_error(std::string(folder_permission_message)));
        }
        return std::unexpected(folder_error(std::string(folder_unavailable_message)));
    }
    if (!is_directory) return std::unexpected(folder_error(std::string(not_a_folder_message)));
    if (probe.open_directory(canonical) != 0) {
        return std::unexpected(folder_error(std::string(folder_permission_message)));
    }
    if (text::is_valid_utf8(canonical)) return canonical;
    return text::decode_lossy_utf8(canonical);
}

}  // namespace dovrel::services::project_directory
