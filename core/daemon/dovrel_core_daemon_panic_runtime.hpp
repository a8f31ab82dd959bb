#pragma once
// Panics and the private reports they leave behind.
//
// A panic is a failure that cannot travel as an error value: an exception
// that reaches a thread boundary or std::terminate, or a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS). Every panic runs the
// process-wide panic hook once. The daemon hook writes a sanitised JSON
// report to "dovrel-core-daemon-panic-report.json" in the per-user temporary
// directory and one "[daemon-panic]" line on standard error; the panic text
// itself reaches standard error only in developer mode, through the hook
// that was installed before it. The next start records a report left behind
// as a diagnostic event.
//
// What the daemon entry does:
//
//   daemon::recover_panic_report();       // first thing after the diagnostics service starts
//   daemon::install_daemon_panic_hook();  // right after logging is set up
//
// After that, an exception escaping any thread or a fatal signal writes the
// report and ends the process (SIGABRT, or the fatal signal itself). Code
// that must survive a panic of its own runs it under `capture_panic`:
//
//   auto result = daemon::capture_panic([&] { return handler.handle(request); });
//   if (!result) return answer_panicked(result.error().message);

#include "core/daemon/diagnostics.hpp"
#include "core/services/diagnostics.hpp"

#include "base/json.hpp"
#include "base/thread.hpp"

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::string_view daemon_panic_source = "dovrel-core-daemon";
inline constexpr std::string_view native_panic_source = "dovrel-core";
// The one line the daemon hook writes on standard error.
inline constexpr std::string_view daemon_panic_notice = "[daemon-panic] fatal panic; private report was captured.\n";
inline constexpr std::string_view non_string_panic_payload = "<non-string panic payload>";
inline constexpr std::string_view unnamed_thread = "<unnamed>";
inline constexpr std::string_view unknown_panic_location = "<unknown>";
inline constexpr std::size_t max_panic_backtrace_bytes = 65'536;

inline constexpr std::string_view sanitized_panic_report_too_large = "sanitized panic report exceeds size limit";
inline constexpr std::string_view panic_report_not_object = "panic report must be a JSON object";
inline constexpr std::string_view diagnostic_target_not_private = "diagnostic target permissions are not private";

// Diagnostic events of recovered panic reports.
inline constexpr std::string_view panic_recovery_category = "dovrel_core_daemon.panic";
inline constexpr std::uint8_t panic_recovery_event_source = 6;

struct PanicInfo {
    std::string message;   // the payload's text, or "<non-string panic payload>"
    std::string location;  // "file:line:column", or "<unknown>"
    bool text_payload = true;

    friend bool operator==(const PanicInfo&, const PanicInfo&) = default;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// ------------------------------------------------------------ hooks

// Replaces the panic hook with the daemon hook, which keeps the hook it
// replaced (normally `default_panic_hook`) for developer mode. Also installs
// the std::terminate handler and the fatal-signal handlers (with an
// alternate signal stack for the calling thread) when they are not yet.
void install_daemon_panic_hook();

// Once per process (later calls do nothing): puts the native hook, which
// writes "dovrel-native-panic-report.json" and no notice, in front of the
// current hook. Library services that may panic in foreign code call it
// when they first start.
void install_native_panic_hook();

// Prints the panic on standard error: "thread '<name>' panicked at
// <location>:\n<message>\n".
void default_panic_hook(const PanicInfo& info);

// The current hook, with `default_panic_hook` put in its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the current hook for a panic on the calling thread. A panic raised
// while the hook runs on the same thread is not reported again. Never throws.
void run_panic_hook(const PanicInfo& info) noexcept;

// ------------------------------------------------------------ raising and capturing

// The exception `panic` throws: a message and the place it was raised.
class PanicException : public std::exception {
public:
    PanicException(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Raises a panic at the caller's location.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// "file:line:column".
std::string location_text(const std::source_location& where);

// Inside a catch block: the panic the current exception stands for. Texts
// (std::exception::what, std::string, const char*) are messages; anything
// else is a non-text payload. `site` is the location when the exception
// does not carry its own.
PanicInfo panic_info_from_current_exception(const std::source_location& site);

// Runs `body`; an exception escaping it runs the panic hook and comes back
// as the error, so the caller's thread goes on.
template <class F>
auto capture_panic(F&& body, std::source_location site = std::source_location::current())
    -> std::expected<std::invoke_result_t<F>, PanicInfo> {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(body)();
            return {};
        } else {
            return std::forward<F>(body)();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must keep unwinding
    } catch (...) {
        PanicInfo info = panic_info_from_current_exception(site);
        run_panic_hook(info);
        return std::unexpected(std::move(info));
    }
}

// A named thread whose body runs under `capture_panic` with an alternate
// signal stack of its own (so that a stack overflow is reported too). A
// panic ends the thread, not the process.
std::expected<thread::Thread, std::error_code> spawn_with_panic_capture(std::string name,
                                                                        std::function<void(std::stop_token)> body,
                                                                        std::size_t stack_size = 0);

// ------------------------------------------------------------ reports

// The rendered backtrace of the calling thread, one frame a line.
std::string capture_backtrace();

// Past `max_panic_backtrace_bytes`: every character that begins before the
// limit (one straddling it stays whole), then "…".
std::string truncate_panic_backtrace(std::string backtrace);

json::object build_panic_report(std::string_view source, const PanicInfo& info, std::string_view thread_name,
                                std::string backtrace, std::uint32_t pid, std::uint64_t timestamp_ms);

// The guarded writer of private diagnostic files: checks the size, parses
// and sanitises the report, and writes it as compact JSON to `target`, a
// regular file of the effective user with one link and mode 0600. A planted
// symbolic link, a file of another user or a hard-linked file is refused and
// left untouched.
std::expected<void, services::diagnostics::PrivateFileError> write_private_diagnostic_file(
    const std::filesystem::path& target, std::string_view report);

// ------------------------------------------------------------ recovery

// Once per process: records each panic report a previous run left in the
// temporary directory ("native-panic-recovery", then
// "daemon-panic-recovery") as a diagnostic event. Relies on nothing and
// fails towards no one; the files stay where they are.
void recover_panic_report();

// The same for the reports in `directory`, every time it is called; returns
// the events it recorded.
std::vector<DaemonEvent> recover_panic_reports_in(const std::filesystem::path& directory);

// ------------------------------------------------------------ embedding engine start

using EmbeddingModelLoader = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Installs the native panic hook and runs `load_embedding_model` under panic
// capture. A panic or an error is logged as the warning
// "embedding_initialization_failed" (`model_dir`, `error`, `failure_kind`
// "runtime_panicked" or "load_failed") and gives false; success gives true.
bool initialize_embedding_engine(const std::filesystem::path& model_dir,
                                 const EmbeddingModelLoader& load_embedding_model);

}  // namespace dovrel::daemon
