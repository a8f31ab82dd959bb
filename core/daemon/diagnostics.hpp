#pragma once
// Diagnostic events of the daemon: start-up phase markers, the lifecycle
// trace and the transport's debug events all go through one process-wide
// recorder. The diagnostics service installs the recorder that persists them;
// until one is installed, events go to the structured log under their
// category as target (and the log's filter decides whether they show).

#include "base/json.hpp"
#include "base/log.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon {

using StartInstant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view startup_category = "dovrel_core_daemon.startup";
inline constexpr std::string_view lifecycle_category = "dovrel_core_daemon.lifecycle";

struct DaemonEvent {
    std::uint8_t source_kind = 0;
    log::Level level = log::Level::info;
    std::string name;
    std::string category;
    json::object fields;
};

using DaemonEventRecorder = std::function<void(const DaemonEvent&)>;

// Installs (or, with an empty function, removes) the process-wide recorder.
void set_daemon_event_recorder(DaemonEventRecorder recorder);

// Hands one event to the recorder, or to the log when none is installed.
// Never fails towards the caller. Until `daemon_event_log_ready` is called,
// events without a recorder wait (a bounded few) for the log to be set up.
void record_daemon_event(DaemonEvent event);
void daemon_event_log_ready();

// Whole milliseconds from `start` to now.
std::uint64_t elapsed_ms_since(StartInstant start);

// One start-up phase marker: event `phase` of the start-up category with the
// fields `pid`, `elapsedMs` (since `start`) and `details`.
void record_startup_phase(std::string_view phase, StartInstant start, json::object details = {});

// One record of the daemon lifecycle trace: the event name, the reason, the
// process id and the given fields.
void record_lifecycle_event(std::string_view event, std::string_view reason, json::object fields = {});

// Settings the diagnostics service reads from the environment.
struct DiagnosticsSettings {
    bool packaged = false;             // DOVREL_DESKTOP_IS_PACKAGED is "1" or "true"
    bool requested = false;            // DOVREL_DIAGNOSTICS_REQUESTED is "1" or "true"
    std::optional<std::string> log_dir;  // DOVREL_DESKTOP_LOG_DIR, when set and not blank

    // Verbose (standard-error logging) when the desktop build is not packaged
    // or diagnostics were requested.
    bool verbose() const { return !packaged || requested; }
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The real process environment; values that are not valid UTF-8 read as absent.
std::optional<std::string> process_env(std::string_view name);

DiagnosticsSettings diagnostics_settings(const EnvLookup& env);

// The log configuration of the daemon: verbose gives standard-error output
// filtered by DOVREL_LOG (default "info") and coloured unless NO_COLOR is set
// to a non-empty value; otherwise no standard-error output.
log::Config log_configuration(const DiagnosticsSettings& settings, const EnvLookup& env);

}  // namespace dovrel::daemon
