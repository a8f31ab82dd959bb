#pragma once
// Serial queues: jobs run one at a time, in submission order, on one
// dedicated worker thread ("serial-queue-" + name), so work on one kind of
// resource never overlaps with itself.
//
//   auto& deletes = runtime::task_delete_queue();
//   auto removed = deletes.submit_and_wait([&] { return delete_task_rows(id); });
//   if (!removed) log::warn(..., {{"error", removed.error().message()}});
//
// A queue lives as long as its handle; destroying the handle closes the
// queue, lets the worker finish the jobs already submitted, and joins it.

#include "base/result.hpp"
#include "base/thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace dovrel::runtime {

inline constexpr std::string_view task_delete_queue_name = "task-delete";
inline constexpr std::string_view serial_queue_thread_prefix = "serial-queue-";

enum class SerialQueueErrorKind { closed, worker_stopped, job_panicked, wait_from_worker, timed_out };

struct SerialQueueError {
    SerialQueueErrorKind kind;
    // "serial queue is closed", "serial queue worker stopped",
    // "serial queue job panicked", "serial queue cannot wait from its own worker",
    // "timed out"
    std::string_view message() const;
    friend bool operator==(const SerialQueueError&, const SerialQueueError&) = default;
};

class SerialQueue {
public:
    using Job = std::move_only_function<void()>;

    // Starts the worker; fails with "spawn serial queue worker: <reason>".
    static std::expected<std::unique_ptr<SerialQueue>, TextError> create(std::string name);

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    const std::string& name() const;
    // Submitted jobs the worker has not taken yet.
    std::size_t pending() const;

    // Appends a job. A job that ends abnormally is logged; the worker goes on.
    std::expected<void, SerialQueueError> submit(Job job);

    // Runs `fn` on the worker after everything submitted before it and
    // returns its result.
    template <class Fn>
    auto submit_and_wait(Fn&& fn) -> std::expected<std::invoke_result_t<Fn&>, SerialQueueError>;
    // The same, waiting at most `timeout`; past it "timed out", while the
    // job stays queued and still runs.
    template <class Fn>
    auto submit_and_wait_for(Fn&& fn, std::chrono::milliseconds timeout)
        -> std::expected<std::invoke_result_t<Fn&>, SerialQueueError>;

    // Refuses further jobs; those already submitted still run.
    void close();

    struct Inner;  // shared with the worker thread

private:
    explicit SerialQueue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    bool on_worker_thread() const;
    template <class Fn>
    auto submit_and_wait_until(Fn&& fn, std::optional<std::chrono::steady_clock::time_point> deadline)
        -> std::expected<std::invoke_result_t<Fn&>, SerialQueueError>;

    std::shared_ptr<Inner> inner_;
    thread::Thread worker_;
};

// The process-wide "task-delete" queue, created on first use.
SerialQueue& task_delete_queue();

// ------------------------------------------------------------ definitions

namespace detail {

struct SerialDone {};

// The one-shot answer of a job submitted with `submit_and_wait`.
template <class T>
struct SerialReply {
    std::mutex mutex;
    std::condition_variable ready;
    // empty: not answered yet; T: the job's result; SerialQueueError: it
    // panicked or was dropped unrun.
    std::variant<std::monostate, T, SerialQueueError> answer;

    void set(std::variant<std::monostate, T, SerialQueueError> value) {
        {
            std::lock_guard lock(mutex);
            if (!std::holds_alternative<std::monostate>(answer)) return;
            answer = std::move(value);
        }
        ready.notify_all();
    }
};

// Answers "worker stopped" if the job is destroyed before it answered.
template <class T>
struct SerialReplyGuard {
    std::shared_ptr<SerialReply<T>> reply;
    explicit SerialReplyGuard(std::shared_ptr<SerialReply<T>> r) : reply(std::move(r)) {}
    SerialReplyGuard(SerialReplyGuard&& other) noexcept = default;
    ~SerialReplyGuard() {
        if (reply) reply->set(SerialQueueError{SerialQueueErrorKind::worker_stopped});
    }
};

}  // namespace detail

template <class Fn>
auto SerialQueue::submit_and_wait(Fn&& fn) -> std::expected<std::invoke_result_t<Fn&>, SerialQueueError> {
    return submit_and_wait_until(std::forward<Fn>(fn), std::nullopt);
}

template <class Fn>
auto SerialQueue::submit_and_wait_for(Fn&& fn, std::chrono::milliseconds timeout)
    -> std::expected<std::invoke_result_t<Fn&>, SerialQueueError> {
    return submit_and_wait_until(std::forward<Fn>(fn), std::chrono::steady_clock::now() + timeout);
}

template <class Fn>
auto SerialQueue::submit_and_wait_until(Fn&& fn, std::optional<std::chrono::steady_clock::time_point> deadline)
    -> std::expected<std::invoke_result_t<Fn&>, SerialQueueError> {
    using R = std::invoke_result_t<Fn&>;
    using T = std::conditional_t<std::is_void_v<R>, detail::SerialDone, R>;
    if (on_worker_thread()) return std::unexpected(SerialQueueError{SerialQueueErrorKind::wait_from_worker});

    auto reply = std::make_shared<detail::SerialReply<T>>();
    auto job = [guard = detail::SerialReplyGuard<T>(reply), fn = std::forward<Fn>(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                guard.reply->set(T{});
            } else {
                guard.reply->set(T(fn()));
            }
        } catch (...) {
            guard.reply->set(SerialQueueError{SerialQueueErrorKind::job_panicked});
        }
    };
    if (auto submitted = submit(Job(std::move(job))); !submitted) return std::unexpected(submitted.error());

    std::unique_lock lock(reply->mutex);
    const auto answered = [&] { return !std::holds_alternative<std::monostate>(reply->answer); };
    if (!deadline) {
        reply->ready.wait(lock, answered);
    } else if (!reply->ready.wait_until(lock, *deadline, answered)) {
        return std::unexpected(SerialQueueError{SerialQueueErrorKind::timed_out});
    }
    if (auto* error = std::get_if<SerialQueueError>(&reply->answer)) return std::unexpected(*error);
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        return std::move(std::get<T>(reply->answer));
    }
}

}  // namespace dovrel::runtime
