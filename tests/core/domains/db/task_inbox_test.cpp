// The task inbox collection through the `db` dispatcher on a real database:
// the listing with its grouping, order, filters and in-view rule; receipts;
// the events after each change; argument errors.

#include "core/domains/db/dispatcher.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_view.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/task_inbox_seed.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;

class TaskInbox : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = db_.pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(testing::task_inbox_seed_sql)) << (*c)->last_error_message();
        listener_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel != "task-inbox:updated") return;
            std::lock_guard lock(mutex_);
            events_.push_back(e.payload);
        });
    }
    void TearDown() override {
        runtime::event_emitter::emitter().remove_listener(listener_);
        services::tasks::set_task_view_sources({});
    }

    json::value ok(std::string_view command, std::string_view args) {
        auto r = handle_db_command(command, args);
        EXPECT_TRUE(r) << command << " " << args << ": " << (r ? "" : r.error());
        return r.value_or(nullptr);
    }
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::int64_t count(std::string_view sql) {
        auto c = db_.pool().get();
        return c ? (*c)->query_int(sql).value_or(-1) : -1;
    }
    // "task/status" of each listed item, grouped as listed.
    static std::string shape(const json::value& list) {
        std::string out;
        for (const auto& p : list.at("groups").as_array()) {
            out += std::string(p.at("projectId").as_string()) + "{";
            for (const auto& w : p.at("workspaces").as_array()) {
                out += std::string(w.at("workspaceId").as_string()) + "[";
                for (const auto& i : w.at("items").as_array()) {
                    out += std::string(i.at("taskId").as_string()) + "/" + std::string(i.at("statusUpdatedAt").as_string()) + " ";
                }
                out += "]";
            }
            out += "}";
        }
        return out;
    }

    testing::ActiveTestDatabase db_;
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::uint64_t listener_ = 0;
};

TEST_F(TaskInbox, ListsOpenNotificationsGroupedNewestFirst) {
    for (auto args : {"null", "{}", "[]", R"({"anything":1})"}) {
        auto list = ok("taskInbox:list", args);
        EXPECT_EQ(json::write(list.at("counts")),
                  R"({"failed":0,"needsInput":5,"readyToReview":0,"running":0,"actionable":5})");
        EXPECT_EQ(shape(list), "P1{W1[T1/s2 T2/s1 T1/s1 ]W2[T3/s1 ]}P2{W3[T4/s1 ]}");
    }
    auto list = ok("taskInbox:list", "{}");
    const auto& group = list.at("groups").at(0).as_object();
    EXPECT_EQ(group.at("projectName"), "Alpha");
    EXPECT_EQ(group.at("workspaces").at(0).at("workspaceTitle"), "Main");
    EXPECT_EQ(json::write(group.at("workspaces").at(0).at("items").at(0)),
              R"({"taskId":"T1","projectId":"P1","projectName":"Alpha","projectPath":"/p1","workspaceId":"W1",)"
              R"("workspaceTitle":"Main","title":"First","status":"needs_input","kind":"needsInput","priority":0,)"
              R"("statusUpdatedAt":"s2","conversationId":null,"agentId":"claude","agentModel":"opus","lastError":null,)"
              R"("createdAt":"2024-03-01T00:00:05.000Z","updatedAt":"2024-02-01T10:00:00Z",)"
              R"("isCurrentProject":false,"isCurrentWorkspace":false})");
    EXPECT_EQ(list.at("groups").at(0).at("workspaces").at(1).at("items").at(0).at("status"), "starting");
    EXPECT_TRUE(take_events().empty());
}

TEST_F(TaskInbox, LeavesOutTasksTheUserIsLookingAt) {
    std::optional<services::tasks::ActiveContextIds> context = services::tasks::ActiveContextIds{"P1", "W1"};
    services::tasks::set_task_view_sources(
        {[](std::string_view owner) { return owner == "task:T4"; }, [&] { return context; }});
    auto list = ok("taskInbox:list", "{}");
    EXPECT_EQ(list.at("counts").at("needsInput"), 3);
    EXPECT_EQ(shape(list), "P1{W1[T1/s2 T1/s1 ]W2[T3/s1 ]}");
    // Another workspace current: T2 is listed again.
    context = services::tasks::ActiveContextIds{"P1", "W2"};
    EXPECT_EQ(shape(ok("taskInbox:list", "{}")), "P1{W1[T1/s2 T2/s1 T1/s1 ]W2[T3/s1 ]}");
}

