#include "core/daemon/process_values.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"

#include <cstdlib>

namespace dovrel::daemon {

namespace {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, len};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!is_unicode_white_space(c)) break;
        begin += len;
    }
    std::size_t end = begin;  // the end of the last character that is not white space
    for (std::size_t i = begin; i < s.size();) {
        auto [c, len] = decode_at(s, i);
        i += len;
        if (!is_unicode_white_space(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::string daemon_instance_id_from(std::optional<std::string_view> raw) {
    if (raw && text::is_valid_utf8(*raw)) {
        auto trimmed = trim_unicode(*raw);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return uuid::v4();
}

const std::string& startup_daemon_instance_id() {
    static const std::string id = [] {
        const char* raw = std::getenv(std::string(instance_id_variable).c_str());
        return daemon_instance_id_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    }();
    return id;
}

void SimulatorAvailabilityCache::store(std::vector<SimulatorDevice> devices) {
    {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
        reconciled_ = true;
    }
    changed_.notify_all();
}

std::vector<SimulatorDevice> SimulatorAvailabilityCache::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

bool SimulatorAvailabilityCache::reconciled() const {
    std::lock_guard lock(mutex_);
    return reconciled_;
}

bool SimulatorAvailabilityCache::wait_reconciled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reconciled_; });
}

void reconcile_simulator_availability_cache(SimulatorAvailabilityCache& cache) { cache.store({}); }

SimulatorCacheValue create_simulator_availability_cache(const DetachedSpawner& spawn) {
    auto cache = std::make_shared<SimulatorAvailabilityCache>();
    auto started = spawn("simulator-availability-cache", [cache] { reconcile_simulator_availability_cache(*cache); });
    if (!started) return std::unexpected(std::string(simulator_cache_schedule_failure));
    return cache;
}

const SimulatorCacheValue& simulator_availability_cache() {
    static const SimulatorCacheValue value = create_simulator_availability_cache(
        [](std::string name, std::function<void()> body) -> std::expected<void, std::string> {
            auto t = thread::spawn(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
            if (!t) return std::unexpected(t.error().message());
            t->detach();
            return {};
        });
    return value;
}

}  // namespace dovrel::daemon
