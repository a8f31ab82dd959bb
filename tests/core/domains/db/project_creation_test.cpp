// Project creation on a real encrypted database: a new project with its
// default workspace and boards, reuse of a live project at the same place,
// the all-or-nothing transaction and the registry event after the commit.

#include "core/domains/db/project_creation.hpp"

#include "base/json.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/runtime/event_emitter.hpp"
#include "tests/core/domains/db/db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace dovrel {
namespace {

namespace ddb = domains::db;
using runtime::event_emitter::EmittedEvent;

// Collects "projectRepositoryRegistry:changed" while it lives.
class RegistryEvents {
public:
    RegistryEvents() {
        id_ = runtime::event_emitter::emitter().add_listener([this](const EmittedEvent& e) {
            if (e.channel != ddb::project_repository_registry_changed_channel) return;
            std::lock_guard lock(mutex_);
            payloads_.push_back(e.payload);
        });
    }
    ~RegistryEvents() { runtime::event_emitter::emitter().remove_listener(id_); }
    std::vector<std::string> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    std::uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

class ProjectCreation : public testing::DbFixture {
protected:
    ddb::ProjectRow create(const ddb::ProjectCreateInput& input) {
        auto project = ddb::create_project(db(), input);
        EXPECT_TRUE(project) << project.error().message;
        return project.value_or(ddb::ProjectRow{});
    }
    std::int64_t rows(std::string_view table) { return count("SELECT COUNT(*) FROM " + std::string(table)); }
};

TEST_F(ProjectCreation, NewProjectGetsDefaultWorkspaceTwoBoardsAndThreeGroups) {
    RegistryEvents events;
    auto project = create({.path = "/home/dev/app", .name = "App"});
    ASSERT_FALSE(project.id.empty());

    auto record = ddb::encode_project_record(project);
    EXPECT_EQ(record.size(), 26u);
    EXPECT_EQ(record.at("name"), "App");
    EXPECT_EQ(record.at("projectContext"), "");
    EXPECT_EQ(record.at("path"), "/home/dev/app");
    EXPECT_EQ(record.at("archived"), false);
    EXPECT_EQ(record.at("activeView"), "workspace");
    EXPECT_EQ(record.at("designMode"), "design");
    EXPECT_EQ(record.at("sshPort"), 22);
    EXPECT_EQ(record.at("environmentKind"), "local-unix");
    EXPECT_EQ(record.at("environmentDisplayName"), "macOS");
    EXPECT_EQ(record.at("environmentConfigJson"), "{}");
    EXPECT_EQ(record.at("systemContext"), "");
    EXPECT_EQ(record.at("worktreesEnabled"), false);
    EXPECT_EQ(record.at("worktreeMaxDiskMb"), 10240);
    EXPECT_TRUE(record.at("deletedAt").is_null());
    EXPECT_TRUE(record.at("deletionState").is_null());
    EXPECT_EQ(record.at("createdAt"), record.at("updatedAt"));
    EXPECT_EQ(record.at("createdAt"), record.at("lastAccessed"));

    EXPECT_EQ(count("SELECT COUNT(*) FROM Workspace WHERE project_id = '" + project.id +
                    "' AND title = 'Default Workspace' AND description = '' AND workspace_context = '' AND path = "
                    "'/home/dev/app' AND workspace_root_path = '/home/dev/app' AND default_terminal_cwd = "
                    "'/home/dev/app' AND ssh_port = 22 AND environment_kind = 'local-unix' AND "
                    "environment_display_name = 'macOS' AND active_view = 'workspace' AND workspace_mode = "
                    "'shared_checkout' AND worktree_level = 'shared' AND setup_state = 'unknown' AND env_state_json "
                    "= '{}' AND open_task_ids IS NULL AND base_branch IS NULL AND deletion_state IS NULL AND "
                    "primary_repository_id IS NULL AND create_pr_dialog_open = 0"),
              1);
    EXPECT_EQ(rows("Workspace"), 1);
    EXPECT_EQ(text("SELECT group_concat(board_type || '|' || title || '|' || path || '|' || description, ';') FROM "
                   "(SELECT * FROM Board ORDER BY board_type)"),
              "tamberlowtion|Tamberlowtion Board|/home/dev/app|;task|Task Board|/home/dev/app|");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE last_accessed = created_at AND created_at = updated_at"), 2);
    EXPECT_EQ(text("SELECT group_concat(g.position || ':' || g.title || ':' || g.pipeline_status, ',') FROM (SELECT * "
                   "FROM TaskGroup ORDER BY position) g JOIN Board b ON b.id = g.board_id WHERE b.board_type = "
                   "'task'"),
              "0::idle,1::idle,2::idle");
    EXPECT_EQ(rows("TaskGroup"), 3);

    // The registry is refreshed once, after the commit, and reports that it
    // could not reconcile.
    auto payloads = events.payloads();
    ASSERT_EQ(payloads.size(), 1u);
    auto payload = json::read(payloads[0]).value().as_object();
    EXPECT_EQ(payload.at("projectId"), json::value(project.id));
    EXPECT_EQ(payload.at("status"), "stale");
    EXPECT_EQ(payload.at("activeRepositoryCount"), 0);
    EXPECT_EQ(payload.at("missingRepositoryCount"), 0);
    EXPECT_EQ(payload.at("error"), "project repository reconciliation is not available");
}

TEST_F(ProjectCreation, RepeatedCreateReusesTheProjectAndAddsAWorkspace) {
    auto first = create({.path = "/srv/a", .name = "A", .project_context = std::string("ctx")});
    exec("UPDATE Project SET last_accessed = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");

    // Same name, no context: only touched.
    auto second = create({.path = "/srv/a", .name = "A"});
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.project_context, "ctx");
    EXPECT_EQ(second.updated_at, "2000-01-01 00:00:00");
    EXPECT_NE(second.last_accessed, "2000-01-01 00:00:00");
    EXPECT_EQ(rows("Workspace"), 2);
    EXPECT_EQ(rows("Board"), 4);
    EXPECT_EQ(rows("TaskGroup"), 6);

