#include "core/terminal_data/input_frame.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/terminal_data/input_service.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dovrel::terminal_data {

namespace {

using Kind = InputFrameErrorKind;
using Type = TerminalInputFrameType;

constexpr std::array<std::string_view, 7> input_error_codes = {
    input_error_auth_failed,     input_error_invalid_frame,   input_error_capacity,        input_error_out_of_order,
    input_error_not_registered, input_error_writer_pressure, input_error_agent_switching};

std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

void put_be(std::string& out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<char>((v >> (8 * (i - 1))) & 0xFF));
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string_view input_frame_type_name(TerminalInputFrameType type) {
    switch (type) {
        case Type::Hello: return "Hello";
        case Type::HelloAccepted: return "HelloAccepted";
        case Type::Input: return "Input";
        case Type::InputAccepted: return "InputAccepted";
        case Type::Error: return "Error";
    }
    return "Unknown";
}

bool is_input_error_code(std::string_view text) {
    for (auto code : input_error_codes) {
        if (code == text) return true;
    }
    return false;
}

std::string InputFrameError::debug() const {
    static constexpr std::array<std::string_view, 14> names = {
        "NeedMoreData",     "InvalidMagic",    "UnsupportedVersion", "InvalidFrameType", "SessionIdTooLarge",
        "PayloadTooLarge",  "FrameLengthOverflow", "InvalidSessionId", "InvalidFlags",  "UnexpectedPayload",
        "InvalidSequence",  "InvalidErrorCode", "ErrorCodeTooLarge",  "AuthTokenTooLarge"};
    std::string out(names[static_cast<std::size_t>(kind)]);
    switch (kind) {
        case Kind::UnexpectedPayload:
        case Kind::InvalidSequence:
            out += "(" + std::string(input_frame_type_name(static_cast<Type>(value))) + ")";
            break;
        case Kind::UnsupportedVersion:
        case Kind::InvalidFrameType:
        case Kind::SessionIdTooLarge:
        case Kind::PayloadTooLarge:
        case Kind::InvalidFlags:
        case Kind::ErrorCodeTooLarge:
        case Kind::AuthTokenTooLarge:
            out += "(" + std::to_string(value) + ")";
            break;
        default: break;
    }
    return out;
}

std::optional<InputFrameError> validate_terminal_input_frame(TerminalInputFrameType type, std::uint8_t flags,
                                                             std::optional<std::string_view> session_id,
                                                             std::size_t session_id_length, std::uint64_t sequence,
                                                             std::size_t payload_length,
                                                             std::optional<std::string_view> payload) {
    const auto type_value = static_cast<std::uint64_t>(type);
    switch (type) {
        case Type::Hello:
        case Type::HelloAccepted:
            if (flags != 0) return InputFrameError{Kind::InvalidFlags, flags};
            if (session_id_length != 0) return InputFrameError{Kind::InvalidSessionId};
            if (sequence != 0) return InputFrameError{Kind::InvalidSequence, type_value};
            if (type == Type::Hello && payload_length > max_input_auth_token_bytes) {
                return InputFrameError{Kind::AuthTokenTooLarge, payload_length};
            }
            if (type == Type::HelloAccepted && payload_length != 0) return InputFrameError{Kind::UnexpectedPayload, type_value};
            return std::nullopt;
        case Type::Input:
        case Type::InputAccepted:
            if (flags >= 2) return InputFrameError{Kind::InvalidFlags, flags};
            if (session_id_length == 0 || (session_id && session_id->empty())) return InputFrameError{Kind::InvalidSessionId};
            if (sequence == 0) return InputFrameError{Kind::InvalidSequence, type_value};
            if (type == Type::Input && payload_length == 0) return InputFrameError{Kind::UnexpectedPayload, type_value};
            if (type == Type::InputAccepted && payload_length != 0) return InputFrameError{Kind::UnexpectedPayload, type_value};
            return std::nullopt;
        case Type::Error:
            if (flags >= 2) return InputFrameError{Kind::InvalidFlags, flags};
            if (session_id_length == 0 && sequence != 0) return InputFrameError{Kind::InvalidSequence, type_value};
            if (payload_length > max_input_error_code_bytes) return InputFrameError{Kind::ErrorCodeTooLarge, payload_length};
            if (payload_length == 0) return InputFrameError{Kind::InvalidErrorCode};
            if (payload && (!text::is_valid_utf8(*payload) || !is_input_error_code(*payload))) {
                return InputFrameError{Kind::InvalidErrorCode};
            }
            return std::nullopt;
    }
    return InputFrameError{Kind::InvalidFrameType, type_value};
}

std::expected<std::string, TerminalInputFrameEncodeError> encode_terminal_input_frame(TerminalInputFrameType type,
                                                                                      std::uint8_t flags,
                                                                                      std::string_view session_id,
                                                                                      std::uint64_t sequence,
                                                                                      std::string_view payload) {
    if (session_id.size() > max_input_session_id_bytes) {
        return std::unexpected(TerminalInputFrameEncodeError{{Kind::SessionIdTooLarge, session_id.size()}});
    }
    if (payload.size() > max_input_payload_bytes) {
        return std::unexpected(TerminalInputFrameEncodeError{{Kind::PayloadTooLarge, payload.size()}});
    }
    if (auto e = validate_terminal_input_frame(type, flags, session_id, session_id.size(), sequence, payload.size(), payload)) {
        return std::unexpected(TerminalInputFrameEncodeError{*e});
    }
    std::string out;
    out.reserve(input_frame_header_bytes + session_id.size() + payload.size());
    out.append("TBTI");
    put_be(out, input_frame_version, 2);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    put_be(out, session_id.size(), 2);
    put_be(out, payload.size(), 4);
    put_be(out, sequence, 8);
    out.append(session_id);
    out.append(payload);
    return out;
}

std::expected<DecodedTerminalInputFrame, TerminalInputFrameDecodeError> decode_terminal_input_frame(std::string_view bytes) {
    auto fail = [](Kind k, std::uint64_t v = 0) { return std::unexpected(TerminalInputFrameDecodeError{{k, v}}); };
    if (bytes.size() < input_frame_header_bytes) return fail(Kind::NeedMoreData);
    if (bytes.substr(0, 4) != "TBTI") return fail(Kind::InvalidMagic);
    const auto version = read_be(bytes, 4, 2);
    if (version != input_frame_version) return fail(Kind::UnsupportedVersion, version);
    const auto type_byte = static_cast<std::uint8_t>(bytes[6]);
    if (type_byte == 0 || type_byte > 5) return fail(Kind::InvalidFrameType, type_byte);
    const auto type = static_cast<Type>(type_byte);
    const auto flags = static_cast<std::uint8_t>(bytes[7]);
    const auto sid_len = static_cast<std::size_t>(read_be(bytes, 8, 2));
    const auto payload_len = static_cast<std::size_t>(read_be(bytes, 10, 4));
    const auto sequence = read_be(bytes, 14, 8);
    if (sid_len > max_input_session_id_bytes) return fail(Kind::SessionIdTooLarge, sid_len);
    if (payload_len > max_input_payload_bytes) return fail(Kind::PayloadTooLarge, payload_len);
    if (auto e = validate_terminal_input_frame(type, flags, std::nullopt, sid_len, sequence, payload_len, std::nullopt)) {
        return std::unexpected(TerminalInputFrameDecodeError{*e});
    }
    const std::size_t total = input_frame_header_bytes + sid_len + payload_len;
    if (bytes.size() < total) return fail(Kind::NeedMoreData);
    const auto sid = bytes.substr(input_frame_header_bytes, sid_len);
    if (!text::is_valid_utf8(sid)) return fail(Kind::InvalidSessionId);
    const auto payload = bytes.substr(input_frame_header_bytes + sid_len, payload_len);
    if (auto e = validate_terminal_input_frame(type, flags, sid, sid_len, sequence, payload_len, payload)) {
        return std::unexpected(TerminalInputFrameDecodeError{*e});
    }
    return DecodedTerminalInputFrame{TerminalInputFrame{type, flags, std::string(sid), sequence, std::string(payload)},
                                     total};
}

std::expected<std::size_t, int> read_local_stream(int fd, char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(errno);
    }
}

