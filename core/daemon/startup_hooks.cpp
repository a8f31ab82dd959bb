#include "core/daemon/startup_hooks.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace dovrel::daemon {
namespace {

struct Hooks {
    std::mutex mutex;
    std::vector<std::pair<StartupPhase, std::pair<std::string, StartupHook>>> hooks;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

}  // namespace

void register_startup_hook(StartupPhase phase, std::string name, StartupHook hook) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.hooks.push_back({phase, {std::move(name), std::move(hook)}});
}

std::expected<void, std::string> run_startup_hooks(StartupPhase phase, const DaemonState& state) {
    std::vector<StartupHook> selected;
    {
        auto& h = hooks();
        std::lock_guard lock(h.mutex);
        for (const auto& [p, named] : h.hooks) {
            if (p == phase) selected.push_back(named.second);
        }
    }
    for (const auto& hook : selected) {
        if (auto r = hook(state); !r) return r;
    }
    return {};
}

}  // namespace dovrel::daemon
