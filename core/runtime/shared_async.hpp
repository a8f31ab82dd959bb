#pragma once
// The shared asynchronous runtime: one process-wide pool of four worker
// threads ("dovrel-shared-async") with timers and I/O, created on first use
// and never shut down, for synchronous code that must run an asynchronous
// operation to completion.
//
//   auto out = runtime::run_on_shared_async<std::string>(
//       [](runtime::SharedAsyncRuntime& rt, runtime::Completion<std::string> done) {
//           rt.spawn_after(std::chrono::milliseconds(5), [done] { done("ready"); });
//       });
//
// The operation starts on the calling thread and completes by calling its
// completion exactly once, from any thread (at once, or later from a runtime
// worker); the caller sleeps until then. Code that needs Asio itself uses
// the runtime's io_context from core/runtime/shared_async_asio.hpp (in .cpp
// files only).

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dovrel::runtime {

class SharedAsyncRuntime {
public:
    struct Impl;
    explicit SharedAsyncRuntime(Impl& impl) : impl_(impl) {}

    // Runs `task` on one of the runtime's workers.
    void spawn(std::function<void()> task);
    // Runs `task` on a worker once `delay` has passed.
    void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);
    // True on the runtime's own worker threads.
    bool on_worker_thread() const;

    Impl& impl() { return impl_; }

private:
    Impl& impl_;
};

// The runtime, built on the first call (exactly once under concurrent first
// calls). A failure to build it ends the daemon ("build shared async
// runtime").
SharedAsyncRuntime& shared_async_runtime();

// The runtime the calling thread is driving or waiting in: its workers, and
// a thread inside `run_on_shared_async`. Null elsewhere.
SharedAsyncRuntime* current_async_runtime();

template <class T>
using Completion = std::function<void(T)>;

template <class T>
using AsyncOperation = std::function<void(SharedAsyncRuntime&, Completion<T>)>;

// A blocking run refused because the calling thread already drives
// asynchronous work: blocking it could starve or deadlock the runtime.
struct AsyncRunError {
    std::string message;
};

inline constexpr std::string_view nested_block_message =
    "cannot block on the shared async runtime from a thread that is driving asynchronous work";

namespace detail {
// Starts the operation on the calling thread with the runtime entered and
// sleeps until `finished` has been called. Refused on runtime workers and
// inside another blocking run.
std::expected<void, AsyncRunError> block_on_shared_async(
    const std::function<void(SharedAsyncRuntime&, std::function<void()> finished)>& start);
}  // namespace detail

template <class T>
std::expected<T, AsyncRunError> run_on_shared_async(AsyncOperation<T> operation) {
    // Shared with the completion, which a misbehaving operation might call
    // after the caller has gone; a second completion is ignored.
    struct State {
        std::atomic<bool> completed{false};
        std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    auto ran = detail::block_on_shared_async([&](SharedAsyncRuntime& rt, std::function<void()> finished) {
        operation(rt, [state, finished = std::move(finished)](T value) {
            if (state->completed.exchange(true, std::memory_order_acq_rel)) return;
            state->value.emplace(std::move(value));
            finished();
        });
    });
    if (!ran) return std::unexpected(std::move(ran).error());
    return std::move(*state->value);
}

}  // namespace dovrel::runtime
