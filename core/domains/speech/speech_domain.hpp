#pragma once
// The `speech` backend domain: the desktop's dictation controls over the
// speech client (core/terminal/speech_ws).
//
//   isConnected                    true or false (a Ping answered within 3 s)
//   connect {accessToken, wsUrl}   null
//   disconnect                     null
//   streamStart {sessionId, language}, streamStop {sessionId}   null
//   sendAudio {pcmBase64}          null (standard Base64, padded, canonical)
//   recvEvent                      null, or the event's JSON text as a string
//   matchVoiceCommand {text}       null, or {confidence, id}

#include "core/daemon/backend_dispatch.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::domains::speech {

inline constexpr std::string_view unknown_command_prefix = "Unknown speech command: ";

// Strict standard Base64: padding required, canonical trailing bits.
std::expected<std::string, std::string> decode_standard_base64(std::string_view text);

daemon::CommandReply handle(std::string command, std::string params);
std::shared_ptr<daemon::DomainHandler> make_speech_domain_handler();

}  // namespace dovrel::domains::speech
