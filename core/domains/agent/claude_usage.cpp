#include "core/domains/agent/claude_usage.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/domains/agent/provider_refresh_sources.hpp"
#include "core/services/provider_http.hpp"

#include <unicode/unistr.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace dovrel::domains::agent::claude_usage {

namespace {

namespace http = services::provider_http;

std::string normalised_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool redacted_by_name(const std::string& k) {
    static constexpr std::string_view equal[] = {"authorization", "proxyauthorization", "headers",   "cookie",
                                                 "setcookie",     "accesstoken",        "refreshtoken", "sessiontoken",
                                                 "authtoken",     "idtoken",            "bearertoken",  "oauthtoken",
                                                 "sessionkey"};
    static constexpr std::string_view containing[] = {"apikey", "credential", "password", "secret"};
    for (auto e : equal) {
        if (k == e) return true;
    }
    for (auto c : containing) {
        if (k.find(c) != std::string::npos) return true;
    }
    return false;
}

bool secret_looking(std::string_view s) {
    if (s.find(secret_key_prefix) != std::string_view::npos) return true;
    auto t = text::trim(s);
    auto word = t.substr(0, t.find_first_of(" \t\r\n\f\v"));
    if (word.size() != 6) return false;
    std::string lower(word);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "bearer";
}

const json::value* member(const json::value* v, std::string_view key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    return json::find(*v, key);
}

std::optional<double> finite(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    double d = 0;
    if (v->is_double()) d = v->as_double();
    else if (v->is_int64()) d = static_cast<double>(v->as_int64());
    else if (v->is_uint64()) d = static_cast<double>(v->as_uint64());
    else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<double> first_finite_number(const json::value* window, std::string_view first, std::string_view second) {
    if (auto v = finite(member(window, first))) return v;
    return finite(member(window, second));
}

std::optional<double> percent_by(const json::value* window, PercentRule rule) {
    return rule == PercentRule::OAuth ? first_finite_number(window, "utilization", "used_percentage")
                                      : first_finite_number(window, "used_percentage", "utilization");
}

std::optional<std::string> nonblank_text(const json::value* v, std::size_t max_chars = std::string::npos) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string t(text::trim(std::string_view(v->as_string())));
    if (t.empty()) return std::nullopt;
    if (max_chars != std::string::npos) {
        // Cut at a character boundary.
        std::size_t chars = 0, i = 0;
        while (i < t.size() && chars < max_chars) {
            ++chars;
            ++i;
            while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
        }
        t.resize(i);
    }
    return t;
}

std::optional<std::string> money(const json::value* amount, const json::value* currency, const json::value* exponent) {
    auto a = finite(amount);
    if (!a || currency == nullptr || !currency->is_string() || exponent == nullptr) return std::nullopt;
    std::string code(text::trim(std::string_view(currency->as_string())));
    if (code.size() != 3) return std::nullopt;
    for (auto& c : code) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::uint64_t e = 0;
    if (exponent->is_uint64()) e = exponent->as_uint64();
    else if (exponent->is_int64() && exponent->as_int64() >= 0) e = static_cast<std::uint64_t>(exponent->as_int64());
    else return std::nullopt;
    if (e >= 7) return std::nullopt;
    std::ostringstream out;
    out << code << ' ' << std::fixed << std::setprecision(static_cast<int>(e)) << (*a / std::pow(10.0, static_cast<double>(e)));
    return out.str();
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
    return out;
}

void push_model_group(std::vector<UsageGroup>& groups, const std::string& name, std::optional<double> percent,
                      std::optional<std::string> reset) {
    const std::string key = "model:" + unicode_lower(name);
    for (const auto& g : groups) {
        if (g.key == key) return;
    }
    groups.push_back({key, key == "model:fable" ? "Fable" : name, {{"weekly", "wk", percent, std::move(reset)}}});
}

ProviderUsagePayload provider_payload(const json::value& root, std::string_view source) {
    ProviderUsagePayload out{std::string(source), std::nullopt, std::nullopt};
    if (json::write(root).size() > max_payload_bytes) {
        out.omitted_reason = "sizeLimit";
        return out;
    }
    auto redacted = redact_usage_payload(root, 0);
    if (!redacted) {
        out.omitted_reason = "depthLimit";
        return out;
    }
    if (json::write(*redacted).size() > max_payload_bytes) {
        out.omitted_reason = "sizeLimit";
        return out;
    }
    out.payload = std::move(*redacted);
    return out;
}

json::value opt_text(const std::optional<std::string>& t) { return t ? json::text_value(*t) : json::value(nullptr); }
json::value opt_number(const std::optional<double>& d) { return d ? json::value(*d) : json::value(nullptr); }

}  // namespace

