#include "base/text.hpp"
#include "core/runtime/event_emitter.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace dovrel::runtime::event_emitter {
namespace {

// Emits made on this thread while it delivers an event, in order.
struct QueuedEmit {
    EventEmitter* emitter;
    EmittedEvent event;
    std::optional<std::string> key;
};
thread_local int delivering = 0;
thread_local std::deque<QueuedEmit>* queued_emits = nullptr;

}  // namespace

struct EventEmitter::RetainedChannel {
    std::deque<std::string> order;  // least recently written first
    // Each event with its publication number, so that a late listener is
    // replayed every channel's events in the order they were published.
    std::map<std::string, std::pair<EmittedEvent, std::int64_t>> events;
};

EventEmitter::EventEmitter() = default;
EventEmitter::~EventEmitter() = default;

void EventEmitter::emit(EmittedEvent event) { deliver(std::move(event), std::nullopt); }

void EventEmitter::emit_retained(std::string channel, std::string_view key, std::string payload) {
    auto trimmed = text::trim(key);
    if (trimmed.empty()) {
        deliver(EmittedEvent{std::move(channel), std::move(payload)}, std::nullopt);
    } else {
        deliver(EmittedEvent{std::move(channel), std::move(payload)}, std::string(trimmed));
    }
}

void EventEmitter::deliver(EmittedEvent event, std::optional<std::string> key) {
    if (delivering > 0) {
        // Inside a listener: queue it; the outermost delivery on this thread
        // sends it once the current one has returned.
        queued_emits->push_back(QueuedEmit{this, std::move(event), std::move(key)});
        return;
    }
    std::deque<QueuedEmit> queue;
    queued_emits = &queue;
    ++delivering;
    struct Leave {
        ~Leave() {
            --delivering;
            queued_emits = nullptr;
        }
    } leave;
    deliver_now(std::move(event), std::move(key));
    while (!queue.empty()) {
        auto next = std::move(queue.front());
        queue.pop_front();
        next.emitter->deliver_now(std::move(next.event), std::move(next.key));
    }
}

void EventEmitter::deliver_now(EmittedEvent event, std::optional<std::string> key) {
    std::vector<std::shared_ptr<const KeyedListener>> keyed;
    std::vector<std::shared_ptr<const PlainListener>> plain;
    {
        std::unique_lock delivery(delivery_);
        {
            std::lock_guard lock(mutex_);
            if (key) {
                auto& slot = retained_[event.channel];
                if (!slot) slot = std::make_unique<RetainedChannel>();
                std::erase(slot->order, *key);
                slot->order.push_back(*key);
                slot->events.insert_or_assign(*key, std::pair{event, ++published_});
                while (slot->order.size() > retained_keys_per_channel) {
                    slot->events.erase(slot->order.front());
                    slot->order.pop_front();
                }
            }
            keyed.reserve(keyed_.size());
            for (const auto& [id, l] : keyed_) keyed.push_back(l);
            plain.reserve(plain_.size());
            for (const auto& [id, l] : plain_) plain.push_back(l);
        }
        for (const auto& l : keyed) (*l)(event, key);
    }
    for (const auto& l : plain) (*l)(event);
}

void EventEmitter::clear_retained(std::string_view channel, std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = retained_.find(channel);
    if (it == retained_.end()) return;
    auto& slot = *it->second;
    const std::string k(text::trim(key));
    slot.events.erase(k);
    std::erase(slot.order, k);
    if (slot.order.empty()) retained_.erase(it);
}

std::uint64_t EventEmitter::add_keyed_listener(KeyedListener listener) {
    auto shared = std::make_shared<const KeyedListener>(std::move(listener));
    struct Replayed {
        const EmittedEvent* event;
        const std::string* key;
        std::int64_t published;
    };
    std::vector<std::pair<EmittedEvent, std::string>> replay;
    std::uint64_t id;
    // A listener that emits during its replay has that emit queued, like any
    // emit from inside a listener.
    std::deque<QueuedEmit> queue;
    const bool outermost = delivering == 0;
    if (outermost) queued_emits = &queue;
    ++delivering;
    {
        std::unique_lock delivery(delivery_);
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            keyed_.emplace(id, shared);
            std::vector<Replayed> ordered;
            for (const auto& [channel, slot] : retained_) {
                for (const auto& key : slot->order) {
                    const auto& [event, published] = slot->events.at(key);
                    ordered.push_back(Replayed{&event, &key, published});
                }
            }
            std::ranges::sort(ordered, {}, &Replayed::published);
            replay.reserve(ordered.size());
            for (const auto& r : ordered) replay.emplace_back(*r.event, *r.key);
        }
        for (const auto& [event, key] : replay) (*shared)(event, key);
    }
    --delivering;
    if (outermost) {
        ++delivering;
        while (!queue.empty()) {
            auto next = std::move(queue.front());
            queue.pop_front();
            next.emitter->deliver_now(std::move(next.event), std::move(next.key));
        }
        --delivering;
        queued_emits = nullptr;
    }
    return id;
}

std::uint64_t EventEmitter::add_listener(PlainListener listener) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    plain_.emplace(id, std::make_shared<const PlainListener>(std::move(listener)));
    return id;
}

void EventEmitter::remove_listener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    plain_.erase(id);
    keyed_.erase(id);
}

EventEmitter& emitter() {
    static EventEmitter* instance = new EventEmitter;  // lives until the process ends
    return *instance;
}

void emit(std::string channel, std::string payload) { emitter().emit({std::move(channel), std::move(payload)}); }

void emit_retained(std::string channel, std::string_view key, std::string payload) {
    emitter().emit_retained(std::move(channel), key, std::move(payload));
}

void clear_retained(std::string_view channel, std::string_view key) { emitter().clear_retained(channel, key); }

}  // namespace dovrel::runtime::event_emitter
