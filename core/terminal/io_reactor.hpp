#pragma once
// The IO reactor: one thread ("terminal-io-reactor") owns the PTY master of
// every running terminal. Each IO session reads its child's output as it
// arrives, answers the start-up queries (default_color_protocol.hpp), hands
// the bytes to the data plane's output sink with backpressure (a chunk the
// sink cannot take yet is offered again every millisecond and nothing more
// is read meanwhile, so a slow client throttles the child through the PTY's
// own buffer), writes input and query answers back into the PTY, and reports
// once how it ended. Other threads reach it through its command queue.

#include "core/terminal/default_color_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::terminal {

inline constexpr std::string_view output_drain_failed = "terminal_output_drain_failed";
inline constexpr std::string_view output_drain_failed_reset = "terminal_output_drain_failed:state-reset-required";
inline constexpr std::size_t io_read_buffer_bytes = 32768;
// Input waiting to be written into one session's PTY, at most.
inline constexpr std::size_t max_input_bytes_per_session = 8u << 20;

enum class PublishResult : std::uint8_t { accepted, retry_later, transport_closed };

// The output side of the data plane, as one IO session sees it.
class TerminalOutputSink {
public:
    virtual ~TerminalOutputSink() = default;
    // One chunk of the session's output (at most 32768 bytes).
    virtual PublishResult publish(std::string_view session_id, std::string_view chunk) = 0;
    // Output had to be dropped; clients of the session must reset their view.
    virtual void report_lost_output(std::string_view session_id, std::string_view reason) = 0;
};

// How an IO session ended: `reason` is "eof", "eio", "read_error",
// "readiness_failed", "cancelled", "transport_closed" or "drain_timed_out";
// `error` is the drain error (none when every byte was published).
struct IoOutcome {
    std::string reason;
    std::optional<std::string> error;
};
using IoCompletion = std::function<void(const std::string& session_id, IoOutcome outcome)>;

struct IoReactorConfig {
    std::size_t session_input_capacity = 1024;            // queued inputs per session
    std::chrono::milliseconds drain_timeout{2000};         // after a drain request
    std::chrono::milliseconds publish_retry{1};
};

struct IoRegistration {
    std::string session_id;
    int fd = -1;  // non-blocking master; owned by the reactor from here on
    std::optional<DefaultColors> colors;
    std::shared_ptr<TerminalOutputSink> sink;
    IoCompletion on_complete;
    std::size_t queue_capacity = 1024;
};

class IoReactor {
public:
    // Error: "spawn terminal IO reactor: <error>".
    static std::expected<std::shared_ptr<IoReactor>, std::string> start(IoReactorConfig config = {});
    ~IoReactor();
    IoReactor(const IoReactor&) = delete;
    IoReactor& operator=(const IoReactor&) = delete;

    // Blocking calls; never from the reactor thread. A failed registration
    // closes the descriptor. Errors: "terminal IO session <id> is already
    // registered", "failed to register terminal IO descriptor for <id>: <e>",
    // "terminal IO reactor is shut down".
    std::expected<void, std::string> register_session_blocking(IoRegistration registration);
    std::expected<void, std::string> remove_session_blocking(const std::string& session_id);
    // Queues a removal and returns at once.
    void remove_session_async(const std::string& session_id);

    // Queues bytes to write into the session's PTY; `lease` stays attached
    // until they are written. Errors: "terminal session <id> is not running",
    // "terminal input queue is full for session <id>", shut down.
    std::expected<void, std::string> send_input(const std::string& session_id, std::string bytes,
                                                std::shared_ptr<void> lease = nullptr);
    // The child has exited: finish reading what the PTY still holds; output
    // that cannot be published within the drain timeout is dropped. Error
    // when the session is no longer registered.
    std::expected<void, std::string> request_drain(const std::string& session_id);

    bool contains(const std::string& session_id) const;
    std::size_t session_count() const;

    struct Impl;

private:
    explicit IoReactor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::terminal
