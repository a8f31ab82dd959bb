// The user data export on plain database files with the real schema: the
// archive's entries, their options and contents, the recorded and the fatal
// failures, and the helpers the documents are built with.

#include "core/services/data_export.hpp"

#include "core/services/db_migrations.hpp"
#include "tests/core/services/data_export_fixture.hpp"
#include "tests/core/services/data_export_seed.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace dovrel::services::data_export {
namespace {

namespace fs = std::filesystem;
using dovrel::testing::ChannelRecorder;
using dovrel::testing::TempDir;
using dovrel::testing::zip_entries;
using dovrel::testing::zip_entry;
using dovrel::testing::alpha_document;
using dovrel::testing::seed_sql;

json::value parse(std::string_view text) {
    auto value = json::read(text);
    EXPECT_TRUE(value) << (value ? "" : value.error().message()) << "\n" << text;
    return value ? std::move(*value) : json::value();
}

// A JSON entry must read back as `expected` and be written in the export's
// form: keys in byte order, two-space indentation.
void expect_json_entry(const fs::path& archive, const std::string& name, std::string_view expected) {
    SCOPED_TRACE(name);
    const std::string text = zip_entry(archive, name);
    const json::value value = parse(text);
    EXPECT_EQ(value, parse(expected)) << text;
    EXPECT_EQ(text, json::write_pretty_sorted(value));
}

class DataExportTest : public ::testing::Test {
protected:
    // A database file with the daemon's schema, unkeyed.
    sqlite::Connection schema_database(const fs::path& path) {
        auto db = sqlite::Connection::open(path);
        EXPECT_TRUE(db);
        auto migrated = db_migrations::run_migrations_and_checks(*db);
        EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message);
        return std::move(*db);
    }

    void exec(sqlite::Connection& db, std::string_view sql) {
        auto ran = db.exec(sql);
        ASSERT_TRUE(ran) << ran.error().message;
    }

    std::vector<std::string> files_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
};

