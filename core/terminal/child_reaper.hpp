#pragma once
// The terminal child reaper: the one place that waits for the processes
// started on PTYs. One thread ("terminal-child-reaper") learns of exits
// through pidfds in an epoll set (woken by an eventfd), collects each exit
// status with a waitpid on that child's own pid (never on -1, so children of
// other subsystems are left alone) and calls the child's callback once. A
// child the event source cannot take, and every child after the source has
// failed, is polled on one shared timer that backs off from 250 ms to 2 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dovrel::terminal {

struct ChildExitReport {
    std::string session_id;
    std::optional<std::uint32_t> exit_code;  // 128 + signal for a child killed by a signal
    std::optional<std::string> error;
};
using ChildExitCallback = std::function<void(ChildExitReport)>;

// The outcome of one non-blocking exit check.
struct ChildWaitResult {
    enum class Kind { running, exited, failed } kind = Kind::running;
    std::uint32_t exit_code = 0;
    std::string error;
};

// A child process the reaper owns: its pid and the three operations it relies on.
class ReapableChild {
public:
    virtual ~ReapableChild() = default;
    virtual std::optional<pid_t> pid() const = 0;
    virtual ChildWaitResult try_wait() = 0;
    virtual void kill() = 0;
};

// A direct child of this process, held by a pidfd for signals.
class OwnedChild final : public ReapableChild {
public:
    OwnedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~OwnedChild() override;
    std::optional<pid_t> pid() const override { return pid_; }
    ChildWaitResult try_wait() override;
    void kill() override;

private:
    pid_t pid_;
    int pidfd_;
    bool reaped_ = false;
};

// The exit event source: four operations.
class ChildExitSource {
public:
    virtual ~ChildExitSource() = default;
    virtual void wake() = 0;
    virtual std::expected<void, std::string> register_child(const std::string& id, pid_t pid) = 0;
    virtual std::expected<void, std::string> unregister_child(const std::string& id) = 0;
    // Ids of children that exited (possibly none).
    virtual std::expected<std::vector<std::string>, std::string> wait(std::chrono::milliseconds timeout) = 0;
};
std::expected<std::unique_ptr<ChildExitSource>, std::string> make_pidfd_exit_source();

struct ChildReaperStats {
    std::uint64_t activeChildren = 0;
    std::uint64_t eventSourceRegistrations = 0;
    std::uint64_t eventSourceWakeups = 0;
    std::uint64_t targetedTryWaitCalls = 0;
    std::uint64_t fallbackChildCount = 0;
    std::uint64_t fallbackPolls = 0;
};

struct ChildReaperConfig {
    std::chrono::milliseconds base_poll{250};
    std::chrono::milliseconds max_poll{2000};
};

class ChildReaper {
public:
    // Starts the reaper thread over `source`. Errors: "failed to start
    // terminal child reaper: <error>".
    static std::expected<std::shared_ptr<ChildReaper>, std::string> start(std::unique_ptr<ChildExitSource> source,
                                                                          ChildReaperConfig config = {});
    ~ChildReaper();

    // Hands the child over; blocks while 256 requests are queued. Errors:
    // "terminal child <id> is already registered" (the new child is killed
    // and reaped silently), "terminal child reaper is shut down".
    std::expected<void, std::string> register_child(const std::string& session_id, std::unique_ptr<ReapableChild> child,
                                                    ChildExitCallback on_exit);
    // Detaches the callback; the child is still reaped. Does not wait.
    void forget_child(const std::string& session_id);

    ChildReaperStats stats() const;
    // Called on the reaper thread with the counters after every turn that
    // changed them (the daemon's health snapshot keeps the latest).
    void set_stats_listener(std::function<void(const ChildReaperStats&)> listener);

    struct Impl;

private:
    explicit ChildReaper(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process-wide reaper, started on first use; a failed start is returned
// to every later caller. Errors: "failed to initialize terminal child exit
// source: <e>", "failed to start terminal child reaper: <e>".
std::expected<std::shared_ptr<ChildReaper>, std::string> reaper_handle();
// The counters of the process-wide reaper; all zero before it started.
ChildReaperStats reaper_stats_snapshot();

}  // namespace dovrel::terminal
