#include "core/services/project_directory.hpp"

#include "base/text.hpp"

#include <pwd.h>
#include <unistd.h>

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

}  // namespace dovrel::services::project_directory
