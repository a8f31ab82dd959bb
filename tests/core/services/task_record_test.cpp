#include "core/services/task_external_source.hpp"
#include "core/services/task_record.hpp"
#include "core/services/tasks.hpp"

#include "tests/core/services/task_db_fixture.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::tasks {
namespace {

using dovrel::testing::for_each_case;
using dovrel::testing::TaskDatabase;

json::value parse(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(json::value());
}

std::vector<std::string> keys_of(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& member : o) keys.emplace_back(member.key());
    return keys;
}

TEST(TaskWords, StoredWordsReadAsTheirCanonicalValues) {
    struct Case {
        std::string_view name;
        std::string_view stored;
        std::string_view status;
        std::string_view worktree;
        std::string_view integration;
        std::string_view launch;
    };
    for_each_case<Case>(
        {
            {"aliases with spaces", " waiting ", "needs_input", "unmanaged", "not_ready", "auto"},
            {"spawning", "spawning", "starting", "unmanaged", "not_ready", "auto"},
            {"case matters", "Running", "idle", "unmanaged", "not_ready", "auto"},
            {"empty", "", "idle", "unmanaged", "not_ready", "auto"},
            {"missing is a state", "missing", "idle", "missing", "not_ready", "auto"},
            {"pending is an integration state", " pending ", "idle", "unmanaged", "pending", "auto"},
            {"manual with spaces", " manual ", "idle", "unmanaged", "not_ready", "manual"},
            {"Manual", "Manual", "idle", "unmanaged", "not_ready", "auto"},
            {"frozen", "frozen", "idle", "unmanaged", "not_ready", "auto"},
        },
        [](const Case& c) {
            EXPECT_EQ(shared::task_status::agent_status_word(shared::task_status::parse_agent_status(c.stored)), c.status);
            EXPECT_EQ(shared::task_lifecycle_state::worktree_state_word(shared::task_lifecycle_state::parse_worktree_state(c.stored)), c.worktree);
            EXPECT_EQ(shared::task_lifecycle_state::integration_state_word(shared::task_lifecycle_state::parse_integration_state(c.stored)), c.integration);
            EXPECT_EQ(normalize_agent_launch_mode(std::string(c.stored)), c.launch);
        });
    EXPECT_EQ(normalize_agent_launch_mode(std::nullopt), "auto");
}

TEST(TaskJsonForms, CamelCaseFormHasExactlyTheRecordKeysInOrder) {
    Task task;
    task.id = "t1";
    task.agent_last_error_retryable = true;
    task.worktree_path = std::string("/w/\xff");
    const json::object camel = task_to_json_value(task, TaskKeys::camel_case);
    const std::vector<std::string> expected = {
        "id", "groupId", "title", "description", "position", "agentId", "agentModel", "agentReasoningLevel",
        "agentSettingsJson", "agentLaunchMode", "titlePending", "taskPhase", "activeAgentSessionId", "promptQueueCount",
        "childTaskCount", "approvedPlanArtifactId", "conversationId", "agentStatus", "agentStatusUpdatedAt",
        "agentLastError", "agentLastErrorKind", "agentLastErrorRetryable", "agentLastErrorContextJson",
        "worktreeBranch", "baseBranch", "baseCommit", "worktreeState", "worktreeStateUpdatedAt", "worktreePath",
        "worktreeLastVerifiedAt", "worktreeLastError", "worktreeLastErrorCode", "integrationState",
        "integrationStateUpdatedAt", "integrationLastError", "integrationLastErrorCode", "checkpointCommit",
        "sourceTaskId", "sourceCheckpointId", "pipelineDecisions", "linearIssueId", "linearIssueIdentifier",
        "linearIssueUrl", "externalSource", "lastAccessed", "uiStateJson", "deletionState", "deletionJobId",
        "deletionError", "deletionRequestedAt", "deletedAt", "createdAt", "updatedAt"};
    EXPECT_EQ(keys_of(camel), expected);
    EXPECT_EQ(camel.at("externalSource"), json::value(nullptr));
    EXPECT_EQ(camel.at("agentLastErrorRetryable"), json::value(true));
    EXPECT_EQ(camel.at("worktreePath"), json::value("/w/\xEF\xBF\xBD"));
    EXPECT_EQ(camel.at("agentStatus"), json::value("idle"));

    const json::object snake = task_to_json_value(task, TaskKeys::snake_case);
    ASSERT_EQ(snake.size(), task_record_field_count);
    std::size_t i = 0;
    for (const auto& member : snake) EXPECT_EQ(std::string_view(member.key()), task_json_keys()[i++].first);
    EXPECT_EQ(snake.at("external_source"), json::value(nullptr));
    EXPECT_EQ(snake.at("agent_last_error_retryable"), json::value(true));

    std::string with_env;
    write_task_with_environment(with_env, TaskWithEnvironment{.task = task});
    EXPECT_EQ(parse(with_env).as_object().size(), task_record_field_count);
    with_env.clear();
    write_task_with_environment(with_env, TaskWithEnvironment{.task = task, .environment_id = "e1",
                                                              .environment_ids = std::vector<std::string>{"e1"}});
    const auto env = parse(with_env).as_object();
    EXPECT_EQ(env.at("environmentId"), json::value("e1"));
    EXPECT_FALSE(env.contains("originEnvironmentId"));
}

