#include "core/domains/db/domain_handler.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/daemon/app_runtime_actor.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/follow_ups.hpp"

#include <utility>

namespace dovrel::domains::db {

bool sets_default_agent(std::string_view domain, std::string_view command) {
    const auto colon = command.find(':');
    if (colon == std::string_view::npos) return command == config_set_default_method && domain == "agents";
    return command.substr(0, colon) == "agents" && command.substr(colon + 1) == config_set_default_method;
}

DbDomainHandler::DbDomainHandler(std::function<void()> default_agent_changed)
    : default_agent_changed_(std::move(default_agent_changed)) {}

daemon::DomainResult DbDomainHandler::handle(const daemon::RuntimeDispatchContext&, const daemon::RequestContext&,
                                             daemon::DomainHandlerRequest request) {
    const bool default_agent = sets_default_agent(request.domain, request.command);
    auto result = handle_db_command(request.command, request.params);
    if (result && default_agent && default_agent_changed_) default_agent_changed_();
    return result;
}

std::shared_ptr<daemon::DomainHandler> make_db_domain_handler(daemon::DaemonState state) {
    return std::make_shared<DbDomainHandler>([state = std::move(state)] {
        // The app runtime actor answers within its reply timeout; until it
        // runs in this daemon there is nobody to tell.
        const auto actor = daemon::app_runtime_actor_handle(state);
        if (!actor) {
            log::event(log::Level::debug, log_target, "default agent changed; the app runtime actor is not running",
                       {{"actor", json::text_value(actor.name())}});
        }
    });
}

}  // namespace dovrel::domains::db
