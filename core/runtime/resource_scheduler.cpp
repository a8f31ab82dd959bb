#include "core/runtime/resource_scheduler.hpp"

#include "base/log.hpp"

#include <boost/json/string_view.hpp>

#include <fmt/format.h>

#include <cstdlib>

namespace dovrel::runtime {

std::string_view priority_class_name(PriorityClass c) {
    switch (c) {
        case PriorityClass::focused: return "focused";
        case PriorityClass::currentWorkspace: return "currentWorkspace";
        case PriorityClass::currentProject: return "currentProject";
        case PriorityClass::background: return "background";
        case PriorityClass::maintenance: return "maintenance";
    }
    return "unknown";
}

namespace {

struct KindNames {
    std::string_view display;
    std::string_view key;
};

constexpr std::array<KindNames, work_kind_count> kind_names{{
    {"TerminalOutput", "terminalOutput"},
    {"TerminalInput", "terminalInput"},
    {"ChatDelta", "chatDelta"},
    {"TerminalStart", "terminalStart"},
    {"AgentStart", "agentStart"},
    {"Probe", "probe"},
    {"Checkpoint", "checkpoint"},
    {"Persistence", "persistence"},
    {"Diagnostic", "diagnostic"},
}};

bool both_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == *b;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves so
// they never count as white space.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (int c1 = cont(1); c1 >= 0) {
            i += 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
        }
    } else if ((b0 & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            i += 3;
            return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
        }
    } else if ((b0 & 0xF8) == 0xF0) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            i += 4;
            return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
        }
    }
    ++i;
    return 0xFFFD;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view work_kind_display_name(WorkKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kind_names.size() ? kind_names[i].display : std::string_view("Unknown");
}

std::string_view work_kind_key_name(WorkKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kind_names.size() ? kind_names[i].key : std::string_view("unknown");
}

PriorityClass classify(const SchedulerActiveContext& context, const ResourceOwnerMetadata& metadata) {
    if (both_equal(context.workspace_id, metadata.workspace_id)) {
        if (context.focus_key && metadata.focus_key) {
            return *context.focus_key == *metadata.focus_key ? PriorityClass::focused : PriorityClass::currentWorkspace;
        }
        return PriorityClass::currentWorkspace;
    }
    if (context.project_id && metadata.project_id) {
        return *context.project_id == *metadata.project_id ? PriorityClass::currentProject : PriorityClass::background;
    }
    return PriorityClass::background;
}

bool is_blank_owner_id(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next_code_point(text, i))) return false;
    }
    return true;
}

std::string ScheduleRejection::message() const {
    using namespace rejection;
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, EmptyOwnerId>) {
                return "resource owner ID cannot be empty";
            } else if constexpr (std::is_same_v<R, ZeroCost>) {
                return "scheduled work cost must be greater than zero";
            } else if constexpr (std::is_same_v<R, OwnerMetadataConflict>) {
                return fmt::format("resource owner metadata changed for {}", r.owner_id);
            } else if constexpr (std::is_same_v<R, OwnerCapacity>) {
                return fmt::format("resource owner {} queue capacity exceeded: {} + {} > {}", r.owner_id, r.queued,
                                   r.incoming, r.limit);
            } else if constexpr (std::is_same_v<R, WorkKindCapacity>) {
                return fmt::format("{} queue capacity exceeded: {} + {} > {}", work_kind_display_name(r.kind), r.queued,
                                   r.incoming, r.limit);
            } else {
                return fmt::format("global resource queue capacity exceeded: {} + {} > {}", r.queued, r.incoming,
                                   r.limit);
            }
        },
        detail);
}

namespace detail {

void scheduler_invariant_violated(std::string_view what) {
    log::error("resource scheduler invariant violated", {{"invariant", boost::json::string_view(what.data(), what.size())}});
    log::flush();
    std::abort();
}

}  // namespace detail

}  // namespace dovrel::runtime