std::optional<json::value> redact_usage_payload(const json::value& value, unsigned depth) {
    if (depth > max_redaction_depth) return std::nullopt;
    if (value.is_string()) {
        if (secret_looking(std::string_view(value.as_string()))) return json::text_value(redacted_text);
        return value;
    }
    if (const auto* a = value.if_array()) {
        json::array out;
        for (const auto& e : *a) {
            auto r = redact_usage_payload(e, depth + 1);
            if (!r) return std::nullopt;
            out.push_back(std::move(*r));
        }
        return out;
    }
    if (const auto* o = value.if_object()) {
        json::object out;
        for (const auto& [k, v] : *o) {
            const std::string key = normalised_key(std::string_view(k));
            if (redacted_by_name(key)) {
                out.emplace(k, json::text_value(redacted_text));
            } else if (key.ends_with("token") || key.ends_with("tokens")) {
                out.emplace(k, v.is_number() ? v : json::value(json::text_value(redacted_text)));
            } else {
                auto r = redact_usage_payload(v, depth + 1);
                if (!r) return std::nullopt;
                out.emplace(k, std::move(*r));
            }
        }
        return out;
    }
    return value;
}

bool ClaudeUsageSnapshot::has_data() const {
    if (five_hour_percent || five_hour_reset || seven_day_percent || seven_day_reset || extra_usage) return true;
    for (const auto& g : groups) {
        for (const auto& p : g.periods) {
            if (p.percent || p.reset_at) return true;
        }
    }
    return false;
}

std::optional<std::string> usage_reset_at(const json::value* window) {
    const auto* v = member(window, "resets_at");
    if (v == nullptr) return std::nullopt;
    if (auto n = finite(v)) return provider_refresh::sources::epoch_to_rfc3339(*n);
    if (!v->is_string()) return std::nullopt;
    const std::string t(text::trim(std::string_view(v->as_string())));
    if (t.empty()) return std::nullopt;
    double number = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
    if (ec == std::errc{} && end == t.data() + t.size()) return provider_refresh::sources::epoch_to_rfc3339(number);
    auto parsed = time::parse_rfc3339(t);
    if (!parsed) return std::nullopt;
    return time::rfc3339_utc(*parsed, time::Precision::millis);
}

std::optional<std::string> money_from_amount_object(const json::value* o) {
    if (o == nullptr || !o->is_object()) return std::nullopt;
    return money(json::find(*o, "amount_minor"), json::find(*o, "currency"), json::find(*o, "exponent"));
}

std::optional<std::string> money_from_extra_usage(const json::value* x, std::string_view amount_key) {
    if (x == nullptr || !x->is_object()) return std::nullopt;
    return money(json::find(*x, amount_key), json::find(*x, "currency"), json::find(*x, "decimal_places"));
}