TEST_F(DataExportTest, WritesEveryEntryInOrderWithItsOptionsAndContent) {
    const auto db_path = dir_ / "data.db";
    {
        auto db = schema_database(db_path);
        exec(db, seed_sql);
    }
    const auto archive = dir_ / "export.zip";
    ChannelRecorder progress("export:progress:test");
    auto result = write_export_archive(
        {.output_path = archive, .database_path = db_path, .progress = ExportProgress{"export:progress:test"}});
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(zip_entries(archive),
              (std::vector<std::string>{"projects/Alpha.json", "projects/Beta.json", "coding-time.csv", "settings.json",
                                        "agent-preferences.json", "agent-usage.json"}));
    dovrel::testing::expect_entry_options(archive, 6);
    EXPECT_EQ(progress.payloads(), (std::vector<std::string>{"[1,4]", "[2,4]", "[3,4]", "[4,4]"}));

    expect_json_entry(archive, "projects/Alpha.json", alpha_document);
    // A project with nothing but its name.
    EXPECT_EQ(zip_entry(archive, "projects/Beta.json"), "{\n  \"name\": \"Beta\"\n}");
    EXPECT_EQ(zip_entry(archive, "coding-time.csv"), "date,minutes\n2025-01-01,-2\n2025-01-02,2\n2025-01-03,1");
    expect_json_entry(archive, "settings.json",
                      R"({"floating_task_windows": false, "speech_language": "de", "worktrees_enabled": true})");
    expect_json_entry(archive, "agent-preferences.json", R"([
      {"defaultModel": "opus", "displayName": "claude", "effort": "high", "enabled": true, "fastMode": true,
       "maxTurns": null, "permissionProfile": "ask", "provider": "claude"},
      {"defaultModel": "gpt-a", "displayName": "Codex CLI", "effort": null, "enabled": false, "fastMode": false,
       "maxTurns": 25, "permissionProfile": "fullAccess", "provider": "codex"}])");
    expect_json_entry(archive, "agent-usage.json", R"([
      {"fiveHourPercent": 42.0, "fiveHourResetAt": "2025-03-01T05:00:00Z", "lastCheckedAt": "2025-03-01 04:00:00",
       "provider": "claude", "status": "ok", "weeklyPercent": null, "weeklyResetAt": null}])");
    // The worktree object lists its keys in byte order.
    EXPECT_NE(zip_entry(archive, "projects/Alpha.json")
                  .find(R"("baseCommit": "abc",
            "branch": " feat ",
            "checkpointCommit": "def",
            "integrationState": "merged",
            "path": "/wt",
            "state": "ready")"),
              std::string::npos);

    // Nothing else was left beside the archive, and it has a new file's mode.
    EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"data.db", "export.zip"}));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(fs::status(archive).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(DataExportTest, RecordsSectionFailuresAndStillSucceeds) {
    // A database with projects only: every other section fails on its own.
    const auto db_path = dir_ / "projects-only.db";
    {
        auto db = sqlite::Connection::open(db_path);
        ASSERT_TRUE(db);
        exec(*db, "CREATE TABLE Project(id TEXT, name TEXT, deleted_at TEXT);"
                  "INSERT INTO Project VALUES ('1', 'a/b', NULL), ('2', 'a:b', NULL), ('3', 'a_b_2', NULL),"
                  "  ('4', NULL, NULL), (x'35', 'blob id', NULL);");
    }
    const auto archive = dir_ / "export.zip";
    ChannelRecorder progress("export:errors");
    auto result = write_export_archive(
        {.output_path = archive, .database_path = db_path, .progress = ExportProgress{"export:errors"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(zip_entries(archive), (std::vector<std::string>{"projects/a_b.json", "projects/a_b_2.json",
                                                              "projects/a_b_2_2.json", "export-errors.txt"}));
    dovrel::testing::expect_entry_options(archive, 4);
    EXPECT_EQ(zip_entry(archive, "projects/a_b_2.json"), "{\n  \"name\": \"a:b\"\n}");
    EXPECT_EQ(zip_entry(archive, "export-errors.txt"),
              "coding-time: no such table: CodingTime\n"
              "settings: no such table: AppSettings\n"
              "Agent preferences could not be exported.\n"
              "Agent usage could not be exported.");
    EXPECT_EQ(progress.payloads(), (std::vector<std::string>{"[1,5]", "[2,5]", "[3,5]", "[4,5]", "[5,5]"}));
}

TEST_F(DataExportTest, EmptyTablesGiveNoCsvAndASettingsLine) {
    const auto db_path = dir_ / "empty.db";
    { auto db = schema_database(db_path); }
    const auto archive = dir_ / "export.zip";
    ChannelRecorder progress("export:empty");
    ASSERT_TRUE(write_export_archive(
        {.output_path = archive, .database_path = db_path, .progress = ExportProgress{"export:empty"}}));
    EXPECT_EQ(zip_entries(archive), (std::vector<std::string>{"agent-preferences.json", "agent-usage.json",
                                                              "export-errors.txt"}));
    EXPECT_EQ(zip_entry(archive, "agent-preferences.json"), "[]");
    EXPECT_EQ(zip_entry(archive, "export-errors.txt"), "settings: query returned no rows");
    EXPECT_EQ(progress.payloads(), (std::vector<std::string>{"[1,2]", "[2,2]"}));
}

TEST_F(DataExportTest, FatalFailuresLeaveNoNewFileAndTheTargetUntouched) {
    const auto db_path = dir_ / "data.db";
    { auto db = schema_database(db_path); }
    const auto no_projects = dir_ / "no-projects.db";
    {
        auto db = sqlite::Connection::open(no_projects);
        ASSERT_TRUE(db);
        exec(*db, "CREATE TABLE Other(x);");
    }
    const auto existing = dir_ / "existing.zip";
    {
        std::ofstream out(existing);
        out << "previous export";
    }
    const std::string hex(64, 'a');
    struct Case {
        std::string name;
        DataExportRequest request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"key with a 0x prefix", {existing, db_path, "0x" + hex.substr(2), {}}, "Database key contains non-hex characters"},
        {"key of the wrong length", {existing, db_path, "abcd", {}},
         "SqlCipher key error: Database key must be exactly 64 hexadecimal digits"},
        {"missing database", {existing, dir_ / "missing.db", {}, {}},
         "Cannot open database for export: unable to open database file"},
        {"no project table", {existing, no_projects, {}, {}}, "Query error: no such table: Project"},
        {"missing output directory", {dir_ / "missing" / "out.zip", db_path, {}, {}},
         "Cannot create output file: No such file or directory"},
        {"output is a directory", {dir_.path(), db_path, {}, {}}, "Cannot create output file: Is a directory"},
    };
    const auto before = files_in(dir_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = write_export_archive(c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(files_in(dir_.path()), before);
    }
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous export");

    // A good export replaces the target whole.
    ASSERT_TRUE(export_user_data({existing, db_path, {}, {}}));
    EXPECT_EQ(zip_entries(existing).size(), 3u);
    EXPECT_EQ(files_in(dir_.path()), before);
}

TEST(DataExportNames, ProjectEntryNamesAreSafeAndUnique) {
    std::set<std::string, std::less<>> used;
    const std::string long_name(150, 'x');
    std::string accents;
    for (int i = 0; i < 120; ++i) accents += "é";
    struct Case {
        std::string name;
        std::string entry;
    };
    dovrel::testing::for_each_case<Case>(
        {
            {"a/b", "projects/a_b.json"},
            {"a:b", "projects/a_b_2.json"},
            {"a_b_2", "projects/a_b_2_2.json"},
            {"", "projects/untitled.json"},
            {"??", "projects/__.json"},
            {R"(\*"<>|)", "projects/______.json"},
            {"untitled", "projects/untitled_2.json"},
            {long_name, "projects/" + std::string(100, 'x') + ".json"},
            {accents, "projects/" + accents.substr(0, 200) + ".json"},
            {"v1.2", "projects/v1.2.json"},
            {"v1.2", "projects/v1.2_2.json"},
        },
        [&](const Case& c) { EXPECT_EQ(project_entry_name(c.name, used), c.entry); });
}

TEST(DataExportText, TimestampsCsvFieldsAndMinutes) {
    EXPECT_EQ(normalize_timestamp("2025-03-01 14:05:09"), "2025-03-01T14:05:09Z");
    EXPECT_EQ(normalize_timestamp("2025-03-01T14:05:09.120Z"), "2025-03-01T14:05:09.120Z");
    EXPECT_EQ(csv_field("2025-03-01"), "2025-03-01");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("a\nb"), "\"a\nb\"");
    EXPECT_EQ(csv_field("a\rb"), "\"a\rb\"");
    struct Case {
        std::string name;
        std::int64_t seconds;
        std::int64_t minutes;
    };
    dovrel::testing::for_each_case<Case>(
        {
            {"90", 90, 2},
            {"89", 89, 1},
            {"-90", -90, -2},
            {"-89", -89, -1},
            {"30 rounds up", 30, 1},
            {"29", 29, 0},
            {"largest", INT64_MAX, INT64_MAX / 60},
            {"smallest", INT64_MIN, -(INT64_MAX / 60)},
        },
        [](const Case& c) { EXPECT_EQ(rounded_minutes(c.seconds), c.minutes); });
}

}  // namespace
}  // namespace dovrel::services::data_export
