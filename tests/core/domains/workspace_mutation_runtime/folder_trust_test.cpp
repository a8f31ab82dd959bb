// approveFolderTrust with a registry fixture and the providers' real
// configuration files in a temporary home.

#include "core/domains/workspace_mutation_runtime/runtime.hpp"

#include "base/log.hpp"
#include "core/services/agent_folder_trust.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
namespace wmr = domains::workspace_mutation_runtime;
namespace trust = services::agent_folder_trust;
using ::testing::HasSubstr;

constexpr std::string_view scope_text =
    "agent_folder_trust_scope_mismatch: The folder approval expired or its folders changed. Review the folders and "
    "try again.";
constexpr std::string_view save_text =
    "agent_folder_trust_save_failed: Could not save the folder approval. Check the provider configuration file and "
    "try again.";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class FolderTrustApproval : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home() / "work" / "app");
        fs::create_directories(home() / "work" / "lib");
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("CODEX_HOME", (home() / "codex-home").c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        log::Config config;
        log::FileOutput file;
        file.path = log_path();
        config.files.push_back(file);
        log::configure(std::move(config));
    }
    void TearDown() override { log::configure(log::Config{}); }

    fs::path home() const { return dir_.path(); }
    fs::path log_path() const { return dir_.path() / "dovrel-core-daemon.log"; }
    std::string app() const { return fs::canonical(home() / "work" / "app").string(); }
    std::string lib() const { return fs::canonical(home() / "work" / "lib").string(); }

    std::string approval(std::string_view provider, std::vector<std::string> extra = {}) {
        auto id = trust::register_folder_approval(provider, app(), extra);
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id.value_or("");
    }
    std::expected<json::value, std::string> approve(std::string_view id, json::value paths) {
        json::object args{{"approvalId", json::text_value(id)}};
        if (!paths.is_null()) args["approvedFolderPaths"] = std::move(paths);
        return wmr::run_workspace_mutation("approveFolderTrust", args);
    }
    json::array folders(std::initializer_list<std::string> list) {
        json::array out;
        for (const auto& f : list) out.emplace_back(json::text_value(f));
        return out;
    }

    testing::TempDir dir_{"dovrel-folder-trust"};
};

TEST_F(FolderTrustApproval, ClaudeApprovalWritesTheFileOnceAndVerifiesAfterwards) {
    const auto id = approval("claude", {"../lib"});
    const fs::path file = home() / ".claude.json";

    // The folders must be the ones shown, in their order.
    EXPECT_EQ(approve(id, folders({lib(), app()})).error(), scope_text);
    EXPECT_THAT(approve(id, nullptr).error(), HasSubstr("invalid folder approval: "));
    EXPECT_EQ(approve("no-such-id", folders({app()})).error(), scope_text);
    EXPECT_FALSE(fs::exists(file));

    auto approved = approve(id, folders({app(), lib()}));
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(json::write(*approved), R"({"folderPaths":[")" + app() + R"(",")" + lib() +
                                          R"("],"provider":"claude","status":"trusted"})");
    auto written = json::read(read(file));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->as_object().size(), 1u);
    EXPECT_EQ(written->at("projects").at(app()).at("hasTrustDialogAccepted"), true);
    EXPECT_EQ(read(file).back(), '\n');
    EXPECT_EQ(mode_of(file), 0600u);

    // Again: the same answer, nothing written.
    write(file, read(file));
    ASSERT_TRUE(approve(id, folders({app(), lib()})));
    // Revoked by the user in between: refused.
    write(file, R"({"projects":{}})");
    EXPECT_EQ(approve(id, folders({app(), lib()})).error(), scope_text);
    log::flush();
    EXPECT_THAT(read(log_path()), HasSubstr("agent_folder_trust_failed"));
    EXPECT_THAT(read(log_path()), HasSubstr("completed approval was revoked"));
}

