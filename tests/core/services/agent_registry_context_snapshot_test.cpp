// The active-context registry snapshot: sequences per context, stale jobs
// dropped before and after their build, republication, clearing, and the
// failed envelopes.

#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_registry_context_snapshot.hpp"
#include "tests/support/active_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dovrel::services::agent_registry_runtime_projection {
namespace {

namespace emitter = runtime::event_emitter;

// Envelopes seen on the channel, and a builder the test can hold.
class ContextSnapshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_runtime_snapshot_builder_if_unset([](const db_lifecycle::ActiveDatabaseConfig&) {
            std::unique_lock lock(gate_mutex);
            ++builds;
            gate_changed.notify_all();
            gate_changed.wait(lock, [] { return open_gate; });
            return std::expected<json::value, std::string>(json::object{{"revision", 1}});
        });
    }
    static void TearDownTestSuite() { stop_context_snapshot_worker(); }
    void SetUp() override {
        clear_context_registry_snapshot();
        set_gate(true);
        listener_ = emitter::emitter().add_listener([this](const emitter::EmittedEvent& e) {
            if (e.channel != context_snapshot_channel) return;
            std::lock_guard lock(seen_mutex_);
            seen_.push_back(json::read(e.payload).value());
            seen_changed_.notify_all();
        });
    }
    void TearDown() override {
        set_gate(true);
        emitter::emitter().remove_listener(listener_);
        clear_context_registry_snapshot();
    }

    static void set_gate(bool open) {
        std::lock_guard lock(gate_mutex);
        open_gate = open;
        gate_changed.notify_all();
    }
    static void wait_for_builds(int n) {
        std::unique_lock lock(gate_mutex);
        gate_changed.wait_for(lock, std::chrono::seconds(10), [n] { return builds >= n; });
    }
    // Waits until `n` envelopes arrived (or 10 s), then a little longer for strays.
    std::vector<json::value> envelopes(std::size_t n) {
        std::unique_lock lock(seen_mutex_);
        seen_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
        seen_changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return seen_.size() > n; });
        return seen_;
    }

    static inline std::mutex gate_mutex;
    static inline std::condition_variable gate_changed;
    static inline bool open_gate = true;
    static inline int builds = 0;

    std::uint64_t listener_ = 0;
    std::mutex seen_mutex_;
    std::condition_variable seen_changed_;
    std::vector<json::value> seen_;
};

const ActiveContext context_a{"ctx-a", "project-1", "ws-1", true};
const ActiveContext context_b{"ctx-b", "project-1", "ws-2", false};

TEST_F(ContextSnapshotTest, WithoutADatabaseTheEnvelopeFails) {
    EXPECT_EQ(request_context_registry_snapshot(context_a, 0).error(), "active-context registry generation must be positive");
    EXPECT_FALSE(current_context_snapshot().has_value());
    ASSERT_TRUE(request_context_registry_snapshot(context_a, 3));
    auto seen = envelopes(1);
    ASSERT_EQ(seen.size(), 1u);
    const auto& e = seen[0];
    EXPECT_EQ(e.at("status"), "failed");
    EXPECT_EQ(e.at("registry"), nullptr);
    EXPECT_EQ(e.at("error"), json::text_value(db_lifecycle::not_initialized_message));
    EXPECT_EQ(e.at("contextId"), "ctx-a");
    EXPECT_EQ(e.at("activeContextProjectionId"), "ctx-a");
    EXPECT_EQ(e.at("scope"), "project");
    EXPECT_EQ(e.at("sequence"), 1);
    EXPECT_EQ(e.at("generation"), 3);
}

TEST_F(ContextSnapshotTest, OnlyTheNewestRequestOfAContextIsEmitted) {
    testing::ActiveTestDatabase db;
    const int before = builds;
    set_gate(false);
    ASSERT_TRUE(request_context_registry_snapshot(context_a, 1));
    wait_for_builds(before + 1);  // the first job is being built
    ASSERT_TRUE(request_context_registry_snapshot(context_a, 1));
    EXPECT_EQ(current_context_snapshot()->second, 2u);
    set_gate(true);
    auto seen = envelopes(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("sequence"), 2);
    EXPECT_EQ(seen[0].at("status"), "ready");
    EXPECT_EQ(seen[0].at("error"), nullptr);
    EXPECT_EQ(seen[0].at("registry").at("revision"), 1);

    // Another context starts again at 1; a republication moves it on.
    ASSERT_TRUE(request_context_registry_snapshot(context_b, 1));
    seen = envelopes(2);
    ASSERT_TRUE(republish_context_snapshot(json::object{{"revision", 9}}));
    seen = envelopes(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].at("sequence"), 1);
    EXPECT_EQ(seen[1].at("scope"), "workspace");
    EXPECT_EQ(seen[2].at("sequence"), 2);
    EXPECT_EQ(seen[2].at("registry").at("revision"), 9);
}

TEST_F(ContextSnapshotTest, ClearingDropsWorkAndRetainKeepsTheSameContext) {
    testing::ActiveTestDatabase db;
    const int before = builds;
    set_gate(false);
    ASSERT_TRUE(request_context_registry_snapshot(context_a, 1));
    wait_for_builds(before + 1);
    retain_context_registry_snapshot("  ctx-a  ");
    EXPECT_EQ(current_context_snapshot()->second, 1u);
    retain_context_registry_snapshot("ctx-other");
    EXPECT_FALSE(current_context_snapshot().has_value());
    set_gate(true);
    EXPECT_TRUE(envelopes(0).empty());

    // Republication without a context emits nothing and starts no sequence.
    ASSERT_TRUE(republish_context_snapshot(json::object()));
    EXPECT_FALSE(current_context_snapshot().has_value());
    EXPECT_TRUE(envelopes(0).empty());
}

TEST_F(ContextSnapshotTest, BlankFailuresReadUnavailable) {
    set_gate(false);  // keep the worker's own job from publishing first
    testing::ActiveTestDatabase db;
    ASSERT_TRUE(request_context_registry_snapshot(context_b, 4));
    auto [descriptor, seq] = *current_context_snapshot();
    auto published = publish_context_registry_snapshot(descriptor, seq, std::unexpected(std::string("\x01 \n\t ")));
    ASSERT_TRUE(published.has_value());
    EXPECT_TRUE(*published);
    EXPECT_FALSE(*publish_context_registry_snapshot(descriptor, seq + 1, std::unexpected(std::string("x"))));
    auto seen = envelopes(1);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("error"), json::text_value(context_snapshot_unavailable));
    clear_context_registry_snapshot();
    set_gate(true);
}

}  // namespace
}  // namespace dovrel::services::agent_registry_runtime_projection
