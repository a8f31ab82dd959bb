#include "core/terminal_data/frame.hpp"

#include "base/text.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dovrel::terminal_data {

namespace {

using namespace frame_error;

constexpr char magic[4] = {'T', 'B', 'T', 'D'};

bool empty_payload_type(FrameType t) {
    switch (t) {
        case FrameType::Subscribe: case FrameType::Unsubscribe: case FrameType::ConsumedAck:
        case FrameType::CheckpointAck: case FrameType::Credit: case FrameType::ReplayRequest:
        case FrameType::ReplayComplete: case FrameType::Backpressure: case FrameType::InputSync:
        case FrameType::InputAccepted: case FrameType::HelloAccepted:
            return true;
        default: return false;
    }
}
bool zero_sequence_type(FrameType t) {
    switch (t) {
        case FrameType::Subscribe: case FrameType::Unsubscribe: case FrameType::ConsumedAck:
        case FrameType::CheckpointAck: case FrameType::Credit: case FrameType::ReplayRequest:
        case FrameType::Backpressure: case FrameType::Hello: case FrameType::HelloAccepted:
            return true;
        default: return false;
    }
}
bool zero_cursor_type(FrameType t) {
    switch (t) {
        case FrameType::Unsubscribe: case FrameType::Input: case FrameType::Output: case FrameType::InputSync:
        case FrameType::InputAccepted: case FrameType::Hello: case FrameType::HelloAccepted:
            return true;
        default: return false;
    }
}

void put16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}
void put32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
void put64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}
std::uint64_t get(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

template <class Out>
Out widen(const FrameRuleError& e) {
    return std::visit([](const auto& x) { return Out{x}; }, e);
}

struct DebugPrinter {
    std::string operator()(const NeedMoreData&) const { return "NeedMoreData"; }
    std::string operator()(const InvalidMagic&) const { return "InvalidMagic"; }
    std::string operator()(const UnsupportedVersion& e) const { return "UnsupportedVersion(" + std::to_string(e.version) + ")"; }
    std::string operator()(const InvalidFrameType& e) const { return "InvalidFrameType(" + std::to_string(e.type) + ")"; }
    std::string operator()(const SessionIdTooLarge& e) const { return "SessionIdTooLarge(" + std::to_string(e.length) + ")"; }
    std::string operator()(const PayloadTooLarge& e) const { return "PayloadTooLarge(" + std::to_string(e.length) + ")"; }
    std::string operator()(const FrameLengthOverflow&) const { return "FrameLengthOverflow"; }
    std::string operator()(const InvalidSessionId&) const { return "InvalidSessionId"; }
    std::string operator()(const InvalidFlags& e) const { return "InvalidFlags(" + std::to_string(e.flags) + ")"; }
    std::string operator()(const UnexpectedPayload& e) const {
        return "UnexpectedPayload(" + std::string(frame_type_name(e.type)) + ")";
    }
    std::string operator()(const NonZeroReservedSequence& e) const {
        return "NonZeroReservedSequence(" + std::string(frame_type_name(e.type)) + ")";
    }
    std::string operator()(const NonZeroReservedCursor& e) const {
        return "NonZeroReservedCursor(" + std::string(frame_type_name(e.type)) + ")";
    }
    std::string operator()(const InvalidCredit&) const { return "InvalidCredit"; }
    std::string operator()(const InvalidErrorCode&) const { return "InvalidErrorCode"; }
    std::string operator()(const ErrorCodeTooLarge& e) const { return "ErrorCodeTooLarge(" + std::to_string(e.length) + ")"; }
    std::string operator()(const InvalidAuthToken&) const { return "InvalidAuthToken"; }
    std::string operator()(const AuthTokenTooLarge& e) const { return "AuthTokenTooLarge(" + std::to_string(e.length) + ")"; }
};

}  // namespace

std::string_view frame_type_name(FrameType type) {
    static constexpr std::string_view names[] = {
        "Unknown",       "Subscribe",     "Unsubscribe",    "Input",  "Output",     "ConsumedAck",
        "CheckpointAck", "Credit",        "ReplayRequest",  "ReplayComplete", "Backpressure", "Error",
        "InputSync",     "InputAccepted", "Hello",          "HelloAccepted"};
    auto i = static_cast<std::size_t>(type);
    return i < std::size(names) ? names[i] : "Unknown";
}