TEST_F(FolderTrustApproval, CodexApprovalAppendsItsTableAndKeepsTheRest) {
    const fs::path codex_home = home() / "codex-home";
    const auto id = approval("codex");
    auto approved = approve(id, folders({app()}));
    ASSERT_TRUE(approved) << approved.error();
    // The folder and the file did not exist: both were made private.
    EXPECT_EQ(mode_of(codex_home), 0700u);
    EXPECT_EQ(mode_of(codex_home / "config.toml"), 0600u);
    EXPECT_EQ(read(codex_home / "config.toml"), "[projects." + services::toml_document::key_text(app()) +
                                                    "]\ntrust_level = \"trusted\"\n");

    // An existing file keeps its bytes and its mode; the new table follows.
    const std::string original = "# mine\nmodel = \"o4\" # keep\n\n[projects.\"/elsewhere\"]\ntrust_level = \"trusted\"\n";
    write(codex_home / "config.toml", original);
    ::chmod((codex_home / "config.toml").c_str(), 0640);
    ASSERT_TRUE(approve(approval("codex"), folders({app()})));
    const std::string after = read(codex_home / "config.toml");
    EXPECT_EQ(after.substr(0, original.size()), original);
    EXPECT_EQ(mode_of(codex_home / "config.toml"), 0640u);

    // A configuration whose projects is not a table cannot take the entry.
    write(codex_home / "config.toml", "projects = \"x\"\n");
    EXPECT_EQ(approve(approval("codex"), folders({app()})).error(), save_text);
    EXPECT_EQ(read(codex_home / "config.toml"), "projects = \"x\"\n");
}

TEST_F(FolderTrustApproval, ExpiredAndVanishedApprovalsAreRefused) {
    const auto id = approval("codex");
    trust::LockedApprovals().purge_expired(std::chrono::steady_clock::now() + trust::approval_lifetime);
    EXPECT_EQ(approve(id, folders({app()})).error(), scope_text);

    const auto moved = approval("codex");
    const std::string shown = app();
    fs::rename(home() / "work" / "app", home() / "work" / "moved");
    EXPECT_EQ(approve(moved, folders({shown})).error(),
              "agent_folder_trust_scope_unavailable: The folder approval expired or its folders changed. Review the "
              "folders and try again.");
    EXPECT_FALSE(fs::exists(home() / "codex-home" / "config.toml"));
}

TEST_F(FolderTrustApproval, ALaunchNeedsApprovalUntilItsFoldersAreTrusted) {
    auto needed = trust::ensure_folder_trust("codex", app(), {});
    ASSERT_FALSE(needed);
    ASSERT_TRUE(needed.error().starts_with(trust::folder_trust_required_prefix)) << needed.error();
    auto requirement = json::read(needed.error().substr(trust::folder_trust_required_prefix.size()));
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->at("provider"), "codex");
    EXPECT_EQ(json::write(requirement->at("folderPaths")), json::write(folders({app()})));
    // Asking again before the approval reuses the pending one.
    EXPECT_EQ(trust::ensure_folder_trust("codex", app(), {}).error(), needed.error());

    const std::string id(requirement->at("approvalId").as_string());
    ASSERT_TRUE(approve(id, folders({app()})));
    EXPECT_TRUE(trust::ensure_folder_trust("codex", app(), {}));
}

TEST_F(FolderTrustApproval, TheRegistryRefusesApprovalsPastItsBound) {
    auto purge_all = [] {
        trust::LockedApprovals().purge_expired(std::chrono::steady_clock::now() + trust::approval_lifetime);
    };
    purge_all();
    for (std::size_t k = 0; k < trust::max_pending_approvals; ++k) {
        ASSERT_TRUE(trust::register_folder_approval("claude", app(), {}));
    }
    EXPECT_EQ(trust::register_folder_approval("claude", app(), {}).error(), trust::too_many_approvals_message);
    purge_all();
    EXPECT_TRUE(trust::register_folder_approval("claude", app(), {}));
}

}  // namespace
}  // namespace dovrel
