#include "core/services/task_embeddings.hpp"

#include "core/files/filesystem_utils.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/services/embeddings.hpp"
#include "tests/core/services/task_db_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace dovrel::services::task_embeddings {
namespace {

using files::filesystem_utils::sha256_hex;

// A deterministic stand-in for the model: two floats per text.
std::atomic<int> computed{0};
void install_fake_model() {
    embeddings::install_model([](std::string_view text) -> std::expected<std::vector<float>, std::string> {
        ++computed;
        return std::vector<float>{static_cast<float>(text.size()), 0.5f};
    });
}

class TaskEmbeddings : public ::testing::Test {
protected:
    void SetUp() override {
        computed = 0;
        db.add_task("t1");
    }
    void TearDown() override { embeddings::install_model(nullptr); }
    std::expected<RefreshOutcome, std::string> refresh(std::string_view id) {
        auto c = db.connection();
        return refresh_task_embedding_on(*c, id);
    }
    testing::TaskDatabase db;
};

TEST(TaskEmbeddingText, TitleAloneWhenTheDescriptionIsBlank) {
    EXPECT_EQ(embedded_text("T", std::nullopt), "T");
    EXPECT_EQ(embedded_text("T", " \n\t"), "T");
    EXPECT_EQ(embedded_text("T", " body "), "T  body ");
    const float v[] = {1.0f};
    const auto bytes = encode_vector(v);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes[3], std::byte{0x3f});  // 1.0f = 0x3f800000, little-endian
    EXPECT_EQ(bytes[2], std::byte{0x80});
}

TEST_F(TaskEmbeddings, WritesOnlyWhenTheTextOrModelChanged) {
    EXPECT_EQ(refresh("t1").error(), service_unavailable_message);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskEmbedding"), 0);

    install_fake_model();
    EXPECT_EQ(refresh("t1"), RefreshOutcome::written);
    EXPECT_EQ(db.text("SELECT model_version FROM TaskEmbedding WHERE task_id = 't1'"), "minilm-v2");
    EXPECT_EQ(db.text("SELECT text_hash FROM TaskEmbedding WHERE task_id = 't1'"), sha256_hex("Task t1"));
    EXPECT_EQ(db.integer("SELECT length(embedding) FROM TaskEmbedding WHERE task_id = 't1'"), 8);
    EXPECT_EQ(refresh("t1"), RefreshOutcome::unchanged);
    EXPECT_EQ(computed.load(), 1);

    db.exec("UPDATE Task SET description = 'more' WHERE id = 't1'");
    EXPECT_EQ(refresh("t1"), RefreshOutcome::written);
    EXPECT_EQ(db.text("SELECT text_hash FROM TaskEmbedding WHERE task_id = 't1'"), sha256_hex("Task t1 more"));

    db.exec("UPDATE TaskEmbedding SET model_version = 'older'");
    EXPECT_EQ(refresh("t1"), RefreshOutcome::written);
    EXPECT_EQ(computed.load(), 3);

    db.exec("UPDATE Project SET archived = 1");
    db.exec("DELETE FROM TaskEmbedding");
    EXPECT_EQ(refresh("t1"), RefreshOutcome::skipped);
    EXPECT_EQ(refresh("missing"), RefreshOutcome::skipped);
}

TEST_F(TaskEmbeddings, InferenceFailureNamesItsStage) {
    embeddings::install_model(
        [](std::string_view) -> std::expected<std::vector<float>, std::string> { return std::unexpected("bad tensor"); });
    EXPECT_EQ(refresh("t1").error(),
              "task embedding reconciliation failed: task_id=t1 stage=inference failed=1 error=bad tensor");
}

TEST_F(TaskEmbeddings, MutationSubscriberQueuesChangedTasksButNotDeletions) {
    ASSERT_TRUE(db_lifecycle::install_database(db.pool()));
    install_fake_model();
    register_mutation_subscriber();
    db.add_task("t2", "g1", 1);
    auto publish = [](std::vector<std::string> ids, std::string mutation) {
        auto delivery = runtime::DomainEventHub::global().publish(runtime::make_domain_event(
            "test", std::nullopt,
            runtime::DomainEventPayload{runtime::TaskMutationCommitted{.task_ids = std::move(ids), .mutation = std::move(mutation), .git_roots = {}}}));
        EXPECT_TRUE(delivery.failures.empty());
    };
    publish({"t2", " "}, "permanent_delete");
    publish({"t1", ""}, "task_updated");
    ASSERT_TRUE(wait_until_idle(std::chrono::seconds(20)));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskEmbedding WHERE task_id = 't1'"), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM TaskEmbedding WHERE task_id = 't2'"), 0);
    db_lifecycle::clear_database(db.pool());
}

}  // namespace
}  // namespace dovrel::services::task_embeddings
