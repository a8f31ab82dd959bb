#pragma once
// Managed hook readiness before an agent launch. The agent CLIs report task
// status through hooks the daemon writes into their configuration; before a
// terminal or a task launches one, the provider's managed hook status is
// asked for, and when the hooks are not ready the daemon tries once to
// reconcile them. The last status per provider is kept in a cache; a
// provider without an entry reads as the unhydrated status (launch
// readiness "blocked", action "refreshHooks").
//
// Computing and reconciling the hooks belong to their owner, which hands
// its operations in with `ManagedHooksOperations`.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view unhydrated_hooks_warning = "managed hook runtime has not been hydrated";

struct ManagedHooksProviderStatus {
    std::string provider;
    std::string strategy;
    std::string configPath;
    std::string setupState;
    std::string acceptanceState;
    std::string launchReadiness;  // "ready" when the hooks are usable
    std::string actionRequired;
    std::vector<std::string> hooks;
    std::vector<std::string> warnings;
    std::optional<std::string> hooksPath;
    friend bool operator==(const ManagedHooksProviderStatus&, const ManagedHooksProviderStatus&) = default;
};

// The status of a provider whose hooks were never computed.
ManagedHooksProviderStatus unhydrated_hooks_status(std::string_view provider);

struct ManagedHooksOperations {
    // The live status; the validation error for an unknown provider id.
    std::function<std::expected<ManagedHooksProviderStatus, std::string>(std::string_view provider)> live_status;
    // Rewrites the provider's hooks; its error text on failure.
    std::function<std::expected<void, std::string>(std::string_view provider)> reconcile;
    // The providers whose hooks the daemon manages.
    std::set<std::string, std::less<>> managed_providers;
};

// The last status per provider ("claude", "codex"); one entry per provider
// the daemon manages, so it cannot grow past them.
class ManagedHooksCache {
public:
    // A copy of the cached status, or the unhydrated one.
    ManagedHooksProviderStatus cached(std::string_view provider) const;
    void store(const ManagedHooksProviderStatus& status);

    // The live status when ready; else, for a managed provider, one
    // reconciliation and the rebuilt status (stored in the cache), or the
    // cached status when it fails; for another provider the live status.
    // Never fails: problems show in the status's readiness and warnings.
    ManagedHooksProviderStatus ensure_provider_hooks(const ManagedHooksOperations& operations,
                                                     std::string_view provider);

    // The daemon's cache.
    static ManagedHooksCache& global();

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, ManagedHooksProviderStatus, std::less<>> statuses_;
};

}  // namespace dovrel::daemon
