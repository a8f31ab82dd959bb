#include "core/domains/agent/provider_refresh_sources.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/domains/agent/claude_usage.hpp"
#include "core/services/codex_app_server.hpp"
#include "core/services/provider_http.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

namespace dovrel::domains::agent::provider_refresh::sources {

namespace {

namespace app = services::codex_app_server;

// A member of an object, or the element at `index` of an array form.
const json::value* field(const json::value& v, std::string_view key, std::size_t index) {
    if (const auto* o = v.if_object()) return json::find(*o, key);
    if (const auto* a = v.if_array()) return index < a->size() ? &(*a)[index] : nullptr;
    return nullptr;
}

std::optional<std::string> text_of(const json::value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

std::optional<std::string> trimmed_text(const json::value* v) {
    auto t = text_of(v);
    if (!t) return std::nullopt;
    std::string out(text::trim(*t));
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> unsigned_of(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
}

std::optional<double> finite_number(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    double d = 0;
    if (v->is_double()) d = v->as_double();
    else if (v->is_int64()) d = static_cast<double>(v->as_int64());
    else if (v->is_uint64()) d = static_cast<double>(v->as_uint64());
    else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool bool_of(const json::value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

bool app_header_ok(std::string_view value) { return services::provider_http::is_valid_header_value(value); }

ProviderRefreshFailure codex_failure(std::uint8_t kind, const app::CodexAppServerError& e) {
    return failure("codex", kind, e.message, e.retry_after);
}

json::value percent_value(const std::optional<double>& p) {
    if (!p) return nullptr;
    return static_cast<double>(static_cast<float>(*p));
}

json::value optional_text_value(const std::optional<std::string>& t) {
    return t ? json::text_value(*t) : json::value(nullptr);
}

}  // namespace

// ------------------------------------------------------------ Codex models

std::optional<std::int32_t> effective_context_window(std::optional<std::uint64_t> window,
                                                     std::optional<std::uint64_t> percent) {
    if (!window) return std::nullopt;
    const std::uint64_t p = percent && *percent >= 1 && *percent <= 100 ? *percent : 100;
    std::uint64_t product = 0;
    if (*window > std::numeric_limits<std::uint64_t>::max() / p) {
        product = std::numeric_limits<std::uint64_t>::max() / 100;
    } else {
        product = *window * p / 100;
    }
    if (product < 1 || product > 2147483647ull) return std::nullopt;
    return static_cast<std::int32_t>(product);
}

std::optional<DiscoveredModel> map_codex_model(const json::value& entry) {
    if (bool_of(field(entry, "hidden", 3))) return std::nullopt;
    auto model = text_of(field(entry, "model", 0));
    if (!model) return std::nullopt;
    DiscoveredModel out;
    out.value = std::string(text::trim(*model));
    if (out.value.empty()) return std::nullopt;
    out.rawDisplayName = trimmed_text(field(entry, "displayName", 1));
    if (out.value == "codex-auto-review") {
        out.label = "Auto Review · GPT-5.6 Terra";
        out.variant = "autoReview";
    } else if (out.value == "gpt-5.6-terra") {
        out.label = "GPT-5.6 Terra";
    } else {
        out.label = out.rawDisplayName.value_or(out.value);
    }
    out.fullName = out.label;
    out.description = text_of(field(entry, "description", 2)).value_or("");
    json::array levels;
    if (const auto* efforts = field(entry, "supportedReasoningEfforts", 5); efforts != nullptr && efforts->is_array()) {
        for (const auto& e : efforts->as_array()) {
            auto effort = trimmed_text(field(e, "reasoningEffort", 0));
            if (!effort) continue;
            auto description = text_of(field(e, "description", 1));
            levels.emplace_back(json::object{{"effort", json::text_value(*effort)},
                                             {"description", json::text_value(text::trim(description.value_or("")))}});
        }
    }
    if (!levels.empty()) out.reasoningLevels = json::write(levels);
    out.defaultReasoningLevel = trimmed_text(field(entry, "defaultReasoningEffort", 6));
    if (auto w = effective_context_window(unsigned_of(field(entry, "contextWindow", 7)),
                                          unsigned_of(field(entry, "effectiveContextWindowPercent", 8)))) {
        out.contextWindow = *w;
    }
    out.isDefault = bool_of(field(entry, "isDefault", 4));
    return out;
}

std::map<std::string, std::int32_t> load_codex_models_cache() {
    std::map<std::string, std::int32_t> out;
    std::filesystem::path dir;
    if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && *home != '\0') {
        dir = home;
    } else if (const char* user = std::getenv("HOME"); user != nullptr && *user != '\0') {
        dir = std::filesystem::path(user) / ".codex";
    } else {
        return out;
    }
    std::ifstream in(dir / "models_cache.json", std::ios::binary);
    if (!in) return out;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (!text::is_valid_utf8(bytes)) return out;
    auto parsed = json::read(bytes);
    if (!parsed) return out;
    const auto* models = field(*parsed, "models", 0);
    if (models == nullptr || !models->is_array()) return out;
    for (const auto& m : models->as_array()) {
        auto slug = text_of(field(m, "slug", 0));
        if (!slug) return {};
        if (auto w = effective_context_window(unsigned_of(field(m, "context_window", 1)),
                                              unsigned_of(field(m, "effective_context_window_percent", 2)))) {
            out.insert_or_assign(*slug, *w);
        }
    }
    return out;
}

std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure> list_codex_models() {
    auto client = app::start_app_server_client();
    if (!client) return std::unexpected(failure("codex", models_kind, client.error()));
    std::vector<DiscoveredModel> models;
    std::set<std::string> seen;
    json::value cursor = nullptr;
    for (;;) {
        auto page = (*client)->send_request(
            "model/list", json::object{{"cursor", cursor}, {"limit", 100}, {"includeHidden", false}});
        if (!page) return std::unexpected(codex_failure(models_kind, page.error()));
        const auto* data = field(*page, "data", 0);
        if (data == nullptr || !data->is_array()) {
            return std::unexpected(failure("codex", models_kind,
                                           "Failed to parse Codex model/list response: missing field `data`"));
        }
        for (const auto& entry : data->as_array()) {
            if (!entry.is_object() && !entry.is_array()) {
                return std::unexpected(failure("codex", models_kind,
                                               "Failed to parse Codex model/list response: invalid model entry"));
            }
            if (auto m = map_codex_model(entry)) models.push_back(std::move(*m));
        }
        auto next = trimmed_text(field(*page, "nextCursor", 1));
        if (!next) break;
        if (!seen.insert(*next).second) {
            return std::unexpected(failure("codex", models_kind, "Codex model/list returned repeated cursor: " + *next));
        }
        cursor = json::text_value(*next);
    }
    const auto cache = load_codex_models_cache();
    for (auto& m : models) {
        if (m.contextWindow) continue;
        if (auto it = cache.find(m.value); it != cache.end()) m.contextWindow = it->second;
    }
    (*client)->close();
    return models;
}

// ------------------------------------------------------------ Codex usage

std::optional<std::string> epoch_to_rfc3339(double x) {
    if (!std::isfinite(x) || x <= 0) return std::nullopt;
    const double ms = x > 1e10 ? std::trunc(x) : std::trunc(x * 1000);
    // The instant must stay within the years 1970..9999.
    if (ms > 253402300799999.0) return std::nullopt;
    return time::rfc3339_utc_from_ms(static_cast<std::uint64_t>(ms), time::Precision::millis);
}

std::optional<CodexWindow> parse_codex_window(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    CodexWindow w;
    if (auto p = finite_number(json::find(value, "usedPercent"))) w.used_percent = std::clamp(std::round(*p), 0.0, 100.0);
    if (auto d = finite_number(json::find(value, "windowDurationMins"))) w.window_minutes = std::round(std::max(*d, 0.0));
    if (auto r = finite_number(json::find(value, "resetsAt"))) w.resets_at = epoch_to_rfc3339(*r);
    if (!w.used_percent && !w.window_minutes && !w.resets_at) return std::nullopt;
    return w;
}

std::optional<WindowPair> parse_codex_rate_limits(const json::value& snapshot) {
    std::vector<CodexWindow> present;
    for (auto key : {"primary", "secondary"}) {
        if (const auto* v = json::find(snapshot, key)) {
            if (auto w = parse_codex_window(*v)) present.push_back(std::move(*w));
        }
    }
    if (present.empty()) return std::nullopt;
    WindowPair pair;
    if (present.size() == 1) {
        if (present[0].window_minutes && *present[0].window_minutes > 1440) pair.weekly = present[0];
        else pair.five_hour = present[0];
        return pair;
    }
    if (present[0].window_minutes && present[1].window_minutes && *present[0].window_minutes > *present[1].window_minutes) {
        std::swap(present[0], present[1]);
    }
    pair.five_hour = present[0];
    pair.weekly = present[1];
    return pair;
}

std::optional<std::string> codex_chatgpt_email(const json::value* result) {
    if (result == nullptr) return std::nullopt;
    const auto* account = json::find(*result, "account");
    if (account == nullptr) return std::nullopt;
    auto type = text_of(json::find(*account, "type"));
    if (!type || *type != "chatgpt") return std::nullopt;
    return trimmed_text(json::find(*account, "email"));
}

namespace {

std::string earlier_text(const std::string& a, const std::string& b) { return a < b ? a : b; }

struct Category {
    std::string name;
    WindowPair pair;
};

std::optional<double> percent_of(const std::optional<CodexWindow>& w) {
    return w ? w->used_percent : std::nullopt;
}
std::optional<std::string> reset_of(const std::optional<CodexWindow>& w) { return w ? w->resets_at : std::nullopt; }

}  // namespace

ProviderUsageRecord codex_usage_record(const json::value* first_account, const json::value& r,
                                       const json::value* second_account) {
    ProviderUsageRecord record;
    const auto email1 = codex_chatgpt_email(first_account);
    const auto email2 = codex_chatgpt_email(second_account);
    json::object extra;
    extra.emplace("accountId", optional_text_value(trimmed_text(json::find(r, "accountId"))));
    extra.emplace("accountEmail", optional_text_value(email1 && email1 == email2 ? email2 : std::nullopt));
    json::value credits = nullptr;
    std::vector<Category> categories;
    if (r.is_object()) {
        const json::value* c = nullptr;
        if (const auto* limits = json::find(r, "rateLimits")) c = json::find(*limits, "credits");
        if (c == nullptr) {
            if (const auto* by_id = json::find(r, "rateLimitsByLimitId")) {
                if (const auto* codex = json::find(*by_id, "codex")) c = json::find(*codex, "credits");
            }
        }
        if (c == nullptr) c = json::find(r, "credits");
        if (c != nullptr) {
            const auto* has = json::find(*c, "hasCredits");
            const auto* unlimited = json::find(*c, "unlimited");
            if (has != nullptr && has->is_bool() && unlimited != nullptr && unlimited->is_bool()) {
                credits = json::object{{"hasCredits", has->as_bool()},
                                       {"unlimited", unlimited->as_bool()},
                                       {"balance", optional_text_value(trimmed_text(json::find(*c, "balance")))}};
            }
        }
        if (const auto* by_id = json::find(r, "rateLimitsByLimitId"); by_id != nullptr && by_id->is_object()) {
            std::map<std::string, const json::value*> ordered;
            for (const auto& [k, v] : by_id->as_object()) ordered.emplace(std::string(k), &v);
            for (const auto& [k, v] : ordered) {
                if (!v->is_object()) continue;
                const std::string id = text_of(json::find(*v, "limitId")).value_or(k);
                auto limit_name = text_of(json::find(*v, "limitName"));
                std::string name = limit_name && !limit_name->empty() ? *limit_name : id == "codex" ? "Codex" : id;
                auto pair = parse_codex_rate_limits(*v);
                if (!pair) continue;
                categories.push_back({std::move(name), std::move(*pair)});
            }
        }
        if (categories.size() >= 2) {
            for (const auto& cat : categories) {
                auto fold_max = [](std::optional<double>& into, std::optional<double> v) {
                    if (v && (!into || *v > *into)) into = v;
                };
                auto fold_min = [](std::optional<std::string>& into, std::optional<std::string> v) {
                    if (v) into = into ? earlier_text(*into, *v) : *v;
                };
                fold_max(record.five_hour_percent, percent_of(cat.pair.five_hour));
                fold_max(record.weekly_percent, percent_of(cat.pair.weekly));
                fold_min(record.five_hour_reset_at, reset_of(cat.pair.five_hour));
                fold_min(record.weekly_reset_at, reset_of(cat.pair.weekly));
            }
        } else {
            const json::value* snapshot = nullptr;
            if (const auto* limits = json::find(r, "rateLimits"); limits != nullptr && limits->is_object()) {
                snapshot = limits;
            } else if (json::find(r, "primary") != nullptr || json::find(r, "secondary") != nullptr) {
                snapshot = &r;
            }
            std::optional<WindowPair> pair = snapshot != nullptr ? parse_codex_rate_limits(*snapshot) : std::nullopt;
            if (pair) {
                record.five_hour_percent = percent_of(pair->five_hour);
                record.five_hour_reset_at = reset_of(pair->five_hour);
                record.weekly_percent = percent_of(pair->weekly);
                record.weekly_reset_at = reset_of(pair->weekly);
            } else {
                categories.clear();
            }
        }
    }
    extra.emplace("credits", std::move(credits));
    if (!categories.empty()) {
        json::array list;
        for (const auto& cat : categories) {
            list.emplace_back(json::object{{"name", json::text_value(cat.name)},
                                           {"fiveHourPercent", percent_value(percent_of(cat.pair.five_hour))},
                                           {"fiveHourResetAt", optional_text_value(reset_of(cat.pair.five_hour))},
                                           {"weeklyPercent", percent_value(percent_of(cat.pair.weekly))},
                                           {"weeklyResetAt", optional_text_value(reset_of(cat.pair.weekly))}});
        }
        extra.emplace("categories", std::move(list));
    }
    if (record.five_hour_percent) record.five_hour_percent = static_cast<float>(*record.five_hour_percent);
    if (record.weekly_percent) record.weekly_percent = static_cast<float>(*record.weekly_percent);
    record.extra_json = json::write(extra);
    return record;
}

std::expected<ProviderUsageRecord, ProviderRefreshFailure> fetch_codex_usage() {
    auto client = app::start_app_server_client();
    if (!client) return std::unexpected(failure("codex", usage_kind, client.error()));
    const json::object read_params{{"refreshToken", false}};
    auto first = (*client)->send_request("account/read", read_params);
    auto limits = (*client)->send_request("account/rateLimits/read", nullptr);
    if (!limits) return std::unexpected(codex_failure(usage_kind, limits.error()));
    auto second = (*client)->send_request("account/read", read_params);
    (*client)->close();
    return codex_usage_record(first ? &*first : nullptr, *limits, second ? &*second : nullptr);
}

// ------------------------------------------------------------ Claude

std::optional<CredentialCandidate> parse_claude_credentials(std::string_view json_text, CredentialSource source) {
    auto parsed = json::read(json_text);
    if (!parsed) return std::nullopt;
    const auto* oauth = json::find(*parsed, "claudeAiOauth");
    if (oauth == nullptr || !oauth->is_object()) return std::nullopt;
    auto token = trimmed_text(json::find(*oauth, "accessToken"));
    if (!token) return std::nullopt;
    return CredentialCandidate{std::move(*token), source, unsigned_of(json::find(*oauth, "expiresAt"))};
}

std::optional<ClaudeCredential> select_claude_credential(const std::optional<std::string>& environment_token,
                                                         const std::optional<std::string>& file_text,
                                                         const std::optional<std::string>& keychain_text) {
    if (environment_token) {
        std::string token(text::trim(*environment_token));
        if (!token.empty()) return ClaudeCredential{std::move(token), CredentialSource::Environment};
    }
    std::vector<CredentialCandidate> candidates;
    if (file_text) {
        if (auto c = parse_claude_credentials(*file_text, CredentialSource::CredentialsFile)) candidates.push_back(*c);
    }
    if (keychain_text) {
        if (auto c = parse_claude_credentials(*keychain_text, CredentialSource::Keychain)) candidates.push_back(*c);
    }
    const std::uint64_t now = time::unix_ms_now();
    std::optional<CredentialCandidate> best;
    for (auto& c : candidates) {
        if (c.expires_at_ms && *c.expires_at_ms <= now) continue;
        if (!best || c.expires_at_ms.value_or(0) >= best->expires_at_ms.value_or(0)) best = c;
    }
    if (!best) return std::nullopt;
    return ClaudeCredential{std::move(best->access_token), best->source};
}

std::optional<ClaudeCredential> lookup_claude_credential() {
    const char* env = std::getenv("CLAUDE_CODE_OAUTH_TOKEN");
    if (auto c = select_claude_credential(env ? std::optional<std::string>(env) : std::nullopt, std::nullopt, std::nullopt)) {
        return c;
    }
    std::filesystem::path dir;
    if (const char* config = std::getenv("CLAUDE_CONFIG_DIR"); config != nullptr && *config != '\0') {
        dir = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::filesystem::path(home) / ".claude";
    }
    std::optional<std::string> file_text;
    if (!dir.empty()) {
        std::ifstream in(dir / ".credentials.json", std::ios::binary);
        if (in) {
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            if (text::is_valid_utf8(bytes)) file_text = std::move(bytes);
        }
    }
    return select_claude_credential(std::nullopt, file_text, std::nullopt);
}

namespace {

constexpr std::chrono::milliseconds claude_models_timeout{30'000};
constexpr std::size_t max_models_page_bytes = 8 * 1024 * 1024;

struct EffortLevel {
    std::string_view name;
    std::size_t array_index;  // its place in the array form of the record
    std::string_view description;
};
// Listed in this order; the array form declares max before xhigh.
constexpr std::array<EffortLevel, 6> effort_levels = {{{"low", 1, "Faster, less thorough reasoning"},
                                                       {"medium", 2, "Balanced reasoning"},
                                                       {"high", 3, "Most thorough reasoning"},
                                                       {"xhigh", 5, "Extreme reasoning depth"},
                                                       {"max", 4, "Maximum reasoning depth"},
                                                       {"ultra", 6, "Ultra reasoning depth"}}};

}  // namespace

std::expected<json::array, std::string> fetch_claude_api_models() {
    std::vector<std::pair<std::string, std::string>> headers{{"anthropic-version", "2023-06-01"}};
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    if (key != nullptr && !text::is_blank(key)) {
        if (!app_header_ok(key)) return std::unexpected(std::string("Invalid API key header: invalid header value"));
        headers.emplace_back("x-api-key", key);
    } else if (auto credential = lookup_claude_credential()) {
        if (!app_header_ok(credential->access_token)) {
            return std::unexpected(std::string("Invalid authorization header: invalid header value"));
        }
        headers.emplace_back("authorization", "Bearer " + credential->access_token);
    } else {
        return std::unexpected(std::string("No existing Anthropic credential is available"));
    }
    const std::string base = services::provider_http::claude_api_base();
    if (!services::provider_http::is_credential_safe_base(base)) {
        return std::unexpected("API request failed: " + std::string(services::provider_http::insecure_base_message));
    }
    json::array out;
    std::optional<std::string> cursor;
    for (;;) {
        std::string url = base + "/v1/models?limit=100";
        if (cursor) url += "&after_id=" + *cursor;
        auto response = services::provider_http::http_get(url, headers, claude_models_timeout, max_models_page_bytes);
        if (!response) return std::unexpected("API request failed: " + response.error());
        if (response->status < 200 || response->status > 299) {
            std::string status = std::to_string(response->status);
            if (!response->reason.empty()) status += " " + response->reason;
            return std::unexpected("API returned " + status + ": " + (response->body_too_large ? "" : response->body));
        }
        if (response->body_too_large) return std::unexpected(std::string("Failed to parse API response: body too large"));
        auto page = json::read(response->body);
        if (!page) return std::unexpected("Failed to parse API response: " + page.error().message());
        const auto* data = json::find(*page, "data");
        if (data == nullptr || !data->is_array()) {
            return std::unexpected(std::string("Failed to parse API response: missing field `data`"));
        }
        for (const auto& entry : data->as_array()) {
            if (!text_of(json::find(entry, "id")) || !text_of(json::find(entry, "display_name"))) {
                return std::unexpected(std::string("Failed to parse API response: invalid model entry"));
            }
            out.push_back(entry);
        }
        const bool more = bool_of(json::find(*page, "has_more"));
        auto last = text_of(json::find(*page, "last_id"));
        if (!more || !last) break;
        cursor = std::move(last);
    }
    return out;
}

std::vector<DiscoveredModel> map_claude_models(const json::array& entries) {
    std::vector<DiscoveredModel> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        DiscoveredModel m;
        m.value = text_of(json::find(e, "id")).value_or("");
        m.label = text_of(json::find(e, "display_name")).value_or("");
        m.fullName = m.label;
        m.rawDisplayName = m.label;
        m.description = m.label + " provided by Anthropic.";
        const auto window = unsigned_of(json::find(e, "max_input_tokens"));
        if (window) m.description += " Advertised input window: " + std::to_string(*window) + " tokens.";
        const json::value* effort = nullptr;
        if (const auto* caps = json::find(e, "capabilities"); caps != nullptr && caps->is_object()) {
            effort = json::find(*caps, "effort");
        }
        const bool configurable = effort != nullptr && bool_of(field(*effort, "supported", 0));
        if (configurable) {
            m.description += " Supports configurable reasoning effort.";
            json::array levels;
            for (const auto& level : effort_levels) {
                const auto* support = field(*effort, level.name, level.array_index);
                if (support != nullptr && bool_of(field(*support, "supported", 0))) {
                    levels.emplace_back(json::object{{"effort", json::text_value(level.name)},
                                                     {"description", json::text_value(level.description)}});
                }
            }
            m.reasoningLevels = json::write(levels);
        }
        if (window && *window < 2147483648ull) m.contextWindow = static_cast<std::int64_t>(*window);
        m.isDefault = i == 0;
        out.push_back(std::move(m));
    }
    return out;
}

std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure> list_claude_models() {
    auto entries = fetch_claude_api_models();
    if (!entries) return std::unexpected(failure("claude", models_kind, entries.error()));
    return map_claude_models(*entries);
}

std::expected<ProviderUsageRecord, ProviderRefreshFailure> fetch_claude_usage() {
    auto credential = lookup_claude_credential();
    auto snapshot = claude_usage::fetch_claude_usage(credential ? std::optional(credential->access_token) : std::nullopt);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    return claude_usage::usage_record(*snapshot);
}

}  // namespace dovrel::domains::agent::provider_refresh::sources
