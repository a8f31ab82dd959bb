#include "core/services/agent_permission_broker.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace dovrel::services::agent_permission_broker {
namespace {

struct Entry {
    PendingPermissionRequest request;
    std::vector<Waiter> waiters;
};

std::mutex broker_mutex;
std::map<std::string, Entry> pending;  // guarded by broker_mutex

}  // namespace

std::expected<void, std::string> register_request(PendingPermissionRequest request, Waiter waiter) {
    std::lock_guard lock(broker_mutex);
    auto it = pending.find(request.id);
    if (it == pending.end()) {
        if (pending.size() >= max_pending) return std::unexpected(std::string("too many pending permission requests"));
        auto id = request.id;
        it = pending.emplace(std::move(id), Entry{std::move(request), {}}).first;
    }
    if (!waiter) return {};
    if (it->second.waiters.size() >= max_waiters_per_request) {
        return std::unexpected(std::string("too many waiters on permission request ") + it->first);
    }
    it->second.waiters.push_back(std::move(waiter));
    return {};
}

std::optional<TakenRequest> take(const std::string& id) {
    std::lock_guard lock(broker_mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    TakenRequest taken{std::move(it->second.request), std::move(it->second.waiters)};
    pending.erase(it);
    return taken;
}

std::vector<PendingPermissionRequest> snapshot() {
    std::vector<PendingPermissionRequest> out;
    {
        std::lock_guard lock(broker_mutex);
        out.reserve(pending.size());
        for (const auto& [id, entry] : pending) out.push_back(entry.request);
    }
    std::ranges::sort(out, [](const auto& a, const auto& b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    return out;
}

}  // namespace dovrel::services::agent_permission_broker
