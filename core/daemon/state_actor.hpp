#pragma once
// An actor that owns one state record: a named thread runs the bodies sent
// to it one at a time, in arrival order, against the state; nothing else
// touches the state, so no lock guards it. The mailbox is bounded: a full
// one fails the call at once ("queue full"), a closed one with
// "actor queue disconnected".
//
//   auto actor = start_state_actor<AppRuntimeState>("dovrel-app-runtime-actor", "app-runtime", 2048);
//   auto started = actor->request<bool>("skill_builder_mcp_launch_started",
//                                       [](AppRuntimeState& s) { return s.skill_builder_mcp_launch_started; });
//
// A body that throws is logged and its reply dropped ("actor reply channel
// disconnected"); the actor keeps serving. A requester that stopped waiting
// only loses its reply: what the body changed stays.

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/daemon/daemon_actors.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

template <class State>
class StateActor {
public:
    using Body = std::function<void(State&)>;

    StateActor(std::string_view actor_name, std::size_t capacity) : name_(actor_name), capacity_(capacity ? capacity : 1) {}
    ~StateActor() {
        close();
        if (thread_.joinable()) thread_.join();
    }
    StateActor(const StateActor&) = delete;
    StateActor& operator=(const StateActor&) = delete;

    std::string_view name() const { return name_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // Puts `body` on the mailbox without waiting.
    std::expected<void, std::string> post(Body body) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::unexpected(std::string(actor_queue_disconnected));
            if (queue_.size() >= capacity_) return std::unexpected(std::string(actor_queue_full));
            queue_.push_back(std::move(body));
        }
        ready_.notify_one();
        return {};
    }

    // Sends `body` and waits for its reply, at most `timeout` (the reply
    // timeout when absent).
    template <class T>
    std::expected<T, ActorCallError> request(std::string_view operation, std::function<T(State&)> body,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return call_actor<T>(name_, operation, timeout.value_or(reply_timeout_),
                             [&](ReplySender<T> reply) -> std::expected<void, std::string> {
                                 auto shared = std::make_shared<ReplySender<T>>(std::move(reply));
                                 return post([body = std::move(body), shared](State& state) {
                                     shared->send(body(state));
                                 });
                             });
    }

    std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }
    void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }

    // Stops taking requests; the thread ends once what was queued has run.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Starts the thread over `state`. Error: the system's reason.
    std::expected<void, std::string> start(std::string thread_name, State state) {
        auto spawned = thread::spawn(std::move(thread_name), [this, state = std::move(state)](std::stop_token) mutable {
            run(state);
        });
        if (!spawned) return std::unexpected(spawned.error().message());
        thread_ = std::move(*spawned);
        return {};
    }

private:
    void run(State& state) {
        while (true) {
            Body body;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;  // closed and drained
                body = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                body(state);
            } catch (const std::exception& e) {
                log::error("actor request failed", {{"actor", json::text_value(name_)}, {"error", json::text_value(e.what())}});
            } catch (...) {
                log::error("actor request failed", {{"actor", json::text_value(name_)}, {"error", "unknown exception"}});
            }
        }
    }

    const std::string name_;
    const std::size_t capacity_;
    std::chrono::milliseconds reply_timeout_ = default_actor_reply_timeout;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Body> queue_;
    bool closed_ = false;
    thread::Thread thread_;
};

// Creates the actor and starts its thread. Error: "spawn <actor name> actor: <reason>".
template <class State>
std::expected<std::shared_ptr<StateActor<State>>, std::string> start_state_actor(std::string thread_name,
                                                                               std::string_view actor_name,
                                                                               std::size_t capacity, State state = {}) {
    auto actor = std::make_shared<StateActor<State>>(actor_name, capacity);
    if (auto started = actor->start(std::move(thread_name), std::move(state)); !started) {
        return std::unexpected("spawn " + std::string(actor_name) + " actor: " + started.error());
    }
    return actor;
}

// Saturating counters: they stop at their maximum instead of wrapping.
template <class T>
constexpr T saturating_increment(T value) {
    return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

}  // namespace dovrel::daemon
