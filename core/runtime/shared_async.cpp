#include "core/runtime/shared_async.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/runtime/shared_async_asio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <semaphore>
#include <vector>

namespace dovrel::runtime {

struct SharedAsyncRuntime::Impl {
    boost::asio::io_context io{4};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

namespace {

constexpr int worker_count = 4;
constexpr const char* worker_name = "dovrel-shared-async";

thread_local SharedAsyncRuntime* entered_runtime = nullptr;
thread_local bool runtime_worker = false;

// A task that throws must not end a worker (and with it a quarter of the
// runtime): the error is logged and the worker goes on.
void run_worker(SharedAsyncRuntime* rt) {
    runtime_worker = true;
    entered_runtime = rt;
    for (;;) {
        try {
            rt->impl().io.run();
            return;
        } catch (const std::exception& e) {
            log::error("shared async task failed", {{"error", json::value(boost::json::string_view(e.what()))}});
        } catch (...) {
            log::error("shared async task failed", {{"error", "<unknown>"}});
        }
    }
}

SharedAsyncRuntime* build_runtime() {
    // Lives until the process ends; its workers are never joined.
    auto* impl = new SharedAsyncRuntime::Impl;
    auto* rt = new SharedAsyncRuntime(*impl);
    for (int i = 0; i < worker_count; ++i) {
        auto t = thread::spawn(worker_name, [rt](std::stop_token) { run_worker(rt); });
        if (!t) {
            log::error("build shared async runtime", {{"error", json::value(boost::json::string_view(t.error().message()))}});
            std::fputs("build shared async runtime\n", stderr);
            std::abort();
        }
        t->detach();
    }
    return rt;
}

}  // namespace

void SharedAsyncRuntime::spawn(std::function<void()> task) { boost::asio::post(impl_.io, std::move(task)); }

void SharedAsyncRuntime::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(impl_.io, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
}

bool SharedAsyncRuntime::on_worker_thread() const { return runtime_worker; }

SharedAsyncRuntime& shared_async_runtime() {
    static SharedAsyncRuntime* rt = build_runtime();
    return *rt;
}

boost::asio::io_context& shared_async_io_context() { return shared_async_runtime().impl().io; }

SharedAsyncRuntime* current_async_runtime() { return entered_runtime; }

namespace detail {

std::expected<void, AsyncRunError> block_on_shared_async(
    const std::function<void(SharedAsyncRuntime&, std::function<void()> finished)>& start) {
    if (runtime_worker || entered_runtime) return std::unexpected(AsyncRunError{std::string(nested_block_message)});
    auto& rt = shared_async_runtime();
    auto done = std::make_shared<std::binary_semaphore>(0);

    // Entered for the rest of the call, and left on every way out.
    struct Enter {
        explicit Enter(SharedAsyncRuntime* r) { entered_runtime = r; }
        ~Enter() { entered_runtime = nullptr; }
    } enter(&rt);

    start(rt, [done] { done->release(); });
    done->acquire();
    return {};
}

}  // namespace detail

}  // namespace dovrel::runtime
