#include "core/daemon/managed_hooks_readiness.hpp"

#include <mutex>

namespace dovrel::daemon {

ManagedHooksProviderStatus unhydrated_hooks_status(std::string_view provider) {
    ManagedHooksProviderStatus s;
    s.provider = std::string(provider);
    s.strategy = "runtime-cache";
    s.setupState = "unknown";
    s.acceptanceState = "unknown";
    s.launchReadiness = "blocked";
    s.actionRequired = "refreshHooks";
    s.warnings = {std::string(unhydrated_hooks_warning)};
    return s;
}

ManagedHooksProviderStatus ManagedHooksCache::cached(std::string_view provider) const {
    std::shared_lock lock(mutex_);
    auto it = statuses_.find(provider);
    if (it != statuses_.end()) return it->second;
    return unhydrated_hooks_status(provider);
}

void ManagedHooksCache::store(const ManagedHooksProviderStatus& status) {
    std::unique_lock lock(mutex_);
    statuses_.insert_or_assign(status.provider, status);
}

ManagedHooksProviderStatus ManagedHooksCache::ensure_provider_hooks(const ManagedHooksOperations& operations,
                                                                    std::string_view provider) {
    if (!operations.live_status) return cached(provider);
    auto live = operations.live_status(provider);
    if (!live) {
        auto status = cached(provider);
        status.warnings.push_back(live.error());
        return status;
    }
    if (live->launchReadiness == "ready") return *live;
    if (!operations.managed_providers.contains(provider)) return *live;
    if (!operations.reconcile || !operations.reconcile(provider)) return cached(provider);
    auto rebuilt = operations.live_status(provider);
    if (!rebuilt) return cached(provider);
    store(*rebuilt);
    return *rebuilt;
}

ManagedHooksCache& ManagedHooksCache::global() {
    static ManagedHooksCache cache;
    return cache;
}

}  // namespace dovrel::daemon
