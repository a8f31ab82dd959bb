#pragma once
// The delivery loop of the chat stream: one thread, "chat-stream-scheduler",
// decides what the attached desktop connection is sent next (registry
// chunks, full chat runtime baselines, chat runtime delta batches) under the
// byte credits the client grants. Delta batches wait in a resource scheduler
// instance with work kind ChatDelta, one owner per chat runtime.
//
// The chat stream server owns the frame formats, the replay store and batch
// checks; the chat session runtime registry owns the runtime snapshots. The
// loop reaches both through the two small interfaces below, and shares one
// handle (`ChatStreamShared`) with the server: the server changes the state
// under `mutex` and then calls `notify`.
//
// Frames begin with a 4-byte header: a subscription's credit is charged a
// baseline frame's length less 4.

#include "base/result.hpp"
#include "base/thread.hpp"
#include "core/runtime/resource_scheduler.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dovrel::runtime::chat_stream {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view scheduler_thread_name = "chat-stream-scheduler";
inline constexpr std::string_view spawn_failure_prefix = "failed to spawn chat stream scheduler: ";

inline constexpr std::uint64_t frame_header_bytes = 4;
inline constexpr std::uint64_t max_baseline_bytes = 1048576;
// Free connection credit needed before a baseline is acquired.
inline constexpr std::uint64_t baseline_connection_credit = max_baseline_bytes + frame_header_bytes;
// Subscription credit needed before a baseline is acquired.
inline constexpr std::uint64_t baseline_subscription_credit = max_baseline_bytes;
// Connection credit held back when deltas are selected.
inline constexpr std::uint64_t delta_reserved_credit = 4;

inline constexpr std::string_view baseline_identity_changed = "chat runtime baseline identity changed during acquisition";
inline constexpr std::string_view baseline_encode_failed_prefix = "failed to encode chat runtime baseline: ";
inline constexpr std::string_view baseline_unavailable = "chat runtime baseline is not available";
// "chat runtime baseline exceeds 1048576 bytes"
std::string baseline_too_large_message();

// ------------------------------------------------------------ records shared with the server

// One encoded delta batch of a chat runtime with its delivery details.
struct ChatDeltaBatch {
    std::string runtime_id;
    std::string key;  // identifies the batch; a batch already queued under its key is not queued twice
    ResourceOwnerMetadata owner;  // the runtime's project and workspace ids (never a focus key)
    std::uint64_t first_revision = 0;
    std::uint64_t last_revision = 0;
    std::string frame;  // the encoded frame; its length is the batch's cost
};

// The payload of a queued chat delta.
struct QueuedChatDelta {
    ChatDeltaBatch batch;
    Clock::time_point queued_at{};
};

using ChatDeltaScheduler = ResourceScheduler<QueuedChatDelta>;

// One delta of a chat runtime, as its producer handed it over.
struct ChatRuntimeDelta {
    std::uint64_t revision = 0;
    std::string payload;
};

// Deltas of one runtime waiting to be coalesced into a batch.
struct PendingChatDeltas {
    Clock::time_point since{};
    std::vector<ChatRuntimeDelta> deltas;
};

// The baseline of a chat runtime as the runtime registry reads it.
struct ChatRuntimeBaseline {
    std::string runtime_id;
    std::uint64_t stream_generation = 0;
    std::uint64_t revision = 0;
    std::string snapshot;  // the runtime snapshot as JSON text
};

struct EncodedBaseline {
    std::string frame;
    std::uint64_t revision = 0;
};

// The writer of the connection attached to the chat stream.
class ChatStreamWriter {
public:
    virtual ~ChatStreamWriter() = default;
    // Hands the frame to the connection's writer thread when the connection
    // credit less the bytes in flight covers its length (reserving that
    // length atomically); otherwise returns false and leaves `frame` intact.
    virtual bool try_send(std::string& frame) = 0;
    virtual std::uint64_t bytes_in_flight() const = 0;
};

struct AttachedWriter {
    std::uint64_t generation = 0;  // changes with every attach
    std::shared_ptr<ChatStreamWriter> writer;
};

struct ChatSubscription {
    std::uint64_t generation = 0;
    std::uint64_t credit = 0;  // bytes
    std::uint64_t delivered_revision = 0;
    bool active = false;  // a baseline was delivered; deltas may follow
};

struct PendingBaseline {
    std::uint64_t subscription_generation = 0;  // the generation it was requested for
    std::uint64_t order = 0;                    // smaller is served first
    bool acquiring = false;
    std::optional<EncodedBaseline> ready;
};

struct ClassDeliveryStats {
    std::uint64_t bytes_delivered = 0;
    std::uint64_t longest_wait_ms = 0;
};

// Why a runtime is marked for resynchronisation.
enum class ResyncReason : std::uint8_t {
    publish_failed = 1,    // its pending deltas could not be published
    delivery_failed = 2,   // a batch could not be queued again after a refused send
};