TEST_F(TaskInbox, MarkHandledWritesOneReceiptPerOccurrence) {
    EXPECT_EQ(json::write(ok("taskInbox:markHandled",
                             R"({"taskId":"T1","kind":"needsInput","statusUpdatedAt":"s2","reason":"acknowledged"})")),
              R"({"ok":true})");
    EXPECT_EQ(take_events(),
              std::vector<std::string>{R"({"reason":"receipt_changed","taskId":"T1","projectId":null,"workspaceId":null})"});
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxNotification WHERE task_id = 'T1'"), 1);
    // Again, as an array and with the object form of the names: one receipt, the second reason.
    ok("taskInbox:markHandled", R"(["T1",{"needsInput":null},"s2","dismissed"])");
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt WHERE task_id = 'T1' AND status_updated_at = 's2' "
                    "AND handled_reason = 'dismissed' AND handled_at LIKE '____-__-__T__:__:__.___Z'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt"), 1);
    // An occurrence without a notification still gets its receipt.
    ok("taskInbox:markHandled", R"({"taskId":"T3","kind":"needsInput","statusUpdatedAt":"zz","reason":"opened_workspace"})");
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt"), 2);
    EXPECT_EQ(ok("taskInbox:list", "{}").at("counts").at("needsInput"), 4);
}

TEST_F(TaskInbox, ArgumentErrorsChangeNothing) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view args;
    };
    for_each_case<Case>(
        {
            {"reason outside the names", "taskInbox:markHandled",
             R"({"taskId":"T1","kind":"needsInput","statusUpdatedAt":"s2","reason":"later"})"},
            {"kind outside the names", "taskInbox:markHandled",
             R"({"taskId":"T1","kind":"failed","statusUpdatedAt":"s2","reason":"dismissed"})"},
            {"missing key", "taskInbox:markHandled", R"({"taskId":"T1","kind":"needsInput","reason":"dismissed"})"},
            {"not a string", "taskInbox:markHandled",
             R"({"taskId":7,"kind":"needsInput","statusUpdatedAt":"s2","reason":"dismissed"})"},
            {"null", "taskInbox:markHandled", "null"},
            {"short array", "taskInbox:markWorkspaceHandled", R"(["P1"])"},
            {"list with one element", "taskInbox:list", "[1]"},
            {"clear with a number", "taskInbox:clear", "5"},
            {"not json", "taskInbox:clear", "{"},
        },
        [&](const Case& c) {
            auto r = handle_db_command(c.command, c.args);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with("__IPC_ERR__")) << r.error();
        });
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxNotification"), 8);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(TaskInbox, MarkWorkspaceHandledTakesTheWholeWorkspace) {
    EXPECT_EQ(json::write(ok("taskInbox:markWorkspaceHandled", R"({"projectId":"P1","workspaceId":"W1"})")),
              R"({"ok":true})");
    EXPECT_EQ(take_events(),
              std::vector<std::string>{R"({"reason":"receipt_changed","taskId":null,"projectId":"P1","workspaceId":"W1"})"});
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt WHERE handled_reason = 'opened_workspace'"), 3);
    EXPECT_EQ(shape(ok("taskInbox:list", "{}")), "P2{W3[T4/s1 ]}P1{W2[T3/s1 ]}");
    // Nothing left there, or no such workspace: ok, and no event.
    ok("taskInbox:markWorkspaceHandled", R"({"projectId":"P1","workspaceId":"W1"})");
    ok("taskInbox:markWorkspaceHandled", R"(["P9","W9"])");
    EXPECT_TRUE(take_events().empty());
}

TEST_F(TaskInbox, ClearDismissesEverythingOrNothing) {
    // A receipt the database refuses: the whole clear is undone.
    auto exec = [&](std::string_view sql) {
        auto c = db_.pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->last_error_message();
    };
    exec("CREATE TRIGGER refuse_receipt BEFORE INSERT ON TaskInboxReceipt WHEN NEW.task_id = 'T6' "
         "BEGIN SELECT RAISE(ABORT, 'receipt refused'); END;");
    auto refused = handle_db_command("taskInbox:clear", "{}");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("receipt refused"), std::string::npos) << refused.error();
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxNotification"), 8);
    EXPECT_TRUE(take_events().empty());
    exec("DROP TRIGGER refuse_receipt;");

    // Receipts for the seven needsInput notifications (live or not); all eight removed.
    EXPECT_EQ(json::write(ok("taskInbox:clear", "null")), R"({"ok":true,"clearedCount":7})");
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxReceipt WHERE handled_reason = 'dismissed'"), 7);
    EXPECT_EQ(count("SELECT count(*) FROM TaskInboxNotification"), 0);
    // Empty: still answered and announced.
    EXPECT_EQ(json::write(ok("taskInbox:clear", "[]")), R"({"ok":true,"clearedCount":0})");
    const std::string all_null = R"({"reason":"receipt_changed","taskId":null,"projectId":null,"workspaceId":null})";
    EXPECT_EQ(take_events(), (std::vector<std::string>{all_null, all_null}));
    EXPECT_EQ(json::write(ok("taskInbox:list", "{}").at("groups")), "[]");
}

}  // namespace
}  // namespace dovrel::domains::db
