#include "core/domains/task_creation_runtime/task_source_control.hpp"

#include "core/git/status_watcher.hpp"
#include "core/runtime/event_emitter.hpp"

#include <gtest/gtest.h>

namespace dovrel::services::task_source_control {
namespace {

namespace ctx = task_checkout_context;
namespace gsw = git::status_watcher;

struct FakeWatcher : gsw::StatusWatcher {
    std::expected<void, std::string> register_external_repository(std::int64_t key, std::string_view path) override {
        if (!fail.empty()) return std::unexpected(fail);
        holds.emplace_back(key, std::string(path));
        return {};
    }
    void release_external_repository(std::int64_t, std::string_view path) override { released.emplace_back(path); }
    void request_refresh(std::string_view, gsw::RefreshMode mode) override { modes.push_back(mode); }
    void publish_resident_snapshot() override { ++snapshots; }
    std::string fail;
    std::vector<std::pair<std::int64_t, std::string>> holds;
    std::vector<std::string> released;
    std::vector<gsw::RefreshMode> modes;
    int snapshots = 0;
};

ctx::TaskCheckoutTarget target(std::string task, ctx::CheckoutOwner owner, std::string path) {
    ctx::TaskCheckoutTarget t;
    t.projectId = "P";
    t.workspaceId = "W";
    t.taskId = std::move(task);
    t.checkoutOwner = owner;
    t.checkoutPath = path;
    t.executionPath = std::move(path);
    return t;
}

class TaskSourceControl : public ::testing::Test {
protected:
    void SetUp() override {
        reset_owners_for_tests();
        listener_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            if (e.channel == repo_set_channel) events.push_back(*json::read(e.payload));
        });
    }
    void TearDown() override {
        runtime::event_emitter::emitter().remove_listener(listener_);
        gsw::install_watcher(nullptr);
    }
    std::expected<AcquireResult, std::string> acquire(std::string owner, std::string task, ctx::CheckoutOwner kind,
                                                      std::string path = "/repo/wt/") {
        return acquire_task_source_control_with(owner, "P", "W", task, [&](auto, auto, auto) {
            return std::expected<ctx::TaskCheckoutTarget, std::string>(target(task, kind, path));
        });
    }
    std::vector<json::value> events;
    std::uint64_t listener_ = 0;
};

TEST_F(TaskSourceControl, WithoutAWatcherTheTaskIsAnnouncedInErrorAndLaterGenerationsGrow) {
    EXPECT_EQ(acquire("O", "T1", ctx::CheckoutOwner::task).error(), "Git status watcher is unavailable");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("status"), "loading");
    EXPECT_EQ(json::write(events[0].at("repoPaths")), R"(["/repo/wt"])");
    EXPECT_EQ(events[1].at("status"), "error");
    EXPECT_EQ(events[1].at("error"), "Git status watcher is unavailable");
    EXPECT_TRUE(events[1].at("repoPaths").as_array().empty());
    EXPECT_GT(events[1].at("contextGeneration").to_number<std::uint64_t>(), events[0].at("contextGeneration").to_number<std::uint64_t>());
    // The failed owner is gone: the same id may acquire again.
    EXPECT_EQ(acquire("O", "T1", ctx::CheckoutOwner::task).error(), "Git status watcher is unavailable");
    EXPECT_GT(events[2].at("contextGeneration").to_number<std::uint64_t>(), events[1].at("contextGeneration").to_number<std::uint64_t>());
}

TEST_F(TaskSourceControl, OwnersShareOneProjectionUntilTheLastRelease) {
    auto watcher = std::make_shared<FakeWatcher>();
    gsw::install_watcher(watcher);
    auto first = acquire("A", "T2", ctx::CheckoutOwner::task);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->targetKind, "task");
    EXPECT_EQ(first->targetId, "T2");
    ASSERT_TRUE(acquire("A", "T2", ctx::CheckoutOwner::task));
    ASSERT_TRUE(acquire("B", "T2", ctx::CheckoutOwner::task));
    ASSERT_EQ(events.size(), 2u);  // one "loading", one "ready"
    EXPECT_EQ(events[1].at("status"), "ready");
    EXPECT_EQ(events[1].at("target").at("id"), "T2");
    EXPECT_EQ(watcher->holds.size(), 2u);
    EXPECT_EQ(watcher->holds[0].first, residency_owner_key);
    EXPECT_EQ(watcher->modes[0], gsw::RefreshMode::full);

    EXPECT_EQ(acquire("A", "T3", ctx::CheckoutOwner::task).error(),
              "task source-control owner A is already registered for another task");
    EXPECT_EQ(acquire("C", "T2", ctx::CheckoutOwner::task, "/elsewhere").error(),
              "task source-control projection identity changed while active: T2");

    ASSERT_TRUE(release_task_source_control("A"));
    EXPECT_EQ(events.size(), 2u);
    ASSERT_TRUE(release_task_source_control("B"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].at("status"), "ready");
    EXPECT_TRUE(events[2].at("repoPaths").as_array().empty());
    EXPECT_GT(events[2].at("contextGeneration").to_number<std::uint64_t>(), events[1].at("contextGeneration").to_number<std::uint64_t>());
    EXPECT_EQ(watcher->released.size(), 2u);
    EXPECT_TRUE(release_task_source_control("never"));

    // A workspace target only registers the owner.
    auto workspace = acquire("D", "T4", ctx::CheckoutOwner::workspace);
    ASSERT_TRUE(workspace);
    EXPECT_EQ(workspace->targetKind, "workspace");
    EXPECT_EQ(workspace->targetId, "W");
    EXPECT_EQ(events.size(), 3u);

    watcher->fail = "Git status watcher repo limit reached (64)";
    EXPECT_EQ(acquire("E", "T5", ctx::CheckoutOwner::task).error(), "Git status watcher repo limit reached (64)");
    EXPECT_EQ(events.back().at("status"), "error");
}

TEST(TaskSourceControlPaths, NormalisedLikeTheWatcher) {
    EXPECT_EQ(normalize_checkout_path("  /a/./b//c/ "), "/a/b/c");
    EXPECT_EQ(normalize_checkout_path(" "), std::nullopt);
    EXPECT_EQ(gsw::refresh_mode_from_word("branchSwitch"), gsw::RefreshMode::full);
    EXPECT_EQ(gsw::refresh_mode_from_word("manual"), gsw::RefreshMode::full_manual);
    EXPECT_EQ(gsw::refresh_mode_from_word("other"), gsw::RefreshMode::light);
}

}  // namespace
}  // namespace dovrel::services::task_source_control
