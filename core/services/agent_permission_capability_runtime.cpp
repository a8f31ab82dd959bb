#include "core/services/agent_permission_capability_runtime.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/services/agent_cli_scan.hpp"
#include "core/services/agent_cli_version.hpp"
#include "core/shared/child_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

namespace dovrel::services::agent_permission_capability_runtime {
namespace {

namespace scan = agent_cli_scan;

struct CatalogueRow {
    std::string_view provider;
    std::string_view profile;
    std::string_view label;
    std::string_view description;
    std::string_view provider_label;
    std::string_view docs_path;
};

constexpr std::array<CatalogueRow, 6> catalogue = {{
    {"claude", "ask", "Ask permissions", "Claude asks according to its default permission mode.", "Default",
     "/docs/en/permission-modes"},
    {"claude", "approveForMe", "Approve for me", "Claude Auto evaluates eligible permission requests.", "Auto",
     "/docs/en/permission-modes"},
    {"claude", "fullAccess", "Full access", "Claude bypasses permission prompts.", "Bypass permissions",
     "/docs/en/permission-modes"},
    {"codex", "ask", "Ask permissions", "Codex asks before actions that require approval.", "On request",
     "/docs/sandboxing"},
    {"codex", "approveForMe", "Approve for me",
     "Codex reviews permission requests and approves eligible actions automatically.", "Auto-review",
     "/docs/sandboxing/auto-review"},
    {"codex", "fullAccess", "Full access", "Codex runs without approval prompts or sandbox restrictions.", "Never ask",
     "/docs/sandboxing"},
}};

constexpr std::string_view unsupported_description = "This provider does not define Dovrel permission profiles.";

// The documentation site of a provider: its setting when usable, else the default.
std::string docs_site(std::string_view provider) {
    const bool claude = provider == "claude";
    const std::string variable(claude ? claude_docs_variable : codex_docs_variable);
    std::string site(claude ? default_claude_docs : default_codex_docs);
    if (const char* v = std::getenv(variable.c_str()); v && !text::is_blank(v)) {
        std::string candidate(text::trim(v));
        if (auto ok = agent_cli_version::check_service_url(candidate)) {
            site = std::move(candidate);
        } else {
            // Once per refused value, not on every snapshot.
            static std::mutex warned_mutex;
            static std::set<std::string> warned;
            std::lock_guard lock(warned_mutex);
            if (warned.size() < 8 && warned.insert(variable + "=" + candidate).second) {
                log::warn("documentation address setting ignored", {{"setting", json::text_value(variable)},
                                                                     {"error", json::text_value(ok.error())}});
            }
        }
    }
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site;
}

// Without control characters (below 32, 127 to 159), at most `limit` characters.
std::string clean(std::string_view text_in, std::size_t limit) {
    const std::string decoded = text::decode_lossy_utf8(text_in);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < decoded.size() && chars < limit;) {
        auto c = static_cast<unsigned char>(decoded[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        len = std::min(len, decoded.size() - i);
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(decoded[i + 1]) & 0x3Fu);
        if (!(cp < 32 || (cp >= 127 && cp <= 159))) {
            out.append(decoded, i, len);
            ++chars;
        }
        i += len;
    }
    return out;
}

std::optional<std::string> first_nonblank_line(std::string_view text_in) {
    std::size_t start = 0;
    while (start <= text_in.size()) {
        auto end = text_in.find('\n', start);
        auto line = text::trim(text_in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) return std::string(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::string lower(std::string s) {
    for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}

std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::value optional_text(const std::optional<std::string>& s) { return s ? json::text_value(*s) : json::value(nullptr); }

}  // namespace

std::string_view availability_text(Availability a) {
    switch (a) {
        case Availability::Available: return "available";
        case Availability::Unavailable: return "unavailable";
        case Availability::Unverified: return "unverified";
    }
    return "unverified";
}

json::value capabilities_json(const PermissionCapabilities& caps) {
    json::array options;
    for (const auto& o : caps.options) {
        json::object j;
        j.emplace("value", json::text_value(o.value));
        j.emplace("label", json::text_value(o.label));
        j.emplace("description", json::text_value(o.description));
        j.emplace("providerLabel", json::text_value(o.providerLabel));
        j.emplace("availability", json::text_value(availability_text(o.availability)));
        j.emplace("unavailableReason", optional_text(o.unavailableReason));
        j.emplace("documentationUrl", optional_text(o.documentationUrl));
        options.push_back(std::move(j));
    }
    json::object out;
    out.emplace("provider", json::text_value(caps.provider));
    out.emplace("options", std::move(options));
    out.emplace("fetchedAtMs", caps.fetchedAtMs);
    return out;
}

// ------------------------------------------------------------ catalogue

PermissionProfileOption describe_permission_profile(std::string_view provider, std::string_view profile,
                                                    Availability availability, std::optional<std::string> reason) {
    for (const auto& row : catalogue) {
        if (row.provider == provider && row.profile == profile) {
            return {std::string(profile), std::string(row.label), std::string(row.description),
                    std::string(row.provider_label), availability, std::move(reason),
                    docs_site(provider) + std::string(row.docs_path)};
        }
    }
    return {std::string(profile), "Unsupported profile", std::string(unsupported_description), "Unsupported",
            availability, std::move(reason), std::nullopt};
}

std::optional<std::string> permission_docs_link(std::string_view provider) {
    if (provider == "codex") return docs_site(provider) + "/docs/sandboxing";
    if (provider == "claude") return docs_site(provider) + "/docs/en/permission-modes";
    return std::nullopt;
}

std::vector<PermissionProfileOption> unverified_profiles(std::string_view provider, std::string_view reason) {
    std::vector<PermissionProfileOption> out;
    for (auto p : profiles) out.push_back(describe_permission_profile(provider, p, Availability::Unverified, std::string(reason)));
    return out;
}

// ------------------------------------------------------------ probe

PermissionProbeRun run_permission_probe_command(std::string_view provider, const std::vector<std::string>& args) {
    const std::string p(provider);
    PermissionProbeRun run;
    auto found = scan::find_provider_cli(provider);
    if (!found) {
        run.failure = fmt::format("The {} CLI could not be resolved: {}", p, found.error());
        return run;
    }
    if (!scan::is_absolute_path_named(found->path, provider)) {
        run.failure = fmt::format("The resolved {} CLI path is invalid.", p);
        return run;
    }
    child_command::Command command;
    command.program = found->path;
    command.args = scan::cli_command_args(provider, args);
    command.environment = scan::cli_child_environment(provider, found->path);
    command.time_limit = probe_time_limit;
    command.output_limit = probe_output_limit;
    auto ran = child_command::run(command);
    if (!ran) {
        run.failure = fmt::format("The {} permission probe could not start: {}", p, clean(ran.error(), 160));
        return run;
    }
    if (ran->timed_out || ran->cancelled) {
        run.failure = fmt::format("The {} permission probe timed out.", p);
        return run;
    }
    if (ran->wait_error) {
        run.failure = fmt::format("The {} permission probe failed: {}", p, *ran->wait_error);
        return run;
    }
    run.kind = ran->success() ? PermissionProbeRun::Kind::Succeeded : PermissionProbeRun::Kind::ExitedUnsuccessfully;
    run.stdout_text = text::decode_lossy_utf8(ran->stdout_bytes);
    run.stderr_text = text::decode_lossy_utf8(ran->stderr_bytes);
    return run;
}

std::string help_text(const PermissionProbeRun& run) {
    std::string out;
    for (auto part : {text::trim(run.stdout_text), text::trim(run.stderr_text)}) {
        if (part.empty()) continue;
        if (!out.empty()) out += '\n';
        out += part;
    }
    return out;
}

bool help_has_word(std::string_view text_in, std::string_view word) {
    auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    std::size_t i = 0;
    while (i < text_in.size()) {
        while (i < text_in.size() && !word_char(text_in[i])) ++i;
        std::size_t start = i;
        while (i < text_in.size() && word_char(text_in[i])) ++i;
        if (i > start && text_in.substr(start, i - start) == word) return true;
    }
    return false;
}

std::string probe_failure_reason(const PermissionProbeRun& run, std::string_view fixed) {
    std::string reason;
    if (run.failure && !text::is_blank(*run.failure)) reason = *run.failure;
    else if (auto line = first_nonblank_line(run.stderr_text)) reason = *line;
    else if (auto line2 = first_nonblank_line(run.stdout_text)) reason = *line2;
    else reason = fixed;
    return clean(reason, 240);
}

std::vector<PermissionProfileOption> probe_permission_capabilities(std::string_view provider, const ProbeCommand& command) {
    using Kind = PermissionProbeRun::Kind;
    if (provider == "claude") {
        auto run = command(provider, {"--help"});
        if (run.kind != Kind::Succeeded) {
            return unverified_profiles(provider, probe_failure_reason(run, "Claude permission modes could not be verified."));
        }
        const auto help = help_text(run);
        if (help.empty() || help.find("--permission-mode") == std::string::npos) {
            return unverified_profiles(provider, "Claude help output did not expose permission modes.");
        }
        std::vector<PermissionProfileOption> out;
        out.push_back(describe_permission_profile(provider, "ask", Availability::Available, std::nullopt));
        out.push_back(help_has_word(help, "auto")
                          ? describe_permission_profile(provider, "approveForMe", Availability::Unverified,
                                                        "Claude Auto is recognized; eligibility is verified when Claude starts.")
                          : describe_permission_profile(provider, "approveForMe", Availability::Unavailable,
                                                        "This Claude CLI does not advertise auto permission mode."));
        out.push_back(help_has_word(help, "bypassPermissions")
                          ? describe_permission_profile(provider, "fullAccess", Availability::Available, std::nullopt)
                          : describe_permission_profile(provider, "fullAccess", Availability::Unavailable,
                                                        "This Claude CLI does not advertise bypassPermissions."));
        return out;
    }
    if (provider == "codex") {
        auto help_run = command(provider, {"--help"});
        const auto help = help_text(help_run);
        const bool flags = help_run.kind == Kind::Succeeded && help.find("--sandbox") != std::string::npos &&
                           help.find("--ask-for-approval") != std::string::npos;
        auto review = command(provider, {"--strict-config", "-c", "approvals_reviewer=\"auto_review\"", "--version"});
        const auto review_text = lower(help_text(review));
        PermissionProfileOption approve;
        if (review.kind == Kind::Succeeded) {
            approve = describe_permission_profile(provider, "approveForMe", Availability::Available, std::nullopt);
        } else if (review.kind == Kind::ExitedUnsuccessfully &&
                   (review_text.find("unknown configuration key") != std::string::npos ||
                    review_text.find("unknown config key") != std::string::npos ||
                    review_text.find("unknown configuration value") != std::string::npos)) {
            approve = describe_permission_profile(provider, "approveForMe", Availability::Unavailable,
                                                  probe_failure_reason(review, "This Codex CLI does not recognize Auto-review."));
        } else {
            approve = describe_permission_profile(provider, "approveForMe", Availability::Unverified,
                                                  probe_failure_reason(review, "Codex Auto-review support could not be verified."));
        }
        auto flagged = [&](std::string_view profile) {
            return flags ? describe_permission_profile(provider, profile, Availability::Available, std::nullopt)
                         : describe_permission_profile(provider, profile, Availability::Unverified,
                                                       "Codex sandbox and approval flags could not be verified.");
        };
        return {flagged("ask"), std::move(approve), flagged("fullAccess")};
    }
    return unverified_profiles(provider, unsupported_description);
}

// ------------------------------------------------------------ runtime

PermissionCapabilityRuntime::PermissionCapabilityRuntime(ProbeCommand command) : command_(std::move(command)) {}

std::optional<PermissionCapabilities> PermissionCapabilityRuntime::cached(std::string_view provider) const {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(provider);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> PermissionCapabilityRuntime::record_restriction(std::string_view provider,
                                                                                 ProfileRestriction restriction) {
    if (provider != "claude" && provider != "codex") {
        return std::unexpected("unsupported agent provider: " + std::string(provider));
    }
    std::unique_lock lock(cache_mutex_);
    auto& list = restrictions_[std::string(provider)];
    if (list.size() >= max_restrictions) return std::unexpected(std::string("too many permission profile restrictions"));
    list.push_back(std::move(restriction));
    return {};
}

std::expected<PermissionCapabilities, std::string> PermissionCapabilityRuntime::get_permission_capabilities(
    std::string_view provider_text, bool force) {
    const std::string provider(text::trim(provider_text));
    if (provider != "claude" && provider != "codex") return std::unexpected("unsupported agent provider: " + provider);
    if (!force) {
        if (auto hit = cached(provider)) return *hit;
    }
    std::lock_guard probing(probe_mutex_);
    if (!force) {
        if (auto hit = cached(provider)) return *hit;
    }
    auto options = probe_permission_capabilities(provider, command_);
    std::unique_lock lock(cache_mutex_);
    if (auto it = restrictions_.find(provider); it != restrictions_.end()) {
        for (const auto& note : it->second) {
            for (auto& o : options) {
                if (o.value != note.profile) continue;
                o.availability = Availability::Unavailable;
                o.unavailableReason = note.reason;
                if (note.documentation_link) o.documentationUrl = note.documentation_link;
            }
        }
    }
    PermissionCapabilities caps{provider, std::move(options), wall_ms()};
    cache_.insert_or_assign(provider, caps);
    return caps;
}

std::optional<PermissionProfileRejection> PermissionCapabilityRuntime::validate_permission_capabilities(
    std::string_view provider, std::string_view profile, std::string_view context, bool force) {
    PermissionProfileRejection r{std::string(provider), std::string(profile), std::string(context), "",
                                 PermissionProfileRejection::Kind::Unavailable, std::nullopt};
    auto caps = get_permission_capabilities(provider, force);
    if (!caps) {
        r.kind = PermissionProfileRejection::Kind::Unobtainable;
        r.reason = caps.error();
        r.documentation_link = permission_docs_link(provider);
        return r;
    }
    auto it = std::ranges::find(caps->options, profile, &PermissionProfileOption::value);
    if (it == caps->options.end()) {
        r.reason = "the capability catalog omitted the selected profile";
        r.documentation_link = permission_docs_link(provider);
        return r;
    }
    if (it->availability != Availability::Unavailable) return std::nullopt;
    r.reason = it->unavailableReason.value_or("the selected profile is unavailable");
    r.documentation_link = it->documentationUrl;
    return r;
}

PermissionCapabilityRuntime& daemon_runtime() {
    static PermissionCapabilityRuntime runtime;
    return runtime;
}

json::object permission_profiles_by_agent(const PermissionCapabilityRuntime& runtime, const json::array& agents) {
    json::object out;
    for (const auto& a : agents) {
        const auto* key = json::find(a, "agent");
        if (!key || !key->is_string()) continue;
        const std::string provider(text::trim(std::string_view(key->as_string())));
        if (provider != "claude" && provider != "codex") continue;
        auto caps = runtime.cached(provider);
        if (!caps) caps = PermissionCapabilities{provider, unverified_profiles(provider, not_refreshed_reason), 0};
        out.insert_or_assign(std::string_view(key->as_string()), capabilities_json(*caps));
    }
    return out;
}

}  // namespace dovrel::services::agent_permission_capability_runtime
