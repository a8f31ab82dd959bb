#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread's name; the full
// name lives in a process-wide registry that logs and reports read.

#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace dovrel::thread {

// The stack size threads get when none is asked for: DOVREL_MIN_STACK bytes
// when set to a positive number, otherwise 2 MiB.
std::size_t default_stack_size();

// Names the calling thread: the full name in the registry, its first 15
// bytes in the kernel.
void set_current_name(std::string_view name);

// The full name of the calling thread ("" when never named).
std::string current_name();

// A joinable thread with a name, a stack size and a stop token. Joins (after
// requesting stop) when destroyed, like std::jthread.
class Thread {
public:
    Thread() = default;
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const { return handle_ != 0; }
    const std::string& name() const { return name_; }
    void request_stop() { stop_.request_stop(); }
    std::stop_source& stop_source() { return stop_; }
    void join();
    // Lets the thread run on unowned; for threads that live until the
    // process ends.
    void detach();

private:
    friend std::expected<Thread, std::error_code> spawn(std::string, std::function<void(std::stop_token)>, std::size_t);
    unsigned long handle_ = 0;
    std::string name_;
    std::stop_source stop_{std::nostopstate};
};

// Starts a named thread. `stack_size` 0 means `default_stack_size()`.
std::expected<Thread, std::error_code> spawn(std::string name, std::function<void(std::stop_token)> body,
                                             std::size_t stack_size = 0);

}  // namespace dovrel::thread
