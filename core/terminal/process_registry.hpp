#pragma once
// The process registry records, daemon-wide, which processes belong to which
// terminal session: the primary process (the PTY child) and auxiliary
// processes other components attach. The terminator ends the processes of
// sessions, escalating from hang-up to kill within a bounded wait, on its own
// thread, so that a stop never blocks the caller that asked for it.
//
// Signals reach processes only through pidfds opened after the process's
// identity (pid and start time) was checked, so a pid the kernel reused is
// never hit; group signals are refused for groups 0, 1 and the daemon's own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::terminal {

struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t start_ticks = 0;
    friend auto operator<=>(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct ProcessRecord {
    ProcessIdentity identity;
    std::int32_t pgid = 0;
    std::optional<std::string> task_id;
    std::optional<std::string> provider;
};

enum class CleanupState : std::uint8_t { none, pending, failed };

struct SessionProcesses {
    std::optional<ProcessRecord> primary;
    std::vector<ProcessRecord> auxiliary;
    CleanupState cleanup = CleanupState::none;
};

struct RegistryEvent {
    std::string session_id;
    std::string event;  // "primary_registered", "primary_unregistered", ...
    std::optional<std::string> source;
    std::uint64_t revision = 0;
};

// A process to end and the session it belongs to.
struct TerminationTarget {
    std::string session_id;
    ProcessIdentity identity;
    std::int32_t pgid = 0;
};

struct TerminationResult {
    std::vector<std::int32_t> survivor_pids;
    std::vector<std::string> survivor_sessions;
    std::uint64_t sessions_swept = 0;
    std::uint64_t killed = 0;
    std::uint64_t escalated = 0;
    std::uint64_t survivors = 0;
};

class ProcessRegistry {
public:
    using Observer = std::function<void(const RegistryEvent&)>;

    // Errors: "process <pid> is already owned by terminal <id>", "terminal
    // <id> already has a different primary process root".
    std::expected<void, std::string> register_primary(const std::string& session_id, const ProcessRecord& record);
    void release_primary(const std::string& session_id);
    // Drops every record of the session.
    void remove_session(const std::string& session_id);
    std::vector<TerminationTarget> stop_targets(const std::string& session_id) const;
    std::vector<TerminationTarget> sweep_targets() const;
    std::map<std::string, SessionProcesses> sessions() const;
    std::uint64_t revision() const;
    void set_observer(Observer observer);

private:
    void emit(std::vector<RegistryEvent>& out, const std::string& id, std::string event, std::optional<std::string> source);
    void deliver(const std::vector<RegistryEvent>& events);

    mutable std::mutex mutex_;  // never held while signalling or waiting
    std::map<std::string, SessionProcesses> sessions_;
    std::map<ProcessIdentity, std::string> owners_;
    std::uint64_t revision_ = 0;
    Observer observer_;
};

// Ends target sets on one thread ("terminal-terminator"): hang-up to each
// group, TERM to members that left their group, up to `grace` for them to
// go, then KILL to them, their descendants and their group members, twice,
// 100 ms apart. A job takes at most its grace plus about 200 ms.
class ProcessTerminator {
public:
    using Done = std::function<void(TerminationResult)>;
    static constexpr std::size_t max_jobs = 1024;

    static std::expected<std::shared_ptr<ProcessTerminator>, std::string> start();
    ~ProcessTerminator();

    // Runs `done` on the terminator thread when the job ends. Error when
    // `max_jobs` jobs are running: "terminal process termination queue is full".
    std::expected<void, std::string> submit(std::vector<TerminationTarget> targets, std::chrono::milliseconds grace,
                                            Done done);
    // Runs one job on the calling thread.
    static TerminationResult terminate_now(std::vector<TerminationTarget> targets, std::chrono::milliseconds grace);

    struct Impl;

private:
    explicit ProcessTerminator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::terminal
