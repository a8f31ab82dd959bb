#pragma once
// What the task environment knows of a task's processes: the TCP ports its
// process tree listens on, read from /proc (each process's socket inodes
// matched against /proc/net/tcp and /proc/net/tcp6 in the LISTEN state).

#include <cstdint>
#include <string>
#include <vector>

namespace dovrel::services::task_env {

struct ListeningPort {
    std::uint16_t port = 0;
    std::int32_t pid = 0;
    std::string process;  // the process's short command name
    std::string address;  // "127.0.0.1", "0.0.0.0", "::", ...
};

// The listening sockets of `root` and its descendants, ordered by port, then
// pid; empty when the tree cannot be read.
std::vector<ListeningPort> listening_tcp_ports(std::int32_t root);

}  // namespace dovrel::services::task_env
