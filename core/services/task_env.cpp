#include "core/services/task_env.hpp"

#include "core/services/process_tree_shutdown.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace dovrel::services::task_env {

namespace {

struct Listener {
    std::uint16_t port = 0;
    std::string address;
};

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return 0;
}

// The kernel writes addresses as 32-bit words in host byte order.
std::string address_text(const std::string& hex) {
    unsigned char bytes[16] = {};
    const std::size_t n = hex.size() / 2;
    for (std::size_t word = 0; word < n / 4; ++word) {
        for (std::size_t b = 0; b < 4; ++b) {
            std::size_t src = word * 8 + (3 - b) * 2;
            bytes[word * 4 + b] = static_cast<unsigned char>(hex_value(hex[src]) * 16 + hex_value(hex[src + 1]));
        }
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (n == 4) ::inet_ntop(AF_INET, bytes, text, sizeof text);
    else if (n == 16) ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return text;
}

void read_listeners(const char* path, std::map<std::uint64_t, Listener>& out) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        Listener l;
        l.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        l.address = address_text(local.substr(0, colon));
        out[std::stoull(inode)] = l;
    }
}

std::set<std::uint64_t> socket_inodes(std::int32_t pid) {
    std::set<std::uint64_t> out;
    auto dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return out;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        auto path = dir_path + "/" + e->d_name;
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) out.insert(inode);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::vector<ListeningPort> listening_tcp_ports(std::int32_t root) {
    std::vector<ListeningPort> out;
    auto table = process_tree_shutdown::snapshot_process_table();
    if (!table || !table->contains(root)) return out;
    std::map<std::uint64_t, Listener> listeners;
    read_listeners("/proc/net/tcp", listeners);
    read_listeners("/proc/net/tcp6", listeners);
    if (listeners.empty()) return out;
    for (auto pid : process_tree_shutdown::descendants_of(*table, root)) {
        for (auto inode : socket_inodes(pid)) {
            auto it = listeners.find(inode);
            if (it == listeners.end()) continue;
            out.push_back(ListeningPort{it->second.port, pid, table->at(pid).name, it->second.address});
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.port, a.pid, a.address) < std::tie(b.port, b.pid, b.address);
    });
    return out;
}

}  // namespace dovrel::services::task_env
