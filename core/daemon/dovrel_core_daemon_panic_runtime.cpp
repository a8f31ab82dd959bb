#include "core/daemon/dovrel_core_daemon_panic_runtime.hpp"

#include "base/log.hpp"
#include "base/time.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace dovrel::daemon {
namespace {

namespace diag = services::diagnostics;

PanicInfo info_from_current_exception(std::string fallback_location);

// ------------------------------------------------------------ hook chain

// The current hook. Copied out under the lock and run outside it.
struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<const PanicHook> hook;
};

HookSlot& hook_slot() {
    static HookSlot slot;
    return slot;
}

std::shared_ptr<const PanicHook> current_hook() {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.hook) slot.hook = std::make_shared<const PanicHook>(&default_panic_hook);
    return slot.hook;
}

// Panics on several threads run the hook one after the other, so each
// report is written whole (the last one stays).
std::timed_mutex& report_turn() {
    static std::timed_mutex m;
    return m;
}
constexpr auto report_turn_wait = std::chrono::seconds(5);

thread_local int hook_depth = 0;

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
        if (put > 0) {
            text.remove_prefix(static_cast<std::size_t>(put));
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// ------------------------------------------------------------ the report hooks

struct ReportHook {
    std::string_view source;
    std::string_view file_name;
    bool notice;
};

constexpr ReportHook daemon_report_hook{daemon_panic_source, diag::daemon_panic_report_file_name, true};
constexpr ReportHook native_report_hook{native_panic_source, diag::native_panic_report_file_name, false};

void report_panic(const ReportHook& hook, const PanicInfo& info, const PanicHook& previous) noexcept {
    try {
        std::string thread_name = thread::current_name();
        if (thread_name.empty()) thread_name = std::string(unnamed_thread);
        const std::uint64_t timestamp = time::unix_ms_now();
        std::string backtrace = truncate_panic_backtrace(capture_backtrace());
        const auto target = diag::panic_report_directory() / hook.file_name;
        std::string text = json::write_sorted(json::value(build_panic_report(
            hook.source, info, thread_name, std::move(backtrace), static_cast<std::uint32_t>(::getpid()), timestamp)));
        // A report that cannot be written is simply missing.
        [[maybe_unused]] auto written = write_private_diagnostic_file(target, text);
    } catch (...) {
    }
    if (hook.notice) write_stderr(daemon_panic_notice);
    if (diag::diagnostics_policy().developer_mode && previous) {
        try {
            previous(info);
        } catch (...) {
        }
    }
}

// ------------------------------------------------------------ fatal paths

constexpr std::array<int, 6> fatal_signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
// Bound on the whole fatal path: a hook stuck on a lock the crash left held
// ends by SIGALRM instead of hanging the process.
constexpr unsigned fatal_path_seconds = 10;

// The thread that reports the fatal panic in progress (0: none).
std::atomic<pid_t> fatal_owner{0};

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void arm_fatal_watchdog() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &dfl, nullptr);
    ::alarm(fatal_path_seconds);
}

