#pragma once
// The handler of the `db` backend domain (names "db" and "database"). It
// forwards every request to `handle_db_command` and returns its reply or
// error text unchanged. After a successful "agents:configSetDefault" it also
// tells the app runtime actor, waiting at most the actor's reply timeout;
// without that actor nothing more happens.

#include "core/daemon/domain_registry.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view config_set_default_method = "configSetDefault";

class DbDomainHandler : public daemon::DomainHandler {
public:
    // `default_agent_changed` runs after each successful default-agent change.
    explicit DbDomainHandler(std::function<void()> default_agent_changed);

    daemon::DomainResult handle(const daemon::RuntimeDispatchContext& context, const daemon::RequestContext& request,
                                daemon::DomainHandlerRequest command) override;

private:
    std::function<void()> default_agent_changed_;
};

// The handler the daemon installs for `DomainId::database`.
std::shared_ptr<daemon::DomainHandler> make_db_domain_handler(daemon::DaemonState state);

// True when the request sets the default agent configuration.
bool sets_default_agent(std::string_view domain, std::string_view command);

}  // namespace dovrel::domains::db
