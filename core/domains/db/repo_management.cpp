#include "core/domains/db/repo_management.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/app_settings.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/git/git_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace dovrel::services::settings {

namespace {
constexpr std::string_view log_target = "repo_management";
}

std::optional<std::set<std::string, std::less<>>> parse_ignored_folders(std::string_view json_text) {
    auto parsed = json::read(json_text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::set<std::string, std::less<>> names;
    for (const json::value& item : parsed->get_array()) {
        if (!item.is_string()) return std::nullopt;
        std::string name(text::trim(item.get_string()));
        if (git::discovery::is_valid_ignored_folder_name(name)) names.insert(std::move(name));
    }
    return names;
}

Result<git::discovery::RepositoryDiscoveryLimits, domains::db::DbError> git_repository_discovery_ignored_folders(
    sqlite::Connection& connection) {
    git::discovery::RepositoryDiscoveryLimits limits;
    auto statement = DOVREL_TRY(domains::db::prepare_bound(
        connection,
        "SELECT git_repository_scan_max_directories, git_repository_scan_max_depth, "
        "git_repository_scan_ignored_folders_json FROM AppSettings WHERE id = ?1 LIMIT 1",
        {domains::settings::app_settings_id}));
    if (!DOVREL_TRY(domains::db::step(statement))) return limits;
    limits.max_entered_directories = git::discovery::clamp_max_entered_directories(statement.column_int(0));
    limits.max_depth = git::discovery::clamp_max_depth(statement.column_int(1));
    std::string ignored = statement.column_text(2);
    if (auto names = parse_ignored_folders(ignored)) {
        limits.ignored_folders = std::move(*names);
    } else {
        log::event(log::Level::warn, log_target, "git_repository_discovery_ignored_folders_invalid",
                   {{"value_length", static_cast<std::int64_t>(ignored.size())}});
    }
    return limits;
}

}  // namespace dovrel::services::settings

namespace dovrel::services::workspace_worktrees {

bool is_preview_branch(std::string_view branch) {
    std::string_view name = text::trim(branch);
    return name == "preview" || name == "dovrel/preview" || name == "tamberlow/preview" || name == "dovrel-preview" ||
           name.starts_with("dovrel-preview-") || name.starts_with("tamberlow-preview-");
}

std::expected<std::string, std::string> validate_checkout_root(std::string_view path) {
    const std::string text(path);
    char resolved[PATH_MAX];
    if (::realpath(text.c_str(), resolved) == nullptr) {
        return std::unexpected("Repository folder " + text + " is unavailable: " + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0) {
        return std::unexpected("Repository folder " + text + " is unavailable: " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected("Repository folder " + text + " is unavailable: " + std::strerror(ENOTDIR));
    }
    std::string canonical(resolved);
    if (git::repository::find_git_dir(canonical)) return canonical;
    // Inside a checkout but not at its root?
    auto top = git::repository::show_toplevel(canonical);
    if (top && *top != canonical) return std::unexpected("Select the Git checkout root, not a subfolder: " + text);
    return std::unexpected("Repository folder " + text + " is not a Git checkout.");
}

}  // namespace dovrel::services::workspace_worktrees

namespace dovrel::services::task_environment {

std::expected<void, std::string> reject_preview_base_branch(std::string_view branch) {
    if (!workspace_worktrees::is_preview_branch(branch)) return {};
    return std::unexpected("Cannot use \"" + std::string(text::trim(branch)) +
                           "\" as a base branch because it is reserved for Dovrel preview branches. Choose the "
                           "user-owned branch this workspace should branch from.");
}

}  // namespace dovrel::services::task_environment

namespace dovrel::services::repo_management {

namespace ws = db_bridge::workspaces;
using domains::db::execute;
using domains::db::first_integer;
using domains::db::first_text;
using domains::db::prepare_bound;
using domains::db::statement_error;

std::string normalize_repository_path(std::string_view path) {
    std::string trimmed(text::trim(path));
    if (trimmed.empty()) return trimmed;
    char resolved[PATH_MAX];
    if (::realpath(trimmed.c_str(), resolved) == nullptr) return trimmed;
    std::string out(resolved);
    if (!text::is_valid_utf8(out)) return trimmed;
    return out;
}

}  // namespace dovrel::services::repo_management

namespace dovrel::services::workspace_checkout_containers {

std::expected<std::string, std::string> validate_container_checkout_path(std::string_view container_root,
                                                                         std::string_view checkout_path) {
    auto refuse = [] { return std::unexpected(std::string(container_child_message)); };
    std::string root(text::trim(container_root));
    std::string checkout(text::trim(checkout_path));
    if (root.empty() || checkout.empty() || root.front() != '/' || checkout.front() != '/') return refuse();
    std::filesystem::path root_path = std::filesystem::path(root).lexically_normal();
    std::filesystem::path checkout_lexical = std::filesystem::path(checkout).lexically_normal();
    if (checkout_lexical.has_filename() == false) checkout_lexical = checkout_lexical.parent_path();
    if (root_path.has_filename() == false) root_path = root_path.parent_path();
    if (checkout_lexical.parent_path() != root_path) return refuse();
    // Neither may be redirected by a symbolic link.
    char resolved_root[PATH_MAX];
    char resolved_checkout[PATH_MAX];
    if (::realpath(root_path.c_str(), resolved_root) == nullptr ||
        ::realpath(checkout_lexical.c_str(), resolved_checkout) == nullptr) {
        return refuse();
    }
    if (root_path.string() != resolved_root || checkout_lexical.string() != resolved_checkout) return refuse();
    return checkout_lexical.string();
}

std::expected<void, std::string> verify_workspace_checkout(std::string_view source_git_root, std::string_view checkout,
                                                           std::string_view branch) {
    const std::string folder(checkout);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected("managed workspace worktree directory is missing");
    }
    auto common_of = [](const std::string& dir) -> std::expected<std::string, std::string> {
        auto out = git::run_git_in_repository(std::nullopt, dir, {"rev-parse", "--path-format=absolute",
                                                                  "--git-common-dir"});
        if (!out) return std::unexpected(out.error().message);
        return repo_management::normalize_repository_path(*out);
    };
    auto checkout_common = common_of(folder);
    if (!checkout_common) return std::unexpected("could not resolve the checkout's Git root: " + checkout_common.error());
    auto source_common = common_of(std::string(source_git_root));
    if (!source_common) return std::unexpected("could not resolve the source Git root: " + source_common.error());
    if (*checkout_common != *source_common) return std::unexpected("workspace checkout does not belong to its source repository");
    auto listed = git::run_git_in_repository(std::nullopt, std::string(source_git_root),
                                             {"worktree", "list", "--porcelain"});
    bool registered = false;
    const std::string wanted = repo_management::normalize_repository_path(folder);
    if (listed) {
        std::string_view rest = *listed;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.starts_with("worktree ") &&
                repo_management::normalize_repository_path(line.substr(9)) == wanted) {
                registered = true;
                break;
            }
        }
    }
    if (!registered) return std::unexpected("workspace checkout is not registered with Git");
    auto current = git::run_git_in_repository(std::nullopt, folder, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!current) return std::unexpected("could not resolve workspace checkout branch: " + current.error().message);
    if (*current != text::trim(branch)) return std::unexpected("workspace checkout is registered for a different branch");
    return {};
}

}  // namespace dovrel::services::workspace_checkout_containers

