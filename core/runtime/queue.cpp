#include "core/runtime/queue.hpp"

#include "base/log.hpp"

#include <boost/json/string_view.hpp>

#include <cstdlib>

namespace dovrel::runtime {

std::string_view SerialQueueError::message() const {
    switch (kind) {
        case SerialQueueErrorKind::closed: return "serial queue is closed";
        case SerialQueueErrorKind::worker_stopped: return "serial queue worker stopped";
        case SerialQueueErrorKind::job_panicked: return "serial queue job panicked";
        case SerialQueueErrorKind::wait_from_worker: return "serial queue cannot wait from its own worker";
        case SerialQueueErrorKind::timed_out: return "timed out";
    }
    return "serial queue error";
}

// Shared by the handle and the worker, so a worker that outlives its handle
// (the handle was dropped by one of its own jobs) still has its queue.
struct SerialQueue::Inner {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable available;
    std::deque<Job> jobs;
    bool closed = false;
    std::atomic<std::size_t> pending{0};
    std::atomic<std::thread::id> worker_id{};
};

namespace {

boost::json::value text(std::string_view s) { return boost::json::string_view(s.data(), s.size()); }

void run_worker(const std::shared_ptr<SerialQueue::Inner>& inner) {
    inner->worker_id.store(std::this_thread::get_id());
    for (;;) {
        SerialQueue::Job job;
        {
            std::unique_lock lock(inner->mutex);
            inner->available.wait(lock, [&] { return !inner->jobs.empty() || inner->closed; });
            if (inner->jobs.empty()) return;  // closed and drained
            job = std::move(inner->jobs.front());
            inner->jobs.pop_front();
        }
        inner->pending.fetch_sub(1);
        try {
            job();
        } catch (const std::exception& e) {
            log::warn("serial queue job panicked", {{"queue", text(inner->name)}, {"error", text(e.what())}});
        } catch (...) {
            log::warn("serial queue job panicked", {{"queue", text(inner->name)}});
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<SerialQueue>, TextError> SerialQueue::create(std::string name) {
    auto inner = std::make_shared<Inner>();
    inner->name = std::move(name);
    auto worker = thread::spawn(std::string(serial_queue_thread_prefix) + inner->name,
                                [inner](std::stop_token) { run_worker(inner); });
    if (!worker) return text_error("spawn serial queue worker: " + worker.error().message());
    std::unique_ptr<SerialQueue> queue(new SerialQueue(std::move(inner)));
    queue->worker_ = std::move(*worker);
    return queue;
}

SerialQueue::~SerialQueue() {
    close();
    // Joined unless a job of this queue dropped the last handle: the worker
    // then detaches itself and ends once the queue is drained.
    worker_.join();
}

const std::string& SerialQueue::name() const { return inner_->name; }

std::size_t SerialQueue::pending() const { return inner_->pending.load(); }

bool SerialQueue::on_worker_thread() const { return inner_->worker_id.load() == std::this_thread::get_id(); }

std::expected<void, SerialQueueError> SerialQueue::submit(Job job) {
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->closed) return std::unexpected(SerialQueueError{SerialQueueErrorKind::closed});
        inner_->jobs.push_back(std::move(job));
        inner_->pending.fetch_add(1);
    }
    inner_->available.notify_one();
    return {};
}

void SerialQueue::close() {
    {
        std::lock_guard lock(inner_->mutex);
        inner_->closed = true;
    }
    inner_->available.notify_all();
}

SerialQueue& task_delete_queue() {
    // Lives until the process ends; never destroyed, so exit never waits on it.
    static SerialQueue* const queue = [] {
        auto created = SerialQueue::create(std::string(task_delete_queue_name));
        if (!created) {
            log::error("spawn serial queue worker", {{"error", text(created.error().message)}});
            log::flush();
            std::abort();
        }
        return created->release();
    }();
    return *queue;
}

}  // namespace dovrel::runtime