    // A new name renames and keeps the context.
    auto renamed = create({.path = "/srv/a", .name = "B"});
    EXPECT_EQ(renamed.id, first.id);
    EXPECT_EQ(renamed.name, "B");
    EXPECT_EQ(renamed.project_context, "ctx");
    EXPECT_NE(renamed.updated_at, "2000-01-01 00:00:00");

    // Archived: unarchived, context cleared when none is given; created_at kept.
    exec("UPDATE Project SET archived = true");
    auto unarchived = create({.path = "/srv/a", .name = "C"});
    EXPECT_EQ(unarchived.id, first.id);
    EXPECT_FALSE(unarchived.archived);
    EXPECT_EQ(unarchived.project_context, "");
    EXPECT_EQ(unarchived.created_at, first.created_at);
    EXPECT_EQ(rows("Project"), 1);
    EXPECT_EQ(rows("Workspace"), 4);
}

TEST_F(ProjectCreation, TrashedOrDeletingProjectsAreNeverReused) {
    auto trashed = create({.path = "/srv/t", .name = "T"});
    exec("UPDATE Project SET deleted_at = '2026-01-01 00:00:00' WHERE id = '" + trashed.id + "'");
    auto fresh = create({.path = "/srv/t", .name = "T"});
    EXPECT_NE(fresh.id, trashed.id);

    // A deletion under way: its worker would remove whatever is added here.
    exec("UPDATE Project SET deletion_state = 'deleting' WHERE id = '" + fresh.id + "'");
    auto beside = create({.path = "/srv/t", .name = "T"});
    EXPECT_NE(beside.id, fresh.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Workspace WHERE project_id = '" + fresh.id + "'"), 1);

    auto remote = create({.ssh_host = std::string("h"), .ssh_user = std::string("u"),
                          .ssh_remote_path = std::string("/r"), .path = "/x", .name = "R"});
    exec("UPDATE Project SET deletion_state = 'deleting' WHERE id = '" + remote.id + "'");
    auto remote_again = create({.ssh_host = std::string("h"), .ssh_user = std::string("u"),
                                .ssh_remote_path = std::string("/r"), .path = "/x", .name = "R"});
    EXPECT_NE(remote_again.id, remote.id);
}

TEST_F(ProjectCreation, RemoteAndWindowsDerivations) {
    // All three SSH values: remote lookup, notice, "ssh" environment.
    auto remote = create({.ssh_host = std::string("build.example"), .ssh_user = std::string("dev"),
                          .ssh_remote_path = std::string("/srv/app"), .path = "/local/one", .name = "R",
                          .ssh_port = 2222});
    EXPECT_EQ(remote.environment_kind, "ssh");
    EXPECT_EQ(remote.environment_display_name, "dev@build.example");
    EXPECT_EQ(remote.environment_config_json, R"({"host":"build.example","user":"dev","port":2222})");
    EXPECT_EQ(remote.system_context,
              "IMPORTANT: You are working on a REMOTE SERVER.\nRemote host: dev@build.example\nRemote working "
              "directory: /srv/app\nShell and filesystem operations for this workspace execute on the remote "
              "host.\nDo not assume local filesystem paths refer to the remote workspace.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Workspace WHERE ssh_port = 2222 AND system_context = (SELECT "
                    "system_context FROM Project)"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Board WHERE ssh_port = 2222 AND environment_kind = 'ssh'"), 2);

    // The same location with another path reuses it; the stored path stays.
    auto again = create({.ssh_host = std::string("build.example"), .ssh_user = std::string("dev"),
                         .ssh_remote_path = std::string("/srv/app"), .path = "/local/two", .name = "R"});
    EXPECT_EQ(again.id, remote.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Workspace WHERE path = '/local/one'"), 2);

    struct Case {
        std::string_view name;
        ddb::ProjectCreateInput input;
        std::string kind, display, config, notice;
    };
    testing::for_each_case<Case>(
        {
            {"no remote path: local lookup, still ssh",
             {.ssh_host = std::string("h"), .ssh_user = std::string("u"), .path = "/p1", .name = "n"},
             "ssh", "u@h", R"({"host":"h","user":"u","port":22})", ""},
            {"blank host: not ssh",
             {.ssh_host = std::string("  "), .ssh_user = std::string("u"), .ssh_remote_path = std::string("/r"),
              .path = "/p2", .name = "n"},
             "local-unix", "macOS", "{}",
             "IMPORTANT: You are working on a REMOTE SERVER.\nRemote host: u@  \nRemote working directory: "
             "/r\nShell and filesystem operations for this workspace execute on the remote host.\nDo not assume "
             "local filesystem paths refer to the remote workspace."},
            {"drive letter", {.path = "C:\\work\\app", .name = "n"}, "local-windows", "Windows", "{}", ""},
            {"colon slash anywhere", {.path = "/x/c:/y", .name = "n"}, "local-windows", "Windows", "{}", ""},
            {"overrides are independent",
             {.path = "/p3", .name = "n", .environment_display_name = std::string("Mine")}, "local-unix", "Mine",
             "{}", ""},
        },
        [&](const Case& c) {
            auto p = create(c.input);
            EXPECT_EQ(p.environment_kind, c.kind);
            EXPECT_EQ(p.environment_display_name, c.display);
            EXPECT_EQ(p.environment_config_json, c.config);
            EXPECT_EQ(p.system_context, c.notice);
        });
}

TEST_F(ProjectCreation, AnyFailureLeavesNothingAndPublishesNothing) {
    struct Case {
        std::string_view name;
        std::string trigger;
    };
    testing::for_each_case<Case>(
        {
            {"project insert", "BEFORE INSERT ON Project"},
            {"workspace insert", "BEFORE INSERT ON Workspace"},
            {"second board", "BEFORE INSERT ON Board WHEN NEW.board_type = 'tamberlowtion'"},
            {"third group", "BEFORE INSERT ON TaskGroup WHEN NEW.position = 2"},
        },
        [&](const Case& c) {
            exec("CREATE TRIGGER fail_here " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
            RegistryEvents events;
            auto project = ddb::create_project(db(), {.path = "/srv/f", .name = "F"});
            ASSERT_FALSE(project);
            EXPECT_EQ(project.error().message, "injected failure");
            EXPECT_FALSE(db().in_transaction());
            EXPECT_EQ(rows("Project") + rows("Workspace") + rows("Board") + rows("TaskGroup"), 0);
            EXPECT_TRUE(events.payloads().empty());
            exec("DROP TRIGGER fail_here");
        });

    // A reused project is left exactly as it was.
    auto kept = create({.path = "/srv/k", .name = "K"});
    exec("CREATE TRIGGER fail_here BEFORE INSERT ON Board BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    ASSERT_FALSE(ddb::create_project(db(), {.path = "/srv/k", .name = "Renamed"}));
    EXPECT_EQ(text("SELECT name FROM Project"), "K");
    EXPECT_EQ(rows("Workspace"), 1);
}

TEST_F(ProjectCreation, ConcurrentCreatesAllCommit) {
    // Each creation reads before it writes; under a deferred transaction a
    // concurrent commit would make the upgrade fail busy.
    constexpr int threads = 6, per_thread = 8;
    std::vector<std::string> failures;
    std::mutex mutex;
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                auto connection = pool_.get();
                if (!connection) {
                    std::lock_guard lock(mutex);
                    failures.push_back(connection.error().message);
                    return;
                }
                for (int i = 0; i < per_thread; ++i) {
                    auto p = ddb::create_project(**connection,
                                                 {.path = "/srv/shared" + std::to_string(i % 2), .name = "S"});
                    if (!p) {
                        std::lock_guard lock(mutex);
                        failures.push_back(p.error().message);
                    }
                }
                (void)t;
            });
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(rows("Workspace"), threads * per_thread);
    EXPECT_EQ(rows("Project"), 2);
}

}  // namespace
}  // namespace dovrel