namespace dovrel::services::repo_management {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host of a URL ("scheme://user@host:port/path") or of an scp-like
// address ("user@host:path"), lower-cased; empty when there is none.
std::string url_host(std::string_view url) {
    std::string_view rest = url;
    if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
        if (!rest.empty() && rest.front() == '[') return lower(rest.substr(0, rest.find(']') + 1));
        return lower(rest.substr(0, rest.find(':')));
    }
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return {};
    rest = rest.substr(0, colon);
    if (rest.find('/') != std::string_view::npos) return {};
    if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return lower(rest);
}

bool on_github(const git::repository::ConfigRemote& remote) {
    return (remote.url && url_host(*remote.url) == "github.com") ||
           (remote.push_url && url_host(*remote.push_url) == "github.com");
}

}  // namespace

std::optional<std::string> remote_platform_from_url(std::string_view url) {
    std::string text = lower(url);
    if (url_host(text) == "github.com") return "github";
    if (text.find("gitlab.com/") != std::string::npos || text.find("gitlab.com:") != std::string::npos) return "gitlab";
    if (text.find("bitbucket.org/") != std::string::npos || text.find("bitbucket.org:") != std::string::npos) {
        return "bitbucket";
    }
    return std::nullopt;
}

std::string strip_url_credentials(std::string_view url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t authority = scheme + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string_view auth = url.substr(authority, authority_end - authority);
    std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string scheme_name = lower(url.substr(0, scheme));
    std::string_view user_info = auth.substr(0, at);
    std::string kept;
    if (scheme_name != "http" && scheme_name != "https") {
        // An ssh user names the account, not a secret; its password is one.
        std::string_view user = user_info.substr(0, user_info.find(':'));
        if (!user.empty()) kept = std::string(user) + "@";
    }
    return std::string(url.substr(0, authority)) + kept + std::string(auth.substr(at + 1)) +
           std::string(url.substr(authority_end));
}

std::optional<git::repository::ConfigRemote> choose_preferred_remote(std::vector<git::repository::ConfigRemote> remotes) {
    if (remotes.empty()) return std::nullopt;
    std::stable_sort(remotes.begin(), remotes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& r : remotes) {
        if (r.name == "origin" && on_github(r)) return r;
    }
    for (const auto& r : remotes) {
        if (on_github(r)) return r;
    }
    for (const auto& r : remotes) {
        if (r.name == "origin") return r;
    }
    return remotes.front();
}

RepositoryRemote read_repository_remote(const std::string& folder) {
    auto git_dir = git::repository::find_git_dir(folder);
    if (!git_dir) return {};
    std::filesystem::path config = git::repository::resolve_common_dir(*git_dir) / "config";
    int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string content;
    char buffer[8192];
    // A configuration file is small; one past a megabyte is read no further.
    while (content.size() < (1u << 20)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto chosen = choose_preferred_remote(git::repository::parse_config_remotes(text::decode_lossy_utf8(content)));
    if (!chosen) return {};
    RepositoryRemote remote;
    remote.remote_name = chosen->name;
    std::optional<std::string> url = chosen->url ? chosen->url : chosen->push_url;
    if (url) remote.remote_url = strip_url_credentials(*url);
    if (chosen->url) remote.remote_platform = remote_platform_from_url(*chosen->url);
    if (!remote.remote_platform && chosen->push_url) remote.remote_platform = remote_platform_from_url(*chosen->push_url);
    return remote;
}

bool is_github_repository(const std::string& folder) {
    return read_repository_remote(folder).remote_platform == std::optional<std::string>("github");
}

std::string branch_slug(std::string_view text) {
    std::string out;
    bool last_replaced = false;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) && c < 128) {
            out.push_back(static_cast<char>(std::tolower(c)));
            last_replaced = false;
        } else if (ch == '-' || ch == '_') {
            out.push_back(ch);
            last_replaced = false;
        } else {
            // A multi-byte character is one character: only its lead byte
            // can start a replacement.
            if ((c & 0xC0) == 0x80) continue;
            if (!last_replaced && (out.empty() || out.back() != '-')) out.push_back('-');
            last_replaced = true;
        }
    }
    std::size_t begin = out.find_first_not_of('-');
    if (begin == std::string::npos) return {};
    std::size_t end = out.find_last_not_of('-');
    return out.substr(begin, end - begin + 1);
}

