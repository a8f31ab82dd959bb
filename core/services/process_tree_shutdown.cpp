#include "core/services/process_tree_shutdown.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <charconv>
#include <deque>
#include <set>

namespace dovrel::services::process_tree_shutdown {

namespace {

std::optional<std::string> read_small(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    ::close(fd);
    return out;
}

template <class T>
bool parse_num(std::string_view s, T& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<ProcessEntry> read_process(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    auto text = read_small(path);
    if (!text) return std::nullopt;
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime vsize rss ..."; comm may hold blanks and ')'.
    auto open = text->find('(');
    auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry e;
    e.pid = pid;
    e.name = text->substr(open + 1, close - open - 1);
    std::vector<std::string_view> fields;
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        auto p = rest.find_first_not_of(" \n");
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p);
        auto q = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, q));
        if (q == std::string_view::npos) break;
        rest.remove_prefix(q);
    }
    // fields[0] is the state; starttime is field 22 overall, index 19 here.
    if (fields.size() < 22) return std::nullopt;
    std::int32_t ppid = 0, pgid = 0;
    if (!parse_num(fields[1], ppid)) return std::nullopt;
    e.ppid = ppid;
    if (parse_num(fields[2], pgid)) e.pgid = pgid;
    if (!parse_num(fields[19], e.start_ticks)) return std::nullopt;
    std::uint64_t rss_pages = 0;
    if (parse_num(fields[21], rss_pages)) {
        static const long page = ::sysconf(_SC_PAGESIZE);
        e.rss_bytes = rss_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    }
    return e;
}

std::expected<ProcessTable, std::string> snapshot_process_table() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::unexpected(std::string("failed to enumerate process IDs"));
    ProcessTable table;
    while (auto* ent = ::readdir(dir)) {
        std::int32_t pid = 0;
        std::string_view name(ent->d_name);
        if (name.empty() || !parse_num(name, pid) || pid <= 0) continue;
        if (auto e = read_process(pid)) table.emplace(pid, std::move(*e));
    }
    ::closedir(dir);
    return table;
}

std::vector<std::int32_t> group_members(const ProcessTable& table, std::int32_t pgid) {
    std::vector<std::int32_t> out;
    for (const auto& [pid, e] : table) {
        if (e.pgid && *e.pgid == pgid) out.push_back(pid);
    }
    return out;
}

std::vector<std::int32_t> descendants_of(const ProcessTable& table, std::int32_t root) {
    std::multimap<std::int32_t, std::int32_t> children;
    for (const auto& [pid, e] : table) children.emplace(e.ppid, pid);
    std::vector<std::int32_t> out;
    std::set<std::int32_t> seen;
    std::deque<std::int32_t> queue{root};
    while (!queue.empty()) {
        auto p = queue.front();
        queue.pop_front();
        if (!seen.insert(p).second) continue;
        if (p != root || table.contains(root)) out.push_back(p);
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it) queue.push_back(it->second);
    }
    return out;
}

}  // namespace dovrel::services::process_tree_shutdown
