#pragma once
// The chat stream socket: length-prefixed JSON messages carrying the live
// state of chat runtimes to the desktop client. One active connection at a
// time (a newer authenticated one replaces it); the client subscribes per
// runtime generation, grants credit, acknowledges what it applied and asks
// for a baseline when its copy is unusable. The delivery loop is the chat
// stream scheduler; this server keeps what the connection and the
// publishers share with it, under the scheduler's lock: runtime
// generations, acknowledgements, the bounded replay store and the runtime
// registry.

#include "base/json.hpp"
#include "core/runtime/chat_stream_scheduler.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::terminal_data::chat {

namespace cs = runtime::chat_stream;

inline constexpr std::uint16_t chat_protocol_version = 4;
inline constexpr std::size_t max_chat_message_bytes = 1'048'576;
inline constexpr std::size_t max_chat_buffered_bytes = max_chat_message_bytes + 4;
inline constexpr std::size_t chat_read_chunk_bytes = 16'384;
inline constexpr auto chat_handshake_deadline = std::chrono::seconds(5);
inline constexpr std::size_t max_chat_token_bytes = 512;
inline constexpr std::size_t max_chat_runtime_id_bytes = 512;
inline constexpr std::size_t chat_writer_queue_capacity = 64;
inline constexpr std::uint64_t chat_writer_byte_limit = 2'097'152;
inline constexpr std::uint64_t max_replay_batches = 4096;
inline constexpr std::uint64_t max_replay_bytes = 8'388'608;
inline constexpr std::uint64_t max_replay_runtime_bytes = 2'097'152;
inline constexpr std::size_t max_pending_baselines = 4096;
inline constexpr std::size_t max_registry_entries = 4096;
inline constexpr std::size_t max_registry_entry_bytes = 16'384;
inline constexpr std::size_t max_registry_bytes = 4'194'304;
inline constexpr std::size_t max_registry_chunk_bytes = 262'144;

inline constexpr std::string_view chat_auth_failed = "AUTH_FAILED";
inline constexpr std::string_view connection_replaced_text = "chat stream connection was replaced";

// The generation text: canonical non-zero decimal.
std::expected<std::uint64_t, std::string> parse_chat_runtime_generation(std::string_view text);
std::expected<void, std::string> validate_chat_runtime_id(std::string_view id);

// A client message; `type` names the variant, the other fields are those it carries.
struct ChatStreamControl {
    std::string type;
    std::uint64_t protocol_version = 0;
    std::string client_auth_token;
    std::string runtime_id;
    std::string runtime_generation;
    std::uint64_t revision = 0;
    std::uint64_t bytes = 0;
    std::uint64_t last_applied_revision = 0;
    std::string reason;
};
std::expected<ChatStreamControl, std::string> decode_chat_stream_control(std::string_view json_text);

// The 4-byte big-endian length, then the JSON text. Errors: "chat stream
// JSON exceeds payload limit".
std::expected<std::string, std::string> encode_chat_stream_message(const json::object& message);

// Incoming bytes to controls, within the two inbound limits.
class ChatControlDecoder {
public:
    // Appends bytes and decodes every whole message now buffered.
    std::expected<std::vector<ChatStreamControl>, std::string> feed(std::string_view bytes);
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
};