std::string FrameEncodeError::debug() const { return std::visit(DebugPrinter{}, detail); }
std::string FrameEncodeError::display() const { return "terminal data encode error: " + debug(); }
std::string FrameDecodeError::debug() const { return std::visit(DebugPrinter{}, detail); }
std::string FrameDecodeError::display() const { return "terminal data decode error: " + debug(); }

bool is_error_code(std::string_view text) {
    if (text.empty() || text.size() > max_error_code_bytes) return false;
    if (text[0] < 'A' || text[0] > 'Z') return false;
    for (char c : text.substr(1)) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::optional<FrameRuleError> validate_frame(FrameType type, std::uint8_t flags, std::size_t session_id_length,
                                             std::uint64_t sequence, std::uint64_t cursor, std::size_t payload_length,
                                             std::optional<std::string_view> payload) {
    const bool flags_ok = (type == FrameType::Subscribe || type == FrameType::Credit || type == FrameType::Output)
                              ? flags <= 1
                          : type == FrameType::Backpressure ? (flags == 1 || flags == 2)
                                                            : flags == 0;
    if (!flags_ok) return InvalidFlags{flags};
    if (empty_payload_type(type) && payload_length != 0) return UnexpectedPayload{type};
    if ((type == FrameType::Hello || type == FrameType::HelloAccepted) && session_id_length != 0) return InvalidSessionId{};
    if (zero_sequence_type(type) && sequence != 0) return NonZeroReservedSequence{type};
    if (zero_cursor_type(type) && cursor != 0) return NonZeroReservedCursor{type};
    if (type == FrameType::Credit && flags == 0 && cursor == 0) return InvalidCredit{};
    if (type == FrameType::Error) {
        if (payload_length > max_error_code_bytes) return ErrorCodeTooLarge{payload_length};
        if (payload && !is_error_code(*payload)) return InvalidErrorCode{};
    }
    if (type == FrameType::Hello) {
        if (payload_length == 0) return InvalidAuthToken{};
        if (payload_length > max_auth_token_bytes) return AuthTokenTooLarge{payload_length};
        if (payload && !text::is_valid_utf8(*payload)) return InvalidAuthToken{};
    }
    return std::nullopt;
}

std::expected<void, FrameEncodeError> encode_frame_into(std::string& out, FrameType type, std::uint8_t flags,
                                                        std::string_view session_id, std::uint64_t sequence,
                                                        std::uint64_t cursor, std::string_view payload) {
    if (session_id.size() > max_session_id_bytes) return std::unexpected(FrameEncodeError{SessionIdTooLarge{session_id.size()}});
    if (payload.size() > max_payload_bytes) return std::unexpected(FrameEncodeError{PayloadTooLarge{payload.size()}});
    if (auto e = validate_frame(type, flags, session_id.size(), sequence, cursor, payload.size(), payload)) {
        return std::unexpected(widen<FrameEncodeError>(*e));
    }
    const std::size_t at = out.size();
    const std::size_t size = at + frame_header_bytes + session_id.size() + payload.size();
    // Every new byte is written below: no zero fill of the payload first.
    out.resize_and_overwrite(size, [&](char* base, std::size_t) {
        char* p = base + at;
        std::memcpy(p, magic, 4);
        put16(p + 4, frame_version);
        p[6] = static_cast<char>(type);
        p[7] = static_cast<char>(flags);
        put16(p + 8, static_cast<std::uint16_t>(session_id.size()));
        put32(p + 10, static_cast<std::uint32_t>(payload.size()));
        put64(p + 14, sequence);
        put64(p + 22, cursor);
        if (!session_id.empty()) std::memcpy(p + frame_header_bytes, session_id.data(), session_id.size());
        if (!payload.empty()) std::memcpy(p + frame_header_bytes + session_id.size(), payload.data(), payload.size());
        return size;
    });
    return {};
}

std::expected<std::string, FrameEncodeError> encode_frame(FrameType type, std::uint8_t flags, std::string_view session_id,
                                                          std::uint64_t sequence, std::uint64_t cursor,
                                                          std::string_view payload) {
    std::string out;
    if (auto r = encode_frame_into(out, type, flags, session_id, sequence, cursor, payload); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

std::expected<std::string, FrameEncodeError> encode_frame(const Frame& f) {
    return encode_frame(f.frame_type, f.flags, f.session_id, f.sequence, f.cursor, f.payload);
}

std::expected<DecodedFrame, FrameDecodeError> decode_frame(std::string_view bytes) {
    if (bytes.size() < frame_header_bytes) return std::unexpected(FrameDecodeError{NeedMoreData{}});
    const char* p = bytes.data();
    if (std::memcmp(p, magic, 4) != 0) return std::unexpected(FrameDecodeError{InvalidMagic{}});
    const auto version = static_cast<std::uint16_t>(get(p + 4, 2));
    if (version != frame_version) return std::unexpected(FrameDecodeError{UnsupportedVersion{version}});
    const auto type_byte = static_cast<std::uint8_t>(p[6]);
    if (type_byte == 0 || type_byte > 15) return std::unexpected(FrameDecodeError{InvalidFrameType{type_byte}});
    const auto type = static_cast<FrameType>(type_byte);
    const auto flags = static_cast<std::uint8_t>(p[7]);
    const auto sid_len = static_cast<std::size_t>(get(p + 8, 2));
    const auto payload_len = static_cast<std::size_t>(get(p + 10, 4));
    const auto sequence = get(p + 14, 8);
    const auto cursor = get(p + 22, 8);
    if (sid_len > max_session_id_bytes) return std::unexpected(FrameDecodeError{SessionIdTooLarge{sid_len}});
    if (payload_len > max_payload_bytes) return std::unexpected(FrameDecodeError{PayloadTooLarge{payload_len}});
    if (auto e = validate_frame(type, flags, sid_len, sequence, cursor, payload_len, std::nullopt)) {
        return std::unexpected(widen<FrameDecodeError>(*e));
    }
    const std::size_t total = frame_header_bytes + sid_len + payload_len;
    if (bytes.size() < total) return std::unexpected(FrameDecodeError{NeedMoreData{}});
    std::string_view sid(p + frame_header_bytes, sid_len);
    if (!text::is_valid_utf8(sid)) return std::unexpected(FrameDecodeError{InvalidSessionId{}});
    DecodedFrame out;
    out.frame.frame_type = type;
    out.frame.flags = flags;
    out.frame.session_id.assign(sid);
    out.frame.sequence = sequence;
    out.frame.cursor = cursor;
    out.frame.payload.assign(p + frame_header_bytes + sid_len, payload_len);
    if (auto e = validate_frame(type, flags, sid_len, sequence, cursor, payload_len, out.frame.payload)) {
        return std::unexpected(widen<FrameDecodeError>(*e));
    }
    out.consumed = total;
    return out;
}

void FrameReader::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
    if (!deadline) {
        timeval zero{};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero);
    }
}

std::expected<std::optional<Frame>, FrameReadError> FrameReader::read() {
    for (;;) {
        std::string_view view(buffer_.data() + start_, buffer_.size() - start_);
        auto decoded = decode_frame(view);
        if (decoded) {
            start_ += decoded->consumed;
            if (start_ == buffer_.size()) {
                buffer_.clear();
                start_ = 0;
            }
            return std::optional<Frame>(std::move(decoded->frame));
        }
        if (!decoded.error().is<NeedMoreData>()) {
            return std::unexpected(FrameReadError{"decode terminal data frame: " + decoded.error().display()});
        }
        if (view.size() > max_frame_bytes) {
            return std::unexpected(FrameReadError{"terminal data receive buffer exceeded maximum frame size"});
        }
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        const std::size_t at = buffer_.size();
        buffer_.resize(at + receive_chunk_bytes);
        if (deadline_) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - std::chrono::steady_clock::now());
            timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
            if (left.count() <= 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                buffer_.resize(at);
                return std::unexpected(FrameReadError{std::strerror(EAGAIN), EAGAIN});
            }
        }
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data() + at, receive_chunk_bytes);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int e = errno;
            buffer_.resize(at);
            return std::unexpected(FrameReadError{std::strerror(e), e});
        }
        buffer_.resize(at + static_cast<std::size_t>(n));
        if (n == 0) return std::optional<Frame>{};
    }
}

}  // namespace dovrel::terminal_data
