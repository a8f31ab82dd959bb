#pragma once
// The probe service keeps a runtime snapshot for every running session. The
// terminal actor only asks for probes; two workers ("terminal-probe-worker-
// <n>") run them, and a timer ("terminal-probe-timer") spreads a burst of
// probes after a session changes (150 ms, 500 ms, 1 s, 2 s). An unforced
// request closer than 2 s to the session's last probe is dropped; at most
// one probe per session waits in the work queue. A probe that finds a change
// is announced through `on_changed`, outside the service lock.

#include "core/terminal/shell_integration.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovrel::terminal {

inline constexpr std::size_t probe_queue_capacity = 1024;
inline constexpr auto minimum_probe_interval = std::chrono::seconds(2);

class TerminalProbeService {
public:
    using Probe = std::function<TerminalRuntimeSnapshot(const RuntimeProbeInput&)>;
    using Changed = std::function<void(const std::string& session_id, const TerminalRuntimeSnapshot& snapshot)>;

    // Errors: "spawn terminal probe worker: <e>", "spawn terminal probe timer: <e>".
    static std::expected<std::shared_ptr<TerminalProbeService>, std::string> start(std::size_t workers, Probe probe,
                                                                                   Changed on_changed);
    ~TerminalProbeService();

    void register_entry(RuntimeProbeInput input);
    void remove_entry(const std::string& session_id);
    void record_exit(const std::string& session_id, std::optional<std::int32_t> exit_code);
    // Forced requests ignore the minimum interval.
    void request_probe(const std::string& session_id, bool forced);
    // False for unknown sessions, agent sessions and sessions already in a burst.
    bool schedule_burst(const std::string& session_id);
    bool contains(const std::string& session_id) const;
    std::optional<TerminalRuntimeSnapshot> snapshot(const std::string& session_id) const;
    std::uint64_t probes_run() const;

    struct Impl;

private:
    explicit TerminalProbeService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when a probe result differs from the previous one in what clients see.
bool runtime_snapshot_changed(const std::optional<TerminalRuntimeSnapshot>& before, const TerminalRuntimeSnapshot& after);

}  // namespace dovrel::terminal
