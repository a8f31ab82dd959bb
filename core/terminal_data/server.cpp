#include "core/terminal_data/server.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/terminal_data/replay.hpp"
#include "core/terminal_data/writer.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace dovrel::terminal_data {

using Clock = std::chrono::steady_clock;
using runtime::PriorityClass;
using runtime::WorkKind;

namespace {

constexpr std::size_t per_pass = 64;
constexpr std::uint64_t max_batch_bytes = 65'536;
constexpr auto handshake_deadline = std::chrono::seconds(5);
constexpr auto tombstone_life = std::chrono::seconds(30);
constexpr std::size_t max_tombstones = 4096;
constexpr std::size_t max_deferred = 4096;
constexpr auto deferred_life = std::chrono::seconds(120);
constexpr auto finalize_retry = std::chrono::milliseconds(100);
constexpr auto finalize_log_interval = std::chrono::seconds(10);
constexpr std::string_view checkpoint_prefix = "checkpoint:";
constexpr auto observe_interval = std::chrono::milliseconds(250);
constexpr std::size_t max_idle_waiters = 4096;

[[noreturn]] void fault(const char* what) {
    log::error("terminal data server invariant violated", {{"invariant", what}});
    log::flush();
    std::abort();
}

// Error codes of `Error` frames; the index is the retained kind.
constexpr std::array<std::string_view, 10> error_codes = {
    "ACK_INVALID",           "CHECKPOINT_REQUIRED", "INPUT_SYNC_INVALID", "INVALID_FRAME_DIRECTION",
    "REPLAY_UNAVAILABLE",    "ROUTE_NOT_FOUND",     "SESSION_CAPACITY",   "SESSION_CAPACITY_TIMEOUT",
    "WRITER_PRESSURE",       "PROTOCOL_ERROR"};
constexpr std::uint8_t kind_input_sync = 10, kind_input_accepted = 11, kind_checkpoint_required = 12;

std::uint8_t error_kind(std::string_view code) {
    for (std::size_t i = 0; i < error_codes.size(); ++i) {
        if (error_codes[i] == code) return static_cast<std::uint8_t>(i);
    }
    return 9;
}

std::string encode_or_fault(FrameType type, std::uint8_t flags, std::string_view sid, std::uint64_t seq,
                            std::uint64_t cursor, std::string_view payload) {
    auto f = encode_frame(type, flags, sid, seq, cursor, payload);
    if (!f) fault("server frames are valid");
    return std::move(*f);
}

std::chrono::milliseconds class_delay(PriorityClass c, bool slow) {
    switch (c) {
        case PriorityClass::focused: return std::chrono::milliseconds(1);
        case PriorityClass::currentWorkspace: return std::chrono::milliseconds(3);
        default: return std::chrono::milliseconds(slow ? 10 : 3);
    }
}

bool set_timeout(int fd, int option, std::chrono::seconds s) {
    timeval tv{static_cast<time_t>(s.count()), 0};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Compares in time independent of where the first difference lies.
bool token_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::string_view close_reason_name(CloseReason r) {
    static constexpr std::array<std::string_view, 7> names = {
        "peer_closed",         "actor_closed",        "malformed_frame", "authentication_failed",
        "authentication_timed_out", "protocol_violation", "io_failure"};
    return names[static_cast<std::size_t>(r)];
}

CloseReason close_reason_for(const std::optional<std::string>& ending) {
    if (!ending) return CloseReason::peer_closed;
    const std::string& t = *ending;
    auto starts = [&](std::string_view p) { return t.starts_with(p); };
    if (t == "ControlQueueClosed" || t == "control queue closed") return CloseReason::actor_closed;
    if (starts("decode terminal data frame") || starts("terminal data receive buffer exceeded maximum frame size")) {
        return CloseReason::malformed_frame;
    }
    if (t == "terminal data authentication failed") return CloseReason::authentication_failed;
    if (t == "terminal data authentication timed out") return CloseReason::authentication_timed_out;
    if (starts("read terminal data stream") || starts("clone terminal data stream") ||
        starts("failed to spawn terminal data socket writer")) {
        return CloseReason::io_failure;
    }
    return CloseReason::protocol_violation;
}

std::optional<std::string> validate_config(const ServerConfig& c) {
    if (c.replay_total_limit == 0) return "terminal replay total byte limit must be greater than zero";
    if (c.replay_session_storage_limit == 0) return "terminal replay session byte limit must be greater than zero";
    if (c.replay_session_storage_limit <= replay_chunk_overhead) {
        return "terminal replay session storage byte limit " + std::to_string(c.replay_session_storage_limit) +
               " cannot admit a one-byte payload; minimum is 129";
    }
    if (c.replay_total_limit < c.replay_session_storage_limit) {
        return "replay session limit " + std::to_string(c.replay_session_storage_limit) + " exceeds total limit " +
               std::to_string(c.replay_total_limit);
    }
    if (c.writer_queue_frame_capacity == 0) return "terminal writer queue frame capacity must be greater than zero";
    if (c.writer_queue_byte_limit <= frame_header_bytes + max_session_id_bytes) {
        return "terminal writer queue byte limit " + std::to_string(c.writer_queue_byte_limit) +
               " cannot admit a one-byte payload for a legal session ID; minimum is 287";
    }
    if (auto p = BytePermitPool::create(c.input_budget_total, c.input_budget_per_session); !p) return p.error();
    if (auto p = BytePermitPool::create(c.output_budget_total, c.output_budget_per_session); !p) return p.error();
    if (auto b = ReplayBudget::create(c.replay_total_limit, c.replay_reserved_per_session); !b) return b.error().debug();
    return std::nullopt;
}

runtime::ResourceSchedulerConfig scheduler_config_for(const ServerConfig& c) {
    auto less128 = [](std::uint64_t v) { return v > replay_chunk_overhead ? v - replay_chunk_overhead : 0; };
    runtime::ResourceSchedulerConfig s;
    s.owner_capacity = less128(c.writer_queue_byte_limit);
    s.work_kind_capacity = less128(c.replay_session_storage_limit);
    const std::uint64_t b = less128(c.replay_session_storage_limit);
    s.global_capacity = b > UINT64_MAX / 2 ? UINT64_MAX : 2 * b;
    return s;
}

std::uint64_t batch_limit(const ServerConfig& c, std::size_t sid_len) {
    const std::uint64_t replay = c.replay_session_storage_limit > replay_chunk_overhead
                                     ? c.replay_session_storage_limit - replay_chunk_overhead
                                     : 0;
    const std::uint64_t head = frame_header_bytes + sid_len;
    if (c.writer_queue_byte_limit <= head) fault("validated writer configuration admits protocol-valid terminal sessions");
    return std::min({replay, c.writer_queue_byte_limit - head, max_batch_bytes});
}

// ------------------------------------------------------------ shared parts

namespace {

// A one-shot answer from the server thread to a waiting caller.
template <class T>
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<T, std::string>> value;
    bool closed = false;
    std::shared_ptr<std::atomic<std::uint64_t>> outstanding;  // the barrier count this slot holds one of
    ~ReplySlot() {
        if (outstanding) outstanding->fetch_sub(1);
    }
    void send(std::expected<T, std::string> v) {
        {
            std::lock_guard lock(mutex);
            if (!value) value = std::move(v);
        }
        cv.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
};

// The server's end of a reply: dropped unanswered, it closes the slot.
template <class T>
struct ReplyHandle {
    std::shared_ptr<ReplySlot<T>> slot;
    ReplyHandle() = default;
    explicit ReplyHandle(std::shared_ptr<ReplySlot<T>> s) : slot(std::move(s)) {}
    ReplyHandle(ReplyHandle&&) noexcept = default;
    ReplyHandle& operator=(ReplyHandle&& o) noexcept {
        if (this != &o) {
            if (slot) slot->close();
            slot = std::move(o.slot);
        }
        return *this;
    }
    ~ReplyHandle() {
        if (slot) slot->close();
    }
    void send(std::expected<T, std::string> v) {
        if (slot) slot->send(std::move(v));
    }
};

enum class WaitEnd : std::uint8_t { answered, closed, timed_out };

template <class T>
std::pair<WaitEnd, std::optional<std::expected<T, std::string>>> wait_reply(ReplySlot<T>& slot,
                                                                            std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(slot.mutex);
    slot.cv.wait_until(lock, deadline, [&] { return slot.value.has_value() || slot.closed; });
    if (slot.value) return {WaitEnd::answered, std::move(slot.value)};
    return {slot.closed ? WaitEnd::closed : WaitEnd::timed_out, std::nullopt};
}

bool valid_session_id(std::string_view sid) {
    return !sid.empty() && sid.size() <= 256 && !std::isspace(static_cast<unsigned char>(sid.front())) &&
           !std::isspace(static_cast<unsigned char>(sid.back()));
}

struct PublishItem {
    std::string session_id;
    std::string bytes;
    BytePermit permit;
    ReplyHandle<std::uint64_t> barrier = {};  // set on an output barrier (no bytes)
};

// Closing the socket of a connection from the server thread while its own
// thread may be closing it too.
struct ShutdownHandle {
    std::mutex mutex;
    int fd = -1;
    void shutdown() {
        std::lock_guard lock(mutex);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    void close() {
        std::lock_guard lock(mutex);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct RegisterConnection {
    std::uint64_t id;
    std::shared_ptr<WriterQueue> writer;
    std::shared_ptr<ShutdownHandle> shutdown;
};
struct RemoveConnection {
    std::uint64_t id;
};
struct ExitNotice {
    std::string session_id;
    ExitRecord exit;
};
struct RegisterSessionCmd {
    std::string session_id;
    SessionMetadata metadata;
};
struct SetFocusCmd {
    std::uint64_t generation;
    std::uint64_t revision;
    std::optional<std::string> focused;
    std::vector<std::string> listed;
    ReplyHandle<FocusOutcome> reply;
};
struct ClearFocusCmd {
    std::uint64_t generation;
    ReplyHandle<bool> reply;
};
struct SetProjectContextCmd {
    std::optional<std::string> project_id, workspace_id;
};
struct TitleQuery {
    std::string session_id;
    ReplyHandle<std::optional<AgentTitleStatus>> reply;
};
struct IdleWait {
    ReplyHandle<bool> reply;
};
using Command = std::variant<RegisterConnection, RemoveConnection, ExitNotice, RegisterSessionCmd, SetFocusCmd, ClearFocusCmd,
                             SetProjectContextCmd, TitleQuery, IdleWait>;

struct ClientFrame {
    std::uint64_t connection_id;
    Frame frame;
};

struct Counters {
    std::atomic<std::uint64_t> frames_pushed{0}, bytes_pushed{0}, frames_delivered{0}, bytes_delivered{0},
        frames_replayed{0}, bytes_replayed{0}, credit_granted{0}, blocked_sessions{0}, writer_stalls{0},
        invalid_frames{0}, retained_responses{0}, refused_admissions{0}, auth_ok{0}, auth_failed{0},
        auth_timeouts{0}, publish_episodes{0}, active_connections{0}, subscribed_routes{0}, active_sessions{0};
    std::atomic<bool> publish_backpressure{false};
    std::array<std::atomic<std::uint64_t>, 7> closes{};
    std::atomic<std::uint64_t> replay_used{0}, replay_deficit{0}, replay_sessions{0};
};

}  // namespace

// ------------------------------------------------------------ the server state

struct TerminalDataServer::Impl {
    ServerConfig config;
    std::shared_ptr<LifecycleFinalizer> finalizer;
    std::shared_ptr<BytePermitPool> output_pool;
    std::shared_ptr<TerminalInputService> input;  // none: sessions take no input
    std::shared_ptr<TaskTerminalInputGateHolder> gate;
    Counters counters;

    // Queues in; one mutex and one condition for all of them.
    std::mutex inbox_mutex;
    std::condition_variable wake;
    std::condition_variable room;  // request queue has room
    std::deque<Command> commands;
    std::deque<ClientFrame> requests;
    std::deque<std::uint64_t> drained;
    std::deque<std::string> released;
    std::deque<PublishItem> ingress;
    bool closed = false;
    bool woken = false;

    thread::Thread thread;

    void post(auto&& fn) {
        {
            std::lock_guard lock(inbox_mutex);
            fn();
            woken = true;
        }
        wake.notify_one();
    }

    // -------------------------------------------------------- owned by the thread
    struct Route {
        std::uint64_t delivered = 0, credit = 0, consumed = 0, checkpoint = 0;
        bool input_enabled = false;
        bool replay_active = false, replay_requested = false;
        std::uint64_t replay_target = 0, replay_cursor = 0;
    };
    struct Retained {
        std::uint8_t kind;
        std::string frame;
    };
    struct Connection {
        std::shared_ptr<WriterQueue> writer;
        std::shared_ptr<ShutdownHandle> shutdown;
        std::shared_ptr<InputResultQueue> input_results;  // the connection's input route
        std::map<std::string, Route> routes;
        std::map<std::string, std::vector<Retained>> retained;
        std::deque<std::string> resume;
        std::set<std::string> resume_set;
        std::uint64_t required = 0;
        bool stalled = false;
    };
    struct SessionEntry {
        SessionMetadata metadata;
        PriorityClass cls = PriorityClass::background;
        bool by_owner = false;
        bool by_subscriber = false;
        Clock::time_point first_subscribed{};
    };
    struct Batch {
        std::string bytes;
        BytePermit permit;
        PriorityClass cls;
        Clock::time_point due;
        bool sealed = false;
        std::vector<ReplyHandle<std::uint64_t>> barriers = {};  // answered with the batch's sequence
    };
    struct FocusContext {
        bool present = false;
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        std::optional<std::string> focused;
        std::vector<std::string> listed;
    };
    struct Tombstone {
        std::string session_id;
        std::uint64_t connection_id;
        std::uint64_t cursor;
        Clock::time_point at;
    };
    struct Deferred {
        std::uint64_t cursor = 0;
        std::uint8_t flags = 0;
        std::uint64_t credit = 0;
        Clock::time_point queued;
    };
    struct ExitState {
        ExitRecord record;
        std::optional<Clock::time_point> retry_at;
        std::uint64_t failures = 0;
        Clock::time_point last_logged{};
        std::uint64_t unlogged = 0;
    };

    std::map<std::string, SessionEntry> registry;
    FocusContext focus;
    std::optional<std::string> current_project;    // the desktop's, as `set_project_context` gave it
    std::optional<std::string> current_workspace;  // none until a project context is set
    std::unordered_map<std::string, AgentOutputWatch> watches;  // one per replay store
    std::vector<ReplyHandle<bool>> idle_waiters;
    std::mutex observer_mutex;  // guards `observer`
    std::function<void(const ServerSnapshot&)> observer;
    // The classification context as snapshots show it: written by the
    // thread, read by `snapshot`.
    mutable std::mutex shown_mutex;
    std::optional<std::string> shown_project, shown_workspace, shown_focused;
    std::shared_ptr<std::atomic<std::uint64_t>> barriers_outstanding = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::map<std::uint64_t, Connection> connections;
    std::optional<ReplayBudget> budget;
    std::unordered_map<std::string, ReplaySession> replay;
    std::unordered_map<std::string, std::deque<Batch>> pending;
    std::multimap<Clock::time_point, std::string> buckets;
    std::unordered_map<std::string, Clock::time_point> deadline_of;
    std::deque<std::string> ready;
    std::unordered_set<std::string> ready_set;
    std::deque<std::string> capacity_wait;  // blocked on replay capacity or the scheduler
    std::unordered_set<std::string> capacity_set;
    bool capacity_freed = false;
    std::set<std::string> blocked, checkpoint_outstanding;
    std::set<std::string> schedule_retry, checkpoint_retry;
    std::deque<std::string> eviction_candidates;
    std::unordered_set<std::string> candidate_set;
    std::unique_ptr<runtime::ResourceScheduler<std::monostate>> scheduler;
    std::deque<Tombstone> tombstones;
    std::map<std::pair<std::uint64_t, std::string>, Deferred> deferred;
    std::deque<std::pair<std::uint64_t, std::string>> deferred_fifo;
    std::map<std::string, ExitState> exits;
    std::deque<std::string> exit_ready;
    std::set<std::string> exit_ready_set;

    // -------------------------------------------------------- helpers

    void refresh_replay_metrics() {
        counters.replay_used = budget->used();
        counters.replay_deficit = budget->deficit();
        counters.replay_sessions = replay.size();
    }

    PriorityClass class_of(const std::string& sid) const {
        auto it = registry.find(sid);
        return it == registry.end() ? PriorityClass::background : it->second.cls;
    }

    SessionEntry& ensure_registered(const std::string& sid) {
        auto it = registry.find(sid);
        if (it == registry.end()) it = registry.emplace(sid, SessionEntry{}).first;
        return it->second;
    }

    ReplaySession* ensure_replay(const std::string& sid) {
        if (auto it = replay.find(sid); it != replay.end()) return &it->second;
        auto r = budget->register_session(sid);
        if (!r) {
            const auto need = budget->shortfall(r.error(), sid);
            evict_for_shortfall(need, sid);
            r = budget->register_session(sid);
            if (!r) return nullptr;
        }
        auto& s = replay.emplace(sid, ReplaySession(config.replay_session_storage_limit)).first->second;
        watches.try_emplace(sid);
        refresh_replay_metrics();
        return &s;
    }

    void refresh_candidacy(const std::string& sid) {
        auto it = replay.find(sid);
        const bool evictable = it != replay.end() && it->second.front_evictable();
        if (evictable) {
            if (candidate_set.insert(sid).second) eviction_candidates.push_back(sid);
        } else {
            candidate_set.erase(sid);
        }
    }

    void replay_released(const std::string& sid, std::uint64_t bytes) {
        if (bytes != 0) {
            if (auto r = budget->release(sid, bytes); !r) fault("released replay bytes were reserved by the session");
            capacity_freed = true;
        }
        refresh_candidacy(sid);
        refresh_replay_metrics();
    }

    std::uint64_t evict_session(const std::string& sid, std::uint64_t wanted) {
        auto it = replay.find(sid);
        if (it == replay.end()) return 0;
        const std::uint64_t freed = it->second.evict_front(it->second.evictable_through(), wanted);
        replay_released(sid, freed);
        return freed;
    }

    void evict_for_shortfall(std::uint64_t need, const std::string& requester) {
        std::size_t rounds = eviction_candidates.size();
        while (need > 0 && rounds-- > 0 && !eviction_candidates.empty()) {
            std::string c = std::move(eviction_candidates.front());
            eviction_candidates.pop_front();
            if (!candidate_set.erase(c)) continue;
            const std::uint64_t usage = budget->usage(c);
            const std::uint64_t amount =
                c == requester ? usage : (usage > budget->reserved_per_session() ? usage - budget->reserved_per_session() : 0);
            if (amount != 0) {
                const std::uint64_t freed = evict_session(c, std::min(amount, need));
                need -= std::min(need, std::min(freed, amount));
            }
            refresh_candidacy(c);
        }
    }

    // Storage for one chunk of `n` payload bytes; false when it cannot be
    // stored now.
    bool reserve_chunk(const std::string& sid, ReplaySession& s, std::uint64_t n) {
        const std::uint64_t cost = n + replay_chunk_overhead;
        if (s.sequence_exhausted() || cost > s.storage_limit()) return false;
        if (s.retained_storage() + cost > s.storage_limit()) {
            const std::uint64_t excess = s.retained_storage() + cost - s.storage_limit();
            const std::uint64_t freed = s.evict_front(s.evictable_through(), excess);
            replay_released(sid, freed);
            if (freed < excess) return false;
        }
        auto r = budget->reserve(sid, cost);
        if (!r) {
            evict_for_shortfall(budget->shortfall(r.error(), sid), sid);
            r = budget->reserve(sid, cost);
            if (!r) return false;
        }
        return true;
    }

    // -------------------------------------------------------- sending

    void stall(Connection& c, const std::string& sid) {
        if (!c.stalled) counters.writer_stalls++;
        c.stalled = true;
        if (c.resume_set.insert(sid).second) c.resume.push_back(sid);
    }

    void handle_writer_failure(std::uint64_t cid, const std::string& sid, WriterSendResult result) {
        auto it = connections.find(cid);
        if (it == connections.end()) return;
        if (result == WriterSendResult::Full) {
            stall(it->second, sid);
            return;
        }
        log::warn("terminal data writer cannot recover; removing connection",
                  {{"connection_id", cid}, {"session_id", json::text_value(sid)}, {"terminal_error", "Closed"}});
        remove_connection(cid);
    }

    bool retain(std::uint64_t cid, Connection& c, const std::string& sid, std::uint8_t kind, std::string frame) {
        const bool may = c.routes.contains(sid) || (kind < 10 && deferred.contains({cid, sid}));
        if (!may) {
            log::warn("terminal data connection retained response for unknown route",
                      {{"connection_id", cid}, {"session_id", json::text_value(sid)}});
            counters.closes[static_cast<std::size_t>(CloseReason::protocol_violation)]++;
            remove_connection(cid);
            return false;
        }
        auto& list = c.retained[sid];
        auto same = std::find_if(list.begin(), list.end(), [&](const Retained& r) { return r.kind == kind; });
        if (same != list.end()) {
            same->frame = std::move(frame);
        } else {
            list.push_back(Retained{kind, std::move(frame)});
            c.required++;
            counters.retained_responses++;
        }
        if (c.resume_set.insert(sid).second) c.resume.push_back(sid);
        return true;
    }

    // Sends a frame the client must not miss: a full writer keeps the newest
    // of each kind for the session. False when the connection is gone.
    bool send_required(std::uint64_t cid, const std::string& sid, std::uint8_t kind, std::string frame) {
        auto it = connections.find(cid);
        if (it == connections.end()) return false;
        Connection& c = it->second;
        if (c.stalled) return retain(cid, c, sid, kind, std::move(frame));
        std::string copy = frame;
        switch (c.writer->try_send(std::move(copy))) {
            case WriterSendResult::Sent: return true;
            case WriterSendResult::Full:
                if (!retain(cid, c, sid, kind, std::move(frame))) return false;
                handle_writer_failure(cid, sid, WriterSendResult::Full);
                return true;
            case WriterSendResult::Closed: handle_writer_failure(cid, sid, WriterSendResult::Closed); return false;
        }
        return false;
    }

    void send_error(std::uint64_t cid, const std::string& sid, std::string_view code, std::uint64_t sequence) {
        std::string payload = is_error_code(code) ? std::string(code) : std::string("PROTOCOL_ERROR");
        send_required(cid, sid, error_kind(payload),
                      encode_or_fault(FrameType::Error, 0, sid, sequence, 0, payload));
    }

    void drop_retained(Connection& c, const std::string& sid) {
        auto it = c.retained.find(sid);
        if (it != c.retained.end()) {
            if (c.required < it->second.size()) fault("required frame aggregate includes every per-session obligation");
            c.required -= it->second.size();
            c.retained.erase(it);
        }
        if (c.resume_set.erase(sid)) std::erase(c.resume, sid);
    }

    void handle_drained(std::uint64_t cid) {
        auto it = connections.find(cid);
        if (it == connections.end()) return;
        Connection& c = it->second;
        c.writer->clear_full();
        c.stalled = false;
        std::size_t sent = 0;
        while (!c.resume.empty() && sent < per_pass) {
            std::string sid = c.resume.front();
            auto& list = c.retained[sid];
            while (!list.empty() && sent < per_pass) {
                std::string copy = list.front().frame;
                auto r = c.writer->try_send(std::move(copy));
                if (r != WriterSendResult::Sent) {
                    handle_writer_failure(cid, sid, r);
                    return;
                }
                list.erase(list.begin());
                if (c.required == 0) fault("required frame pop decrements aggregate obligation");
                c.required--;
                ++sent;
            }
            if (!list.empty()) break;
            c.retained.erase(sid);
            c.resume.pop_front();
            c.resume_set.erase(sid);
            session_needs_attention(sid);
            complete_replay(cid, sid);
            if (!connections.contains(cid)) return;
            schedule_session_output(sid);
        }
        if (!c.resume.empty()) c.writer->request_drained_notice();
        // The routes of this connection may have been waiting for room.
        for (auto& [sid, route] : c.routes) schedule_session_output(sid);
    }

    // -------------------------------------------------------- connections

    void register_connection(RegisterConnection r) {
        if (connections.contains(r.id)) remove_connection(r.id);
        Connection c;
        c.writer = std::move(r.writer);
        c.shutdown = std::move(r.shutdown);
        if (input) {
            auto route = input->register_input_route(input_route_id(r.id), config.input_route_capacity);
            if (route) c.input_results = std::move(*route);
            else log::warn("terminal data connection takes no input", {{"connection_id", r.id}, {"error", json::text_value(route.error())}});
        }
        connections.emplace(r.id, std::move(c));
    }

    static std::string input_route_id(std::uint64_t cid) { return std::string(input_route_prefix_data) + std::to_string(cid); }

    // The input service's entry of a registered session follows its class.
    void sync_input_entry(const std::string& sid) {
        if (!input) return;
        auto it = registry.find(sid);
        if (it == registry.end() || !it->second.by_owner) return;
        TerminalInputSessionRegistration r;
        r.pressure_limited = it->second.cls != PriorityClass::focused;
        r.agent_active = it->second.metadata.agent_provider.has_value();
        if (auto e = input->register_session(sid, r); !e) {
            log::warn("terminal session takes no input", {{"session_id", json::text_value(sid)}, {"error", json::text_value(e.error())}});
        }
    }

    void deliver_input_result(std::uint64_t cid, const TerminalInputResult& r) {
        auto it = connections.find(cid);
        if (it == connections.end()) return;
        if (!r.accepted) {
            send_error(cid, r.terminal_session_id, r.code, r.sequence);
            return;
        }
        const Route* route = route_of(cid, r.terminal_session_id);
        if (!route || !route->input_enabled) return;
        send_required(cid, r.terminal_session_id, kind_input_accepted,
                      encode_or_fault(FrameType::InputAccepted, 0, r.terminal_session_id, r.sequence, 0, {}));
    }

    void remove_connection(std::uint64_t cid) {
        auto it = connections.find(cid);
        if (it == connections.end()) return;
        std::erase_if(tombstones, [&](const Tombstone& t) { return t.connection_id == cid; });
        for (auto d = deferred.begin(); d != deferred.end();) {
            if (d->first.first == cid) d = deferred.erase(d);
            else ++d;
        }
        std::erase_if(deferred_fifo, [&](const auto& k) { return k.first == cid; });
        Connection c = std::move(it->second);
        connections.erase(it);
        if (c.input_results) input->unregister_input_route(input_route_id(cid));
        c.writer->close();
        if (c.shutdown) c.shutdown->shutdown();
        for (auto& [sid, route] : c.routes) {
            release_consumer(sid, cid);
            session_needs_attention(sid);
            release_if_unrouted(sid);
        }
    }

    void release_consumer(const std::string& sid, std::uint64_t cid) {
        auto it = replay.find(sid);
        if (it == replay.end()) return;
        it->second.consumers.erase(cid);
        replay_released(sid, 0);
        capacity_freed = true;  // the evictable cursor may have moved
    }

    bool routed_anywhere(const std::string& sid) const {
        for (const auto& [cid, c] : connections) {
            if (c.routes.contains(sid)) return true;
        }
        return false;
    }

    void release_if_unrouted(const std::string& sid) {
        auto it = registry.find(sid);
        if (it == registry.end() || it->second.by_owner || !it->second.by_subscriber) return;
        if (routed_anywhere(sid)) return;
        forget_session(sid);
    }

    // -------------------------------------------------------- scheduling

    // The largest length of the next item of any route that has one, credit
    // not considered; none when no route qualifies.
    std::optional<std::uint64_t> next_item_length(const std::string& sid) const {
        auto rit = replay.find(sid);
        if (rit == replay.end()) return std::nullopt;
        std::optional<std::uint64_t> largest;
        for (const auto& [cid, c] : connections) {
            auto r = c.routes.find(sid);
            if (r == c.routes.end()) continue;
            const auto* item = rit->second.next_after(r->second.delivered);
            if (!item) continue;
            if (r->second.replay_active && item->sequence > r->second.replay_target) continue;
            largest = std::max<std::uint64_t>(largest.value_or(0), item->bytes.size());
        }
        return largest;
    }

    runtime::ScheduledWork<std::monostate> work_item(const std::string& key, const std::string& sid, WorkKind kind,
                                                     std::uint64_t cost) {
        runtime::ScheduledWork<std::monostate> w;
        w.owner_id = key;
        w.priority_class = class_of(sid);
        w.kind = kind;
        w.cost = cost;
        return w;
    }

    void schedule_session_output(const std::string& sid) {
        if (scheduler->find_owner(sid)) {
            schedule_retry.erase(sid);
            return;
        }
        auto len = next_item_length(sid);
        if (!len || *len == 0) {
            schedule_retry.erase(sid);
            return;
        }
        if (scheduler->enqueue(work_item(sid, sid, WorkKind::TerminalOutput, *len))) {
            schedule_retry.erase(sid);
        } else {
            counters.refused_admissions++;
            schedule_retry.insert(sid);
        }
    }

    void start_checkpoint_notice(const std::string& sid) {
        if (!blocked.contains(sid) || !checkpoint_outstanding.contains(sid)) return;
        if (!registry.contains(sid)) {
            blocked.erase(sid);
            checkpoint_outstanding.erase(sid);
            checkpoint_retry.erase(sid);
            return;
        }
        const std::string key = std::string(checkpoint_prefix) + sid;
        if (scheduler->find_owner(key)) {
            checkpoint_retry.erase(sid);
            return;
        }
        if (scheduler->enqueue(work_item(key, sid, WorkKind::Checkpoint, 1))) {
            checkpoint_retry.erase(sid);
        } else {
            counters.refused_admissions++;
            checkpoint_retry.insert(sid);
        }
    }

    bool route_ready(const Connection& c, const Route& r, const ReplaySession& s) const {
        if (c.stalled) return false;
        const auto* item = s.next_after(r.delivered);
        if (r.replay_active && (r.delivered >= r.replay_target || (item && item->sequence > r.replay_target))) return true;
        return item && (!r.replay_active || item->sequence <= r.replay_target) && item->bytes.size() <= r.credit;
    }

    std::uint64_t eligibility(const runtime::ScheduledWork<std::monostate>& w) const {
        if (w.kind == WorkKind::Checkpoint) {
            const std::string sid = w.owner_id.substr(checkpoint_prefix.size());
            for (const auto& [cid, c] : connections) {
                if (!c.stalled && c.routes.contains(sid)) return w.cost;
            }
            return 0;
        }
        const std::string& sid = w.owner_id;
        auto rit = replay.find(sid);
        bool any_route = false, waiting = false;
        for (const auto& [cid, c] : connections) {
            auto r = c.routes.find(sid);
            if (r == c.routes.end()) continue;
            any_route = true;
            if (rit == replay.end()) continue;
            if (route_ready(c, r->second, rit->second)) return w.cost;
            if (rit->second.next_after(r->second.delivered)) waiting = true;
        }
        return !any_route || waiting ? 0 : w.cost;
    }

    void run_turns() {
        for (std::size_t turn = 0; turn < per_pass; ++turn) {
            auto work = scheduler->select_next([this](const auto& w) { return eligibility(w); });
            if (!work) return;
            if (work->kind == WorkKind::Checkpoint) {
                const std::string sid = work->owner_id.substr(checkpoint_prefix.size());
                if (blocked.contains(sid) && !send_checkpoint_notices(sid)) checkpoint_retry.insert(sid);
            } else {
                deliver(work->owner_id);
                schedule_session_output(work->owner_id);
            }
            retry_one();
        }
    }

    bool send_checkpoint_notices(const std::string& sid) {
        bool any = false, all = true;
        std::vector<std::uint64_t> ids;
        for (const auto& [cid, c] : connections) {
            if (c.routes.contains(sid)) ids.push_back(cid);
        }
        for (auto cid : ids) {
            any = true;
            if (!send_required(cid, sid, kind_checkpoint_required,
                               encode_or_fault(FrameType::Error, 0, sid, 0, 0, "CHECKPOINT_REQUIRED"))) {
                all = false;
            }
        }
        return any && all;
    }

    void retry_one() {
        if (!schedule_retry.empty()) schedule_session_output(*schedule_retry.begin());
        if (!checkpoint_retry.empty()) start_checkpoint_notice(*checkpoint_retry.begin());
    }

    // Sends at most one item to every route of the session.
    void deliver(const std::string& sid) {
        auto rit = replay.find(sid);
        if (rit == replay.end()) return;
        std::vector<std::uint64_t> ids;
        for (const auto& [cid, c] : connections) {
            if (c.routes.contains(sid)) ids.push_back(cid);
        }
        for (auto cid : ids) {
            if (complete_replay(cid, sid)) continue;
            auto cit = connections.find(cid);
            if (cit == connections.end() || cit->second.stalled) continue;
            auto& route = cit->second.routes.at(sid);
            const auto* item = rit->second.next_after(route.delivered);
            if (!item) continue;
            if (route.replay_active && item->sequence > route.replay_target) {
                complete_replay(cid, sid);
                continue;
            }
            if (item->bytes.size() > route.credit) continue;
            const std::uint8_t flags = route.replay_active ? 1 : 0;
            auto frame = encode_or_fault(FrameType::Output, flags, sid, item->sequence, 0, item->bytes);
            auto result = cit->second.writer->try_send(std::move(frame));
            if (result != WriterSendResult::Sent) {
                handle_writer_failure(cid, sid, result);
                continue;
            }
            route.credit -= item->bytes.size();
            route.delivered = item->sequence;
            counters.frames_delivered++;
            counters.bytes_delivered += item->bytes.size();
            if (route.replay_active) {
                counters.frames_replayed++;
                counters.bytes_replayed += item->bytes.size();
                complete_replay(cid, sid);
            }
            session_needs_attention(sid);
        }
    }

    // Sends `ReplayComplete` when the route's replay is done; true when sent.
    bool complete_replay(std::uint64_t cid, const std::string& sid) {
        auto cit = connections.find(cid);
        if (cit == connections.end() || cit->second.stalled) return false;
        auto rit = cit->second.routes.find(sid);
        if (rit == cit->second.routes.end() || !rit->second.replay_active) return false;
        Route& r = rit->second;
        auto sit = replay.find(sid);
        const ReplayChunk* item = sit == replay.end() ? nullptr : sit->second.next_after(r.delivered);
        if (r.delivered < r.replay_target && item && item->sequence <= r.replay_target) return false;
        if (!r.replay_requested) fault("replay cursor exists with replay target");
        auto frame = encode_or_fault(FrameType::ReplayComplete, 0, sid, r.replay_target, r.replay_cursor, {});
        auto result = cit->second.writer->try_send(std::move(frame));
        if (result != WriterSendResult::Sent) {
            handle_writer_failure(cid, sid, result);
            return false;
        }
        r.delivered = std::max(r.delivered, r.replay_target);
        r.replay_active = false;
        r.replay_requested = false;
        session_needs_attention(sid);
        return true;
    }

    // -------------------------------------------------------- output batching

    // Answers once the session's output published before it is sequenced.
    void capture_barrier(const std::string& sid, ReplyHandle<std::uint64_t> reply) {
        if (!valid_session_id(sid)) return reply.send(std::unexpected(std::string("invalid_session_id")));
        auto store = replay.find(sid);
        if (store == replay.end()) return reply.send(std::unexpected(std::string("session_missing")));
        auto p = pending.find(sid);
        if (p == pending.end() || p->second.empty()) {
            return reply.send(store->second.next_sequence() - 1);
        }
        const auto now = Clock::now();
        for (auto& b : p->second) b.due = std::min(b.due, now);
        p->second.back().sealed = true;
        p->second.back().barriers.push_back(std::move(reply));
        unfile(sid);
        file(sid, now);
    }

    void ingest(PublishItem item) {
        if (item.barrier.slot) return capture_barrier(item.session_id, std::move(item.barrier));
        const std::string& sid = item.session_id;
        auto& entry = ensure_registered(sid);
        const PriorityClass cls = entry.cls;
        const auto now = Clock::now();
        const bool slow = !blocked.empty() || output_pool->used() >= max_batch_bytes;
        const auto delay = class_delay(cls, slow);
        if (item.bytes.empty()) {
            item.permit.release();
            return;
        }
        const std::uint64_t limit = batch_limit(config, sid.size());
        auto& fifo = pending[sid];
        std::string_view rest = item.bytes;
        BytePermit permit = std::move(item.permit);
        while (!rest.empty()) {
            Batch* last = fifo.empty() ? nullptr : &fifo.back();
            if (!last || last->cls != cls || last->sealed || last->bytes.size() >= limit) {
                fifo.push_back(Batch{{}, {}, cls, now + delay, false, {}});
                last = &fifo.back();
                last->bytes.reserve(std::min<std::uint64_t>(limit, rest.size()));
            }
            const std::size_t take = std::min<std::size_t>(rest.size(), limit - last->bytes.size());
            last->bytes.append(rest.substr(0, take));
            last->permit.absorb(take == rest.size() ? std::move(permit) : permit.split(take));
            rest.remove_prefix(take);
            if (last->bytes.size() >= limit) last->due = now;
        }
        file(sid, now);
    }

    void unfile(const std::string& sid) {
        if (auto d = deadline_of.find(sid); d != deadline_of.end()) {
            auto [b, e] = buckets.equal_range(d->second);
            for (auto it = b; it != e; ++it) {
                if (it->second == sid) {
                    buckets.erase(it);
                    break;
                }
            }
            deadline_of.erase(d);
        }
    }

    void file(const std::string& sid, Clock::time_point now) {
        if (capacity_set.contains(sid)) return;
        auto p = pending.find(sid);
        if (p == pending.end() || p->second.empty()) {
            unfile(sid);
            if (ready_set.erase(sid)) std::erase(ready, sid);
            return;
        }
        const auto due = p->second.front().due;
        if (due <= now) {
            unfile(sid);
            if (ready_set.insert(sid).second) ready.push_back(sid);
            return;
        }
        if (ready_set.contains(sid)) return;
        if (auto d = deadline_of.find(sid); d != deadline_of.end()) {
            if (d->second == due) return;
            unfile(sid);
        }
        deadline_of[sid] = due;
        buckets.emplace(due, sid);
    }

    void advance(Clock::time_point now, std::size_t n, bool forced) {
        for (std::size_t i = 0; i < n && !buckets.empty(); ++i) {
            auto it = buckets.begin();
            if (!forced && it->first > now) return;
            std::string sid = it->second;
            buckets.erase(it);
            deadline_of.erase(sid);
            if (ready_set.insert(sid).second) ready.push_back(sid);
        }
    }

    void wait_for_capacity(const std::string& sid) {
        if (capacity_set.insert(sid).second) capacity_wait.push_back(sid);
        unfile(sid);
        if (ready_set.erase(sid)) std::erase(ready, sid);
    }

    void flush_pending(bool forced) {
        const auto now = Clock::now();
        advance(now, per_pass, forced);
        if (capacity_freed) {
            capacity_freed = false;
            for (std::size_t i = 0; i < per_pass && !capacity_wait.empty(); ++i) {
                std::string sid = std::move(capacity_wait.front());
                capacity_wait.pop_front();
                if (capacity_set.erase(sid)) file(sid, now);
            }
            if (!capacity_wait.empty()) capacity_freed = true;
        }
        std::size_t budget_left = std::min(ready.size(), per_pass);
        while (budget_left-- > 0 && !ready.empty()) {
            std::string sid = std::move(ready.front());
            ready.pop_front();
            if (!ready_set.erase(sid)) continue;
            push_batch(sid, now);
        }
    }

    void push_batch(const std::string& sid, Clock::time_point now) {
        auto p = pending.find(sid);
        if (p == pending.end() || p->second.empty()) fault("ready pending output session has batches");
        Batch& batch = p->second.front();
        ensure_registered(sid);
        ReplaySession* store = ensure_replay(sid);
        if (!store) {
            wait_for_capacity(sid);
            return;
        }
        const std::uint64_t n = batch.bytes.size();
        if (!reserve_chunk(sid, *store, n)) {
            wait_for_capacity(sid);
            if (blocked.insert(sid).second) counters.blocked_sessions++;
            if (checkpoint_outstanding.insert(sid).second) start_checkpoint_notice(sid);
            return;
        }
        std::optional<runtime::ScheduledWork<std::monostate>> item;
        if (!scheduler->find_owner(sid)) {
            item = work_item(sid, sid, WorkKind::TerminalOutput, next_item_length(sid).value_or(n));
            if (item->cost == 0) item->cost = n;
        }
        blocked.erase(sid);
        checkpoint_outstanding.erase(sid);
        checkpoint_retry.erase(sid);
        Batch taken = std::move(batch);
        p->second.pop_front();
        if (p->second.empty()) pending.erase(p);
        watches[sid].scan(taken.bytes);
        const std::uint64_t sequence = store->push(std::move(taken.bytes));
        for (auto& b : taken.barriers) b.send(sequence);
        refresh_candidacy(sid);
        refresh_replay_metrics();
        taken.permit.release();
        counters.frames_pushed++;
        counters.bytes_pushed += n;
        if (item && !scheduler->enqueue(std::move(*item))) {
            counters.refused_admissions++;
            schedule_retry.insert(sid);
        }
        file(sid, now);
    }

    // -------------------------------------------------------- sessions

    // The session's class by the desktop's project and workspace; the
    // focused session is raised to `focused` apart (`reclassify`).
    PriorityClass classify(const SessionMetadata& m) const {
        return runtime::classify({current_project, current_workspace, std::nullopt},
                                 {m.project_id, m.workspace_id, m.focus_key});
    }

    void register_session(RegisterSessionCmd cmd) {
        if (text::is_blank(cmd.session_id)) return;
        std::erase_if(tombstones, [&](const Tombstone& t) { return t.session_id == cmd.session_id; });
        auto& entry = registry[cmd.session_id];
        entry.metadata = std::move(cmd.metadata);
        entry.cls = classify(entry.metadata);
        entry.by_owner = true;
        ensure_replay(cmd.session_id);
        sync_input_entry(cmd.session_id);
    }

    // -------------------------------------------------------- focus

    void reclassify(const std::optional<std::string>& before, const std::optional<std::string>& after) {
        if (before == after) return;
        if (before) {
            if (auto it = registry.find(*before); it != registry.end()) it->second.cls = classify(it->second.metadata);
            sync_input_entry(*before);
        }
        if (after) {
            if (auto it = registry.find(*after); it != registry.end()) it->second.cls = PriorityClass::focused;
            sync_input_entry(*after);
        }
    }

    void set_focus(SetFocusCmd cmd) {
        if (focus.present && focus.generation == cmd.generation && focus.revision >= cmd.revision) {
            return cmd.reply.send(FocusOutcome{focus.revision, focus.focused, false});
        }
        // Only registered sessions count; the focused one must belong to the
        // current workspace when one is set.
        std::optional<std::string> focused;
        if (cmd.focused) {
            auto it = registry.find(*cmd.focused);
            if (it != registry.end() && (!current_workspace || it->second.metadata.workspace_id == current_workspace)) {
                focused = cmd.focused;
            }
        }
        std::erase_if(cmd.listed, [&](const std::string& sid) { return !registry.contains(sid); });
        const bool changed = focused != focus.focused;
        reclassify(focus.focused, focused);
        focus = FocusContext{true, cmd.generation, cmd.revision, focused, std::move(cmd.listed)};
        show_context();
        cmd.reply.send(FocusOutcome{focus.revision, focus.focused, changed});
    }

    void show_context() {
        std::lock_guard lock(shown_mutex);
        shown_project = current_project;
        shown_workspace = current_workspace;
        shown_focused = focus.focused;
    }

    void set_project_context(SetProjectContextCmd cmd) {
        advance(Clock::now(), buckets.size(), true);  // output batched under the old classes goes now
        current_project = std::move(cmd.project_id);
        current_workspace = std::move(cmd.workspace_id);
        for (auto& [sid, e] : registry) {
            e.cls = sid == focus.focused ? PriorityClass::focused : classify(e.metadata);
            sync_input_entry(sid);
        }
        show_context();
    }

    void answer_title(TitleQuery q) {
        auto w = watches.find(q.session_id);
        q.reply.send(w == watches.end() ? std::nullopt : w->second.title_status());
    }

    // -------------------------------------------------------- idle waits

    bool output_idle() {
        if (!pending.empty() || !ready.empty() || !buckets.empty()) return false;
        std::lock_guard lock(inbox_mutex);
        return ingress.empty();
    }

    void answer_idle_waiters() {
        if (idle_waiters.empty() || !output_idle()) return;
        for (auto& w : idle_waiters) w.send(true);
        idle_waiters.clear();
    }

    void clear_focus(ClearFocusCmd cmd) {
        if (!focus.present || focus.generation != cmd.generation) return cmd.reply.send(false);
        reclassify(focus.focused, std::nullopt);
        focus = FocusContext{};
        show_context();
        cmd.reply.send(true);
    }

    void forget_session(const std::string& sid) {
        exits.erase(sid);
        if (exit_ready_set.erase(sid)) std::erase(exit_ready, sid);
        blocked.erase(sid);
        checkpoint_outstanding.erase(sid);
        checkpoint_retry.erase(sid);
        schedule_retry.erase(sid);
        scheduler->remove_owner(sid);
        scheduler->remove_owner(std::string(checkpoint_prefix) + sid);
        registry.erase(sid);
        if (input) {
            if (auto key = input->forget_session(sid); key && *key && gate) {
                if (auto g = gate->gate()) g->detach_task_terminal_session(**key, sid);
            }
        }
        if (auto p = pending.find(sid); p != pending.end()) {
            for (auto& b : p->second) {
                for (auto& waiter : b.barriers) waiter.send(std::unexpected(std::string("session_missing")));
            }
        }
        pending.erase(sid);  // releases the permits
        watches.erase(sid);
        if (ready_set.erase(sid)) std::erase(ready, sid);
        unfile(sid);
        if (capacity_set.erase(sid)) std::erase(capacity_wait, sid);
        for (auto& [cid, c] : connections) {
            c.routes.erase(sid);
            drop_retained(c, sid);
        }
        replay.erase(sid);
        candidate_set.erase(sid);
        std::erase(eviction_candidates, sid);
        budget->unregister_session(sid);
        capacity_freed = true;
        refresh_replay_metrics();
        retry_deferred();
    }

    // -------------------------------------------------------- exits

    void report_exit(ExitNotice n) {
        auto& e = exits[n.session_id];
        e.record = std::move(n.exit);
        session_needs_attention(n.session_id);
    }

    void session_needs_attention(const std::string& sid) {
        auto it = exits.find(sid);
        if (it == exits.end()) return;
        if (output_pool->session_usage(sid) != 0) return;
        if (pending.contains(sid)) return;
        if (it->second.retry_at) return;
        if (exit_ready_set.insert(sid).second) exit_ready.push_back(sid);
    }

    bool holds_back(const std::string& sid, std::uint64_t last) const {
        auto rit = replay.find(sid);
        for (const auto& [cid, c] : connections) {
            if (auto r = c.retained.find(sid); r != c.retained.end() && !r->second.empty()) return true;
            auto route = c.routes.find(sid);
            if (route == c.routes.end()) continue;
            if (route->second.replay_active) return true;
            if (rit == replay.end() || route->second.delivered >= last) continue;
            const auto* item = rit->second.next_after(route->second.delivered);
            if (item && item->sequence <= last && item->bytes.size() <= route->second.credit) return true;
        }
        return false;
    }

    void finalize_exits() {
        const auto now = Clock::now();
        std::size_t expired = 0;
        for (auto& [sid, e] : exits) {
            if (expired >= per_pass) break;
            if (e.retry_at && *e.retry_at <= now) {
                e.retry_at.reset();
                ++expired;
                if (exit_ready_set.insert(sid).second) exit_ready.push_back(sid);
            }
        }
        for (std::size_t i = 0; i < per_pass && !exit_ready.empty(); ++i) {
            std::string sid = std::move(exit_ready.front());
            exit_ready.pop_front();
            if (!exit_ready_set.erase(sid)) continue;
            auto it = exits.find(sid);
            if (it == exits.end() || output_pool->session_usage(sid) != 0 || pending.contains(sid)) continue;
            auto rit = replay.find(sid);
            const std::uint64_t last = rit == replay.end() ? 0 : rit->second.next_sequence() - 1;
            if (holds_back(sid, last)) {
                schedule_session_output(sid);
                continue;
            }
            std::optional<SessionMetadata> meta;
            if (auto r = registry.find(sid); r != registry.end()) meta = r->second.metadata;
            // Provider failures count only for the provider that reports them so.
            auto failure = static_cast<std::uint8_t>(ProviderFailure::none);
            if (auto w = watches.find(sid); w != watches.end() && meta && meta->agent_provider == failure_reporting_provider) {
                failure = static_cast<std::uint8_t>(w->second.provider_failure());
            }
            auto result = finalizer ? finalizer->finalize_terminal(sid, it->second.record, meta, last, failure)
                                    : std::expected<void, std::string>{};
            if (!result) {
                ExitState& e = it->second;
                e.failures++;
                if (e.failures == 1 || now - e.last_logged >= finalize_log_interval) {
                    log::error("terminal lifecycle finalization failed; retaining terminal data routes",
                               {{"session_id", json::text_value(sid)},
                                {"error", json::text_value(result.error())},
                                {"repeats", e.unlogged}});
                    e.last_logged = now;
                    e.unlogged = 0;
                } else {
                    e.unlogged++;
                }
                e.retry_at = now + finalize_retry;
                continue;
            }
            exits.erase(it);
            for (auto& [cid, c] : connections) {
                auto r = c.routes.find(sid);
                if (r == c.routes.end()) continue;
                tombstones.push_back(Tombstone{sid, cid, std::max(r->second.delivered, r->second.consumed), now});
                while (tombstones.size() > max_tombstones) tombstones.pop_front();
            }
            forget_session(sid);
        }
    }

    // -------------------------------------------------------- client frames

    Route* route_of(std::uint64_t cid, const std::string& sid) {
        auto c = connections.find(cid);
        if (c == connections.end()) return nullptr;
        auto r = c->second.routes.find(sid);
        return r == c->second.routes.end() ? nullptr : &r->second;
    }

    void expire_tombstones(Clock::time_point now) {
        while (!tombstones.empty() && now - tombstones.front().at >= tombstone_life) tombstones.pop_front();
    }

    const Tombstone* tombstone_of(std::uint64_t cid, const std::string& sid) const {
        for (auto it = tombstones.rbegin(); it != tombstones.rend(); ++it) {
            if (it->connection_id == cid && it->session_id == sid) return &*it;
        }
        return nullptr;
    }

    void handle_frame(ClientFrame cf) {
        const std::uint64_t cid = cf.connection_id;
        Frame& f = cf.frame;
        if (!connections.contains(cid)) {
            counters.invalid_frames++;
            return;
        }
        expire_tombstones(Clock::now());
        switch (f.frame_type) {
            case FrameType::Subscribe: subscribe(cid, f.session_id, f.cursor, f.flags, true); break;
            case FrameType::Unsubscribe: unsubscribe(cid, f.session_id); break;
            case FrameType::Input: accept_input(cid, f); break;
            case FrameType::ConsumedAck: acknowledge(cid, f.session_id, f.cursor, false); break;
            case FrameType::CheckpointAck: acknowledge(cid, f.session_id, f.cursor, true); break;
            case FrameType::Credit: grant_credit(cid, f.session_id, f.cursor, (f.flags & 1) != 0); break;
            case FrameType::ReplayRequest: start_replay(cid, f.session_id, f.cursor); break;
            case FrameType::InputSync: answer_input_sync(cid, f); break;
            default:
                counters.invalid_frames++;
                send_error(cid, f.session_id, "INVALID_FRAME_DIRECTION", 0);
                break;
        }
    }

    void subscribe(std::uint64_t cid, const std::string& sid, std::uint64_t cursor, std::uint8_t flags, bool from_client) {
        std::erase_if(tombstones, [&](const Tombstone& t) { return t.session_id == sid && t.connection_id == cid; });
        auto& conn = connections.at(cid);
        if (auto r = conn.routes.find(sid); r != conn.routes.end()) {
            r->second.input_enabled = r->second.input_enabled || (flags & 1) != 0;
            return;
        }
        const bool fresh = !registry.contains(sid);
        ReplaySession* store = ensure_replay(sid);
        if (!store) {
            defer(cid, sid, cursor, flags, from_client);
            return;
        }
        if (fresh) {
            auto& e = ensure_registered(sid);
            e.by_subscriber = true;
            e.first_subscribed = Clock::now();
        }
        const std::uint64_t last = store->next_sequence() - 1;
        if (cursor > last || !store->holds_after(cursor)) {
            send_error(cid, sid, "REPLAY_UNAVAILABLE", 0);
            release_if_unrouted(sid);
            return;
        }
        store->consumers[cid] = ReplayConsumer{cursor, cursor};
        store->retention_floor = std::max(store->retention_floor, cursor);
        std::uint64_t credit = 0;
        bool granted = false;
        if (auto d = deferred.find({cid, sid}); d != deferred.end()) {
            credit = d->second.credit;
            flags |= d->second.flags;
            granted = true;
            deferred.erase(d);
            std::erase(deferred_fifo, std::pair{cid, sid});
        }
        Route route;
        route.delivered = route.consumed = route.checkpoint = cursor;
        route.credit = credit;
        route.input_enabled = (flags & 1) != 0;
        conn.routes.emplace(sid, route);
        if (granted) {
            const std::uint64_t last = input ? input->last_accepted_sequence(sid) : 0;
            send_required(cid, sid, kind_input_sync, encode_or_fault(FrameType::InputSync, 0, sid, last, 0, {}));
            start_replay(cid, sid, cursor);
        }
        schedule_session_output(sid);
    }

    void defer(std::uint64_t cid, const std::string& sid, std::uint64_t cursor, std::uint8_t flags, bool from_client) {
        if (auto d = deferred.find({cid, sid}); d != deferred.end()) {
            d->second.cursor = cursor;
            d->second.flags |= flags;
            return;
        }
        if (deferred.size() < max_deferred) {
            deferred.emplace(std::pair{cid, sid}, Deferred{cursor, flags, 0, Clock::now()});
            deferred_fifo.emplace_back(cid, sid);
            if (from_client) send_error(cid, sid, "SESSION_CAPACITY", 0);
            return;
        }
        send_error(cid, sid, "SESSION_CAPACITY_TIMEOUT", 0);
    }

    void retry_deferred() {
        if (deferred_fifo.empty()) return;
        auto fifo = deferred_fifo;
        for (const auto& [cid, sid] : fifo) {
            auto d = deferred.find({cid, sid});
            if (d == deferred.end() || !connections.contains(cid)) continue;
            subscribe(cid, sid, d->second.cursor, d->second.flags, false);
        }
    }

    void expire_deferred(Clock::time_point now) {
        while (!deferred_fifo.empty()) {
            auto key = deferred_fifo.front();
            auto d = deferred.find(key);
            if (d != deferred.end() && now - d->second.queued < deferred_life) return;
            deferred_fifo.pop_front();
            if (d == deferred.end()) continue;
            deferred.erase(d);
            if (connections.contains(key.first)) send_error(key.first, key.second, "SESSION_CAPACITY_TIMEOUT", 0);
        }
    }

    void unsubscribe(std::uint64_t cid, const std::string& sid) {
        if (deferred.erase({cid, sid})) std::erase(deferred_fifo, std::pair{cid, sid});
        auto& conn = connections.at(cid);
        drop_retained(conn, sid);
        if (conn.routes.erase(sid)) release_consumer(sid, cid);
        session_needs_attention(sid);
        release_if_unrouted(sid);
    }

    void accept_input(std::uint64_t cid, const Frame& f) {
        if (route_of(cid, f.session_id)) {
            auto conn = connections.find(cid);
            if (!input || conn == connections.end() || !conn->second.input_results) {
                // No input route: the session takes no input on this connection.
                send_error(cid, f.session_id, "SESSION_NOT_REGISTERED", f.sequence);
                return;
            }
            auto results = conn->second.input_results;
            TerminalInputRequest request{input_route_id(cid), f.session_id, f.payload, f.sequence, false};
            if (auto back = input->submit_terminal_input(*gate, std::move(request))) deliver_input_result(cid, *back);
            for (std::size_t i = 0; i < per_pass; ++i) {
                auto queued = results->try_pop();
                if (!queued) break;
                deliver_input_result(cid, *queued);
            }
            return;
        }
        if (deferred.contains({cid, f.session_id})) return;
        send_error(cid, f.session_id, "ROUTE_NOT_FOUND", f.sequence);
    }

    void acknowledge(std::uint64_t cid, const std::string& sid, std::uint64_t cursor, bool checkpoint) {
        Route* route = route_of(cid, sid);
        if (!route) {
            const Tombstone* t = tombstone_of(cid, sid);
            if (t && t->cursor >= cursor) return;
            send_error(cid, sid, "ROUTE_NOT_FOUND", 0);
            return;
        }
        auto sit = replay.find(sid);
        if (sit == replay.end() || !sit->second.consumers.contains(cid)) {
            send_error(cid, sid, "ACK_INVALID", 0);
            return;
        }
        ReplaySession& s = sit->second;
        const std::uint64_t last = s.next_sequence() - 1;
        const std::uint64_t previous = checkpoint ? route->checkpoint : route->consumed;
        if (previous < s.evicted_through() || previous > last || cursor > last) {
            send_error(cid, sid, "ACK_INVALID", 0);
            return;
        }
        auto& consumer = s.consumers.at(cid);
        if (!checkpoint) {
            if (consumer.consumed < cursor) {
                consumer.consumed = cursor;
                route->consumed = cursor;
            }
            return;
        }
        if (consumer.checkpoint >= cursor) return;
        if (cursor > consumer.consumed) {
            send_error(cid, sid, "ACK_INVALID", 0);
            return;
        }
        consumer.checkpoint = cursor;
        route->checkpoint = cursor;
        s.retention_floor = std::max(s.retention_floor, cursor);
        replay_released(sid, 0);
        capacity_freed = true;
    }

    void grant_credit(std::uint64_t cid, const std::string& sid, std::uint64_t amount, bool absolute) {
        Route* route = route_of(cid, sid);
        if (!route) {
            if (auto d = deferred.find({cid, sid}); d != deferred.end()) {
                d->second.credit = absolute ? amount : (amount > UINT64_MAX - d->second.credit ? UINT64_MAX : d->second.credit + amount);
                return;
            }
            send_error(cid, sid, "ROUTE_NOT_FOUND", 0);
            return;
        }
        if (absolute) {
            counters.credit_granted += amount > route->credit ? amount - route->credit : 0;
            route->credit = amount;
        } else {
            if (amount > UINT64_MAX - route->credit) {
                send_error(cid, sid, "WRITER_PRESSURE", 0);
                return;
            }
            route->credit += amount;
            counters.credit_granted += amount;
        }
        complete_replay(cid, sid);
        schedule_session_output(sid);
    }

    void start_replay(std::uint64_t cid, const std::string& sid, std::uint64_t cursor) {
        Route* route = route_of(cid, sid);
        if (!route) {
            if (deferred.contains({cid, sid})) return;
            send_error(cid, sid, "ROUTE_NOT_FOUND", 0);
            return;
        }
        auto sit = replay.find(sid);
        if (cursor < route->checkpoint || sit == replay.end() || cursor > sit->second.next_sequence() - 1 ||
            !sit->second.holds_after(cursor)) {
            send_error(cid, sid, "REPLAY_UNAVAILABLE", 0);
            return;
        }
        route->replay_active = true;
        route->replay_requested = true;
        route->replay_target = sit->second.next_sequence() - 1;
        route->replay_cursor = cursor;
        route->delivered = cursor;
        complete_replay(cid, sid);
        schedule_session_output(sid);
    }

    void answer_input_sync(std::uint64_t cid, const Frame& f) {
        if (f.sequence != 0 || f.cursor != 0) {
            counters.invalid_frames++;
            send_error(cid, f.session_id, "INPUT_SYNC_INVALID", 0);
            return;
        }
        if (route_of(cid, f.session_id)) {
            const std::uint64_t last = input ? input->last_accepted_sequence(f.session_id) : 0;
            send_required(cid, f.session_id, kind_input_sync,
                          encode_or_fault(FrameType::InputSync, 0, f.session_id, last, 0, {}));
            return;
        }
        if (deferred.contains({cid, f.session_id})) return;
        send_error(cid, f.session_id, "ROUTE_NOT_FOUND", 0);
    }

    // -------------------------------------------------------- the loop

    ServerSnapshot make_snapshot() const;

    void observe() {
        std::uint64_t routes = 0;
        for (const auto& [cid, c] : connections) routes += c.routes.size();
        counters.active_connections = connections.size();
        counters.subscribed_routes = routes;
        counters.active_sessions = registry.size();
        std::function<void(const ServerSnapshot&)> fn;
        {
            std::lock_guard lock(observer_mutex);
            fn = observer;
        }
        if (fn) fn(make_snapshot());
    }

    void release_subscriber_sessions(Clock::time_point now) {
        std::vector<std::string> expired;
        for (const auto& [sid, e] : registry) {
            if (!e.by_owner && e.by_subscriber && now - e.first_subscribed >= std::chrono::seconds(30) &&
                !routed_anywhere(sid)) {
                expired.push_back(sid);
            }
        }
        for (const auto& sid : expired) forget_session(sid);
    }

    void run(std::stop_token) {
        budget = *ReplayBudget::create(config.replay_total_limit, config.replay_reserved_per_session);
        scheduler = std::make_unique<runtime::ResourceScheduler<std::monostate>>(scheduler_config_for(config));
        auto last_expiry_scan = Clock::now();
        auto last_observed = Clock::now() - observe_interval;
        for (;;) {
            std::vector<Command> cmds;
            std::vector<ClientFrame> reqs;
            std::vector<std::uint64_t> drains;
            std::vector<std::string> releases;
            std::vector<PublishItem> outs;
            {
                std::unique_lock lock(inbox_mutex);
                if (closed) break;
                auto take = [](auto& from, auto& to) {
                    for (std::size_t i = 0; i < per_pass && !from.empty(); ++i) {
                        to.push_back(std::move(from.front()));
                        from.pop_front();
                    }
                };
                take(commands, cmds);
                const bool requests_were_full = requests.size() >= config.request_queue_capacity;
                take(requests, reqs);
                if (requests_were_full || !reqs.empty()) room.notify_all();
                take(drained, drains);
                take(released, releases);
                take(ingress, outs);
                woken = false;
            }
            const bool had_input = !cmds.empty() || !reqs.empty() || !drains.empty() || !releases.empty() || !outs.empty();
            for (auto& c : cmds) {
                std::visit(
                    [this](auto&& x) {
                        using T = std::decay_t<decltype(x)>;
                        if constexpr (std::is_same_v<T, RegisterConnection>) register_connection(std::move(x));
                        else if constexpr (std::is_same_v<T, RemoveConnection>) remove_connection(x.id);
                        else if constexpr (std::is_same_v<T, ExitNotice>) report_exit(std::move(x));
                        else if constexpr (std::is_same_v<T, SetFocusCmd>) set_focus(std::move(x));
                        else if constexpr (std::is_same_v<T, ClearFocusCmd>) clear_focus(std::move(x));
                        else if constexpr (std::is_same_v<T, SetProjectContextCmd>) set_project_context(std::move(x));
                        else if constexpr (std::is_same_v<T, TitleQuery>) answer_title(std::move(x));
                        else if constexpr (std::is_same_v<T, IdleWait>) {
                            if (idle_waiters.size() < max_idle_waiters) idle_waiters.push_back(std::move(x.reply));
                        }
                        else register_session(std::move(x));
                    },
                    std::move(c));
            }
            for (auto& r : reqs) handle_frame(std::move(r));
            for (auto id : drains) handle_drained(id);
            for (auto& sid : releases) {
                output_pool->take_released(sid);
                session_needs_attention(sid);
            }
            for (auto& o : outs) ingest(std::move(o));

            const auto now = Clock::now();
            if (now - last_expiry_scan >= std::chrono::seconds(1)) {
                last_expiry_scan = now;
                release_subscriber_sessions(now);
                expire_deferred(now);
            }
            if (capacity_freed && !deferred.empty()) retry_deferred();
            const std::size_t pushed_before = counters.frames_pushed;
            flush_pending(!idle_waiters.empty());  // waiters do not wait out the delay buckets
            for (std::size_t i = 0; i < per_pass && !schedule_retry.empty(); ++i) retry_one();
            const std::uint64_t delivered_before = counters.frames_delivered;
            run_turns();
            finalize_exits();
            answer_idle_waiters();
            if (now - last_observed >= observe_interval) {
                last_observed = now;
                observe();
            }
            const bool progressed = had_input || counters.frames_pushed != pushed_before ||
                                    counters.frames_delivered != delivered_before || !ready.empty() ||
                                    !exit_ready.empty() || (capacity_freed && !capacity_wait.empty());
            if (progressed) continue;

            // Sleep until the next due batch, finalization retry or expiry.
            auto until = Clock::now() + std::chrono::seconds(1);
            if (!buckets.empty()) until = std::min(until, buckets.begin()->first);
            for (const auto& [sid, e] : exits) {
                if (e.retry_at) until = std::min(until, *e.retry_at);
            }
            std::unique_lock lock(inbox_mutex);
            if (closed) break;
            wake.wait_until(lock, until, [&] { return woken || closed; });
        }
        // Drop everything: pending permits go back with the batches.
        pending.clear();
        for (auto& [cid, c] : connections) {
            c.writer->close();
            if (c.shutdown) c.shutdown->shutdown();
        }
        connections.clear();
        std::lock_guard lock(inbox_mutex);
        commands.clear();
        requests.clear();
        ingress.clear();
        room.notify_all();
    }
};

// ------------------------------------------------------------ the handle

TerminalDataServer::TerminalDataServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TerminalDataServer::~TerminalDataServer() { stop(); }

void TerminalDataServer::stop() {
    {
        std::lock_guard lock(impl_->inbox_mutex);
        impl_->closed = true;
    }
    impl_->wake.notify_all();
    impl_->room.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

const ServerConfig& TerminalDataServer::config() const { return impl_->config; }

std::expected<std::shared_ptr<TerminalDataServer>, std::string> TerminalDataServer::create(
    ServerConfig config, std::shared_ptr<LifecycleFinalizer> finalizer, std::shared_ptr<TerminalInputService> input,
    std::shared_ptr<TaskTerminalInputGateHolder> gate) {
    if (auto e = validate_config(config)) return std::unexpected(*e);
    config.request_queue_capacity = std::max<std::uint64_t>(config.request_queue_capacity, 1);
    config.output_ingress_capacity = std::max<std::uint64_t>(config.output_ingress_capacity, 1);
    config.input_route_capacity = std::max<std::uint64_t>(config.input_route_capacity, 1);
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->finalizer = std::move(finalizer);
    impl->output_pool = *BytePermitPool::create(config.output_budget_total, config.output_budget_per_session);
    impl->input = std::move(input);
    impl->gate = gate ? std::move(gate) : std::make_shared<TaskTerminalInputGateHolder>();
    Impl* raw = impl.get();
    impl->output_pool->install_released_notifier([raw](const std::string& sid) {
        raw->post([&] { raw->released.push_back(sid); });
    });
    auto t = thread::spawn("terminal-data-server", [raw](std::stop_token st) { raw->run(st); });
    if (!t) return std::unexpected("failed to spawn terminal data server: " + t.error().message());
    impl->thread = std::move(*t);
    return std::shared_ptr<TerminalDataServer>(new TerminalDataServer(std::move(impl)));
}

std::expected<void, PublishRefusal> TerminalDataServer::publish_output(const std::string& session_id,
                                                                        std::string_view bytes) {
    Impl& s = *impl_;
    auto mark = [&] {
        if (!s.counters.publish_backpressure.exchange(true)) s.counters.publish_episodes++;
    };
    bool wake = false;
    auto permit = s.output_pool->acquire(session_id, bytes.size());
    if (!permit) {
        mark();
        return std::unexpected(permit.error() == PermitRefusal::session_limit ? PublishRefusal::SessionByteLimit
                                                                              : PublishRefusal::TotalByteLimit);
    }
    {
        std::lock_guard lock(s.inbox_mutex);
        if (s.closed) {
            mark();
            return std::unexpected(PublishRefusal::Closed);
        }
        if (s.ingress.size() >= s.config.output_ingress_capacity) {
            mark();
            // The permit goes back when it leaves this scope.
            return std::unexpected(PublishRefusal::QueueFull);
        }
        s.ingress.push_back(PublishItem{session_id, std::string(bytes), std::move(*permit), {}});
        // A server already woken takes this item with the others; only the
        // first item since it last looked needs to wake it.
        wake = !std::exchange(s.woken, true);
    }
    if (wake) s.wake.notify_one();
    s.counters.publish_backpressure = false;
    return {};
}

void TerminalDataServer::register_session(const std::string& session_id, SessionMetadata metadata) {
    impl_->post([&] { impl_->commands.push_back(RegisterSessionCmd{session_id, std::move(metadata)}); });
}

void TerminalDataServer::report_exit(const std::string& session_id, ExitRecord exit) {
    impl_->post([&] { impl_->commands.push_back(ExitNotice{session_id, std::move(exit)}); });
}

namespace {

// Puts a control request on the server's command queue, waiting for room at
// most until `deadline`.
std::expected<void, std::string> submit_until(TerminalDataServer::Impl& s, Command command,
                                              std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(s.inbox_mutex);
            if (s.closed) return std::unexpected(std::string("ControlQueueClosed"));
            if (s.commands.size() < s.config.request_queue_capacity) {
                s.commands.push_back(std::move(command));
                s.woken = true;
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(std::string("ControlQueueSaturated"));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
    s.wake.notify_one();
    return {};
}

template <class T>
std::expected<T, std::string> control_reply(ReplySlot<T>& slot, std::chrono::steady_clock::time_point deadline) {
    auto [end, value] = wait_reply(slot, deadline);
    if (end == WaitEnd::answered) return std::move(*value);
    return std::unexpected(std::string(end == WaitEnd::closed ? "ControlQueueClosed" : "SynchronizeTimeout"));
}

}  // namespace

std::expected<FocusOutcome, std::string> TerminalDataServer::set_focused_session(
    std::uint64_t generation, std::uint64_t revision, std::optional<std::string> focused, std::vector<std::string> listed,
    std::chrono::steady_clock::time_point deadline) {
    auto slot = std::make_shared<ReplySlot<FocusOutcome>>();
    if (auto r = submit_until(*impl_,
                              SetFocusCmd{generation, revision, std::move(focused), std::move(listed), ReplyHandle(slot)},
                              deadline);
        !r) {
        return std::unexpected(r.error());
    }
    return control_reply(*slot, deadline);
}

std::expected<bool, std::string> TerminalDataServer::clear_focused_session(std::uint64_t generation,
                                                                           std::chrono::steady_clock::time_point deadline) {
    auto slot = std::make_shared<ReplySlot<bool>>();
    if (auto r = submit_until(*impl_, ClearFocusCmd{generation, ReplyHandle(slot)}, deadline); !r) {
        return std::unexpected(r.error());
    }
    return control_reply(*slot, deadline);
}

void TerminalDataServer::set_project_context(std::optional<std::string> project_id,
                                             std::optional<std::string> workspace_id) {
    impl_->post([&] { impl_->commands.push_back(SetProjectContextCmd{std::move(project_id), std::move(workspace_id)}); });
}

std::expected<std::optional<AgentTitleStatus>, std::string> TerminalDataServer::agent_title_status(
    const std::string& session_id, std::chrono::steady_clock::time_point deadline) {
    auto slot = std::make_shared<ReplySlot<std::optional<AgentTitleStatus>>>();
    if (auto r = submit_until(*impl_, TitleQuery{session_id, ReplyHandle(slot)}, deadline); !r) {
        return std::unexpected(r.error());
    }
    return control_reply(*slot, deadline);
}

bool TerminalDataServer::wait_for_output_idle(std::chrono::steady_clock::time_point deadline) {
    auto slot = std::make_shared<ReplySlot<bool>>();
    if (!submit_until(*impl_, IdleWait{ReplyHandle(slot)}, deadline)) return false;
    auto idle = control_reply(*slot, deadline);
    return idle && *idle;
}

void TerminalDataServer::set_snapshot_observer(std::function<void(const ServerSnapshot&)> observer) {
    std::lock_guard lock(impl_->observer_mutex);
    impl_->observer = std::move(observer);
}

std::expected<std::uint64_t, std::string> TerminalDataServer::capture_output_barrier(
    const std::string& session_id, std::chrono::steady_clock::time_point deadline) {
    Impl& s = *impl_;
    const std::string saturated = "OutputBarrierSaturated";
    // One of the barrier slots, taken only while fewer than the limit wait.
    auto& outstanding = *s.barriers_outstanding;
    for (auto n = outstanding.load(); ;) {
        if (n >= output_barrier_limit) return std::unexpected(saturated);
        if (outstanding.compare_exchange_weak(n, n + 1)) break;
    }
    auto slot = std::make_shared<ReplySlot<std::uint64_t>>();
    slot->outstanding = s.barriers_outstanding;
    // The barrier rides the output queue behind the output published so far.
    for (PublishItem item{session_id, {}, {}, ReplyHandle(slot)};;) {
        {
            std::lock_guard lock(s.inbox_mutex);
            if (s.closed) return std::unexpected(std::string("OutputQueueClosed"));
            if (s.ingress.size() < s.config.output_ingress_capacity) {
                s.ingress.push_back(std::move(item));
                s.woken = true;
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(saturated);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
    s.wake.notify_one();
    auto [end, value] = wait_reply(*slot, deadline);
    if (end == WaitEnd::closed) return std::unexpected(std::string("OutputQueueClosed"));
    if (end == WaitEnd::timed_out) return std::unexpected(saturated);
    if (!*value) return std::unexpected("OutputBarrierRejected(" + value->error() + ")");
    return **value;
}

ServerSnapshot TerminalDataServer::snapshot() const { return impl_->make_snapshot(); }

ServerSnapshot TerminalDataServer::Impl::make_snapshot() const {
    const Counters& c = counters;
    ServerSnapshot s;
    s.replay_used = c.replay_used;
    s.replay_deficit = c.replay_deficit;
    s.replay_sessions = c.replay_sessions;
    s.output_permits_used = output_pool->used();
    s.publish_backpressure = c.publish_backpressure;
    s.publish_backpressure_episodes = c.publish_episodes;
    s.authentications_accepted = c.auth_ok;
    s.authentication_failures = c.auth_failed;
    s.authentication_timeouts = c.auth_timeouts;
    for (std::size_t i = 0; i < c.closes.size(); ++i) s.closes_by_reason[i] = c.closes[i];
    s.frames_pushed = c.frames_pushed;
    s.bytes_pushed = c.bytes_pushed;
    s.frames_delivered = c.frames_delivered;
    s.bytes_delivered = c.bytes_delivered;
    s.frames_replayed = c.frames_replayed;
    s.bytes_replayed = c.bytes_replayed;
    s.credit_granted = c.credit_granted;
    s.blocked_sessions = c.blocked_sessions;
    s.writer_stalls = c.writer_stalls;
    s.invalid_frames = c.invalid_frames;
    s.retained_responses = c.retained_responses;
    s.refused_admissions = c.refused_admissions;
    s.active_connections = c.active_connections;
    s.subscribed_routes = c.subscribed_routes;
    s.active_sessions = c.active_sessions;
    s.outstanding_barriers = *barriers_outstanding;
    std::lock_guard lock(shown_mutex);
    s.project_id = shown_project;
    s.workspace_id = shown_workspace;
    s.focused_session_id = shown_focused;
    return s;
}

// ------------------------------------------------------------ external connections

void TerminalDataServer::register_external_connection(std::uint64_t connection_id, std::shared_ptr<WriterQueue> writer) {
    Impl* raw = impl_.get();
    writer->set_drained_notifier([raw, connection_id] { raw->post([&] { raw->drained.push_back(connection_id); }); });
    impl_->post([&] { impl_->commands.push_back(RegisterConnection{connection_id, std::move(writer), nullptr}); });
}

std::expected<void, std::string> TerminalDataServer::submit_client_frame(std::uint64_t connection_id, Frame frame,
                                                                         std::chrono::steady_clock::time_point deadline) {
    Impl& s = *impl_;
    {
        std::unique_lock lock(s.inbox_mutex);
        if (!s.room.wait_until(lock, deadline,
                               [&] { return s.closed || s.requests.size() < s.config.request_queue_capacity; })) {
            return std::unexpected(std::string("terminal data request queue is full"));
        }
        if (s.closed) return std::unexpected(std::string("control queue closed"));
        s.requests.push_back(ClientFrame{connection_id, std::move(frame)});
        s.woken = true;
    }
    s.wake.notify_one();
    return {};
}

void TerminalDataServer::remove_external_connection(std::uint64_t connection_id) {
    impl_->post([&] { impl_->commands.push_back(RemoveConnection{connection_id}); });
}

// ------------------------------------------------------------ one connection

void TerminalDataServer::serve_connection(std::uint64_t connection_id, int fd, const std::optional<std::string>& token) {
    Impl& s = *impl_;
    std::optional<std::string> ending;
    auto finish = [&](bool registered) {
        if (registered) s.post([&] { s.commands.push_back(RemoveConnection{connection_id}); });
        const auto reason = close_reason_for(ending);
        s.counters.closes[static_cast<std::size_t>(reason)]++;
        log::debug("terminal data connection closed",
                   {{"connection_id", connection_id},
                    {"reason", json::text_value(close_reason_name(reason))},
                    {"ending", ending ? json::value(json::text_value(*ending)) : json::value(nullptr)}});
    };

    // Handshake: the whole `Hello` must arrive within 5 s.
    FrameReader reader(fd);
    const auto deadline = Clock::now() + handshake_deadline;
    if (!set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(5))) {
        ending = "terminal data socket: configure write timeout: " + std::string(std::strerror(errno));
        ::close(fd);
        finish(false);
        return;
    }
    reader.set_deadline(deadline);
    auto hello = reader.read();
    const bool accepted = hello && *hello && (*hello)->frame_type == FrameType::Hello &&
                          text::is_valid_utf8((*hello)->payload) && token && !token->empty() &&
                          token_equals((*hello)->payload, *token);
    if (!accepted) {
        const bool timed_out = !hello && (hello.error().error_number == EAGAIN || hello.error().error_number == ETIMEDOUT);
        (void)write_all(fd, encode_or_fault(FrameType::Error, 0, {}, 0, 0, "AUTH_FAILED"));
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        if (timed_out) s.counters.auth_timeouts++;
        else s.counters.auth_failed++;
        ending = timed_out ? "terminal data authentication timed out" : "terminal data authentication failed";
        finish(false);
        return;
    }
    if (!write_all(fd, encode_or_fault(FrameType::HelloAccepted, 0, {}, 0, 0, {}))) {
        ending = "write terminal data hello acceptance: " + std::string(std::strerror(errno));
        ::close(fd);
        finish(false);
        return;
    }
    reader.set_deadline(std::nullopt);
    timeval zero{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
    s.counters.auth_ok++;

    const int writer_fd = ::dup(fd);
    if (writer_fd < 0) {
        ending = "clone terminal data stream: " + std::string(std::strerror(errno));
        ::close(fd);
        finish(false);
        return;
    }
    auto queue = std::make_shared<WriterQueue>(s.config.writer_queue_frame_capacity, s.config.writer_queue_byte_limit);
    Impl* raw = &s;
    queue->set_drained_notifier([raw, connection_id] { raw->post([&] { raw->drained.push_back(connection_id); }); });
    auto shutdown = std::make_shared<ShutdownHandle>();
    shutdown->fd = ::dup(fd);
    if (shutdown->fd < 0) {
        ending = "clone terminal data shutdown stream: " + std::string(std::strerror(errno));
        ::close(writer_fd);
        ::close(fd);
        finish(false);
        return;
    }
    auto writer = thread::spawn("terminal-data-socket-writer", [queue, writer_fd](std::stop_token) {
        while (auto frame = queue->next()) {
            if (!write_all(writer_fd, *frame)) break;
            queue->frame_written(frame->size());
        }
        queue->close();
        ::close(writer_fd);
    });
    if (!writer) {
        ending = "failed to spawn terminal data socket writer: " + writer.error().message();
        ::close(writer_fd);
        shutdown->close();
        ::close(fd);
        finish(false);
        return;
    }
    s.post([&] { s.commands.push_back(RegisterConnection{connection_id, queue, shutdown}); });

    for (;;) {
        auto next = reader.read();
        if (!next) {
            ending = next.error().error_number != 0 ? "read terminal data stream: " + next.error().message
                                                    : next.error().message;
            break;
        }
        if (!*next) break;
        if ((*next)->frame_type == FrameType::Hello) {
            ending = "terminal data hello may only be sent once";
            break;
        }
        std::unique_lock lock(s.inbox_mutex);
        s.room.wait(lock, [&] { return s.closed || s.requests.size() < s.config.request_queue_capacity; });
        if (s.closed) {
            ending = "control queue closed";
            break;
        }
        s.requests.push_back(ClientFrame{connection_id, std::move(**next)});
        s.woken = true;
        lock.unlock();
        s.wake.notify_one();
    }
    finish(true);
    queue->close();
    shutdown->shutdown();
    writer->join();
    shutdown->close();
    ::close(fd);
}

}  // namespace dovrel::terminal_data