struct ChatReadFailure {
    std::string message;
    bool timed_out = false;
};
// Blocks until at least one control is decoded; none at the end of the
// stream. With a deadline every read waits only for what is left of it.
std::expected<std::optional<std::vector<ChatStreamControl>>, ChatReadFailure> read_chat_stream_controls(
    int fd, ChatControlDecoder& decoder, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// One delta batch as a publisher hands it over.
struct ChatDeltaBatchInput {
    std::string runtime_id;
    std::uint16_t protocol_version = chat_protocol_version;
    std::uint64_t first_revision = 0;
    std::uint64_t last_revision = 0;
    std::optional<std::string> project_id, workspace_id;
    std::vector<std::pair<std::string, cs::ChatRuntimeDelta>> deltas;  // (runtime id, delta)
};

struct ChatStreamCounters {
    std::uint64_t handshakes = 0, handshake_timeouts = 0, handshake_failures = 0;
    std::uint64_t failed_controls = 0, activations = 0, reconnections = 0, refused_batches = 0;
};

// The writer of the active connection: a queue of at most 64 messages and
// 2 MiB, drained by the "chat-stream-writer" thread.
class ChatConnectionWriter final : public cs::ChatStreamWriter {
public:
    bool try_send(std::string& frame) override;
    std::uint64_t bytes_in_flight() const override { return queued_bytes_.load(); }
    // Blocks for the next message; none once closed and drained.
    std::optional<std::string> next();
    void written(std::size_t bytes) { queued_bytes_.fetch_sub(bytes); }
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    std::atomic<std::uint64_t> queued_bytes_{0};
};

class ChatStreamServer final : public cs::ChatStreamServerPort, public std::enable_shared_from_this<ChatStreamServer> {
public:
    ChatStreamServer(std::shared_ptr<cs::ChatStreamShared> shared, std::string daemon_instance_id)
        : shared_(std::move(shared)), daemon_instance_id_(std::move(daemon_instance_id)) {}

    const std::string& daemon_instance_id() const { return daemon_instance_id_; }
    const std::shared_ptr<cs::ChatStreamShared>& shared() const { return shared_; }

    // ---- publishers
    // The runtime's live generation (a new one replaces the old).
    void set_runtime_generation(const std::string& runtime_id, std::uint64_t generation);
    void set_runtime_index_entry(const std::string& runtime_id, json::object entry);
    std::expected<void, std::string> accept_chat_delta_batch(const ChatDeltaBatchInput& batch, cs::Clock::time_point now);

    // ---- the connection
    // Makes the connection of `generation` the active one; false when the
    // server stops or a later connection is active already.
    std::uint64_t next_connection_generation();
    bool activate(std::uint64_t generation, std::shared_ptr<ChatConnectionWriter> writer);
    void deactivate(std::uint64_t generation);
    std::expected<void, std::string> handle_control(std::uint64_t generation, const ChatStreamControl& control);
    void count_handshake(bool ok, bool timed_out);
    void count_failed_control();
    ChatStreamCounters counters() const;

    // What the health snapshot shows of the stream.
    struct View {
        ChatStreamCounters counters;
        bool active = false;
        std::uint64_t subscribed_runtimes = 0, replay_batches = 0, replay_bytes = 0;
        std::uint64_t registry_entries = 0, registry_revision = 0, writer_queued_bytes = 0;
    };
    // Called (without the lock) after every handshake, activation, deactivation and failed control.
    void set_observer(std::function<void(const View&)> observer);

    // ---- the scheduler's port
    std::expected<void, std::string> publish_delta_batch(cs::ChatStreamState& state, const std::string& runtime_id,
                                                         std::vector<cs::ChatRuntimeDelta> deltas,
                                                         cs::Clock::time_point now) override;
    void mark_runtime_for_resync(cs::ChatStreamState& state, const std::string& runtime_id, cs::ResyncReason reason) override;
    std::expected<std::string, std::string> encode_baseline(const cs::ChatRuntimeBaseline& baseline) override;

    // For tests: what the replay store holds.
    std::uint64_t replay_batches() const;
    std::uint64_t replay_bytes() const;
    std::optional<std::uint8_t> pending_baseline_kind(const std::string& runtime_id) const;
    std::optional<std::uint64_t> pending_baseline_after(const std::string& runtime_id) const;

private:
    struct Acknowledged {
        std::uint64_t revision = 0;
    };
    struct BaselineRequest {
        std::uint64_t generation = 0;
        std::uint8_t kind = 0;
        std::optional<std::uint64_t> after;
    };
    std::expected<void, std::string> accept_locked(cs::ChatStreamState& state, const ChatDeltaBatchInput& batch,
                                                   cs::Clock::time_point now);
    std::expected<void, std::string> schedule_baseline_locked(cs::ChatStreamState& state, const std::string& runtime_id,
                                                              std::uint64_t generation, std::uint8_t kind,
                                                              std::optional<std::uint64_t> after);
    std::expected<void, std::string> check_generation_locked(const std::string& runtime_id, std::string_view text,
                                                             std::uint64_t& generation) const;
    std::expected<void, std::string> build_registry_snapshot_locked(cs::ChatStreamState& state);
    void release_acknowledged_locked(cs::ChatStreamState& state, const std::string& runtime_id, std::uint64_t revision);
    void reset_connection_state_locked(cs::ChatStreamState& state);
    bool active_locked(std::uint64_t generation) const;
    void publish();

    std::shared_ptr<cs::ChatStreamShared> shared_;
    const std::string daemon_instance_id_;
    // Everything below is guarded by shared_->mutex.
    std::map<std::string, std::uint64_t> current_generations_;
    std::map<std::string, std::uint64_t> subscribed_generations_;
    std::map<std::string, Acknowledged> acknowledged_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> baseline_identities_;  // (generation, connection)
    std::map<std::string, BaselineRequest> baseline_requests_;
    std::map<std::string, std::uint64_t> replay_bytes_by_runtime_;
    std::map<std::string, std::uint64_t> last_stored_revision_;
    std::uint64_t replay_batch_count_ = 0;
    std::uint64_t replay_bytes_ = 0;
    std::uint64_t baseline_sequence_ = 0;
    std::map<std::string, json::object> runtime_index_;
    std::uint64_t registry_revision_ = 0;
    std::uint64_t registry_acknowledged_ = 0;
    std::optional<std::uint64_t> active_generation_;
    std::uint64_t connection_counter_ = 0;
    std::uint64_t batch_counter_ = 0;
    ChatStreamCounters counters_;
    std::mutex observer_mutex_;
    std::function<void(const View&)> observer_;
};

// Runs one connection from handshake to close; owns `fd`.
void serve_chat_stream_connection(int fd, std::shared_ptr<const std::string> expected_token,
                                  std::shared_ptr<ChatStreamServer> server);

}  // namespace dovrel::terminal_data::chat
