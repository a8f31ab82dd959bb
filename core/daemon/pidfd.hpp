#pragma once
// Process file descriptors, called through the system call directly: a
// pidfd refers to one process for as long as it is open, so waiting on it or
// signalling through it never reaches a process that later reused the pid.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace dovrel::daemon {

inline int pidfd_open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

inline int pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace dovrel::daemon