std::string default_preview_branch_name(std::string_view git_root, std::string_view base_branch) {
    std::string_view last = git_root;
    if (std::size_t cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
    std::string base(text::trim(base_branch));
    std::string base_slug = base.empty() ? "main" : branch_slug(base);
    return "dovrel-preview-" + branch_slug(last) + "-" + base_slug;
}

std::string choose_base_branch(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    for (const auto* candidate : {&first, &second}) {
        if (!*candidate) continue;
        std::string_view name = text::trim(**candidate);
        if (!name.empty() && !workspace_worktrees::is_preview_branch(name)) return std::string(name);
    }
    return "main";
}

DbResult<ws::RepositoryRecord> load_repository_by_git_root(sqlite::Connection& connection, std::string_view git_root) {
    auto id = DOVREL_TRY(first_text(connection, "SELECT id FROM Repository WHERE git_root = ?1 LIMIT 1", {git_root}));
    if (!id) return std::unexpected(domains::db::not_found_error());
    auto row = ws::load_repository(connection, *id);
    if (!row) return std::unexpected(statement_error(row.error()));
    if (!*row) return std::unexpected(domains::db::not_found_error());
    return std::move(**row);
}

DbResult<ws::RepositoryRecord> ensure_repository(sqlite::Connection& connection, std::string_view git_root,
                                                 std::string_view now) {
    RepositoryRemote remote = read_repository_remote(std::string(git_root));
    const std::string id = uuid::v4();
    DOVREL_TRY(execute(
        connection,
        "INSERT INTO Repository (id, git_root, default_branch, worktrees_enabled, status, last_seen_at, created_at, "
        "updated_at, remote_name, remote_url, remote_platform) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5, ?5, ?6, ?7, "
        "?8) ON CONFLICT(git_root) DO UPDATE SET remote_name = excluded.remote_name, remote_url = excluded.remote_url, "
        "remote_platform = excluded.remote_platform, status = 'active', last_seen_at = excluded.last_seen_at, "
        "updated_at = excluded.updated_at",
        {id, git_root, nullptr, true, now, remote.remote_name, remote.remote_url, remote.remote_platform}));
    return load_repository_by_git_root(connection, git_root);
}

DbResult<void> repair_workspace_base_branch(sqlite::Connection& connection, std::string_view workspace_id,
                                            std::string_view branch) {
    DOVREL_TRY(execute(connection, "UPDATE Workspace SET base_branch = ?1, updated_at = ?2 WHERE id = ?3",
                       {branch, domains::db::now_sql_datetime(), workspace_id}));
    return {};
}

namespace {

DbResult<ws::WorkstreamConfig> load_config_by_base(sqlite::Connection& connection, std::string_view repository_id,
                                                   std::string_view base) {
    auto statement = DOVREL_TRY(prepare_bound(connection,
                                              "SELECT " + std::string(ws::workstream_config_columns) +
                                                  " FROM RepositoryWorkstreamConfig WHERE repository_id = ?1 AND "
                                                  "base_branch = ?2 LIMIT 1",
                                              {repository_id, base}));
    if (!DOVREL_TRY(domains::db::step(statement))) return std::unexpected(domains::db::not_found_error());
    auto config = ws::read_workstream_config_row(statement);
    if (!config) return std::unexpected(statement_error(config.error()));
    return std::move(*config);
}

}  // namespace

DbResult<ws::WorkstreamConfig> ensure_workstream_config(sqlite::Connection& connection, std::string_view repository_id,
                                                        std::string_view git_root, std::string_view base_branch) {
    std::string base(text::trim(base_branch));
    if (base.empty()) base = "main";
    if (auto allowed = task_environment::reject_preview_base_branch(base); !allowed) {
        return std::unexpected(db_lifecycle::transaction_abort_error(allowed.error()));
    }
    return domains::db::with_nested_transaction(connection, "ensure_workstream_config", [&](sqlite::Connection& c) -> DbResult<ws::WorkstreamConfig> {
        const std::string now = domains::db::now_sql_datetime();
        DOVREL_TRY(execute(
            c,
            "INSERT OR IGNORE INTO RepositoryWorkstreamConfig (id, repository_id, base_branch, worktrees_enabled, "
            "preview_enabled, preview_branch_name, preview_quarantine_policy, preview_conflict_policy, "
            "pr_watch_enabled, cicd_watch_enabled, git_status_enabled, status, created_at, updated_at) VALUES (?1, ?2, "
            "?3, 1, 1, ?4, 'warn_only', 'prefer_later_source', 1, 1, 1, 'active', ?5, ?5)",
            {uuid::v4(), repository_id, base, default_preview_branch_name(git_root, base), now}));
        auto config = DOVREL_TRY(load_config_by_base(c, repository_id, base));
        if (config.preview_branch_name == "tamberlow/preview") {
            config.preview_branch_name = default_preview_branch_name(git_root, config.base_branch);
            DOVREL_TRY(execute(c, "UPDATE RepositoryWorkstreamConfig SET preview_branch_name = ?1, updated_at = ?2 WHERE id = ?3",
                               {config.preview_branch_name, now, config.id}));
        }
        DOVREL_TRY(ensure_preview_branch_state(c, config));
        return config;
    });
}

DbResult<void> ensure_preview_branch_state(sqlite::Connection& connection, const ws::WorkstreamConfig& config) {
    DOVREL_TRY(execute(
        connection,
        "INSERT OR IGNORE INTO PreviewBranchState (id, repository_id, enabled, status, base_branch, preview_branch_name, "
        "last_input_fingerprint, last_preview_head_sha, last_error, last_rebuild_at, last_reconciled_at, created_at, "
        "updated_at, workstream_config_id, desired_generation, built_generation, last_processed_seq, processing_seq, "
        "current_build_generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, NULL, NULL, NULL, ?7, ?7, ?8, 0, 0, 0, "
        "NULL, NULL)",
        {uuid::v4(), config.repository_id, config.preview_enabled, config.preview_enabled ? "inactive" : "disabled",
         config.base_branch, config.preview_branch_name, domains::db::now_sql_datetime(), config.id}));
    return {};
}

DbResult<void> upsert_workspace_repository(sqlite::Connection& connection, std::string_view workspace_id,
                                           std::string_view repository_id, std::string_view workspace_path,
                                           bool is_primary, const std::optional<std::string>& workstream_config_id,
                                           std::string_view now) {
    DOVREL_TRY(execute(
        connection,
        "INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, workspace_path, is_primary, "
        "active_workstream_config_id, status, last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "'active', ?7, ?7, ?7) ON CONFLICT(workspace_id, repository_id) DO UPDATE SET workspace_path = "
        "excluded.workspace_path, is_primary = excluded.is_primary, active_workstream_config_id = "
        "excluded.active_workstream_config_id, status = 'active', last_seen_at = excluded.last_seen_at, updated_at = "
        "excluded.updated_at",
        {uuid::v4(), workspace_id, repository_id, workspace_path, is_primary, workstream_config_id, now}));
    return {};
}

