#include "core/services/embeddings.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace dovrel::services::embeddings {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<const EmbeddingModel> model;
    std::atomic<bool> ready{false};
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

void install_model(EmbeddingModel model) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (model) {
        s.model = std::make_shared<const EmbeddingModel>(std::move(model));
        s.ready.store(true, std::memory_order_release);
    } else {
        s.model.reset();
        s.ready.store(false, std::memory_order_release);
    }
}

bool model_ready() { return slot().ready.load(std::memory_order_acquire); }

std::expected<std::vector<float>, std::string> embed_text(std::string_view text) {
    std::shared_ptr<const EmbeddingModel> model;
    {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        model = s.model;
    }
    if (!model) return std::unexpected(std::string(not_initialized_message));
    return (*model)(text);
}

}  // namespace dovrel::services::embeddings
