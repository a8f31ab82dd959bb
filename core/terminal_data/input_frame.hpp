#pragma once
// The terminal input frame ("TBTI", version 1): keystrokes for PTY sessions
// on the terminal input socket. A fixed 22-byte big-endian header (magic,
// version, type, flags, session id length, payload length, sequence), then
// the session id and the payload. Encoder and decoder share one set of frame
// rules. Also the blocking reader and the two writes the input server uses.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::terminal_data {

struct TerminalInputResult;

inline constexpr std::size_t input_frame_header_bytes = 22;
inline constexpr std::uint16_t input_frame_version = 1;
inline constexpr std::size_t max_input_session_id_bytes = 256;
inline constexpr std::size_t max_input_payload_bytes = 16'384;
inline constexpr std::size_t max_input_error_code_bytes = 128;
inline constexpr std::size_t max_input_auth_token_bytes = 512;
inline constexpr std::size_t input_receive_chunk_bytes = 65'536;

enum class TerminalInputFrameType : std::uint8_t { Hello = 1, HelloAccepted = 2, Input = 3, InputAccepted = 4, Error = 5 };
std::string_view input_frame_type_name(TerminalInputFrameType type);

// The error codes an `Error` frame may carry. "TASK_AGENT_SWITCHING" is
// accepted beside the six connection and input codes so that a consumed
// input's refusal reaches the client instead of ending the connection.
inline constexpr std::string_view input_error_auth_failed = "AUTH_FAILED";
inline constexpr std::string_view input_error_invalid_frame = "INVALID_FRAME";
inline constexpr std::string_view input_error_capacity = "INPUT_CAPACITY";
inline constexpr std::string_view input_error_out_of_order = "INPUT_SEQUENCE_OUT_OF_ORDER";
inline constexpr std::string_view input_error_not_registered = "SESSION_NOT_REGISTERED";
inline constexpr std::string_view input_error_writer_pressure = "WRITER_PRESSURE";
inline constexpr std::string_view input_error_agent_switching = "TASK_AGENT_SWITCHING";
bool is_input_error_code(std::string_view text);

struct TerminalInputFrame {
    TerminalInputFrameType frame_type = TerminalInputFrameType::Hello;
    std::uint8_t flags = 0;
    std::string session_id;
    std::uint64_t sequence = 0;
    std::string payload;
    friend bool operator==(const TerminalInputFrame&, const TerminalInputFrame&) = default;
};

// One error kind for both sets; the encoder never reports the decoder-only
// kinds (NeedMoreData, InvalidMagic, UnsupportedVersion, InvalidFrameType).
enum class InputFrameErrorKind : std::uint8_t {
    NeedMoreData,
    InvalidMagic,
    UnsupportedVersion,
    InvalidFrameType,
    SessionIdTooLarge,
    PayloadTooLarge,
    FrameLengthOverflow,
    InvalidSessionId,
    InvalidFlags,
    UnexpectedPayload,
    InvalidSequence,
    InvalidErrorCode,
    ErrorCodeTooLarge,
    AuthTokenTooLarge,
};

struct InputFrameError {
    InputFrameErrorKind kind;
    std::uint64_t value = 0;  // the length, flags, version or type byte the kind names
    friend bool operator==(const InputFrameError&, const InputFrameError&) = default;
    // "UnexpectedPayload(HelloAccepted)", "UnsupportedVersion(2)", "InvalidSessionId".
    std::string debug() const;
};
struct TerminalInputFrameEncodeError : InputFrameError {
    std::string display() const { return "terminal input encode error: " + debug(); }
};
struct TerminalInputFrameDecodeError : InputFrameError {
    std::string display() const { return "terminal input decode error: " + debug(); }
};

// The frame rules; without the texts only what the header decides.
std::optional<InputFrameError> validate_terminal_input_frame(TerminalInputFrameType type, std::uint8_t flags,
                                                             std::optional<std::string_view> session_id,
                                                             std::size_t session_id_length, std::uint64_t sequence,
                                                             std::size_t payload_length,
                                                             std::optional<std::string_view> payload);

std::expected<std::string, TerminalInputFrameEncodeError> encode_terminal_input_frame(TerminalInputFrameType type,
                                                                                      std::uint8_t flags,
                                                                                      std::string_view session_id,
                                                                                      std::uint64_t sequence,
                                                                                      std::string_view payload);

struct DecodedTerminalInputFrame {
    TerminalInputFrame frame;
    std::size_t consumed = 0;
};
// Decodes the first frame of `bytes`; consumes nothing on failure.
std::expected<DecodedTerminalInputFrame, TerminalInputFrameDecodeError> decode_terminal_input_frame(std::string_view bytes);

// One blocking read of at most `capacity` bytes: the count (0 at the end of
// the stream) or the errno of the failed read.
std::expected<std::size_t, int> read_local_stream(int fd, char* buffer, std::size_t capacity);

struct InputReadError {
    std::string message;
    int error_number = 0;  // of the failed read; 0 for a frame that does not decode
};
// Blocks until one whole frame is in `buffer` (kept by the caller between
// calls; bytes after the frame stay in it). None at the end of the stream.
// With a deadline each read waits at most until it; past it the read fails
// with EAGAIN.
std::expected<std::optional<TerminalInputFrame>, InputReadError> read_terminal_input_frame(
    int fd, std::string& buffer, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Writes the whole frame; false when it cannot be encoded or written.
bool write_terminal_input_error(int fd, std::string_view session_id, std::uint64_t sequence, std::string_view code,
                                bool retryable);
bool write_terminal_input_result(int fd, const TerminalInputResult& result);

}  // namespace dovrel::terminal_data
