#include "core/git/status_watcher.hpp"

#include "base/text.hpp"

#include <filesystem>
#include <mutex>

namespace dovrel::git::status_watcher {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<StatusWatcher> watcher;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

RefreshMode refresh_mode_from_word(std::string_view word) {
    if (word == "full" || word == "branchSwitch") return RefreshMode::full;
    if (word == "manual") return RefreshMode::full_manual;
    return RefreshMode::light;
}

std::shared_ptr<StatusWatcher> current_watcher() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.watcher;
}

void install_watcher(std::shared_ptr<StatusWatcher> watcher) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.watcher = std::move(watcher);
}

std::optional<std::string> normalize_repository_path(std::string_view path) {
    const std::string_view trimmed = text::trim(path);
    if (trimmed.empty()) return std::nullopt;
    std::string out = std::filesystem::path(trimmed).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace dovrel::git::status_watcher
