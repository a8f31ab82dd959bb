#pragma once
// The daemon's one WebSocket connection to the speech-recognition service,
// over which the desktop streams microphone audio for dictation. The URL
// and the bearer token always come from the caller.
//
// Connect replaces any connection; a reader on the client's own IO thread
// ("speech-ws") turns the service's messages into events: each recognition
// message is published on the event emitter ("speech:started",
// "speech:turn", "speech:stopped", "speech:error") and queued (256 entries,
// the newest dropped past that) for `recv_event`. A spoken turn that ends
// gets the voice command it names attached.
//
// Sent messages: Text {"data":{"language","sessionId"},"event":"stream:start"}
// and {"data":{"sessionId"},"event":"stream:stop"}; Binary audio (PCM as
// given); Ping probes; Close on teardown.
//
// The token is sent only over TLS or to a loopback host: a `ws://` URL of
// any other host is refused. A connect ends within 15 s.

#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::terminal::speech_ws {

inline constexpr std::size_t event_queue_capacity = 256;
inline constexpr auto connect_timeout = std::chrono::seconds(15);
inline constexpr auto probe_timeout = std::chrono::seconds(3);
inline constexpr auto reader_stop_timeout = std::chrono::seconds(2);
inline constexpr auto recv_event_wait = std::chrono::milliseconds(100);
inline constexpr auto pending_max_age = std::chrono::seconds(60);
// Requests that may wait for the service's answer at once.
inline constexpr std::size_t max_pending_requests = 256;

inline constexpr std::string_view not_connected = "Speech service not connected";
inline constexpr std::string_view writer_unavailable = "WebSocket writer unavailable";
inline constexpr std::string_view disconnected = "Disconnected";

enum class StreamControl { start, stop };

// A transcription answer: a result (text, optional error) or a failure.
struct SpeechReply {
    std::string text;
    std::optional<std::string> error;
    std::optional<std::string> failure;
};

struct VoiceCommandMatch {
    std::string id;
    double confidence = 0;
};

// Replaces any connection. "Failed to build WS request: ...", "WebSocket
// connect failed: ..." (among them "insecure URL" and "timed out").
std::expected<void, std::string> connect(std::string_view access_token, std::string_view ws_url);
// Closes the connection (Close frame), stops the reader (aborted after 2 s),
// fails pending requests with "Disconnected" and drops queued events.
void disconnect();
// Whether a Pong answers a Ping within 3 s; a silent or failing connection
// is torn down.
bool probe_connection();
std::expected<void, std::string> send_stream_control(StreamControl kind, std::string_view session_id,
                                                     std::string_view language = {});
std::expected<void, std::string> send_audio(std::string_view pcm);
// The next queued event's JSON text, waiting at most 100 ms; none at once
// without a connection.
std::optional<std::string> recv_event();

// Registers a request whose answer the service sends as "transcribe_result"
// or "error" with this "requestId"; refused past `max_pending_requests`.
std::expected<std::future<SpeechReply>, std::string> add_pending_request(std::string request_id);
void fail_pending(std::string_view message);

// The body of the backend command "connectSpeechRuntime": a disconnect.
void connect_speech_runtime();

// The Host header for a WebSocket URL: the host, with ":port" when the port
// is not the scheme's default; none for an unparsable URL.
std::optional<std::string> host_header_value(std::string_view ws_url);

// True when a JWT's "exp" is missing, unreadable or within 60 s.
bool access_token_needs_refresh(std::string_view token);

// The voice command a text names, with its confidence (0.3 to 1.0).
std::optional<VoiceCommandMatch> match_voice_command(std::string_view text);

}  // namespace dovrel::terminal::speech_ws