// Claims the fatal path for this thread. Another thread that already owns it
// is given time to finish its report (the process ends when it is done).
// False when this thread already owns it, i.e. the fatal path itself failed.
bool claim_fatal_path() {
    const pid_t me = current_tid();
    pid_t expected = 0;
    if (fatal_owner.compare_exchange_strong(expected, me)) return true;
    if (expected == me) return false;
    for (unsigned i = 0; i < fatal_path_seconds * 10; ++i) {
        struct timespec pause {0, 100'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

void restore_default_and_raise(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

std::string describe_signal(int sig, const siginfo_t* info) {
    std::string text = "fatal signal ";
    const char* abbrev = ::sigabbrev_np(sig);
    const char* description = ::sigdescr_np(sig);
    text += abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
    if (description) {
        text += " (";
        text += description;
        text += ')';
    }
    if (info && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
        char address[32];
        std::snprintf(address, sizeof address, " at address %p", info->si_addr);
        text += address;
    }
    return text;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (claim_fatal_path() && hook_depth == 0) {
        arm_fatal_watchdog();
        run_panic_hook(PanicInfo{describe_signal(sig, info), std::string(unknown_panic_location), true});
    }
    // Blocked until the handler returns; then the default action ends the
    // process (a fault also recurs when the instruction runs again).
    restore_default_and_raise(sig);
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    if (claim_fatal_path() && hook_depth == 0) {
        arm_fatal_watchdog();
        PanicInfo info;
        if (std::current_exception()) {
            // Where the exception came from is not known here.
            info = info_from_current_exception(std::string(unknown_panic_location));
        } else {
            info = PanicInfo{"std::terminate called without an active exception", std::string(unknown_panic_location), true};
        }
        run_panic_hook(info);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

// A signal stack for the calling thread, so that a stack overflow can still
// run the handler. Released when the owner goes.
class SignalStack {
public:
    static constexpr std::size_t size = 512 * 1024;

    SignalStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // one exists
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = size;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, size);
            return;
        }
        memory_ = memory;
    }
    ~SignalStack() {
        if (!memory_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory_, size);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    void* memory_ = nullptr;
};

void install_fatal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first backtrace loads the unwinder; do it now, not in a crash.
        void* warm[2];
        ::backtrace(warm, 2);
        // The installing thread (normally the main thread) keeps its signal
        // stack for the life of the process.
        static SignalStack main_stack;
        std::set_terminate(&on_terminate);
        struct sigaction action {};
        action.sa_sigaction = &on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int sig : fatal_signals) ::sigaction(sig, &action, nullptr);
    });
}

// ------------------------------------------------------------ reports

std::string demangled(const char* symbol) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

// backtrace_symbols gives "binary(symbol+0x1f) [0x55d0]", or
// "binary(+0x1f) [0x55d0]" for a symbol it cannot name (static functions,
// or an executable linked without exported symbols; addr2line resolves the
// offset). Rendered as "0x55d0 symbol+0x1f (binary)" with the symbol
// demangled, or "0x55d0 binary+0x1f".
std::string render_frame(std::string_view raw) {
    auto open = raw.find('(');
    auto close = raw.find(')', open == std::string_view::npos ? 0 : open);
    auto bracket = raw.rfind('[');
    if (open == std::string_view::npos || close == std::string_view::npos) return std::string(raw);
    std::string_view binary = raw.substr(0, open);
    std::string_view inside = raw.substr(open + 1, close - open - 1);
    std::string_view address;
    if (bracket != std::string_view::npos && bracket > close) {
        address = raw.substr(bracket + 1);
        if (!address.empty() && address.back() == ']') address.remove_suffix(1);
    }
    auto plus = inside.rfind('+');
    std::string_view name = inside.substr(0, plus == std::string_view::npos ? inside.size() : plus);
    std::string_view offset = plus == std::string_view::npos ? std::string_view() : inside.substr(plus);
    std::string line(address);
    line += ' ';
    if (name.empty()) {
        line += binary;
        line += offset;
        return line;
    }
    line += demangled(std::string(name).c_str());
    line += offset;
    line += " (";
    line += binary;
    line += ')';
    return line;
}

json::value text_value(std::string_view text) { return json::value(boost::json::string_view(text.data(), text.size())); }

std::string errno_text(int error) { return std::strerror(error); }

diag::PrivateFileError file_error(std::string_view message, int error_number = 0) {
    return diag::PrivateFileError{error_number, std::string(message)};
}

diag::PrivateFileError system_file_error(int error_number) {
    return diag::PrivateFileError{error_number, errno_text(error_number)};
}

}  // namespace

// ------------------------------------------------------------ hooks

void default_panic_hook(const PanicInfo& info) {
    std::string name = thread::current_name();
    if (name.empty()) name = std::string(unnamed_thread);
    std::string text = "thread '" + name + "' panicked at " + info.location + ":\n" + info.message + "\n";
    write_stderr(text);
}

PanicHook take_panic_hook() {
    auto& slot = hook_slot();
    std::shared_ptr<const PanicHook> taken;
    {
        std::lock_guard lock(slot.mutex);
        taken = std::exchange(slot.hook, std::make_shared<const PanicHook>(&default_panic_hook));
    }
    return taken ? *taken : PanicHook(&default_panic_hook);
}

void set_panic_hook(PanicHook hook) {
    auto next = std::make_shared<const PanicHook>(hook ? std::move(hook) : PanicHook(&default_panic_hook));
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook = std::move(next);
}