DbResult<std::int64_t> count_active_memberships(sqlite::Connection& connection, std::string_view count_sql,
                                                std::string_view repository_id) {
    auto count = DOVREL_TRY(first_integer(connection, count_sql, {repository_id}));
    return count.value_or(0);
}

DbResult<void> set_repository_status(sqlite::Connection& connection, std::string_view repository_id,
                                     std::string_view status, std::string_view now) {
    DOVREL_TRY(execute(connection, "UPDATE Repository SET status = ?1, updated_at = ?2 WHERE id = ?3",
                       {status, now, repository_id}));
    return {};
}

// ------------------------------------------------------------ workspace lists

namespace {

constexpr std::string_view workspace_repository_select =
    "SELECT wr.id AS workspace_repository_id, b.id AS workspace_repo_binding_id, wr.workspace_id AS workspace_id, "
    "r.id AS repository_id, r.git_root AS git_root, wr.workspace_path AS workspace_path, b.checkout_mode AS "
    "checkout_mode, b.active_branch AS active_branch, b.base_commit AS base_commit, b.current_commit AS "
    "current_commit, b.worktree_path AS worktree_path, b.checkout_state AS checkout_state, b.setup_state AS "
    "setup_state, wr.is_primary AS is_primary, r.status AS repository_status, wr.status AS membership_status, "
    "r.remote_name AS remote_name, r.remote_url AS remote_url, r.remote_platform AS remote_platform, c.id AS "
    "workstream_config_id, c.base_branch AS base_branch, COALESCE(c.worktrees_enabled, r.worktrees_enabled) AS "
    "worktrees_enabled, COALESCE(c.preview_enabled, 0) AS preview_enabled, COALESCE(c.preview_branch_name, "
    "'dovrel/preview') AS preview_branch_name, COALESCE(c.preview_quarantine_policy, 'warn_only') AS "
    "preview_quarantine_policy, COALESCE(c.preview_conflict_policy, 'prefer_later_source') AS "
    "preview_conflict_policy, COALESCE(c.pr_watch_enabled, 1) AS pr_watch_enabled, COALESCE(c.cicd_watch_enabled, 1) "
    "AS cicd_watch_enabled, COALESCE(c.git_status_enabled, 0) AS git_status_enabled, pe.setup_command AS "
    "preview_env_setup_command, pe.teardown_command AS preview_env_teardown_command, pe.run_command AS "
    "preview_env_run_command, COALESCE(pe.refresh_rules_json, '[]') AS preview_env_refresh_rules_json "
    "FROM WorkspaceRepository wr JOIN Repository r ON r.id = wr.repository_id "
    "LEFT JOIN WorkspaceRepoBinding b ON b.workspace_id = wr.workspace_id AND b.repository_id = wr.repository_id "
    "LEFT JOIN RepositoryWorkstreamConfig c ON c.id = COALESCE(b.workstream_config_id, "
    "wr.active_workstream_config_id) "
    "LEFT JOIN PreviewEnvConfig pe ON pe.workstream_config_id = c.id "
    "WHERE wr.workspace_id = ?1 AND wr.status = 'active' AND r.status = 'active' "
    "ORDER BY wr.is_primary DESC, wr.created_at ASC, r.git_root ASC";

DbError row_error(const RowReadError& error) { return domains::db::query_error(error.message); }

}  // namespace

DbResult<std::vector<WorkspaceRepositoryRow>> list_workspace_repositories(sqlite::Connection& connection,
                                                                          std::string_view workspace_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, workspace_repository_select, {workspace_id}));
    std::vector<WorkspaceRepositoryRow> rows;
    while (DOVREL_TRY(domains::db::step(statement))) {
        auto row = read_workspace_repository_row(statement);
        if (!row) return std::unexpected(row_error(row.error()));
        rows.push_back(std::move(*row));
    }
    auto selection = workspace_shared_repositories::load_shared_repository_set(connection, workspace_id);
    if (!selection) return std::unexpected(std::move(selection.error()));
    if (!*selection) return rows;
    std::vector<WorkspaceRepositoryRow> ordered;
    for (const auto& entry : **selection) {
        for (const auto& row : rows) {
            if (row.repository_id == entry.repository_id) {
                ordered.push_back(row);
                break;
            }
        }
    }
    return ordered;
}

// ------------------------------------------------------------ workspace reconciliation

namespace {

struct WorkspaceFacts {
    std::string path;
    std::optional<std::string> base_branch;
    std::string workspace_mode;
    std::string project_id;
    std::string environment_kind;
    std::optional<std::string> primary_repository_id;
};

DbResult<std::optional<WorkspaceFacts>> load_workspace_facts(sqlite::Connection& connection, std::string_view workspace_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection,
                                              "SELECT path, base_branch, workspace_mode, project_id, environment_kind, "
                                              "primary_repository_id FROM Workspace WHERE id = ?1 LIMIT 1",
                                              {workspace_id}));
    if (!DOVREL_TRY(domains::db::step(statement))) return std::nullopt;
    return WorkspaceFacts{statement.column_text(0), statement.column_optional_text(1), statement.column_text(2),
                          statement.column_text(3), statement.column_text(4), statement.column_optional_text(5)};
}

