#include "core/git/repository.hpp"

#include "base/text.hpp"
#include "core/git/git_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace dovrel::git::repository {

namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool holds_head(const std::filesystem::path& dir) {
    struct stat st {};
    return ::lstat((dir / "HEAD").c_str(), &st) == 0;
}

// At most this much of a `.git` or `commondir` file is read: both hold one
// path line.
constexpr std::size_t pointer_file_limit = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < pointer_file_limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& folder) {
    const std::filesystem::path dot_git = folder / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        if (holds_head(dot_git)) return dot_git;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto content = read_small_file(dot_git);
    if (!content) return std::nullopt;
    std::string_view line = text::trim(*content);
    constexpr std::string_view prefix = "gitdir:";
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    line = text::trim(line);
    if (line.empty()) return std::nullopt;
    std::filesystem::path target(line);
    if (!target.is_absolute()) target = folder / target;
    if (!is_folder(target) || !holds_head(target)) return std::nullopt;
    return target;
}

std::filesystem::path resolve_common_dir(const std::filesystem::path& git_dir) {
    auto content = read_small_file(git_dir / "commondir");
    if (!content) return git_dir;
    std::string_view line = text::trim(*content);
    if (line.empty()) return git_dir;
    std::filesystem::path common(line);
    if (!common.is_absolute()) common = git_dir / common;
    return common.lexically_normal();
}

std::vector<ConfigRemote> parse_config_remotes(std::string_view config_text) {
    std::vector<ConfigRemote> remotes;
    ConfigRemote* current = nullptr;
    std::size_t start = 0;
    while (start <= config_text.size()) {
        std::size_t end = config_text.find('\n', start);
        if (end == std::string_view::npos) end = config_text.size();
        std::string_view line = text::trim(config_text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            current = nullptr;
            std::size_t close = line.rfind(']');
            if (close == std::string_view::npos) continue;
            std::string_view header = text::trim(line.substr(1, close - 1));
            if (!header.starts_with("remote")) continue;
            std::string_view rest = text::trim(header.substr(6));
            if (header.size() > 6 && !std::isspace(static_cast<unsigned char>(header[6]))) continue;
            if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
            remotes.push_back(ConfigRemote{std::string(rest.substr(1, rest.size() - 2)), std::nullopt, std::nullopt});
            current = &remotes.back();
            continue;
        }
        if (current == nullptr) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(text::trim(line.substr(0, eq)));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = text::trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (key == "url" && !current->url) current->url = std::string(value);
        if (key == "pushurl" && !current->push_url) current->push_url = std::string(value);
    }
    return remotes;
}

std::optional<std::string> run_git_sync(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    auto output = run_git_in_repository(std::nullopt, folder, args);
    if (!output) return std::nullopt;
    return std::move(*output);
}

std::optional<std::string> show_toplevel(const std::filesystem::path& folder) {
    auto top = run_git_sync(folder, {"rev-parse", "--show-toplevel"});
    if (!top || top->empty()) return std::nullopt;
    return top;
}

std::expected<std::vector<BranchInfo>, std::string> list_branches(const std::filesystem::path& folder) {
    auto output = run_git_in_repository(
        std::nullopt, folder,
        {"for-each-ref", "--sort=-committerdate",
         "--format=%(refname)%00%(refname:short)%00%(objectname:short)%00%(upstream:short)%00%(HEAD)%00%(symref)",
         "refs/heads", "refs/remotes"});
    if (!output) return std::unexpected(output.error().message);
    std::vector<BranchInfo> branches;
    std::string_view rest = *output;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (true) {
            std::size_t cut = line.find('\0', start);
            fields.push_back(line.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
        if (fields.size() < 6 || !fields[5].empty()) continue;  // a symbolic ref (origin/HEAD)
        BranchInfo branch;
        branch.name = std::string(fields[0]);
        branch.short_name = std::string(fields[1]);
        branch.short_commit = std::string(fields[2]);
        if (!fields[3].empty()) branch.upstream = std::string(fields[3]);
        branch.current = fields[4] == "*";
        branch.remote = branch.name.starts_with("refs/remotes/");
        branches.push_back(std::move(branch));
    }
    return branches;
}

}  // namespace dovrel::git::repository
