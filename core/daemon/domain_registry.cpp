#include "core/daemon/domain_registry.hpp"

#include <algorithm>
#include <utility>

namespace dovrel::daemon {
namespace {

struct DomainEntry {
    std::string_view name;
    DomainHandlerKind kind;
};

using K = DomainHandlerKind;

// Indexed by id.
constexpr std::array<DomainEntry, domain_id_count> domain_table{{
    {"terminal", K::none},
    {"task-terminal", K::none},
    {"backend-events", K::none},
    {"auth", K::state},
    {"filesystem", K::adapter},
    {"git", K::adapter},
    {"database", K::state},
    {"appSessionRuntime", K::adapter},
    {"browserSessionRuntime", K::adapter},
    {"networkStatusRuntime", K::adapter},
    {"agent", K::state},
    {"agentFn", K::adapter},
    {"chat", K::adapter},
    {"chatSessionRuntime", K::adapter},
    {"contextGeneration", K::adapter},
    {"prRuntime", K::adapter},
    {"cicdRuntime", K::adapter},
    {"cliCommands", K::adapter},
    {"codingTime", K::adapter},
    {"compute", K::plain},
    {"environment", K::state},
    {"execution", K::adapter},
    {"export", K::state},
    {"feedback", K::adapter},
    {"diagnostics", K::plain},
    {"mobileGateway", K::state},
    {"activeContext", K::state},
    {"browserMcp", K::adapter},
    {"computerMcp", K::adapter},
    {"github", K::adapter},
    {"appLifecycle", K::adapter},
    {"linear", K::adapter},
    {"linearConnectRuntime", K::adapter},
    {"mcp", K::adapter},
    {"preview", K::plain},
    {"repoManagement", K::adapter},
    {"workspaceEnvironment", K::state},
    {"workspaceIntegration", K::adapter},
    {"plugin", K::adapter},
    {"registry", K::state},
    {"remoteFs", K::adapter},
    {"remoteGit", K::adapter},
    {"session", K::adapter},
    {"settings", K::adapter},
    {"tutorial", K::adapter},
    {"skills", K::adapter},
    {"ssh", K::adapter},
    {"speech", K::adapter},
    {"startup", K::state},
    {"system", K::state},
    {"taskCreationRuntime", K::state},
    {"taskEnv", K::plain},
    {"taskPlanningRuntime", K::state},
    {"taskQueueRuntime", K::adapter},
    {"workspaceMutationRuntime", K::adapter},
    {"worktree", K::adapter},
    {"unknown", K::none},
}};

// `domain` names that differ from (or add to) the canonical name. Ids 7-9,
// 11 and 13-55 are selected by their canonical name alone.
struct Alias {
    std::string_view name;
    DomainId id;
};
constexpr Alias aliases[] = {
    {"terminal", DomainId::terminal},
    {"task-terminal", DomainId::task_terminal},
    {"taskTerminal", DomainId::task_terminal},
    {"auth", DomainId::auth},
    {"fs", DomainId::filesystem},
    {"file", DomainId::filesystem},
    {"filesystem", DomainId::filesystem},
    {"git", DomainId::git},
    {"db", DomainId::database},
    {"database", DomainId::database},
    {"agent", DomainId::agent},
    {"agents", DomainId::agent},
    {"chat", DomainId::chat},
    {"chat-session", DomainId::chat},
    {"chatSession", DomainId::chat},
};

struct Prefix {
    std::string_view prefix;
    DomainId id;
};
// Tested in order after the "taskConversation:", Core API and terminal rules.
constexpr Prefix method_prefixes[] = {
    {"git.", DomainId::git},
    {"fs.", DomainId::filesystem},
    {"file.", DomainId::filesystem},
    {"filesystem.", DomainId::filesystem},
    {"db.", DomainId::database},
    {"database.", DomainId::database},
    {"agent.", DomainId::agent},
    {"chat.", DomainId::chat},
    {"environment.", DomainId::environment},
    {"mcp.", DomainId::mcp},
    {"settings.", DomainId::settings},
    {"tutorial.", DomainId::tutorial},
    {"startup.", DomainId::startup},
    {"system.", DomainId::system},
};

constexpr std::string_view core_api_methods[] = {
    "core.hello",  "core.authenticate", "core.ping",   "core.capabilities", "core.invoke",
    "core.subscribe", "core.unsubscribe", "core.cancel", "core.confirm",
};

}  // namespace

std::string not_registered_text(std::string_view requested_domain, DomainId id) {
    return std::string(domain_not_registered_prefix) +
           std::string(requested_domain.empty() ? domain_name(id) : requested_domain);
}

namespace {

class UnavailableDomainHandler final : public DomainHandler {
public:
    explicit UnavailableDomainHandler(DomainId id) : id_(id) {}
    DomainResult handle(const RuntimeDispatchContext&, const RequestContext&, DomainHandlerRequest request) override {
        return std::unexpected(not_registered_text(request.domain, id_));
    }

private:
    DomainId id_;
};

}  // namespace

std::optional<DomainId> domain_id_from_byte(std::uint8_t value) {
    if (value >= domain_id_count) return std::nullopt;
    return static_cast<DomainId>(value);
}

std::string_view domain_name(DomainId id) {
    auto i = to_byte(id);
    return i < domain_id_count ? domain_table[i].name : domain_table.back().name;
}

DomainHandlerKind domain_handler_kind(DomainId id) {
    auto i = to_byte(id);
    return i < domain_id_count ? domain_table[i].kind : K::none;
}

bool is_core_api_method(std::string_view method) {
    return std::ranges::find(core_api_methods, method) != std::end(core_api_methods);
}

DomainId domain_id_for_name(std::string_view name) {
    for (const auto& a : aliases) {
        if (a.name == name) return a.id;
    }
    // The remaining ids are selected by their canonical name only.
    for (std::uint8_t i = 7; i <= 55; ++i) {
        if (i == 10 || i == 12) continue;  // agent and chat: aliases above
        if (domain_table[i].name == name) return static_cast<DomainId>(i);
    }
    return DomainId::unknown;
}

DomainId resolve_domain_id(std::string_view method, const json::value* params) {
    if (method.starts_with("taskConversation:")) return DomainId::chat_session_runtime;
    if (is_core_api_method(method) || method == "backend.subscribe" || method == "backend.unsubscribe") {
        return DomainId::backend_events;
    }
    if (method.starts_with("terminal.taskTerminal.")) return DomainId::task_terminal;
    if (method.starts_with("terminal.")) return DomainId::terminal;
    for (const auto& p : method_prefixes) {
        if (method.starts_with(p.prefix)) return p.id;
    }
    std::string_view name;
    if (params) {
        if (const auto* domain = json::find(*params, "domain"); domain && domain->is_string()) {
            name = std::string_view(domain->get_string());
        }
    }
    return domain_id_for_name(name);
}

std::shared_ptr<DomainHandler> make_unavailable_domain_handler(DomainId id) {
    return std::make_shared<UnavailableDomainHandler>(id);
}

DomainHandlerRegistry::Builder::Builder() {
    for (std::uint8_t i = 0; i < domain_id_count; ++i) {
        auto id = static_cast<DomainId>(i);
        if (domain_handler_kind(id) != K::none) slots_[i] = make_unavailable_domain_handler(id);
    }
}

DomainHandlerRegistry::Builder& DomainHandlerRegistry::Builder::set(DomainId id, std::shared_ptr<DomainHandler> handler) {
    slots_[to_byte(id)] = std::move(handler);
    return *this;
}

DomainHandlerRegistry DomainHandlerRegistry::Builder::build() && {
    DomainHandlerRegistry registry;
    registry.slots_ = std::move(slots_);
    return registry;
}

std::size_t DomainHandlerRegistry::entry_count() const {
    return static_cast<std::size_t>(std::ranges::count_if(slots_, [](const auto& h) { return h != nullptr; }));
}

}  // namespace dovrel::daemon