struct ActiveMembership {
    std::string id;
    std::string repository_id;
    std::string git_root;
};

DbResult<std::vector<ActiveMembership>> active_workspace_memberships(sqlite::Connection& connection,
                                                                    std::string_view workspace_id) {
    auto statement = DOVREL_TRY(prepare_bound(
        connection,
        "SELECT wr.id AS id, wr.repository_id AS repository_id, r.git_root AS git_root FROM WorkspaceRepository wr "
        "JOIN Repository r ON r.id = wr.repository_id WHERE wr.workspace_id = ?1 AND wr.status = 'active'",
        {workspace_id}));
    std::vector<ActiveMembership> out;
    while (DOVREL_TRY(domains::db::step(statement))) {
        out.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2)});
    }
    return out;
}

DbResult<ws::RepositoryRecord> load_repository_record(sqlite::Connection& connection, std::string_view repository_id) {
    auto row = ws::load_repository(connection, repository_id);
    if (!row) return std::unexpected(statement_error(row.error()));
    if (!*row) return std::unexpected(domains::db::not_found_error());
    return std::move(**row);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || text::is_blank(*text)) return std::nullopt;
    return std::string(text::trim(*text));
}

void log_truncated(std::string_view key, std::string_view id, const git::discovery::RepositoryDiscoveryResult& result,
                   const git::discovery::RepositoryDiscoveryLimits& limits) {
    log::event(log::Level::warn, "repo_management", "git_repository_discovery_truncated",
               {{key, json::text_value(id)},
                {"entered_directory_count", static_cast<std::int64_t>(result.entered_directory_count)},
                {"max_entered_directories", static_cast<std::int64_t>(limits.max_entered_directories)}});
}

DbResult<void> reconcile_plain(sqlite::Connection& connection, std::string_view workspace_id) {
    const std::string now = domains::db::now_sql_datetime();
    auto facts_loaded = DOVREL_TRY(load_workspace_facts(connection, workspace_id));
    if (!facts_loaded) return std::unexpected(domains::db::not_found_error());
    const WorkspaceFacts& facts = *facts_loaded;
    const bool preview_base = facts.base_branch && workspace_worktrees::is_preview_branch(*facts.base_branch);

    auto bindings = DOVREL_TRY(domains::db::from_statement(ws::list_workspace_bindings_by_creation(connection, workspace_id)));
    std::set<std::string, std::less<>> bound_roots;
    std::size_t index = 0;
    for (const ws::WorkspaceRepoBinding& binding : bindings) {
        if (binding.checkout_mode != "worktree" || binding.checkout_state != "ready") continue;
        auto repository = DOVREL_TRY(load_repository_record(connection, binding.repository_id));
        std::string root = normalize_repository_path(repository.git_root);
        if (root.empty()) continue;
        std::string checkout = binding.worktree_path && !binding.worktree_path->empty()
                                   ? normalize_repository_path(*binding.worktree_path)
                                   : root;
        std::string base = choose_base_branch(binding.base_branch ? binding.base_branch : facts.base_branch,
                                              repository.default_branch);
        if (index == 0 && preview_base) DOVREL_TRY(repair_workspace_base_branch(connection, workspace_id, base));
        std::optional<std::string> config = non_blank(binding.workstream_config_id);
        if (!config) config = DOVREL_TRY(ensure_workstream_config(connection, repository.id, repository.git_root, base)).id;
        DOVREL_TRY(upsert_workspace_repository(connection, workspace_id, repository.id, checkout, index == 0, config, now));
        bound_roots.insert(std::move(root));
        ++index;
    }

    std::set<std::string, std::less<>> discovered;
    bool truncated = false;
    // A remote workspace's path names a folder on another machine: nothing
    // on this disk says what it holds.
    if (facts.environment_kind == "ssh") return {};
    if (facts.workspace_mode == "isolated_worktree") {
        if (bound_roots.empty()) {
            if (auto top = git::repository::show_toplevel(facts.path)) {
                std::string root = normalize_repository_path(*top);
                if (!root.empty()) discovered.insert(std::move(root));
            }
        }
    } else {
        auto limits = DOVREL_TRY(settings::git_repository_discovery_ignored_folders(connection));
        auto result = git::discovery::discover_git_repositories(facts.path, limits);
        if (auto top = git::repository::show_toplevel(facts.path)) result.roots.push_back(*top);
        for (const std::string& root : result.roots) {
            std::string normalized = normalize_repository_path(root);
            if (!normalized.empty() && !bound_roots.contains(normalized)) discovered.insert(std::move(normalized));
        }
        truncated = result.truncated;
        if (truncated) log_truncated("workspace_id", workspace_id, result, limits);
    }

    std::size_t j = 0;
    for (const std::string& root : discovered) {
        auto repository = DOVREL_TRY(ensure_repository(connection, root, now));
        std::string base = choose_base_branch(facts.base_branch, repository.default_branch);
        const bool first = j == 0 && bound_roots.empty();
        if (first && preview_base) DOVREL_TRY(repair_workspace_base_branch(connection, workspace_id, base));
        auto config = DOVREL_TRY(ensure_workstream_config(connection, repository.id, root, base));
        DOVREL_TRY(upsert_workspace_repository(connection, workspace_id, repository.id, root, first, config.id, now));
        ++j;
    }
    if (truncated) return {};

    auto memberships = DOVREL_TRY(active_workspace_memberships(connection, workspace_id));
    for (const ActiveMembership& membership : memberships) {
        std::string root = normalize_repository_path(membership.git_root);
        if (discovered.contains(root) || bound_roots.contains(root) || discovered.contains(membership.git_root) ||
            bound_roots.contains(membership.git_root)) {
            continue;
        }
        DOVREL_TRY(execute(connection, "UPDATE WorkspaceRepository SET status = 'missing', updated_at = ?1 WHERE id = ?2",
                           {now, membership.id}));
        if (DOVREL_TRY(count_active_memberships(connection, count_active_workspace_memberships_sql,
                                                membership.repository_id)) == 0) {
            DOVREL_TRY(set_repository_status(connection, membership.repository_id, "missing", now));
        }
    }
    return {};
}