ClaudeUsageSnapshot parse_usage_snapshot(const json::value& root, PercentRule rule, std::string_view source) {
    ClaudeUsageSnapshot s;
    const auto* five = member(&root, "five_hour");
    const auto* seven = member(&root, "seven_day");
    s.five_hour_percent = percent_by(five, rule);
    s.five_hour_reset = usage_reset_at(five);
    s.seven_day_percent = percent_by(seven, rule);
    s.seven_day_reset = usage_reset_at(seven);

    const json::value* spend = member(&root, "spend");
    if (spend != nullptr && !spend->is_object()) spend = nullptr;
    const json::value* extra = member(&root, "extra_usage");
    if (extra != nullptr && !extra->is_object()) extra = nullptr;
    ExtraUsage e;
    if (const auto* en = member(spend, "enabled"); en != nullptr && en->is_bool()) e.enabled = en->as_bool();
    else if (const auto* ie = member(extra, "is_enabled"); ie != nullptr && ie->is_bool()) e.enabled = ie->as_bool();
    const auto* spend_percent = member(spend, "percent");
    if (!(spend_percent != nullptr && spend_percent->is_null())) {
        e.percent = finite(spend_percent);
        if (!e.percent) e.percent = finite(member(extra, "utilization"));
    }
    e.spent = money_from_amount_object(member(spend, "used"));
    if (!e.spent) e.spent = money_from_extra_usage(extra, "used_credits");
    const auto* spend_limit = member(spend, "limit");
    if (!(spend_limit != nullptr && spend_limit->is_null())) {
        e.limit = money_from_amount_object(spend_limit);
        if (!e.limit) e.limit = money_from_extra_usage(extra, "monthly_limit");
    }
    e.disabled_reason = nonblank_text(member(spend, "disabled_reason"), 160);
    if (!e.disabled_reason) e.disabled_reason = nonblank_text(member(extra, "disabled_reason"), 160);
    if (e.enabled == true) e.disabled_reason.reset();
    if (e.enabled || e.percent || e.spent || e.limit || e.disabled_reason) s.extra_usage = std::move(e);

    s.provider_payload = provider_payload(root, source);

    std::vector<UsagePeriod> primary;
    if (s.five_hour_percent || s.five_hour_reset) primary.push_back({"five-hour", "5h", s.five_hour_percent, s.five_hour_reset});
    if (s.seven_day_percent || s.seven_day_reset) primary.push_back({"weekly", "wk", s.seven_day_percent, s.seven_day_reset});
    if (!primary.empty()) s.groups.push_back({"primary", "All models", std::move(primary)});
    if (const auto* limits = member(&root, "limits"); limits != nullptr && limits->is_array()) {
        for (const auto& l : limits->as_array()) {
            const auto* kind = member(&l, "kind");
            if (kind == nullptr || !kind->is_string() || kind->as_string() != "weekly_scoped") continue;
            auto name = nonblank_text(member(member(member(&l, "scope"), "model"), "display_name"));
            if (!name) continue;
            auto percent = finite(member(&l, "percent"));
            if (!percent) continue;
            push_model_group(s.groups, *name, percent, usage_reset_at(&l));
        }
    }
    bool fable = false;
    for (const auto& g : s.groups) fable = fable || g.key == "model:fable";
    if (!fable) {
        for (auto key : {"fable_weekly", "fable_seven_day", "seven_day_fable"}) {
            const auto* w = member(&root, key);
            if (auto p = percent_by(w, rule)) {
                push_model_group(s.groups, "Fable", p, usage_reset_at(w));
                break;
            }
        }
    }
    return s;
}

json::object claude_extra_object(const ClaudeUsageSnapshot& s) {
    json::array groups;
    for (const auto& g : s.groups) {
        json::array periods;
        for (const auto& p : g.periods) {
            periods.emplace_back(json::object{{"key", json::text_value(p.key)},
                                              {"label", json::text_value(p.label)},
                                              {"percent", opt_number(p.percent)},
                                              {"resetAt", opt_text(p.reset_at)}});
        }
        groups.emplace_back(json::object{{"key", json::text_value(g.key)}, {"name", json::text_value(g.name)}, {"periods", std::move(periods)}});
    }
    json::value extra = nullptr;
    json::value extra_percent = nullptr, extra_spent = nullptr, extra_limit = nullptr;
    if (s.extra_usage) {
        const auto& e = *s.extra_usage;
        extra = json::object{{"enabled", e.enabled ? json::value(*e.enabled) : json::value(nullptr)},
                             {"percent", opt_number(e.percent)},
                             {"spent", opt_text(e.spent)},
                             {"limit", opt_text(e.limit)},
                             {"disabledReason", opt_text(e.disabled_reason)}};
        if (e.enabled != false) extra_percent = opt_number(e.percent);
        extra_spent = opt_text(e.spent);
        extra_limit = opt_text(e.limit);
    }
    json::value provider = nullptr;
    if (s.provider_payload) {
        provider = json::object{{"schemaVersion", 1},
                                {"source", json::text_value(s.provider_payload->source)},
                                {"payload", s.provider_payload->payload ? *s.provider_payload->payload : json::value(nullptr)},
                                {"omittedReason", opt_text(s.provider_payload->omitted_reason)}};
    }
    return json::object{{"accountId", opt_text(s.account_id)},
                        {"organizationId", opt_text(s.organization_id)},
                        {"accountEmail", opt_text(s.account_email)},
                        {"usageGroups", std::move(groups)},
                        {"extraUsage", std::move(extra)},
                        {"extraUsagePercent", std::move(extra_percent)},
                        {"extraUsageSpent", std::move(extra_spent)},
                        {"extraUsageLimit", std::move(extra_limit)},
                        {"providerUsage", std::move(provider)}};
}

