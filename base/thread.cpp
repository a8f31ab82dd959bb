#include "base/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace dovrel::thread {
namespace {

thread_local std::string current_thread_name;

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<pid_t, std::string>& registry() {
    static std::map<pid_t, std::string> r;
    return r;
}

struct Start {
    std::string name;
    std::function<void(std::stop_token)> body;
    std::stop_token token;
};

void* run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_current_name(start->name);
    start->body(start->token);
    {
        std::lock_guard lock(registry_mutex());
        registry().erase(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    return nullptr;
}

}  // namespace

std::size_t default_stack_size() {
    static const std::size_t size = [] {
        constexpr std::size_t fallback = 2u << 20;
        const char* v = std::getenv("DOVREL_MIN_STACK");
        if (!v) return fallback;
        std::size_t n = 0;
        auto end = v + std::char_traits<char>::length(v);
        auto r = std::from_chars(v, end, n);
        if (r.ec != std::errc() || r.ptr != end || n == 0) return fallback;
        return n;
    }();
    return size;
}

void set_current_name(std::string_view name) {
    current_thread_name.assign(name);
    char kernel[16] = {};
    name.copy(kernel, 15);
    ::pthread_setname_np(::pthread_self(), kernel);
    std::lock_guard lock(registry_mutex());
    registry()[static_cast<pid_t>(::syscall(SYS_gettid))] = std::string(name);
}

std::string current_name() { return current_thread_name; }

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), name_(std::move(other.name_)), stop_(std::move(other.stop_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = std::exchange(other.handle_, 0);
        name_ = std::move(other.name_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
    if (handle_ == 0) return;
    stop_.request_stop();
    if (static_cast<pthread_t>(handle_) != ::pthread_self()) {
        ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    } else {
        ::pthread_detach(static_cast<pthread_t>(handle_));
    }
    handle_ = 0;
}

void Thread::detach() {
    if (handle_ == 0) return;
    ::pthread_detach(static_cast<pthread_t>(handle_));
    handle_ = 0;
}

std::expected<Thread, std::error_code> spawn(std::string name, std::function<void(std::stop_token)> body,
                                             std::size_t stack_size) {
    Thread t;
    t.name_ = name;
    t.stop_ = std::stop_source();
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body), t.stop_.get_token()});
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    std::size_t stack = stack_size ? stack_size : default_stack_size();
    if (int rc = ::pthread_attr_setstacksize(&attr, stack); rc != 0) {
        ::pthread_attr_destroy(&attr);
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    pthread_t handle;
    int rc = ::pthread_create(&handle, &attr, &run, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    start.release();
    t.handle_ = static_cast<unsigned long>(handle);
    return t;
}

}  // namespace dovrel::thread