class TaskReaders : public ::testing::Test {
protected:
    TaskDatabase db;
};

TEST_F(TaskReaders, EachReaderAppliesItsOwnLivenessRule) {
    db.add_group("g-trash");
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'g-trash'");
    db.add_task("live");
    db.add_task("trashed", "g1", 1, "deleted_at", "'2025-01-01 00:00:00'");
    db.add_task("deleting", "g1", 2, "deletion_state", "'deleting'");
    db.add_task("in-trashed-group", "g-trash", 0);
    db.add_task("job-failed", "g1", 3);
    db.exec("INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, mode, state) "
            "VALUES ('j1', 'task', 'job-failed', 'soft_delete', 'failed')");
    auto c = db.connection();

    struct Case {
        std::string_view name;
        bool by_id, row, scope, context;
    };
    for_each_case<Case>(
        {
            {"live", true, true, true, true},
            {"trashed", false, false, false, true},
            {"deleting", false, true, false, true},
            {"in-trashed-group", false, true, false, true},
            {"job-failed", true, true, false, true},
            {"unknown", false, false, false, false},
        },
        [&](const Case& k) {
            EXPECT_EQ(find_task_by_id(*c, k.name)->has_value(), k.by_id);
            EXPECT_EQ(find_task_row(*c, k.name)->has_value(), k.row);
            EXPECT_EQ(find_live_task_scope(*c, k.name)->has_value(), k.scope);
            EXPECT_EQ(find_task_workspace_context(*c, k.name)->has_value(), k.context);
            auto any = get_task_row(*c, k.name);
            EXPECT_EQ(any.has_value(), k.name != "unknown");
            if (!any) {
                EXPECT_EQ(any.error().kind, db_lifecycle::DbErrorKind::not_found);
            }
        });

    auto scope = find_live_task_scope(*c, "live");
    ASSERT_TRUE(scope && *scope);
    EXPECT_EQ((*scope)->project_id, "p1");
    EXPECT_EQ((*scope)->board_id, "b1");
}

TEST_F(TaskReaders, LiveGroupCheckRefusesTrashedAncestorsAndDeletionJobs) {
    db.exec("INSERT INTO Workspace (id, project_id, title) VALUES ('w2', 'p1', 'Other');"
            "INSERT INTO Board (id, workspace_id, board_type, title, updated_at, deleted_at) "
            "VALUES ('b-trash', 'w2', 'task', 'Old', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
    db.add_group("g-old-board", "b-trash");
    db.add_group("g-job");
    db.exec("INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, mode, state) "
            "VALUES ('j1', 'task_group', 'g-job', 'soft_delete', 'failed')");
    auto c = db.connection();
    EXPECT_EQ(require_live_task_group(*c, "g1").value_or(""), "g1");
    for (std::string_view group : {"g-old-board", "g-job", "nope"}) {
        auto refused = require_live_task_group(*c, group);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, group_unavailable_message(group));
    }
}