provider_refresh::ProviderUsageRecord usage_record(const ClaudeUsageSnapshot& s) {
    provider_refresh::ProviderUsageRecord r;
    if (s.five_hour_percent) r.five_hour_percent = static_cast<float>(*s.five_hour_percent);
    r.five_hour_reset_at = s.five_hour_reset;
    if (s.seven_day_percent) r.weekly_percent = static_cast<float>(*s.seven_day_percent);
    r.weekly_reset_at = s.seven_day_reset;
    r.extra_json = json::write(claude_extra_object(s));
    return r;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view header) {
    auto t = text::trim(header);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (!t.empty() && ec == std::errc{} && end == t.data() + t.size()) return seconds;
    std::tm tm{};
    const std::string date(text::trim(header));
    const char* done = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (done == nullptr) return std::nullopt;
    const std::string_view zone = text::trim(done);
    if (!zone.empty() && zone != "GMT" && zone != "UT" && zone != "UTC" && zone != "+0000" && zone != "Z") return std::nullopt;
    const auto at = static_cast<std::int64_t>(::timegm(&tm));
    const auto now = static_cast<std::int64_t>(time::unix_ms_now() / 1000);
    return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

namespace {

std::vector<std::pair<std::string, std::string>> oauth_headers(const std::string& token) {
    return {{"authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}, {"user-agent", "claude-code/2.1.0"}};
}

std::optional<std::string> pointer_text(const json::value& v, std::string_view pointer) {
    boost::system::error_code ec;
    const json::value* found = v.find_pointer(boost::json::string_view(pointer.data(), pointer.size()), ec);
    if (found == nullptr || ec) return std::nullopt;
    return nonblank_text(found);
}

}  // namespace

std::expected<ClaudeUsageSnapshot, provider_refresh::ProviderRefreshFailure> fetch_claude_usage(
    const std::optional<std::string>& token) {
    auto fail = [](std::string message, std::optional<std::chrono::duration<double>> retry = std::nullopt) {
        return std::unexpected(provider_refresh::failure("claude", provider_refresh::usage_kind, std::move(message), retry));
    };
    std::optional<std::string> oauth_message;
    if (token) {
        const std::string base = http::claude_api_base();
        if (!http::is_credential_safe_base(base)) {
            oauth_message = "Claude OAuth usage request failed: " + std::string(http::insecure_base_message);
        } else {
            auto response = http::http_get(base + "/api/oauth/usage", oauth_headers(*token), oauth_timeout, max_oauth_body_bytes);
            if (!response) {
                oauth_message = "Claude OAuth usage request failed";
            } else if (response->status < 200 || response->status > 299) {
                if (response->status == 429) {
                    std::optional<std::chrono::duration<double>> retry;
                    if (auto it = response->headers.find("retry-after"); it != response->headers.end()) {
                        if (auto s = retry_after_seconds(it->second)) retry = std::chrono::duration<double>(static_cast<double>(*s));
                    }
                    return fail("Claude OAuth usage is rate limited", retry);
                }
                oauth_message = "Claude OAuth usage request failed with HTTP " + std::to_string(response->status);
            } else {
                auto body = response->body_too_large ? std::nullopt : std::optional(json::read(response->body));
                if (!body || !*body) {
                    oauth_message = "Claude OAuth usage response was malformed";
                } else {
                    auto snapshot = parse_usage_snapshot(**body, PercentRule::OAuth, "oauth");
                    if (!snapshot.has_data()) {
                        oauth_message = "Claude OAuth usage response was malformed";
                    } else {
                        auto profile =
                            http::http_get(base + "/api/oauth/profile", oauth_headers(*token), oauth_timeout, max_oauth_body_bytes);
                        if (profile && profile->status >= 200 && profile->status <= 299 && !profile->body_too_large) {
                            if (auto p = json::read(profile->body)) {
                                snapshot.account_id = pointer_text(*p, "/account/uuid");
                                snapshot.organization_id = pointer_text(*p, "/organization/uuid");
                                snapshot.account_email = pointer_text(*p, "/account/email");
                            }
                        }
                        return snapshot;
                    }
                }
            }
        }
    }
    auto captured = capture_status_line_usage();
    if (captured) return std::move(*captured);
    if (oauth_message) return fail(*oauth_message + ". CLI fallback: " + captured.error());
    return fail(captured.error());
}

}  // namespace dovrel::domains::agent::claude_usage