std::expected<std::optional<TerminalInputFrame>, InputReadError> read_terminal_input_frame(
    int fd, std::string& buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        auto decoded = decode_terminal_input_frame(buffer);
        if (decoded) {
            buffer.erase(0, decoded->consumed);
            return std::optional<TerminalInputFrame>(std::move(decoded->frame));
        }
        if (decoded.error().kind != Kind::NeedMoreData) {
            log::warn("terminal input connection received invalid frame", {{"error", json::text_value(decoded.error().debug())}});
            return std::unexpected(InputReadError{decoded.error().display()});
        }
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
            timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
            if (left.count() <= 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                return std::unexpected(InputReadError{std::strerror(EAGAIN), EAGAIN});
            }
        }
        const std::size_t at = buffer.size();
        buffer.resize(at + input_receive_chunk_bytes);
        auto n = read_local_stream(fd, buffer.data() + at, input_receive_chunk_bytes);
        if (!n) {
            buffer.resize(at);
            return std::unexpected(InputReadError{std::strerror(n.error()), n.error()});
        }
        buffer.resize(at + *n);
        if (*n == 0) {
            buffer.clear();
            return std::optional<TerminalInputFrame>();
        }
    }
}

bool write_terminal_input_error(int fd, std::string_view session_id, std::uint64_t sequence, std::string_view code,
                                bool retryable) {
    auto frame = encode_terminal_input_frame(Type::Error, retryable ? 1 : 0, session_id, sequence, code);
    if (!frame) {
        log::warn("terminal input result could not be encoded", {{"error", json::text_value(frame.error().display())}});
        return false;
    }
    return send_all(fd, *frame);
}

bool write_terminal_input_result(int fd, const TerminalInputResult& result) {
    if (!result.accepted) {
        return write_terminal_input_error(fd, result.terminal_session_id, result.sequence, result.code, result.retryable);
    }
    auto frame = encode_terminal_input_frame(Type::InputAccepted, result.duplicate ? 1 : 0, result.terminal_session_id,
                                             result.sequence, {});
    if (!frame) {
        log::warn("terminal input result could not be encoded", {{"error", json::text_value(frame.error().display())}});
        return false;
    }
    return send_all(fd, *frame);
}

}  // namespace dovrel::terminal_data