struct ChatStreamState {
    std::optional<AttachedWriter> writer;
    // The registry subscription belongs to the writer of this generation.
    std::optional<std::uint64_t> registry_subscription_writer;
    std::deque<std::string> registry_chunks;
    std::unordered_map<std::string, ChatSubscription> subscriptions;
    std::map<std::string, PendingBaseline> pending_baselines;
    std::map<std::string, PendingChatDeltas> pending_deltas;
    Clock::duration coalescing_delay{};
    // Published batches per runtime, in revision order, for replay after a baseline.
    std::map<std::string, std::deque<ChatDeltaBatch>> retained;
    ChatDeltaScheduler scheduler;
    std::unordered_set<std::string> queued_keys;
    std::uint64_t queued_batches = 0;
    std::uint64_t rejected_enqueues = 0;
    std::array<ClassDeliveryStats, priority_class_count> class_stats{};

    explicit ChatStreamState(ResourceSchedulerConfig config = {}) : scheduler(config) {}
};

// The handle the delivery thread shares with the chat stream server.
struct ChatStreamShared {
    std::mutex mutex;  // guards `state`
    ChatStreamState state;
    std::condition_variable wakeup;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> connection_credit{0};
    std::chrono::milliseconds idle_wait{250};
    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::uint64_t> bytes_written{0};
    std::atomic<std::uint64_t> cost_written{0};

    explicit ChatStreamShared(ResourceSchedulerConfig config = {}) : state(config) {}

    void notify() { wakeup.notify_all(); }
    // The loop ends at the start of its next pass.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping.store(true);
        }
        wakeup.notify_all();
    }
};

// What the loop needs of the chat stream server. Every call but
// `encode_baseline` runs with `ChatStreamShared::mutex` held and gets the
// state it guards.
class ChatStreamServerPort {
public:
    virtual ~ChatStreamServerPort() = default;
    // Checks a runtime's pending deltas as one batch, stores it for replay
    // and queues it with `enqueue_chat_delta`.
    virtual std::expected<void, std::string> publish_delta_batch(ChatStreamState& state, const std::string& runtime_id,
                                                                 std::vector<ChatRuntimeDelta> deltas,
                                                                 Clock::time_point now) = 0;
    // Marks a known runtime so that it is sent a fresh baseline; ignores an unknown one.
    virtual void mark_runtime_for_resync(ChatStreamState& state, const std::string& runtime_id,
                                         ResyncReason reason) = 0;
    // Encodes a baseline into its frame (header included). Runs without the lock.
    virtual std::expected<std::string, std::string> encode_baseline(const ChatRuntimeBaseline& baseline) = 0;
};

// What the loop needs of the chat session runtime registry.
class ChatRuntimeRegistryPort {
public:
    virtual ~ChatRuntimeRegistryPort() = default;
    // Copies the runtime's current snapshot and stream generation under the
    // runtime's own lock; nothing when the runtime has neither. Called
    // without the chat stream lock.
    virtual std::optional<ChatRuntimeBaseline> read_runtime_baseline(const std::string& runtime_id) = 0;
};

// ------------------------------------------------------------ operations

// Queues a published batch as chat delta work. A batch whose key is already
// queued is not queued again (success). A rejection is counted and returned.
std::expected<void, ScheduleRejection> enqueue_chat_delta(ChatStreamState& state, ChatDeltaBatch batch,
                                                          Clock::time_point now);

// Re-sorts the queued chat deltas for a new active context and wakes the loop.
void apply_active_context(ChatStreamShared& shared, SchedulerActiveContext context);

enum class PassEnd { idle, stopped };

// One delivery pass with `lock` (on `shared.mutex`) held; the lock is
// released only while a baseline is read from the registry. Returns
// `stopped` when the loop must end, `idle` when nothing more can be
// written now. `now` is the pass's one reading of the clock.
PassEnd run_delivery_pass(ChatStreamShared& shared, ChatStreamServerPort& server, ChatRuntimeRegistryPort& registry,
                          std::unique_lock<std::mutex>& lock, Clock::time_point now);

// The delivery thread. Stops and joins when destroyed.
class ChatStreamScheduler {
public:
    ChatStreamScheduler() = default;
    ChatStreamScheduler(ChatStreamScheduler&&) noexcept = default;
    ChatStreamScheduler& operator=(ChatStreamScheduler&&) noexcept;
    ~ChatStreamScheduler();

    // Starts the thread; the error reads "failed to spawn chat stream scheduler: ..."
    static std::expected<ChatStreamScheduler, TextError> start(std::shared_ptr<ChatStreamShared> shared,
                                                               std::shared_ptr<ChatStreamServerPort> server,
                                                               std::shared_ptr<ChatRuntimeRegistryPort> registry);

    void stop();
    const std::shared_ptr<ChatStreamShared>& shared() const { return shared_; }

private:
    std::shared_ptr<ChatStreamShared> shared_;
    thread::Thread thread_;
};

}  // namespace dovrel::runtime::chat_stream
