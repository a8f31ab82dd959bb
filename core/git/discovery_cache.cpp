#include "core/git/discovery_cache.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace dovrel::git::discovery_cache {
namespace {

struct Entry {
    std::string key;
    std::vector<std::string> paths;
    std::uint64_t stored_ms = 0;
};

// Insertion order is eviction order.
struct Cache {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t clears = 0;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

}  // namespace

std::optional<std::vector<std::string>> lookup(std::string_view key, std::uint64_t now_ms) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = std::ranges::find(c.entries, key, &Entry::key);
    if (it == c.entries.end()) return std::nullopt;
    if (now_ms >= it->stored_ms && now_ms - it->stored_ms > max_age_ms) {
        c.entries.erase(it);
        return std::nullopt;
    }
    return it->paths;
}

void store(std::string key, std::vector<std::string> paths, std::uint64_t now_ms) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    std::erase_if(c.entries, [&](const Entry& e) { return e.key == key; });
    c.entries.push_back(Entry{std::move(key), std::move(paths), now_ms});
    if (c.entries.size() > max_entries) {
        c.entries.erase(c.entries.begin(), c.entries.begin() + static_cast<std::ptrdiff_t>(c.entries.size() - trim_to_entries));
    }
}

void clear() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
    ++c.clears;
}

std::size_t size() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

std::uint64_t clear_count() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return c.clears;
}

}  // namespace dovrel::git::discovery_cache
