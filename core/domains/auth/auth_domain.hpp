#pragma once
// The `auth` backend domain. Today it serves "connectSpeechRuntime", which
// closes any open speech connection (a connection is opened only by the
// `speech` domain's `connect`) once the desktop application's configuration
// resolves, and answers null.

#include "core/daemon/backend_dispatch.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace dovrel::domains::auth {

inline constexpr std::string_view connect_speech_runtime_command = "connectSpeechRuntime";
inline constexpr std::string_view unknown_command_prefix = "Unknown auth command: ";

daemon::CommandReply handle(std::string command, std::string params);
std::shared_ptr<daemon::DomainHandler> make_auth_domain_handler();

}  // namespace dovrel::domains::auth
