#pragma once
// The process-wide event emitter. Components announce changes without
// knowing who listens: they emit {channel, payload text}, optionally under a
// retention key, and every registered listener receives the event on the
// emitting thread. Retained events (the last value per key of a channel, at
// most 64 keys per channel, least recently written dropped first) are
// replayed to each keyed listener when it registers, in the order they were
// published.
//
//   runtime::event_emitter::emit_retained("codingTime:snapshot", "current", json_text);
//   runtime::event_emitter::emitter().emit({"task:updated", json_text});
//
// Keyed listeners run under one delivery lock, so all of them see every
// event in one order. An emit from inside a listener (keyed or plain) is
// queued and delivered after the current delivery on that thread returns,
// never recursively.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::runtime::event_emitter {

struct EmittedEvent {
    std::string channel;
    std::string payload;  // JSON text as emitted; the emitter does not parse it
};

using PlainListener = std::function<void(const EmittedEvent&)>;
using KeyedListener = std::function<void(const EmittedEvent&, const std::optional<std::string>& key)>;

inline constexpr std::size_t retained_keys_per_channel = 64;

class EventEmitter {
public:
    EventEmitter();
    ~EventEmitter();
    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;

    void emit(EmittedEvent event);
    // A key that is empty after trimming white space makes a plain emit.
    void emit_retained(std::string channel, std::string_view key, std::string payload);
    // Forgets one retained event; no listener is told.
    void clear_retained(std::string_view channel, std::string_view key);

    // Calls the listener with every retained event first, then with every
    // event emitted afterwards. Returns the listener id.
    std::uint64_t add_keyed_listener(KeyedListener listener);
    std::uint64_t add_listener(PlainListener listener);
    void remove_listener(std::uint64_t id);

private:
    void deliver(EmittedEvent event, std::optional<std::string> key);
    void deliver_now(EmittedEvent event, std::optional<std::string> key);

    struct RetainedChannel;
    std::mutex delivery_;  // held while keyed listeners run; taken before `mutex_`
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::shared_ptr<const PlainListener>> plain_;
    std::map<std::uint64_t, std::shared_ptr<const KeyedListener>> keyed_;
    std::map<std::string, std::unique_ptr<RetainedChannel>, std::less<>> retained_;
    std::int64_t published_ = 0;  // publication number of the last retained event
};

// The process-wide emitter, created on first use.
EventEmitter& emitter();

void emit(std::string channel, std::string payload);
void emit_retained(std::string channel, std::string_view key, std::string payload);
void clear_retained(std::string_view channel, std::string_view key);

}  // namespace dovrel::runtime::event_emitter