DbResult<void> reconcile_container(sqlite::Connection& connection, std::string_view workspace_id,
                                   const std::string& container_root) {
    const std::string now = domains::db::now_sql_datetime();
    auto facts = DOVREL_TRY(load_workspace_facts(connection, workspace_id));
    std::optional<std::string> primary = facts ? facts->primary_repository_id : std::nullopt;
    std::optional<std::string> workspace_base = facts ? facts->base_branch : std::nullopt;
    if (!primary) {
        primary = DOVREL_TRY(first_text(connection,
                                        "SELECT repository_id FROM WorkspaceRepository WHERE workspace_id = ?1 AND "
                                        "is_primary = 1 LIMIT 1",
                                        {workspace_id}));
    }
    auto bindings = DOVREL_TRY(domains::db::from_statement(ws::list_workspace_bindings_by_creation(connection, workspace_id)));
    bool any_missing = false;
    for (const ws::WorkspaceRepoBinding& binding : bindings) {
        auto repository = DOVREL_TRY(load_repository_record(connection, binding.repository_id));
        bool available = false;
        if (binding.worktree_path) {
            auto child = workspace_checkout_containers::validate_container_checkout_path(container_root, *binding.worktree_path);
            struct stat st {};
            available = child && ::stat(child->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && binding.git_root &&
                        normalize_repository_path(*binding.git_root) == normalize_repository_path(repository.git_root) &&
                        binding.active_branch &&
                        workspace_checkout_containers::verify_workspace_checkout(repository.git_root, *child,
                                                                                 *binding.active_branch)
                            .has_value() &&
                        binding.checkout_mode == "worktree" && binding.checkout_state == "ready";
        }
        if (!available && binding.checkout_state == "ready") {
            DOVREL_TRY(execute(connection,
                               "UPDATE WorkspaceRepoBinding SET checkout_state = 'missing', updated_at = ?1 WHERE id = ?2",
                               {now, binding.id}));
        }
        const bool missing = !available && binding.checkout_state != "creating";
        const bool is_primary = primary && binding.repository_id == *primary;
        std::string base = choose_base_branch(binding.base_branch, repository.default_branch);
        if (is_primary && workspace_base && workspace_worktrees::is_preview_branch(*workspace_base)) {
            DOVREL_TRY(repair_workspace_base_branch(connection, workspace_id, base));
        }
        std::optional<std::string> config = non_blank(binding.workstream_config_id);
        if (!config) config = DOVREL_TRY(ensure_workstream_config(connection, repository.id, repository.git_root, base)).id;
        DOVREL_TRY(upsert_workspace_repository(connection, workspace_id, repository.id,
                                               binding.worktree_path.value_or(""), is_primary, config, now));
        if (missing) {
            any_missing = true;
            DOVREL_TRY(execute(connection,
                               "UPDATE WorkspaceRepository SET status = 'missing' WHERE workspace_id = ?1 AND "
                               "repository_id = ?2",
                               {workspace_id, repository.id}));
        }
    }
    // Memberships of repositories no binding names.
    {
        std::string sql = "UPDATE WorkspaceRepository SET status = 'missing', is_primary = 0, updated_at = ?1 WHERE "
                          "workspace_id = ?2";
        if (!bindings.empty()) {
            sql += " AND repository_id NOT IN (SELECT repository_id FROM WorkspaceRepoBinding WHERE workspace_id = ?2)";
        }
        DOVREL_TRY(execute(connection, sql, {now, workspace_id}));
    }
    if (any_missing) {
        DOVREL_TRY(execute(connection,
                           "UPDATE WorkspaceCheckoutContainer SET state = 'degraded', last_error = 'One or more "
                           "repository checkouts are missing or unavailable.', updated_at = ?1 WHERE workspace_id = ?2 "
                           "AND state IN ('ready', 'degraded')",
                           {now, workspace_id}));
    }
    return {};
}

}  // namespace

DbResult<std::vector<WorkspaceRepositoryRow>> reconcile_workspace_repositories(sqlite::Connection& connection,
                                                                               std::string_view workspace_id) {
    if (DOVREL_TRY(workspace_has_shared_repository_set(connection, workspace_id))) {
        DOVREL_TRY(sync_shared_workspace_repositories(connection, workspace_id));
        return list_workspace_repositories(connection, workspace_id);
    }
    auto container = DOVREL_TRY(first_text(
        connection, "SELECT root_path FROM WorkspaceCheckoutContainer WHERE workspace_id = ?1 LIMIT 1", {workspace_id}));
    if (container) {
        DOVREL_TRY(reconcile_container(connection, workspace_id, *container));
    } else {
        DOVREL_TRY(reconcile_plain(connection, workspace_id));
    }
    return list_workspace_repositories(connection, workspace_id);
}

// ------------------------------------------------------------ shared selection