TEST_F(TaskReaders, RowsReadPositionallyAndByNameAgree) {
    db.add_task("t1", "g1", 4, "agent_status, created_at, agent_last_error_retryable, worktree_state",
                "' waiting ', '2025-03-01 09:15:00', 0, 'broken'");
    auto c = db.connection();
    auto row = get_task_row(*c, "t1");
    ASSERT_TRUE(row) << row.error().message;
    auto statement = c->prepare("SELECT * FROM Task WHERE id = 't1'");
    ASSERT_TRUE(statement && *statement->step());
    auto by_name = read_task_row_by_name(*statement);
    ASSERT_TRUE(by_name) << by_name.error().message;
    EXPECT_EQ(*row, *by_name);

    const Task task = *find_task_by_id(*c, "t1").value();
    EXPECT_EQ(task.agent_status, AgentStatus::needs_input);
    EXPECT_EQ(task.created_at, "2025-03-01T09:15:00Z");
    EXPECT_EQ(task.agent_last_error_retryable, std::optional<bool>(false));
    EXPECT_EQ(task.worktree_state, WorktreeState::broken);
    EXPECT_EQ(task.position, 4);

    // A NULL where a text is required is a column read error.
    auto broken = c->prepare("SELECT NULL, group_id, " + task_columns_sql().substr(task_columns_sql().find("title")) +
                             " FROM Task");
    ASSERT_TRUE(broken) << broken.error().message;
    auto failed = read_task_row(*broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Invalid column type Null at index: 0, name: NULL");
}

TEST_F(TaskReaders, HydrationCountsQueuedPromptsOfTheCurrentRunAndLiveChildren) {
    db.add_task("run", "g1", 0);
    db.add_task("exec", "g1", 1);
    db.add_task("plan", "g1", 2, "task_phase", "'planning'");
    db.add_task("parent", "g1", 3);
    for (int i = 0; i < 3; ++i) {
        db.add_task(fmt::format("child{}", i), "g1", 4 + i, "deleted_at", i == 0 ? "CURRENT_TIMESTAMP" : "NULL");
        db.exec(fmt::format("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, "
                            "parent_task_agent_session_id) VALUES ('d{0}', 'parent', 'child{0}', 'claude', 's')",
                            i));
    }
    db.exec(R"(INSERT INTO TaskAgentSession (id, task_id, agent_id) VALUES ('old', 'run', 'claude'), ('cur', 'run', 'claude');
               UPDATE Task SET active_agent_session_id = 'cur' WHERE id = 'run';
               INSERT INTO TaskPromptQueueItem (id, task_id, text, task_agent_session_id)
                 VALUES ('q1', 'run', 'a', 'cur'), ('q2', 'run', 'b', 'cur'), ('q3', 'run', 'c', 'old');
               INSERT INTO TaskPromptQueueItem (id, task_id, text) VALUES ('q4', 'exec', 'd'), ('q5', 'plan', 'e');)");
    auto c = db.connection();
    std::vector<TaskRow> rows;
    for (std::string_view id : {"run", "exec", "plan", "parent", "run"}) rows.push_back(*get_task_row(*c, id));
    auto records = task_external_source::hydrate_task_records(*c, rows);
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_EQ(records->size(), 5u);
    EXPECT_EQ((*records)[0].prompt_queue_count, 2u);
    EXPECT_EQ((*records)[1].prompt_queue_count, 1u);
    EXPECT_EQ((*records)[2].prompt_queue_count, 0u);
    EXPECT_EQ((*records)[3].child_task_count, 2u);
    EXPECT_EQ((*records)[4], (*records)[0]);
    EXPECT_TRUE(task_external_source::hydrate_task_records(*c, {})->empty());
}

TEST_F(TaskReaders, HydrationOfFortyThousandTasksIsOneBatch) {
    // The search triggers scan their index on every insert; a bulk seed
    // does without them.
    db.exec("DROP TRIGGER search_idx_task_ai; DROP TRIGGER search_item_task_ai;");
    db.exec(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999)
               INSERT INTO Task (id, group_id, title, position) SELECT 'bulk' || i, 'g1', 'T', i FROM n;
               INSERT INTO TaskPromptQueueItem (id, task_id, text) VALUES ('q', 'bulk39999', 'x');)");
    auto c = db.connection();
    auto statement = c->prepare("SELECT " + task_columns_sql() + " FROM Task ORDER BY position");
    ASSERT_TRUE(statement);
    auto tasks = load_hydrated_tasks(*c, *statement);
    ASSERT_TRUE(tasks) << tasks.error().message;
    ASSERT_EQ(tasks->size(), 40000u);
    EXPECT_EQ(tasks->back().prompt_queue_count, 1u);
    EXPECT_EQ(tasks->front().prompt_queue_count, 0u);
}

