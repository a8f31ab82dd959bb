#include "core/domains/speech/speech_domain.hpp"

#include "base/json.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/terminal/speech_ws/speech_ws.hpp"

#include <array>

namespace dovrel::domains::speech {
namespace {

namespace ws = terminal::speech_ws;
using daemon::DomainHandlerError;

std::unexpected<DomainHandlerError> failure(std::string message) {
    return std::unexpected(DomainHandlerError{std::move(message)});
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::expected<std::string, std::string> decode_standard_base64(std::string_view in) {
    if (in.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const auto body = in.substr(0, in.size() - pad);
    std::string out;
    out.reserve(in.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const int v = base64_value(body[i]);
        if (v < 0) {
            return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(body[i])) + ", offset " +
                                   std::to_string(i) + ".");
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Leftover bits must be zero, and a final group of one symbol is no byte.
    if (body.size() % 4 == 1) return std::unexpected(std::string("Invalid padding"));
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) {
        return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body.back())) +
                               ", offset " + std::to_string(body.size() - 1) + ".");
    }
    return out;
}

daemon::CommandReply handle(std::string command, std::string params) {
    auto args = daemon::domains::map_json_error_to_details(json::read(params));
    if (!args) return failure(std::move(args.error()));
    auto arg = [&](std::string_view name) -> std::expected<std::string, std::string> {
        auto v = daemon::domains::required_str_arg(*args, name);
        if (!v) return std::unexpected(v.error().message);
        return std::move(*v);
    };
    const auto unit = [](std::expected<void, std::string> r) -> daemon::CommandReply {
        if (!r) return failure(std::move(r.error()));
        return std::string("null");
    };
    if (command == "isConnected") return std::string(ws::probe_connection() ? "true" : "false");
    if (command == "connect") {
        auto token = arg("accessToken");
        if (!token) return failure(token.error());
        auto url = arg("wsUrl");
        if (!url) return failure(url.error());
        return unit(ws::connect(*token, *url));
    }
    if (command == "disconnect") {
        ws::disconnect();
        return std::string("null");
    }
    if (command == "streamStart") {
        auto session = arg("sessionId");
        if (!session) return failure(session.error());
        auto language = arg("language");
        if (!language) return failure(language.error());
        return unit(ws::send_stream_control(ws::StreamControl::start, *session, *language));
    }
    if (command == "streamStop") {
        auto session = arg("sessionId");
        if (!session) return failure(session.error());
        return unit(ws::send_stream_control(ws::StreamControl::stop, *session));
    }
    if (command == "sendAudio") {
        auto payload = arg("pcmBase64");
        if (!payload) return failure(payload.error());
        auto pcm = decode_standard_base64(*payload);
        if (!pcm) return failure("invalid audio payload: " + pcm.error());
        return unit(ws::send_audio(*pcm));
    }
    if (command == "recvEvent") {
        auto event = ws::recv_event();
        if (!event) return std::string("null");
        std::string out;
        json::write_string(out, *event);
        return out;
    }
    if (command == "matchVoiceCommand") {
        auto text = arg("text");
        if (!text) return failure(text.error());
        auto match = ws::match_voice_command(*text);
        if (!match) return std::string("null");
        return json::write(json::object{{"confidence", match->confidence}, {"id", json::text_value(match->id)}});
    }
    return failure(std::string(unknown_command_prefix) + command);
}

std::shared_ptr<daemon::DomainHandler> make_speech_domain_handler() { return daemon::make_sync_command_adapter(&handle); }

}  // namespace dovrel::domains::speech
