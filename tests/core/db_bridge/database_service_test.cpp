#include "core/db_bridge/database_service.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovrel::db_bridge {
namespace {

using dovrel::testing::for_each_case;

TEST(DatabaseErrorEnvelope, ClassifiesMessagesByTheFirstMatchingRule) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"remote base branch with description", "git: remote_base_branch_refresh_failed: origin/main is gone",
             R"(__IPC_ERR__{"category":"git","code":"REMOTE_BASE_BRANCH_REFRESH_FAILED","detail":"git: remote_base_branch_refresh_failed: origin/main is gone","retryable":true}__END__origin/main is gone)"},
            {"remote base branch marker followed by spaces only", "remote_base_branch_refresh_failed:   ",
             R"(__IPC_ERR__{"category":"git","code":"REMOTE_BASE_BRANCH_REFRESH_FAILED","detail":"remote_base_branch_refresh_failed:   ","retryable":true}__END__Could not refresh the selected remote base branch. Try again or select a local branch.)"},
            {"remote base branch marker is case-sensitive", "REMOTE_BASE_BRANCH_REFRESH_FAILED: x",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"REMOTE_BASE_BRANCH_REFRESH_FAILED: x"}__END__Database request failed. Please try again.)"},
            {"utility transcript has only category and code", "Utility_Transcript_Not_Resumable: abc",
             R"(__IPC_ERR__{"category":"agent_session","code":"UTILITY_TRANSCRIPT_NOT_RESUMABLE","retryable":false}__END__This conversation belongs to a Dovrel utility and cannot be attached or resumed.)"},
            {"utility transcript marker only counts at the start", "resume failed: utility_transcript_not_resumable: x",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"resume failed: utility_transcript_not_resumable: x"}__END__Database request failed. Please try again.)"},
            {"remote base branch marker anywhere, even after another rule's marker",
             "utility_transcript_not_resumable: remote_base_branch_refresh_failed:",
             R"(__IPC_ERR__{"category":"git","code":"REMOTE_BASE_BRANCH_REFRESH_FAILED","detail":"utility_transcript_not_resumable: remote_base_branch_refresh_failed:","retryable":true}__END__Could not refresh the selected remote base branch. Try again or select a local branch.)"},
            {"prompt queue without a foreign key refusal falls through", "task prompt queue add failed: database is busy",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_BUSY","detail":"task prompt queue add failed: database is busy","retryable":true}__END__The database is busy. Please try again.)"},
            {"worktree cleanup keeps the message", "Worktree cleanup failed: busy",
             R"(__IPC_ERR__{"category":"git","code":"cleanup_failed","detail":"Worktree cleanup failed: busy"}__END__Worktree cleanup failed: busy)"},
            {"prompt queue foreign key", "task prompt queue add failed: FOREIGN KEY constraint failed",
             R"(__IPC_ERR__{"category":"task_queue","code":"TASK_QUEUE_TASK_NOT_FOUND","detail":"task prompt queue add failed: FOREIGN KEY constraint failed"}__END__This task is no longer available. Reopen the task and try again.)"},
            {"unique constraint in upper case", "UNIQUE CONSTRAINT FAILED: Project.id",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"UNIQUE CONSTRAINT FAILED: Project.id"}__END__Failed to save data. Please try again.)"},
            {"constraint wins over contention", "database is locked; CHECK constraint failed",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"database is locked; CHECK constraint failed"}__END__Failed to save data. Please try again.)"},
            {"locked database is busy and retryable", "database is locked",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_BUSY","detail":"database is locked","retryable":true}__END__The database is busy. Please try again.)"},
            {"contention marker", "retryable:database_contention: writer",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_BUSY","detail":"retryable:database_contention: writer","retryable":true}__END__The database is busy. Please try again.)"},
            {"missing table", "no such table: Board",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"no such table: Board"}__END__The database is not ready. Please restart the app and try again.)"},
            {"migration", "Migration 12 pending",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"Migration 12 pending"}__END__The database is not ready. Please restart the app and try again.)"},
            {"anything else", "disk I/O error",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"disk I/O error"}__END__Database request failed. Please try again.)"},
            {"empty message", "",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":""}__END__Database request failed. Please try again.)"},
            {"detail is escaped as JSON", "bad \"quote\"\nline",
             R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"bad \"quote\"\nline"}__END__Database request failed. Please try again.)"},
        },
        [](const Case& c) { EXPECT_EQ(classify_error_message(c.input), c.expected); });
}

TEST(DatabaseErrorEnvelope, ClassifiesJsonReaderFailuresWithTheirPosition) {
    // An empty argument text: the reader's end-of-input reason at line 1.
    auto empty = json::read("");
    ASSERT_FALSE(empty);
    const std::string detail = empty.error().message();
    EXPECT_TRUE(detail.ends_with(" at line 1 column 0")) << detail;
    EXPECT_EQ(classify_error(empty.error()),
              R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":")" + detail +
                  R"("}__END__Database request failed. Please try again.)");

    // A reason that mentions a schema reads as a database that is not ready.
    const json::ReadError schema{.reason = "unknown schema field", .line = 3, .column = 7};
    EXPECT_EQ(classify_error(schema),
              R"(__IPC_ERR__{"category":"database","code":"DATABASE_ERROR","detail":"unknown schema field at line 3 column 7"}__END__The database is not ready. Please restart the app and try again.)");
}

TEST(DatabaseErrorEnvelope, BuildsEnvelopeMembersInKeyOrder) {
    EXPECT_EQ(ipc_error("C", "cat", "msg"), R"(__IPC_ERR__{"category":"cat","code":"C"}__END__msg)");
    EXPECT_EQ(ipc_error("C", "cat", "msg", "d", false),
              R"(__IPC_ERR__{"category":"cat","code":"C","detail":"d","retryable":false}__END__msg)");
}

}  // namespace
}  // namespace dovrel::db_bridge
