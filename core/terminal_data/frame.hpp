#pragma once
// The terminal data frame: every byte on the terminal data socket is one of
// these. A fixed 30-byte big-endian header ("TBTD", version 4, type, flags,
// session id length, payload length, sequence, cursor), then the session id
// and the payload. Encoder and decoder share one set of frame rules.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::terminal_data {

inline constexpr std::size_t frame_header_bytes = 30;
inline constexpr std::uint16_t frame_version = 4;
inline constexpr std::size_t max_session_id_bytes = 256;
inline constexpr std::size_t max_payload_bytes = 1'048'576;
inline constexpr std::size_t max_frame_bytes = frame_header_bytes + max_session_id_bytes + max_payload_bytes;
inline constexpr std::size_t max_error_code_bytes = 128;
inline constexpr std::size_t max_auth_token_bytes = 512;
inline constexpr std::size_t receive_chunk_bytes = 65'536;

enum class FrameType : std::uint8_t {
    Subscribe = 1,
    Unsubscribe = 2,
    Input = 3,
    Output = 4,
    ConsumedAck = 5,
    CheckpointAck = 6,
    Credit = 7,
    ReplayRequest = 8,
    ReplayComplete = 9,
    Backpressure = 10,
    Error = 11,
    InputSync = 12,
    InputAccepted = 13,
    Hello = 14,
    HelloAccepted = 15,
};
std::string_view frame_type_name(FrameType type);

struct Frame {
    FrameType frame_type = FrameType::Hello;
    std::uint8_t flags = 0;
    std::string session_id;
    std::uint64_t sequence = 0;
    std::uint64_t cursor = 0;
    std::string payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The frame rule errors, shared by both error sets.
namespace frame_error {
struct NeedMoreData {};
struct InvalidMagic {};
struct UnsupportedVersion { std::uint16_t version; };
struct InvalidFrameType { std::uint8_t type; };
struct SessionIdTooLarge { std::size_t length; };
struct PayloadTooLarge { std::size_t length; };
struct FrameLengthOverflow {};
struct InvalidSessionId {};
struct InvalidFlags { std::uint8_t flags; };
struct UnexpectedPayload { FrameType type; };
struct NonZeroReservedSequence { FrameType type; };
struct NonZeroReservedCursor { FrameType type; };
struct InvalidCredit {};
struct InvalidErrorCode {};
struct ErrorCodeTooLarge { std::size_t length; };
struct InvalidAuthToken {};
struct AuthTokenTooLarge { std::size_t length; };
}  // namespace frame_error

using FrameRuleError =
    std::variant<frame_error::InvalidFlags, frame_error::UnexpectedPayload, frame_error::InvalidSessionId,
                 frame_error::NonZeroReservedSequence, frame_error::NonZeroReservedCursor, frame_error::InvalidCredit,
                 frame_error::ErrorCodeTooLarge, frame_error::InvalidErrorCode, frame_error::InvalidAuthToken,
                 frame_error::AuthTokenTooLarge>;

struct FrameEncodeError {
    std::variant<frame_error::SessionIdTooLarge, frame_error::PayloadTooLarge, frame_error::FrameLengthOverflow,
                 frame_error::InvalidSessionId, frame_error::InvalidFlags, frame_error::UnexpectedPayload,
                 frame_error::NonZeroReservedSequence, frame_error::NonZeroReservedCursor, frame_error::InvalidCredit,
                 frame_error::InvalidErrorCode, frame_error::ErrorCodeTooLarge, frame_error::InvalidAuthToken,
                 frame_error::AuthTokenTooLarge>
        detail;
    std::string debug() const;    // "UnexpectedPayload(Subscribe)"
    std::string display() const;  // "terminal data encode error: " + debug
};

struct FrameDecodeError {
    std::variant<frame_error::NeedMoreData, frame_error::InvalidMagic, frame_error::UnsupportedVersion,
                 frame_error::InvalidFrameType, frame_error::SessionIdTooLarge, frame_error::PayloadTooLarge,
                 frame_error::FrameLengthOverflow, frame_error::InvalidSessionId, frame_error::InvalidFlags,
                 frame_error::UnexpectedPayload, frame_error::NonZeroReservedSequence,
                 frame_error::NonZeroReservedCursor, frame_error::InvalidCredit, frame_error::InvalidErrorCode,
                 frame_error::ErrorCodeTooLarge, frame_error::InvalidAuthToken, frame_error::AuthTokenTooLarge>
        detail;
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(detail);
    }
    std::string debug() const;
    std::string display() const;  // "terminal data decode error: " + debug
};

// The frame rules; with `payload` none only what the header decides.
std::optional<FrameRuleError> validate_frame(FrameType type, std::uint8_t flags, std::size_t session_id_length,
                                             std::uint64_t sequence, std::uint64_t cursor, std::size_t payload_length,
                                             std::optional<std::string_view> payload);

// True for an error code text: 1..128 of A-Z first, then A-Z 0-9 _.
bool is_error_code(std::string_view text);

std::expected<std::string, FrameEncodeError> encode_frame(FrameType type, std::uint8_t flags,
                                                          std::string_view session_id, std::uint64_t sequence,
                                                          std::uint64_t cursor, std::string_view payload);
std::expected<std::string, FrameEncodeError> encode_frame(const Frame& frame);
// Appends the encoded frame to `out` (nothing appended on error).
std::expected<void, FrameEncodeError> encode_frame_into(std::string& out, FrameType type, std::uint8_t flags,
                                                        std::string_view session_id, std::uint64_t sequence,
                                                        std::uint64_t cursor, std::string_view payload);

struct DecodedFrame {
    Frame frame;
    std::size_t consumed = 0;
};
std::expected<DecodedFrame, FrameDecodeError> decode_frame(std::string_view bytes);

// A blocking reader over a stream descriptor with a receive buffer kept
// between calls. `read` returns a frame, none at the end of the stream, or
// an error: a failed read carries its errno in `error_number`; a bad frame
// "decode terminal data frame: <display>"; an overflowing buffer
// "terminal data receive buffer exceeded maximum frame size".
struct FrameReadError {
    std::string message;
    int error_number = 0;  // from read(2); 0 for frame errors
};
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) { buffer_.reserve(receive_chunk_bytes); }
    std::expected<std::optional<Frame>, FrameReadError> read();
    std::size_t buffered() const { return buffer_.size() - start_; }
    // With a deadline every read waits at most until it (the socket's
    // receive timeout is set before each read); past it a read fails with
    // EAGAIN. None clears the timeout.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace dovrel::terminal_data
