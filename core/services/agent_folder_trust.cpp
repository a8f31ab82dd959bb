#include "core/services/agent_folder_trust.hpp"

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "core/services/agent_auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dovrel::services::agent_folder_trust {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view invalid_config_message =
    "Could not read the provider's folder approval settings. Check that its configuration is valid and try again.";
constexpr std::string_view save_failed_message =
    "Could not save the folder approval. Check the provider configuration file and try again.";
constexpr std::string_view scope_message =
    "The folder approval expired or its folders changed. Review the folders and try again.";

constexpr std::string_view trust_key = "hasTrustDialogAccepted";
constexpr std::string_view trust_level_key = "trust_level";
constexpr std::string_view trusted_level = "trusted";

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

PendingFolderApprovals& registry() {
    static PendingFolderApprovals entries;
    return entries;
}

void add_unique(std::vector<std::string>& list, std::string value) {
    if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

const json::value* claude_projects(const json::value& root) {
    return json::find(root, "projects");
}

}  // namespace

std::string folder_trust_failure(std::string_view code, std::string_view detail) {
    log::warn(failure_log_message, {{"kind", json::text_value(code)}, {"error", json::text_value(detail)}});
    std::string_view message = code == code::config_invalid ? invalid_config_message
                               : code == code::save_failed  ? save_failed_message
                                                            : scope_message;
    return "agent_folder_trust_" + std::string(code) + ": " + std::string(message);
}

std::expected<std::vector<FolderTrustScopeEntry>, std::string> compute_folder_trust_scope(
    const std::string& launch_folder, const std::vector<std::string>& extra_folders) {
    std::vector<FolderTrustScopeEntry> scope;
    std::vector<fs::path> folders{fs::path(launch_folder)};
    for (const auto& extra : extra_folders) {
        fs::path p(extra);
        folders.push_back(p.is_absolute() ? p : fs::path(launch_folder) / p);
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        auto resolved = fs::canonical(folder, ec);
        if (ec) return std::unexpected(folder_trust_failure(code::scope_unavailable, folder.string() + ": " + ec.message()));
        if (!fs::is_directory(resolved, ec)) {
            return std::unexpected(folder_trust_failure(code::scope_unavailable, folder.string() + ": not a directory"));
        }
        const std::string path = resolved.string();
        if (std::ranges::any_of(scope, [&](const auto& e) { return e.folder_path == path; })) continue;
        FolderTrustScopeEntry entry{path, path, {path}, {path}};
        // The folder as the launch named it, when that differs.
        const std::string given = folder.lexically_normal().string();
        if (folder.is_absolute() && given != path) {
            add_unique(entry.claude_keys, given);
            add_unique(entry.codex_keys, given);
        }
        scope.push_back(std::move(entry));
    }
    return scope;
}

std::expected<std::string, std::string> resolve_provider_config_path(std::string_view provider,
                                                                     const std::string& folder) {
    if (provider == claude_provider) {
        auto path = agent_auth::claude_json_path();
        if (!path) return std::unexpected(folder_trust_failure(code::config_invalid, path.error()));
        return *path;
    }
    if (provider != codex_provider) {
        return std::unexpected(folder_trust_failure(code::config_invalid, "unknown provider " + std::string(provider)));
    }
    if (const char* home = std::getenv("CODEX_HOME"); home && *home) {
        fs::path dir(home);
        if (!dir.is_absolute()) dir = fs::path(folder) / dir;
        return (dir / "config.toml").string();
    }
    const char* user_home = std::getenv("HOME");
    if (!user_home || !*user_home) return std::unexpected(folder_trust_failure(code::config_invalid, "home directory unavailable"));
    fs::path dir = fs::path(user_home) / ".codex";
    std::error_code ec;
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
        return std::unexpected(folder_trust_failure(code::config_invalid, "Codex home is not a directory"));
    }
    return (dir / "config.toml").string();
}

// ------------------------------------------------------------ configurations

