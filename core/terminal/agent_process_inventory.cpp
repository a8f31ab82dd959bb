#include "core/terminal/agent_process_inventory.hpp"

#include "core/shared/command_parsing.hpp"
#include "core/terminal/launch.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

namespace dovrel::terminal {

namespace {

std::string lower_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> agent_word(std::string_view word) {
    auto slash = word.find_last_of('/');
    auto name = lower_trim(slash == std::string_view::npos ? word : word.substr(slash + 1));
    if (name == "claude" || name == "codex") return name;
    return std::nullopt;
}

std::optional<ProcessMeasurement> measure(const std::set<std::int32_t>& pids, const InventoryProcessTable& table) {
    ProcessMeasurement m;
    for (auto pid : pids) {
        auto it = table.find(pid);
        if (it == table.end() || !it->second.measure) continue;
        auto next = m.sum + *it->second.measure;
        m.sum = next < m.sum ? UINT64_MAX : next;
        ++m.measured;
    }
    if (m.measured == 0) return std::nullopt;
    m.partial = m.measured != pids.size();
    return m;
}

}  // namespace

AgentProcessInventory capture_agent_process_inventory(std::vector<InventorySession> sessions,
                                                      const InventoryProcessTable& table) {
    // 1. Agent sessions only, by id.
    std::erase_if(sessions, [](const InventorySession& s) {
        if (s.kind) return lower_trim(*s.kind) != "agent";
        return !is_managed_agent_provider(s.provider);
    });
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    std::multimap<std::int32_t, std::int32_t> children;
    for (const auto& [pid, p] : table) children.emplace(p.ppid, pid);
    const std::size_t n = sessions.size();
    // 2.-3. Roots and trees.
    std::vector<std::vector<std::int32_t>> roots(n);
    std::vector<std::set<std::int32_t>> trees(n);
    std::vector<bool> roots_gone(n, false), conflict(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& id = sessions[i].identity;
        auto live = [&](std::int32_t pid) { auto it = table.find(pid); return it != table.end() && it->second.alive; };
        switch (id.kind) {
            case ChildIdentity::Kind::pid:
                if (live(id.pid)) roots[i].push_back(id.pid);
                break;
            case ChildIdentity::Kind::group:
                if (auto it = table.find(id.pid); it != table.end() && it->second.pgid == id.pgid) {
                    for (const auto& [pid, p] : table) {
                        if (p.pgid && *p.pgid == id.pgid && p.alive) roots[i].push_back(pid);
                    }
                }
                break;
            case ChildIdentity::Kind::roots:
                for (auto r : id.roots) {
                    if (live(r)) roots[i].push_back(r);
                    else if (table.contains(r)) roots_gone[i] = true;
                }
                break;
        }
        std::deque<std::int32_t> queue(roots[i].begin(), roots[i].end());
        while (!queue.empty()) {
            auto p = queue.front();
            queue.pop_front();
            if (!trees[i].insert(p).second) continue;
            auto [b, e] = children.equal_range(p);
            for (auto it = b; it != e; ++it) queue.push_back(it->second);
        }
    }
    auto root_inside = [&](std::size_t inner, std::size_t outer) {
        return std::ranges::any_of(roots[inner], [&](auto r) { return trees[outer].contains(r); });
    };
    // 4. Attribution.
    std::vector<std::set<std::int32_t>> own(n);
    std::map<std::vector<std::size_t>, std::set<std::int32_t>> shared;
    for (const auto& [pid, p] : table) {
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < n; ++i) {
            if (trees[i].contains(pid)) candidates.push_back(i);
        }
        std::vector<std::size_t> innermost;
        for (auto a : candidates) {
            bool dropped = std::ranges::any_of(candidates, [&](auto b) {
                return b != a && root_inside(b, a) && !root_inside(a, b);
            });
            if (!dropped) innermost.push_back(a);
        }
        if (innermost.size() == 1) own[innermost[0]].insert(pid);
        else if (innermost.size() > 1) {
            for (auto i : innermost) conflict[i] = true;
            shared[innermost].insert(pid);
        }
    }
    // 5. Measurement.
    AgentProcessInventory out;
    for (std::size_t i = 0; i < n; ++i) {
        AgentSessionInventory s;
        s.session_id = sessions[i].session_id;
        s.roots = roots[i];
        s.process_count = own[i].size();
        s.measurement = measure(own[i], table);
        if (s.measurement && (conflict[i] || roots_gone[i])) s.measurement->partial = true;
        s.status = !s.measurement ? MeasurementStatus::not_measured
                   : s.measurement->partial ? MeasurementStatus::partial
                                            : MeasurementStatus::measured;
        out.sessions.push_back(std::move(s));
    }
    for (const auto& [members, pids] : shared) {
        OverlapGroup g;
        for (auto i : members) g.session_ids.push_back(sessions[i].session_id);
        g.pids.assign(pids.begin(), pids.end());
        g.measurement = measure(pids, table);
        out.overlaps.push_back(std::move(g));
    }
    return out;
}

std::optional<std::string> classify_agent_command(std::string_view program, const std::vector<std::string>& args) {
    if (auto a = agent_word(program)) return a;
    // Launchers that run a package by name: npx, bunx, pnpm dlx, node <cli>.
    auto name = agent_word(program) ? std::string() : lower_trim(program.substr(program.find_last_of('/') + 1));
    if (name == "npx" || name == "bunx" || name == "pnpx" || name == "node") {
        for (const auto& a : args) {
            if (a.starts_with("-")) continue;
            if (a.find("claude-code") != std::string::npos) return std::string("claude");
            if (a == "@openai/codex" || a.find("/codex") != std::string::npos) return std::string("codex");
            return agent_word(a);
        }
    }
    return std::nullopt;
}

std::optional<std::string> classify_agent_shell_command(std::string_view line) {
    return cli::command_parsing::detect_agent_cli_command(line);
}

std::optional<std::string> profile_agent_provider(const json::object& meta) {
    auto text = [](const json::value* v) -> std::optional<std::string> {
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    auto managed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        auto t = lower_trim(*s);
        if (t == "claude" || t == "codex") return t;
        return std::nullopt;
    };
    if (auto p = managed(text(json::find(meta, "provider")))) return p;
    if (auto p = managed(text(json::find(meta, "sessionType")))) return p;
    if (const auto* profile = json::find(meta, "sessionProfile"); profile && profile->is_object()) {
        if (auto p = managed(text(json::find(profile->get_object(), "sessionType")))) return p;
    }
    if (auto line = text(json::find(meta, "directShellCommand"))) {
        if (auto p = classify_agent_shell_command(*line)) return p;
    }
    if (const auto* exec = json::find(meta, "directExec"); exec && exec->is_object()) {
        if (auto command = text(json::find(exec->get_object(), "command"))) {
            std::vector<std::string> args;
            if (const auto* a = json::find(exec->get_object(), "args"); a && a->is_array()) {
                for (const auto& e : a->get_array()) {
                    if (e.is_string()) args.emplace_back(e.get_string());
                }
            }
            if (auto p = classify_agent_command(*command, args)) return p;
        }
    }
    if (const auto* commands = json::find(meta, "initialCommands"); commands && commands->is_array()) {
        for (const auto& c : commands->get_array()) {
            if (!c.is_string()) continue;
            if (auto p = classify_agent_shell_command(std::string_view(c.get_string().data(), c.get_string().size()))) return p;
        }
    }
    return std::nullopt;
}

}  // namespace dovrel::terminal