void run_panic_hook(const PanicInfo& info) noexcept {
    if (hook_depth > 0) return;
    ++hook_depth;
    try {
        auto hook = current_hook();
        std::unique_lock turn(report_turn(), std::defer_lock);
        [[maybe_unused]] bool ours = turn.try_lock_for(report_turn_wait);
        (*hook)(info);
    } catch (...) {
    }
    --hook_depth;
}

void install_daemon_panic_hook() {
    install_fatal_handlers();
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
        report_panic(daemon_report_hook, info, previous);
    });
}

void install_native_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        install_fatal_handlers();
        PanicHook previous = take_panic_hook();
        set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
            report_panic(native_report_hook, info, previous);
        });
    });
}

// ------------------------------------------------------------ raising and capturing

void panic(std::string message, std::source_location where) { throw PanicException(std::move(message), where); }

std::string location_text(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

PanicInfo panic_info_from_current_exception(const std::source_location& site) {
    return info_from_current_exception(location_text(site));
}

namespace {

PanicInfo info_from_current_exception(std::string fallback_location) {
    PanicInfo info{std::string(non_string_panic_payload), std::move(fallback_location), false};
    try {
        throw;
    } catch (const PanicException& e) {
        info = PanicInfo{e.what(), location_text(e.where()), true};
    } catch (const std::exception& e) {
        info.message = e.what();
        info.text_payload = true;
    } catch (const std::string& s) {
        info.message = s;
        info.text_payload = true;
    } catch (const std::string_view& s) {
        info.message = std::string(s);
        info.text_payload = true;
    } catch (const char* s) {
        info.message = s ? s : "";
        info.text_payload = true;
    } catch (...) {
    }
    return info;
}

}  // namespace

std::expected<thread::Thread, std::error_code> spawn_with_panic_capture(std::string name,
                                                                        std::function<void(std::stop_token)> body,
                                                                        std::size_t stack_size) {
    return thread::spawn(
        std::move(name),
        [body = std::move(body)](std::stop_token stop) {
            SignalStack signal_stack;
            [[maybe_unused]] auto outcome = capture_panic([&] { body(stop); });
        },
        stack_size);
}

// ------------------------------------------------------------ reports

std::string capture_backtrace() {
    std::array<void*, 128> frames{};
    int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    if (count <= 0) return {};
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames.data(), count), &std::free);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(i);
        text += ": ";
        if (symbols) {
            text += render_frame(symbols.get()[i]);
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[static_cast<std::size_t>(i)]);
            text += address;
        }
        text += '\n';
    }
    return text;
}

std::string truncate_panic_backtrace(std::string backtrace) {
    if (backtrace.size() <= max_panic_backtrace_bytes) return backtrace;
    std::size_t cut = max_panic_backtrace_bytes;
    // A character that begins before the limit stays whole.
    while (cut < backtrace.size() && (static_cast<unsigned char>(backtrace[cut]) & 0xC0) == 0x80) ++cut;
    if (cut >= backtrace.size()) return backtrace;
    backtrace.resize(cut);
    backtrace += "\u2026";
    return backtrace;
}

json::object build_panic_report(std::string_view source, const PanicInfo& info, std::string_view thread_name,
                                std::string backtrace, std::uint32_t pid, std::uint64_t timestamp_ms) {
    json::object report;
    report["backtrace"] = std::move(backtrace);
    report["location"] = info.location;
    report["message"] = info.message;
    report["pid"] = static_cast<std::uint64_t>(pid);
    report["source"] = boost::json::string_view(source.data(), source.size());
    report["thread"] = boost::json::string_view(thread_name.data(), thread_name.size());
    report["timestamp_ms"] = timestamp_ms;
    return report;
}