std::expected<ProviderConfig, std::string> parse_provider_config(std::string_view provider,
                                                                 const std::optional<std::string>& text) {
    ProviderConfig config;
    config.provider = std::string(provider);
    if (provider == claude_provider) {
        if (!text) {
            config.claude = json::object();
            return config;
        }
        auto root = json::read(*text);
        if (!root) return std::unexpected(root.error().message());
        if (!root->is_object()) return std::unexpected(std::string("Claude config root is not an object"));
        if (const auto* projects = claude_projects(*root)) {
            if (!projects->is_object()) return std::unexpected(std::string("Claude projects is not an object"));
            for (const auto& member : projects->get_object()) {
                if (!member.value().is_object()) return std::unexpected(std::string("Claude project is not an object"));
                const auto* flag = json::find(member.value(), trust_key);
                if (flag && !flag->is_bool()) return std::unexpected(std::string("Claude trust setting is not a boolean"));
            }
        }
        config.claude = std::move(*root);
        return config;
    }
    auto doc = toml_document::parse(text.value_or(""));
    if (!doc) return std::unexpected(doc.error());
    using Kind = toml_document::Node::Kind;
    if (const auto* projects = doc->find({"projects"})) {
        if (projects->kind != Kind::table) return std::unexpected(std::string("Codex projects is not a table"));
        for (const auto& [key, project] : projects->members) {
            if (project->kind != Kind::table) return std::unexpected(std::string("Codex project is not a table"));
            auto level = project->members.find(trust_level_key);
            if (level != project->members.end() && level->second->kind != Kind::string) {
                return std::unexpected(std::string("Codex trust_level is not a string"));
            }
        }
    }
    config.codex = std::move(*doc);
    return config;
}

std::expected<std::optional<std::string>, std::string> read_provider_config_text(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("provider config is not a regular file"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read error"));
    return std::optional<std::string>(bytes.str());
}

std::expected<bool, std::string> folder_trusted_in_config(const ProviderConfig& config,
                                                          const FolderTrustScopeEntry& entry) {
    if (config.provider == claude_provider) {
        const auto* projects = claude_projects(config.claude);
        if (!projects) return false;
        if (!projects->is_object()) return std::unexpected(std::string("Claude projects value is not an object"));
        for (const auto& member : projects->get_object()) {
            if (!member.value().is_object()) {
                return std::unexpected(std::string("Claude contains a project entry that is not an object"));
            }
        }
        for (const auto& key : entry.claude_keys) {
            const auto* project = json::find(*projects, key);
            if (!project || !project->is_object()) continue;
            const auto* flag = json::find(*project, trust_key);
            if (flag && flag->is_bool() && flag->get_bool()) return true;
        }
        return false;
    }
    if (!config.codex) return false;
    using Kind = toml_document::Node::Kind;
    for (const auto& key : entry.codex_keys) {
        const auto* level = config.codex->find(std::vector<std::string>{"projects", key, std::string(trust_level_key)});
        if (!level) continue;
        return level->kind == Kind::string && level->text == trusted_level;
    }
    return false;
}

std::expected<void, std::string> set_folder_trust(ProviderConfig& config, const std::string& folder) {
    if (config.provider == claude_provider) {
        if (!config.claude.is_object()) return std::unexpected(std::string("Claude config root is not an object"));
        auto& root = config.claude.get_object();
        auto& projects = root["projects"];
        if (projects.is_null()) projects = json::object();
        if (!projects.is_object()) return std::unexpected(std::string("Claude projects value is not an object"));
        auto& project = projects.get_object()[folder];
        if (project.is_null()) project = json::object();
        if (!project.is_object()) return std::unexpected(std::string("Claude project entry is not an object"));
        project.get_object()[trust_key] = true;
        return {};
    }
    if (!config.codex) config.codex = toml_document::parse("").value();
    using Kind = toml_document::Node::Kind;
    if (const auto* projects = config.codex->find({"projects"}); projects && projects->kind != Kind::table) {
        return std::unexpected(std::string("Codex projects is not a table"));
    }
    if (const auto* project = config.codex->find(std::vector<std::string>{"projects", folder});
        project && project->kind != Kind::table) {
        return std::unexpected(std::string("Codex project is not a table"));
    }
    return config.codex->set_string({"projects", folder}, trust_level_key, trusted_level);
}

std::string serialize_provider_config(const ProviderConfig& config) {
    if (config.provider == claude_provider) return json::write_pretty_sorted(config.claude) + "\n";
    return config.codex ? config.codex->text() : std::string();
}

// ------------------------------------------------------------ pending approvals

LockedApprovals::LockedApprovals() : lock_(registry_mutex()), entries_(&registry()) {}

void LockedApprovals::purge_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(*entries_, [&](const auto& entry) { return now - entry.second.created >= approval_lifetime; });
}

