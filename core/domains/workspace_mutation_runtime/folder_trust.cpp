// `approveFolderTrust`: the user accepted the folders of a pending approval.
// The approval is checked again against the file system and the provider's
// configuration file, then the trust entries are written into that file
// with an atomic replace. A second approval of the same id only verifies
// that the folders are still trusted.

#include "core/domains/workspace_mutation_runtime/commands.hpp"

#include "core/files/filesystem_utils.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/agent_folder_trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace dovrel::domains::workspace_mutation_runtime {

namespace {

namespace trust = services::agent_folder_trust;
namespace fs = std::filesystem;

// Attempts of one approval when another program keeps changing the file.
constexpr int max_write_attempts = 3;
// Folders and files the approval creates are private to the user.
constexpr mode_t new_folder_mode = 0700;
constexpr unsigned new_file_mode = 0600;

std::unexpected<std::string> scope_failure(std::string_view detail) {
    return std::unexpected(trust::folder_trust_failure(trust::code::scope_mismatch, detail));
}

// Creates the missing folders of `dir`, each with `new_folder_mode`.
std::expected<void, std::string> create_folders(const fs::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(dir.string() + " is not a directory");
    }
    if (errno != ENOENT) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    if (auto parent = create_folders(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), new_folder_mode) != 0 && errno != EEXIST) {
        return std::unexpected(dir.string() + ": " + std::strerror(errno));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> decode_folder_paths(const json::value* paths) {
    auto invalid = [](const json::value& v, std::string_view expected) {
        return std::unexpected("invalid folder approval: approvedFolderPaths: invalid type: " +
                               json::describe_unexpected(v) + ", expected " + std::string(expected));
    };
    const json::value null;
    if (!paths) paths = &null;
    if (!paths->is_array()) return invalid(*paths, "a sequence");
    std::vector<std::string> out;
    for (const auto& p : paths->get_array()) {
        if (!p.is_string()) return invalid(p, "a string");
        out.emplace_back(p.get_string());
    }
    return out;
}

// Every folder of the scope trusted by the configuration?
std::expected<bool, std::string> all_trusted(const trust::ProviderConfig& config,
                                             const std::vector<trust::FolderTrustScopeEntry>& scope) {
    for (const auto& entry : scope) {
        auto trusted = trust::folder_trusted_in_config(config, entry);
        if (!trusted) return std::unexpected(trusted.error());
        if (!*trusted) return false;
    }
    return true;
}

// Writes the trust entries; every failure is a save failure.
std::expected<void, std::string> apply_approval(trust::PendingFolderApproval& approval) {
    auto save_failure = [](std::string_view detail) {
        return std::unexpected(trust::folder_trust_failure(trust::code::save_failed, detail));
    };
    std::lock_guard config_lock(services::agent_auth::claude_config_lock());
    for (int attempt = 0;; ++attempt) {
        if (attempt >= max_write_attempts) return save_failure("config changed repeatedly during approval");
        auto before = trust::read_provider_config_text(approval.config_path);
        if (!before) return save_failure(before.error());
        auto config = trust::parse_provider_config(approval.provider, *before);
        if (!config) return save_failure(config.error());
        auto trusted = all_trusted(*config, approval.scope);
        if (!trusted) return save_failure(trusted.error());
        if (*trusted) {
            approval.applied = true;
            return {};
        }
        for (const auto& folder : approval.folder_paths) {
            if (auto set = trust::set_folder_trust(*config, folder); !set) return save_failure(set.error());
        }
        auto now_trusted = all_trusted(*config, approval.scope);
        if (!now_trusted) return save_failure(now_trusted.error());
        if (!*now_trusted) return save_failure("configuration changed the required approval scope");
        const std::string text = trust::serialize_provider_config(*config);
        if (auto made = create_folders(fs::path(approval.config_path).parent_path()); !made) {
            return save_failure(made.error());
        }
        auto again = trust::read_provider_config_text(approval.config_path);
        if (!again) return save_failure(again.error());
        if (*again != *before) continue;
        if (auto written = files::filesystem_utils::write_file_atomically(approval.config_path, text, new_file_mode);
            !written) {
            return save_failure(written.error());
        }
        approval.applied = true;
        return {};
    }
}

}  // namespace

MutationResult approve_folder_trust(const json::value& args) {
    auto approval_id = DOVREL_TRY(required_mutation_field(args, "approvalId"));
    auto approved = DOVREL_TRY(decode_folder_paths(json::find(args, "approvedFolderPaths")));

    trust::LockedApprovals approvals;
    approvals.purge_expired();
    auto found = approvals.entries().find(approval_id);
    if (found == approvals.entries().end()) return scope_failure("unknown or expired approval ID");
    auto& approval = found->second;
    if (approved != approval.folder_paths) return scope_failure("approval scope changed");
    auto scope = DOVREL_TRY(trust::compute_folder_trust_scope(approval.launch_folder, approval.extra_folders));
    if (scope != approval.scope) return scope_failure("approval scope changed");
    auto config_path = DOVREL_TRY(trust::resolve_provider_config_path(approval.provider, scope.front().folder_path));
    if (config_path != approval.config_path) return scope_failure("approval scope changed");

    if (approval.applied) {
        auto invalid = [](std::string_view detail) {
            return std::unexpected(trust::folder_trust_failure(trust::code::config_invalid, detail));
        };
        auto text = trust::read_provider_config_text(approval.config_path);
        if (!text) return invalid(text.error());
        auto config = trust::parse_provider_config(approval.provider, *text);
        if (!config) return invalid(config.error());
        auto trusted = all_trusted(*config, approval.scope);
        if (!trusted) return invalid(trusted.error());
        if (!*trusted) return scope_failure("completed approval was revoked");
    } else {
        DOVREL_TRY(apply_approval(approval));
    }

    json::array folders;
    for (const auto& f : approval.folder_paths) folders.emplace_back(json::text_value(f));
    return json::object{{"folderPaths", std::move(folders)},
                        {"provider", json::text_value(approval.provider)},
                        {"status", "trusted"}};
}

}  // namespace dovrel::domains::workspace_mutation_runtime