TEST_F(TaskReaders, GroupListSkipsDelegatedChildrenAndKeepsTasksOfATrashedGroup) {
    db.add_task("a", "g1", 1);
    db.add_task("b", "g1", 0);
    db.add_task("child", "g1", 2);
    db.exec("INSERT INTO TaskDelegation (id, parent_task_id, child_task_id, provider, parent_task_agent_session_id) "
            "VALUES ('d', 'a', 'child', 'codex', 's')");
    auto c = db.connection();
    auto listed = list_group_tasks(*c, "g1");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "b");
    EXPECT_EQ((*listed)[1].child_task_count, 1u);
    db.exec("UPDATE TaskGroup SET deleted_at = CURRENT_TIMESTAMP WHERE id = 'g1'");
    EXPECT_EQ(list_group_tasks(*c, "g1")->size(), 2u);
    db.exec("UPDATE TaskGroup SET deletion_state = 'deleting' WHERE id = 'g1'");
    EXPECT_TRUE(list_group_tasks(*c, "g1")->empty());
}

}  // namespace
}  // namespace dovrel::services::tasks

namespace dovrel::services::task_external_source {
namespace {

using dovrel::testing::for_each_case;

json::value parse(std::string_view text) { return json::read(text).value_or(json::value()); }

TaskExternalSource github(std::string external_id, std::optional<std::string> url, std::string metadata) {
    return TaskExternalSource{.kind = "github_issue",
                              .external_id = std::move(external_id),
                              .label = "o/r#7",
                              .url = std::move(url),
                              .metadata = parse(metadata).as_object()};
}

constexpr std::string_view good_metadata =
    R"({"version":1,"issueNumber":7,"repositoryFullName":" o/r ","repositoryId":"R","workspaceRepositoryId":"WR"})";

TEST(TaskExternalSource, NormalisationRulesAndTheirMessages) {
    using Source = std::optional<TaskExternalSource>;
    struct Case {
        std::string_view name;
        Source source;
        std::optional<std::string> linear_id, linear_identifier, linear_url;
        std::string_view error;  // empty: accepted
    };
    const auto md = [](std::string_view m) { return std::string(m); };
    for_each_case<Case>(
        {
            {"identifier without id", std::nullopt, std::nullopt, "ENG-1", std::nullopt,
             "Linear issue identity requires an id"},
            {"blank kind", TaskExternalSource{.kind = " ", .external_id = "x", .label = "l"}, {}, {}, {},
             "external source kind must not be empty"},
            {"bad url", TaskExternalSource{.kind = "jira", .external_id = "x", .label = "l", .url = "not a url"}, {},
             {}, {}, "external source URL must be a valid URL"},
            {"userinfo refused",
             TaskExternalSource{.kind = "jira", .external_id = "x", .label = "l", .url = "https://u:p@h.example/x"},
             {}, {}, {}, "external source URL must be a valid URL"},
            {"linear extra member",
             TaskExternalSource{.kind = "linear_issue", .external_id = "x", .label = "l",
                                .metadata = parse(R"({"version":1,"x":2})").as_object()},
             {}, {}, {}, "Linear issue metadata has an invalid shape"},
            {"github accepted with query and slash",
             github("https://github.com/o/r/issues/7", "https://github.com/o/r/issues/7/?a=1#c", md(good_metadata)), {},
             {}, {}, ""},
            {"github upper-case repository",
             github("https://github.com/o/r/issues/7", "https://github.com/o/r/issues/7",
                    R"({"version":1,"issueNumber":7,"repositoryFullName":"O/R","repositoryId":"R","workspaceRepositoryId":"WR"})"),
             {}, {}, {}, "GitHub repository metadata does not match the issue URL"},
            {"github pull", github("https://github.com/o/r/pull/7", "https://github.com/o/r/pull/7", md(good_metadata)),
             {}, {}, {}, "GitHub issue URL must use /owner/repository/issues/number"},
            {"github zero", github("https://github.com/o/r/issues/0", "https://github.com/o/r/issues/0", md(good_metadata)),
             {}, {}, {}, "GitHub issue URL requires a positive issue number"},
            {"github ftp", github("ftp://github.com/o/r/issues/7", "ftp://github.com/o/r/issues/7", md(good_metadata)),
             {}, {}, {}, "GitHub issue URLs must use HTTP or HTTPS"},
            {"github float number",
             github("https://github.com/o/r/issues/7", "https://github.com/o/r/issues/7",
                    R"({"version":1,"issueNumber":7.0,"repositoryFullName":"o/r","repositoryId":"R","workspaceRepositoryId":"WR"})"),
             {}, {}, {}, "GitHub issue metadata requires a positive issueNumber"},
            {"github without url", github("https://github.com/o/r/issues/7", std::nullopt, md(good_metadata)), {}, {},
             {}, "GitHub issue sources require a URL"},
            {"third kind with legacy id",
             TaskExternalSource{.kind = "jira", .external_id = "x", .label = "l",
                                .metadata = parse(R"({"any":[1]})").as_object()},
             "LIN-1", {}, {}, "legacy Linear identity conflicts with the external task source"},
        },
        [](const Case& c) {
            auto result = normalize_external_source(c.source, c.linear_id, c.linear_identifier, c.linear_url);
            if (c.error.empty()) {
                ASSERT_TRUE(result) << result.error();
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), c.error);
            }
        });

