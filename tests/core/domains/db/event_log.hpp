#pragma once
// Records every event emitted on the process-wide emitter while it lives.

#include "core/runtime/event_emitter.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::testing {

// Records every event emitted while it lives.
class EventLog {
public:
    EventLog() {
        id_ = runtime::event_emitter::emitter().add_listener([this](const runtime::event_emitter::EmittedEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        });
    }
    ~EventLog() { runtime::event_emitter::emitter().remove_listener(id_); }
    std::vector<runtime::event_emitter::EmittedEvent> on(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<runtime::event_emitter::EmittedEvent> out;
        for (const auto& e : events_) {
            if (e.channel.starts_with(prefix)) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> channels() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.channel);
        return out;
    }

private:
    std::uint64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<runtime::event_emitter::EmittedEvent> events_;
};

}  // namespace dovrel::testing