DbResult<void> sync_shared_workspace_repositories(sqlite::Connection& connection, std::string_view workspace_id) {
    auto selection = DOVREL_TRY(workspace_shared_repositories::load_shared_repository_selection(connection, workspace_id));
    if (!selection) return {};
    // git runs before any write, so no write transaction waits on it.
    struct CheckoutState {
        std::optional<std::string> active_branch;
        std::optional<std::string> current_commit;
    };
    std::vector<CheckoutState> states;
    states.reserve(selection->size());
    for (const auto& entry : *selection) {
        CheckoutState state;
        if (entry.available) {
            state.active_branch = git::repository::run_git_sync(entry.path, {"symbolic-ref", "--quiet", "--short", "HEAD"});
            state.current_commit = git::repository::run_git_sync(entry.path, {"rev-parse", "--verify", "HEAD"});
            if (state.active_branch && state.active_branch->empty()) state.active_branch.reset();
            if (state.current_commit && state.current_commit->empty()) state.current_commit.reset();
        }
        states.push_back(std::move(state));
    }
    return domains::db::with_nested_transaction(connection, "sync_shared_workspace_repositories", [&](sqlite::Connection& c) -> DbResult<void> {
        const std::string now = domains::db::now_sql_datetime();
        const std::string primary = selection->empty() ? std::string() : selection->front().repository_id;
        for (std::size_t i = 0; i < selection->size(); ++i) {
            const auto& entry = (*selection)[i];
            const char* checkout_state = entry.available ? "ready" : "missing";
            auto binding = DOVREL_TRY(prepare_bound(c,
                                                    "SELECT id, active_branch, current_commit, workstream_config_id "
                                                    "FROM WorkspaceRepoBinding WHERE workspace_id = ?1 AND "
                                                    "repository_id = ?2 LIMIT 1",
                                                    {workspace_id, entry.repository_id}));
            std::optional<std::string> config_id;
            if (DOVREL_TRY(domains::db::step(binding))) {
                std::string id = binding.column_text(0);
                std::optional<std::string> branch = entry.available ? states[i].active_branch : binding.column_optional_text(1);
                std::optional<std::string> commit = entry.available ? states[i].current_commit : binding.column_optional_text(2);
                config_id = binding.column_optional_text(3);
                DOVREL_TRY(execute(c,
                                   "UPDATE WorkspaceRepoBinding SET checkout_state = ?1, active_branch = ?2, "
                                   "current_commit = ?3, updated_at = ?4 WHERE id = ?5",
                                   {checkout_state, branch, commit, now, id}));
            }
            auto exists = DOVREL_TRY(first_integer(c, "SELECT COUNT(*) FROM Repository WHERE id = ?1", {entry.repository_id}));
            if (exists.value_or(0) <= 0) continue;
            DOVREL_TRY(execute(
                c,
                "INSERT INTO WorkspaceRepository (id, workspace_id, repository_id, workspace_path, is_primary, "
                "active_workstream_config_id, status, last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                "?6, ?7, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) ON CONFLICT(workspace_id, "
                "repository_id) DO UPDATE SET workspace_path = excluded.workspace_path, is_primary = excluded.is_primary, "
                "active_workstream_config_id = COALESCE(excluded.active_workstream_config_id, "
                "WorkspaceRepository.active_workstream_config_id), status = excluded.status, updated_at = "
                "CURRENT_TIMESTAMP, last_seen_at = CASE WHEN excluded.status = 'active' THEN CURRENT_TIMESTAMP ELSE "
                "WorkspaceRepository.last_seen_at END",
                {uuid::v4(), workspace_id, entry.repository_id, entry.path, entry.repository_id == primary, config_id,
                 entry.available ? "active" : "missing"}));
        }
        return {};
    });
}

// ------------------------------------------------------------ projects

DbResult<std::string> load_project_path(sqlite::Connection& connection, std::string_view project_id) {
    auto path = DOVREL_TRY(first_text(connection, "SELECT path FROM Project WHERE id = ?1 LIMIT 1", {project_id}));
    if (!path) return std::unexpected(domains::db::not_found_error());
    return std::move(*path);
}

std::optional<std::string> project_relative_path(std::string_view project_folder, std::string_view root) {
    std::string folder = normalize_repository_path(project_folder);
    std::string repo = normalize_repository_path(root);
    if (folder.empty() || repo.empty()) return std::nullopt;
    std::filesystem::path f(folder);
    std::filesystem::path r(repo);
    auto fi = f.begin();
    auto ri = r.begin();
    for (; fi != f.end(); ++fi, ++ri) {
        if (fi->empty()) continue;  // a trailing separator
        if (ri == r.end() || *fi != *ri) return std::nullopt;
    }
    std::filesystem::path rest;
    for (; ri != r.end(); ++ri) {
        if (!ri->empty()) rest /= *ri;
    }
    return rest.empty() ? std::string(".") : rest.string();
}

