#include "core/domains/auth/auth_domain.hpp"

#include "core/services/app_data_dir.hpp"
#include "core/terminal/speech_ws/speech_ws.hpp"

namespace dovrel::domains::auth {

daemon::CommandReply handle(std::string command, std::string) {
    if (command == connect_speech_runtime_command) {
        // Nothing is closed while the configuration cannot be resolved.
        if (auto config = services::auth_runtime::resolve_app_data_dir(); !config) {
            return std::unexpected(daemon::DomainHandlerError{config.error()});
        }
        terminal::speech_ws::connect_speech_runtime();
        return std::string("null");
    }
    return std::unexpected(daemon::DomainHandlerError{std::string(unknown_command_prefix) + command});
}

std::shared_ptr<daemon::DomainHandler> make_auth_domain_handler() { return daemon::make_sync_command_adapter(&handle); }

}  // namespace dovrel::domains::auth