std::expected<void, diag::PrivateFileError> write_private_diagnostic_file(const std::filesystem::path& target,
                                                                          std::string_view report) {
    if (report.size() > diag::max_panic_report_bytes) return std::unexpected(file_error(diag::panic_report_too_large));
    auto parsed = json::read(report, json::ReadOptions{.max_depth = 512});
    if (!parsed || !parsed->is_object()) return std::unexpected(file_error(panic_report_not_object));
    const json::value sanitized =
        diag::redact_diagnostic_value(*parsed, diag::home_directory_from_environment());
    const std::string text = json::write_sorted(sanitized);
    if (text.size() > diag::max_panic_report_bytes) {
        return std::unexpected(file_error(sanitized_panic_report_too_large));
    }

    struct ::stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (auto ok = diag::check_private_file(st); !ok) return std::unexpected(ok.error());
    } else if (errno != ENOENT) {
        return std::unexpected(system_file_error(errno));
    }

    // O_NOFOLLOW refuses a link planted since the look; O_NONBLOCK keeps a
    // planted FIFO from blocking the open.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP) return std::unexpected(file_error(diag::diagnostic_target_not_regular, error));
        return std::unexpected(system_file_error(error));
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return std::unexpected(system_file_error(errno));
    if (auto ok = diag::check_private_file(st); !ok) return std::unexpected(ok.error());
    if (::fchmod(fd, 0600) != 0) return std::unexpected(system_file_error(errno));
    if (::fstat(fd, &st) != 0) return std::unexpected(system_file_error(errno));
    if ((st.st_mode & 07777) != 0600) return std::unexpected(file_error(diagnostic_target_not_private));

    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return std::unexpected(system_file_error(errno));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put > 0) {
            rest.remove_prefix(static_cast<std::size_t>(put));
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else {
            return std::unexpected(put == 0 ? file_error("failed to write whole buffer") : system_file_error(errno));
        }
    }
    if (::fsync(fd) != 0) return std::unexpected(system_file_error(errno));
    closer.fd = -1;
    if (::close(fd) != 0) return std::unexpected(system_file_error(errno));
    return {};
}

// ------------------------------------------------------------ recovery

std::vector<DaemonEvent> recover_panic_reports_in(const std::filesystem::path& directory) {
    struct ReportFile {
        std::string_view file_name;
        std::string_view recovery_name;
    };
    static constexpr std::array<ReportFile, 2> files{{
        {diag::native_panic_report_file_name, diag::native_panic_recovery_name},
        {diag::daemon_panic_report_file_name, diag::daemon_panic_recovery_name},
    }};
    std::vector<DaemonEvent> recorded;
    const std::string home = diag::home_directory_from_environment();
    for (const auto& file : files) {
        const auto path = directory / file.file_name;
        auto text = diag::read_panic_report_file(path);
        if (text && !*text) continue;  // no report left behind

        DaemonEvent event;
        event.source_kind = panic_recovery_event_source;
        event.name = std::string(file.recovery_name);
        event.category = std::string(panic_recovery_category);
        std::optional<std::string> refusal;
        if (!text) {
            refusal = text.error().message;
        } else {
            auto parsed = json::read(**text, json::ReadOptions{.max_depth = 512});
            if (parsed && parsed->is_object()) {
                // Sanitised again: the file may come from an older build.
                event.fields = diag::redact_diagnostic_value(*parsed, home).as_object();
                event.level = log::Level::error;
            } else {
                refusal = std::string(panic_report_not_object);
            }
        }
        if (refusal) {
            event.level = log::Level::warn;
            event.fields["error"] = *refusal;
        }
        event.fields["reportPath"] = diag::redact_diagnostic_text(path.string(), home);
        record_daemon_event(event);
        recorded.push_back(std::move(event));
    }
    return recorded;
}

void recover_panic_report() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            recover_panic_reports_in(diag::panic_report_directory());
        } catch (...) {
            // Recovery is best effort; the entry relies on nothing from it.
        }
    });
}

// ------------------------------------------------------------ embedding engine start

bool initialize_embedding_engine(const std::filesystem::path& model_dir,
                                 const EmbeddingModelLoader& load_embedding_model) {
    install_native_panic_hook();
    auto loaded = capture_panic([&] { return load_embedding_model(model_dir); });
    if (!loaded) {
        const std::string error = loaded.error().text_payload ? loaded.error().message : std::string("<unknown>");
        log::warn("embedding_initialization_failed", {{"model_dir", text_value(model_dir.string())},
                                                      {"error", text_value(error)},
                                                      {"failure_kind", text_value("runtime_panicked")}});
        return false;
    }
    if (!*loaded) {
        log::warn("embedding_initialization_failed", {{"model_dir", text_value(model_dir.string())},
                                                      {"error", text_value(loaded->error())},
                                                      {"failure_kind", text_value("load_failed")}});
        return false;
    }
    return true;
}

}  // namespace dovrel::daemon
