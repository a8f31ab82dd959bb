#pragma once
// Spawn attributes for a child the daemon starts: a process group (or a
// session) of its own, an empty signal mask (the daemon blocks termination
// signals in its watcher) and default dispositions of the signals it
// handles, so the child neither inherits our blocking nor our SIGPIPE
// ignore.

#include <initializer_list>

#include <signal.h>
#include <spawn.h>

namespace dovrel {

class ChildSpawnAttributes {
public:
    enum class Grouping { process_group, session };

    explicit ChildSpawnAttributes(Grouping grouping = Grouping::process_group) {
        ::posix_spawnattr_init(&attr_);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (grouping == Grouping::process_group) {
            ::posix_spawnattr_setpgroup(&attr_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        } else {
            flags |= POSIX_SPAWN_SETSID;
        }
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        ::posix_spawnattr_setsigmask(&attr_, &empty_mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, flags);
    }
    ~ChildSpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
    ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace dovrel