DbResult<std::vector<ProjectRepositoryRow>> list_project_repositories(sqlite::Connection& connection,
                                                                     std::string_view project_id) {
    auto statement = DOVREL_TRY(prepare_bound(
        connection,
        "SELECT pr.id AS project_repository_id, pr.project_id AS project_id, r.id AS repository_id, r.git_root AS "
        "git_root, pr.relative_path AS relative_path, pr.is_primary AS is_primary, r.status AS repository_status, "
        "pr.status AS membership_status, r.remote_name AS remote_name, r.remote_url AS remote_url, r.remote_platform AS "
        "remote_platform, r.default_branch AS default_branch, r.worktrees_enabled AS worktrees_enabled FROM "
        "ProjectRepository pr JOIN Repository r ON r.id = pr.repository_id WHERE pr.project_id = ?1 ORDER BY pr.status "
        "ASC, pr.is_primary DESC, r.git_root ASC",
        {project_id}));
    std::vector<ProjectRepositoryRow> rows;
    while (DOVREL_TRY(domains::db::step(statement))) {
        auto row = read_project_repository_row(statement);
        if (!row) return std::unexpected(row_error(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

DbResult<std::vector<ProjectRepositoryRow>> reconcile_project_repositories(sqlite::Connection& connection,
                                                                          std::string_view project_id) {
    const std::string now = domains::db::now_sql_datetime();
    const std::string folder = DOVREL_TRY(load_project_path(connection, project_id));
    auto limits = DOVREL_TRY(settings::git_repository_discovery_ignored_folders(connection));
    auto result = git::discovery::discover_git_repositories(folder, limits);
    if (auto top = git::repository::show_toplevel(folder)) result.roots.push_back(*top);
    std::set<std::string, std::less<>> discovered;
    for (const std::string& root : result.roots) {
        std::string normalized = normalize_repository_path(root);
        if (!normalized.empty()) discovered.insert(std::move(normalized));
    }
    std::size_t i = 0;
    for (const std::string& root : discovered) {
        auto repository = DOVREL_TRY(ensure_repository(connection, root, now));
        DOVREL_TRY(execute(
            connection,
            "INSERT INTO ProjectRepository (id, project_id, repository_id, relative_path, is_primary, status, "
            "last_seen_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6, ?6) ON "
            "CONFLICT(project_id, repository_id) DO UPDATE SET relative_path = excluded.relative_path, is_primary = "
            "excluded.is_primary, status = 'active', last_seen_at = excluded.last_seen_at, updated_at = "
            "excluded.updated_at",
            {uuid::v4(), project_id, repository.id, project_relative_path(folder, root), i == 0, now}));
        ++i;
    }
    if (result.truncated) {
        log_truncated("project_id", project_id, result, limits);
        return list_project_repositories(connection, project_id);
    }
    auto statement = DOVREL_TRY(prepare_bound(
        connection,
        "SELECT pr.id AS id, pr.repository_id AS repository_id, r.git_root AS git_root FROM ProjectRepository pr JOIN "
        "Repository r ON r.id = pr.repository_id WHERE pr.project_id = ?1 AND pr.status = 'active'",
        {project_id}));
    std::vector<ActiveMembership> active;
    while (DOVREL_TRY(domains::db::step(statement))) {
        active.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2)});
    }
    for (const ActiveMembership& membership : active) {
        if (membership.git_root.empty() || discovered.contains(membership.git_root)) continue;
        DOVREL_TRY(execute(connection, "UPDATE ProjectRepository SET status = 'missing', updated_at = ?1 WHERE id = ?2",
                           {now, membership.id}));
        if (DOVREL_TRY(count_active_memberships(connection, count_active_project_memberships_sql,
                                                membership.repository_id)) == 0) {
            DOVREL_TRY(set_repository_status(connection, membership.repository_id, "missing", now));
        }
    }
    return list_project_repositories(connection, project_id);
}

DbResult<std::optional<std::string>> find_active_project_repository(sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    std::string_view repository_id) {
    return first_text(connection,
                      "SELECT id FROM ProjectRepository WHERE project_id = ?1 AND repository_id = ?2 AND status = "
                      "'active' LIMIT 1",
                      {project_id, repository_id});
}

DbResult<std::string> load_repository_git_root(sqlite::Connection& connection, std::string_view repository_id) {
    auto root = DOVREL_TRY(first_text(connection, "SELECT git_root FROM Repository WHERE id = ?1", {repository_id}));
    if (!root) return std::unexpected(domains::db::not_found_error());
    return std::move(*root);
}

std::expected<std::vector<git::repository::BranchInfo>, std::string> list_project_repository_branches(
    sqlite::Connection& connection, std::string_view project_id, std::string_view repository_id) {
    auto membership = find_active_project_repository(connection, project_id, repository_id);
    if (!membership) return std::unexpected(membership.error().message);
    if (!*membership) return std::unexpected(std::string(repository_not_active_message));
    auto root = load_repository_git_root(connection, repository_id);
    if (!root) return std::unexpected(root.error().message);
    return git::repository::list_branches(*root);
}

}  // namespace dovrel::services::repo_management

namespace dovrel::services::workspace_shared_repositories {

Result<std::optional<std::vector<SharedRepositoryEntry>>, domains::db::DbError> load_shared_repository_selection(
    sqlite::Connection& connection, std::string_view workspace_id) {
    auto selection = load_shared_repository_set(connection, workspace_id);
    if (!selection) return std::unexpected(std::move(selection.error()));
    if (!*selection) return std::nullopt;
    auto workspace = db_bridge::workspaces::load_workspace_row(connection, workspace_id);
    if (!workspace) return std::unexpected(domains::db::statement_error(workspace.error()));
    auto bindings = db_bridge::workspaces::list_workspace_bindings_by_creation(connection, workspace_id);
    if (!bindings) return std::unexpected(domains::db::statement_error(bindings.error()));
    std::vector<SharedRepositoryEntry> out;
    for (const SelectedRepository& entry : **selection) {
        const db_bridge::workspaces::WorkspaceRepoBinding* binding = nullptr;
        for (const auto& b : *bindings) {
            if (b.repository_id == entry.repository_id) {
                binding = &b;
                break;
            }
        }
        auto repository = db_bridge::workspaces::load_repository(connection, entry.repository_id);
        if (!repository) return std::unexpected(domains::db::statement_error(repository.error()));
        auto count = domains::db::first_integer(connection,
                                                "SELECT COUNT(*) FROM ProjectRepository WHERE project_id = ?1 AND "
                                                "repository_id = ?2 AND status = 'active'",
                                                {workspace->project_id, entry.repository_id});
        if (!count) return std::unexpected(std::move(count.error()));
        bool available = count->value_or(0) == 1 && binding != nullptr && binding->checkout_mode == "shared" &&
                         binding->git_root == std::optional<std::string>(entry.path) && repository->has_value() &&
                         binding->worktree_path == std::optional<std::string>(entry.path) &&
                         (*repository)->status == "active";
        if (available) {
            char resolved[PATH_MAX];
            available = ::realpath((*repository)->git_root.c_str(), resolved) != nullptr &&
                        std::filesystem::path(resolved) == std::filesystem::path(entry.path);
        }
        if (available) {
            auto root = workspace_worktrees::validate_checkout_root(entry.path);
            available = root && *root == entry.path;
        }
        out.push_back({entry.repository_id, entry.path, available});
    }
    return out;
}

}  // namespace dovrel::services::workspace_shared_repositories

namespace dovrel::services::native_repository_setup {

std::string stale_result_error(std::string_view reason) { return "stale-result-discarded: " + std::string(reason); }

std::expected<void, std::string> refresh_repository_setup() {
    return std::unexpected(stale_result_error("active context changed before setup refresh"));
}

}  // namespace dovrel::services::native_repository_setup
