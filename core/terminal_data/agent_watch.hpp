#pragma once
// What the data server learns from a session's output as it is stored: the
// agent's activity as its terminal title shows it (OSC 0 / OSC 2), and
// whether the provider reported one of the failures that only appear as
// text. Both scans are incremental: a title or a marker split across two
// batches is still recognised. Runs on the terminal data server thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::terminal_data {

// Provider failures, in the order the finalizer receives them.
enum class ProviderFailure : std::uint8_t { active_writer = 0, unsupported_launch = 1, none = 2 };

inline constexpr std::string_view active_writer_marker = "already has an active writer";
inline constexpr std::string_view unsupported_launch_marker = "simulator_codex_config_check_unsupported_launch";
// One byte less than the longest marker: enough to find one split anywhere.
inline constexpr std::size_t failure_tail_bytes = 46;
inline constexpr std::size_t max_title_bytes = 1024;

enum class TitleState : std::uint8_t { working = 0, idle = 1, other = 2 };

struct AgentTitleStatus {
    std::uint64_t working_title_count = 0;
    TitleState state = TitleState::other;
    bool operator==(const AgentTitleStatus&) const = default;
};

class AgentOutputWatch {
public:
    // Both scans over one batch, in push order.
    void scan(std::string_view bytes) {
        scan_provider_failure(bytes);
        scan_agent_title(bytes);
    }
    void scan_provider_failure(std::string_view bytes);
    void scan_agent_title(std::string_view bytes);

    ProviderFailure provider_failure() const { return failure_; }
    // None until a title was classified.
    std::optional<AgentTitleStatus> title_status() const;

private:
    void classify_title();

    ProviderFailure failure_ = ProviderFailure::none;
    std::string tail_;  // the end of the output scanned so far, folded to lower case
    enum class Parser : std::uint8_t { ground, escape, osc, osc_escape } parser_ = Parser::ground;
    std::string title_;
    bool overflow_ = false;
    bool seen_ = false;
    AgentTitleStatus status_;
};

}  // namespace dovrel::terminal_data
