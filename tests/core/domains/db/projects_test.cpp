// The `projects` collection's arms on a real encrypted database.

#include "core/domains/db/projects.hpp"

#include "tests/core/domains/db/db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dovrel {
namespace {

namespace ddb = domains::db;
using ::testing::HasSubstr;

class ProjectsArms : public testing::DbFixture {
protected:
    std::expected<json::value, std::string> call(std::string_view method, std::string_view args) {
        return testing::call_arm(ddb::handle_projects_command, pool_, method, args);
    }
    json::value ok(std::string_view method, std::string_view args) {
        auto reply = call(method, args);
        EXPECT_TRUE(reply) << method << " " << args << ": " << reply.error();
        return reply.value_or(json::value("<failed>"));
    }
    std::string create(std::string_view name, std::string_view path) {
        auto reply = ok("create", R"({"name":")" + std::string(name) + R"(","path":")" + std::string(path) + R"("})");
        return std::string(reply.as_object().at("id").as_string());
    }
    std::vector<std::string> names(const json::value& list) {
        std::vector<std::string> out;
        for (const auto& p : list.as_array()) out.emplace_back(p.as_object().at("name").as_string());
        return out;
    }
};

TEST_F(ProjectsArms, CreateAnswersTheRecordAndChecksTheFolder) {
    auto reply = ok("create", R"({"name":"App","path":"/srv/app","sshPort":2022})");
    const auto& record = reply.as_object();
    EXPECT_EQ(record.size(), 26u);
    EXPECT_EQ(record.at("sshPort"), 2022);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Workspace WHERE ssh_port = 2022"), 1);

    EXPECT_EQ(call("create", R"({"name":"App","path":"relative"})").error(),
              "Use a full local path for the project folder.");
    EXPECT_EQ(call("create", R"({"path":"/srv/app"})").error(), "missing required field: name");
    EXPECT_EQ(call("findOne", R"({"id":7})").error(), "missing required field: id");
    // A remote project's folder is taken as given.
    auto remote = ok("create", R"({"name":"R","path":"rel","sshHost":"h","sshUser":"u","sshRemotePath":"/r"})");
    EXPECT_EQ(remote.as_object().at("path"), "rel");
    EXPECT_EQ(remote.as_object().at("environmentKind"), "ssh");
}

TEST_F(ProjectsArms, ListsAndLookupsSkipTrashedDeletingAndArchived) {
    auto a = create("A", "/a");
    auto b = create("B", "/b");
    auto c = create("C", "/c");
    auto d = create("D", "/d");
    exec("UPDATE Project SET updated_at = '2026-01-01 00:00:00', last_accessed = CASE name WHEN 'A' THEN "
         "'2026-01-03 00:00:00' WHEN 'B' THEN '2026-01-02 00:00:00' ELSE '2026-01-01 00:00:00' END");
    exec("UPDATE Project SET updated_at = '2026-01-02 00:00:00' WHERE name = 'C'");
    exec("UPDATE Project SET archived = true WHERE name = 'B'");
    exec("UPDATE Project SET deletion_state = 'deleting' WHERE name = 'D'");
    auto e = create("E", "/e");
    exec("UPDATE Project SET deleted_at = datetime('now') WHERE id = '" + e + "'");

    EXPECT_EQ(names(ok("findAll", "{}")), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(names(ok("findAll", R"({"includeArchived":true})")), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(names(ok("findAll", R"({"includeArchived":"yes"})")), (std::vector<std::string>{"A", "C"}));

    EXPECT_EQ(ok("findByPath", R"({"path":"/a"})").as_object().at("id"), json::value(a));
    EXPECT_TRUE(ok("findByPath", R"({"path":"/b"})").is_null());  // archived
    EXPECT_TRUE(ok("findByPath", R"({"path":"/e"})").is_null());  // trashed
    EXPECT_EQ(call("findByPath", R"({"path":"x"})").error(), "Use a full local path for the project folder.");
    EXPECT_EQ(ok("findOne", R"({"id":")" + e + R"("})").as_object().at("name"), "E");
    EXPECT_TRUE(ok("findOne", R"({"id":"nope"})").is_null());

    // Two live projects at one folder: the one accessed last.
    auto a2 = create("A2", "/z");
    exec("UPDATE Project SET path = '/a', last_accessed = '2027-01-01 00:00:00' WHERE id = '" + a2 + "'");
    EXPECT_EQ(ok("findByPath", R"({"path":"/a"})").as_object().at("id"), json::value(a2));
    (void)b, (void)c, (void)d;
}

TEST_F(ProjectsArms, UpdateWritesOnlyWhatIsGiven) {
    auto id = create("P", "/p");
    exec("UPDATE Project SET updated_at = '2000-01-01 00:00:00'");
    const std::string idj = R"("id":")" + id + R"(")";

    auto same = ok("update", "{" + idj + "}");
    EXPECT_EQ(same.as_object().at("updatedAt"), "2000-01-01T00:00:00Z");
    auto design_only = ok("update", "{" + idj + R"(,"designMode":"x"})");
    EXPECT_EQ(design_only.as_object().at("updatedAt"), "2000-01-01T00:00:00Z");

    auto disk = ok("update", "{" + idj + R"(,"worktreeMaxDiskMb":-5})");
    EXPECT_EQ(disk.as_object().at("worktreeMaxDiskMb"), 0);
    EXPECT_NE(disk.as_object().at("updatedAt"), "2000-01-01 00:00:00");

    auto renamed = ok("update", "{" + idj + R"(,"name":"Q"})");
    EXPECT_EQ(renamed.as_object().at("systemContext"), "");
    ok("update", "{" + idj + R"(,"sshUser":"u","sshRemotePath":"/r"})");
    auto remote = ok("update", "{" + idj + R"(,"sshHost":"h"})");
    EXPECT_THAT(std::string(remote.as_object().at("systemContext").as_string()), HasSubstr("Remote host: u@h\n"));
    auto cleared = ok("update", "{" + idj + R"(,"sshHost":""})");
    EXPECT_EQ(cleared.as_object().at("systemContext"), "");

    auto moved = ok("update", "{" + idj + R"(,"path":"file:///srv/new"})");
    EXPECT_EQ(moved.as_object().at("path"), "/srv/new");
    EXPECT_EQ(call("update", "{" + idj + R"(,"path":"rel"})").error(), "Use a full local path for the project folder.");

    EXPECT_TRUE(ok("update", R"({"id":"nope","name":"x"})").is_null());
    EXPECT_TRUE(ok("archive", R"({"id":"nope"})").is_null());
    EXPECT_EQ(ok("archive", "{" + idj + "}").as_object().at("archived"), true);
    EXPECT_EQ(ok("unarchive", "{" + idj + "}").as_object().at("archived"), false);
}

TEST_F(ProjectsArms, TouchTrashAndRestore) {
    auto live = create("L", "/l");
    auto trashed = create("T", "/t");
    auto old = create("O", "/o");
    exec("UPDATE Project SET last_accessed = '2000-01-01 00:00:00'");
    exec("UPDATE Project SET deleted_at = datetime('now', '-1 day') WHERE id = '" + trashed + "'");
    exec("UPDATE Project SET deleted_at = datetime('now', '-31 days') WHERE id = '" + old + "'");

    EXPECT_TRUE(ok("touchAccess", R"({"id":")" + trashed + R"("})").is_null());
    EXPECT_TRUE(ok("touchAccess", R"({"id":")" + live + R"("})").is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM Project WHERE last_accessed = '2000-01-01 00:00:00'"), 2);

    EXPECT_EQ(names(ok("listTrash", "{}")), (std::vector<std::string>{"T"}));
    auto restored = ok("restore", R"({"id":")" + trashed + R"("})");
    EXPECT_TRUE(restored.as_object().at("deletedAt").is_null());
    auto unchanged = ok("restore", R"({"id":")" + live + R"("})");
    EXPECT_EQ(unchanged.as_object().at("lastAccessed"), ok("findOne", R"({"id":")" + live + R"("})").as_object().at("lastAccessed"));
    EXPECT_TRUE(ok("restore", R"({"id":"nope"})").is_null());

    EXPECT_EQ(call("remove", R"({})").error(), "missing required field: id");
}

TEST_F(ProjectsArms, EnsureReplicaInsertsThenUpdates) {
    auto inserted = ok("ensureReplica",
                       R"({"id":"rep-1","name":"R","path":"/r","ssh_host":"h","sshUser":"u","sshRemotePath":"/x",
                           "worktree_max_disk_mb":-3})");
    EXPECT_EQ(inserted.as_object().at("id"), "rep-1");
    EXPECT_EQ(inserted.as_object().at("environmentKind"), "ssh");
    EXPECT_EQ(inserted.as_object().at("worktreeMaxDiskMb"), 0);
    EXPECT_THAT(std::string(inserted.as_object().at("systemContext").as_string()), HasSubstr("u@h"));
    auto updated = ok("ensureReplica", R"({"id":"rep-1","name":"R2","worktreesEnabled":true})");
    EXPECT_EQ(updated.as_object().at("name"), "R2");
    EXPECT_EQ(updated.as_object().at("worktreesEnabled"), true);
    EXPECT_EQ(updated.as_object().at("path"), "/r");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Project"), 1);
}

}  // namespace
}  // namespace dovrel
