#include "core/daemon/diagnostics.hpp"

#include "core/daemon/text.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace dovrel::daemon {
namespace {

struct RecorderSlot {
    std::mutex mutex;
    std::shared_ptr<const DaemonEventRecorder> recorder;
    // Events recorded before the log is set up wait here (a bounded few),
    // so the first start-up markers are not lost.
    bool log_ready = false;
    std::vector<DaemonEvent> early;
};

constexpr std::size_t max_early_events = 64;

void log_event(DaemonEvent event) {
    if (!log::enabled(event.level, event.category)) return;
    std::string fields = json::write_sorted(json::value(std::move(event.fields)));
    log::event(event.level, event.category, event.name, {{"fields", json::value(fields)}});
}

RecorderSlot& recorder_slot() {
    static RecorderSlot slot;
    return slot;
}

bool flag_set(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    return v && (*v == "1" || *v == "true");
}

}  // namespace

void set_daemon_event_recorder(DaemonEventRecorder recorder) {
    auto& slot = recorder_slot();
    std::shared_ptr<const DaemonEventRecorder> next;
    if (recorder) next = std::make_shared<const DaemonEventRecorder>(std::move(recorder));
    std::lock_guard lock(slot.mutex);
    slot.recorder = std::move(next);
}

void record_daemon_event(DaemonEvent event) {
    std::shared_ptr<const DaemonEventRecorder> recorder;
    {
        auto& slot = recorder_slot();
        std::lock_guard lock(slot.mutex);
        recorder = slot.recorder;
    }
    if (recorder) {
        (*recorder)(event);
        return;
    }
    {
        auto& slot = recorder_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.log_ready) {
            if (slot.early.size() < max_early_events) slot.early.push_back(std::move(event));
            return;
        }
    }
    log_event(std::move(event));
}

void daemon_event_log_ready() {
    std::vector<DaemonEvent> early;
    {
        auto& slot = recorder_slot();
        std::lock_guard lock(slot.mutex);
        slot.log_ready = true;
        early.swap(slot.early);
    }
    for (auto& e : early) log_event(std::move(e));
}

std::uint64_t elapsed_ms_since(StartInstant start) {
    auto d = std::chrono::steady_clock::now() - start;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) return 0;
    auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    auto nanos = static_cast<std::uint64_t>(ns % 1'000'000'000);
    return secs * 1000 + nanos / 1'000'000;
}

void record_startup_phase(std::string_view phase, StartInstant start, json::object details) {
    DaemonEvent e;
    e.level = log::Level::debug;
    e.name = std::string(phase);
    e.category = std::string(startup_category);
    e.fields["pid"] = static_cast<std::uint64_t>(::getpid());
    e.fields["elapsedMs"] = elapsed_ms_since(start);
    e.fields["details"] = std::move(details);
    record_daemon_event(std::move(e));
}

void record_lifecycle_event(std::string_view event, std::string_view reason, json::object fields) {
    DaemonEvent e;
    e.level = log::Level::info;
    e.name = std::string(event);
    e.category = std::string(lifecycle_category);
    e.fields = std::move(fields);
    e.fields["event"] = boost::json::string_view(event.data(), event.size());
    e.fields["reason"] = boost::json::string_view(reason.data(), reason.size());
    e.fields["pid"] = static_cast<std::uint64_t>(::getpid());
    record_daemon_event(std::move(e));
}

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    std::string_view sv(v);
    if (!valid_utf8(sv)) return std::nullopt;
    return std::string(sv);
}

DiagnosticsSettings diagnostics_settings(const EnvLookup& env) {
    DiagnosticsSettings s;
    s.packaged = flag_set(env, "DOVREL_DESKTOP_IS_PACKAGED");
    s.requested = flag_set(env, "DOVREL_DIAGNOSTICS_REQUESTED");
    if (auto dir = env("DOVREL_DESKTOP_LOG_DIR"); dir && dir->find_first_not_of(" \t\r\n") != std::string::npos) {
        s.log_dir = *dir;
    }
    return s;
}

log::Config log_configuration(const DiagnosticsSettings& settings, const EnvLookup& env) {
    log::Config c;
    if (!settings.verbose()) return c;
    c.stderr_output = true;
    auto no_color = env("NO_COLOR");
    c.colour = !(no_color && !no_color->empty());
    auto filter = env(log::filter_variable);
    std::vector<std::string> ignored;
    c.stderr_filter = log::Filter::parse(filter ? std::string_view(*filter) : std::string_view("info"), &ignored);
    for (const auto& line : ignored) std::fprintf(stderr, "%s\n", line.c_str());
    return c;
}

}  // namespace dovrel::daemon