    auto normalized = normalize_external_source(
        github("https://github.com/o/r/issues/7", "https://github.com/o/r/issues/7/?a=1#c", std::string(good_metadata)),
        {}, {}, {});
    ASSERT_TRUE(normalized && *normalized);
    EXPECT_EQ((*normalized)->source.url, "https://github.com/o/r/issues/7");
    EXPECT_EQ((*normalized)->columns.metadata_json,
              R"({"issueNumber":7,"repositoryFullName":"o/r","repositoryId":"R","version":1,"workspaceRepositoryId":"WR"})");
    EXPECT_EQ((*normalized)->columns.linear_issue_id, std::nullopt);

    auto legacy = normalize_external_source(std::nullopt, " LIN-1 ", std::nullopt, std::nullopt);
    ASSERT_TRUE(legacy && *legacy);
    EXPECT_EQ((*legacy)->source.label, "LIN-1");
    EXPECT_EQ((*legacy)->columns.metadata_json, R"({"version":1})");
    EXPECT_EQ((*legacy)->columns.linear_issue_id, "LIN-1");
    EXPECT_EQ(normalize_external_source(std::nullopt, {}, {}, {}).value(), std::nullopt);
}

TEST(TaskExternalSource, ProjectionDegradesInsteadOfFailing) {
    std::optional<std::string> kind = "github_issue", id = "x", blank = " ", url = "nope", none, linear = "L-1";
    std::string metadata = "[1]";
    auto project = [&](const std::optional<std::string>& k, const std::optional<std::string>& i,
                       const std::optional<std::string>& l, const std::optional<std::string>& u,
                       const std::optional<std::string>& lin) {
        return project_task_external_source(
            "t1", StoredExternalSourceColumns{&k, &i, &l, &u, &metadata, &lin, &none, &none});
    };
    EXPECT_EQ(project(kind, id, blank, none, none), std::nullopt);
    auto degraded = project(kind, id, id, url, none);
    ASSERT_TRUE(degraded);
    EXPECT_EQ(degraded->url, std::nullopt);
    EXPECT_TRUE(degraded->metadata.empty());
    auto from_legacy = project(none, none, none, none, linear);
    ASSERT_TRUE(from_legacy);
    EXPECT_EQ(from_legacy->kind, "linear_issue");
    EXPECT_EQ(from_legacy->label, "L-1");
    EXPECT_EQ(json::value(from_legacy->metadata), parse(R"({"version":1})"));
}

}  // namespace
}  // namespace dovrel::services::task_external_source