namespace {

// A new entry for the launch; the registry is locked by the caller.
std::expected<std::string, std::string> add_approval(LockedApprovals& approvals, std::string_view provider,
                                                     const std::string& launch_folder,
                                                     const std::vector<std::string>& extra_folders,
                                                     std::vector<FolderTrustScopeEntry> scope, std::string config_path) {
    if (approvals.entries().size() >= max_pending_approvals) return std::unexpected(std::string(too_many_approvals_message));
    PendingFolderApproval entry;
    entry.created = std::chrono::steady_clock::now();
    entry.provider = std::string(provider);
    entry.launch_folder = launch_folder;
    entry.extra_folders = extra_folders;
    for (const auto& e : scope) entry.folder_paths.push_back(e.folder_path);
    entry.scope = std::move(scope);
    entry.config_path = std::move(config_path);
    std::string id = uuid::v4();
    approvals.entries().emplace(id, std::move(entry));
    return id;
}

}  // namespace

std::expected<std::string, std::string> register_folder_approval(std::string_view provider,
                                                                  const std::string& launch_folder,
                                                                  const std::vector<std::string>& extra_folders) {
    LockedApprovals approvals;
    approvals.purge_expired();
    auto scope = compute_folder_trust_scope(launch_folder, extra_folders);
    if (!scope) return std::unexpected(scope.error());
    auto config = resolve_provider_config_path(provider, scope->front().folder_path);
    if (!config) return std::unexpected(config.error());
    return add_approval(approvals, provider, launch_folder, extra_folders, std::move(*scope), std::move(*config));
}

std::expected<void, std::string> ensure_folder_trust(std::string_view provider, const std::string& launch_folder,
                                                     const std::vector<std::string>& extra_folders) {
    LockedApprovals approvals;
    approvals.purge_expired();
    auto scope = compute_folder_trust_scope(launch_folder, extra_folders);
    if (!scope) return std::unexpected(scope.error());
    auto config_path = resolve_provider_config_path(provider, scope->front().folder_path);
    if (!config_path) return std::unexpected(config_path.error());
    auto text = read_provider_config_text(*config_path);
    if (!text) return std::unexpected(folder_trust_failure(code::config_invalid, text.error()));
    auto config = parse_provider_config(provider, *text);
    if (!config) return std::unexpected(folder_trust_failure(code::config_invalid, config.error()));
    bool trusted = true;
    for (const auto& entry : *scope) {
        auto t = folder_trusted_in_config(*config, entry);
        if (!t) return std::unexpected(folder_trust_failure(code::config_invalid, t.error()));
        trusted = trusted && *t;
    }
    if (trusted) return {};

    std::string id;
    for (const auto& [existing, entry] : approvals.entries()) {
        if (!entry.applied && entry.provider == provider && entry.scope == *scope && entry.config_path == *config_path) {
            id = existing;
            break;
        }
    }
    if (id.empty()) {
        auto added = add_approval(approvals, provider, launch_folder, extra_folders, *scope, *config_path);
        if (!added) return std::unexpected(added.error());
        id = std::move(*added);
    }
    json::array folders;
    for (const auto& entry : *scope) folders.emplace_back(json::text_value(entry.folder_path));
    return std::unexpected(std::string(folder_trust_required_prefix) +
                           json::write(json::object{{"approvalId", json::text_value(id)},
                                                    {"folderPaths", std::move(folders)},
                                                    {"provider", json::text_value(provider)}}));
}

}  // namespace dovrel::services::agent_folder_trust
