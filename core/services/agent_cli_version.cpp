#include "core/services/agent_cli_version.hpp"

#include "base/text.hpp"

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace dovrel::services::agent_cli_version {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint64_t> numeric(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool valid_identifier(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](char c) { return is_alnum(c) || c == '-'; });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::value optional_text(const std::optional<std::string>& s) { return s ? json::text_value(*s) : json::value(nullptr); }

}  // namespace

std::optional<RegistrySource> registry_source(std::string_view provider) {
    if (provider == "claude") return RegistrySource{"/@anthropic-ai%2Fclaude-code/latest", "claude update"};
    if (provider == "codex") return RegistrySource{"/@openai%2Fcodex/latest", "codex update"};
    return std::nullopt;
}

json::value version_status_json(const AgentCliVersionStatus& s) {
    json::object o;
    o.emplace("installedVersion", optional_text(s.installedVersion));
    o.emplace("latestVersion", optional_text(s.latestVersion));
    o.emplace("updateAvailable", s.updateAvailable);
    o.emplace("updateCommand", json::text_value(s.updateCommand));
    o.emplace("checkedAtMs", s.checkedAtMs ? json::value(*s.checkedAtMs) : json::value(nullptr));
    o.emplace("error", optional_text(s.error));
    return o;
}

json::object cli_versions_json(const std::vector<std::pair<std::string, AgentCliVersionStatus>>& statuses) {
    json::object out;
    for (const auto& [provider, s] : statuses) out.insert_or_assign(provider, version_status_json(s));
    return out;
}

// ------------------------------------------------------------ versions

std::string Semver::canonical() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) {
        out += i == 0 ? '-' : '.';
        out += prerelease[i];
    }
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<Semver> parse_semver(std::string_view text) {
    std::string_view build;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        build = text.substr(plus + 1);
        text = text.substr(0, plus);
        for (auto id : split(build, '.')) {
            if (!valid_identifier(id)) return std::nullopt;
        }
    }
    std::optional<std::string_view> pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    Semver v;
    auto major = numeric(core[0]);
    auto minor = numeric(core[1]);
    auto patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (pre) {
        for (auto id : split(*pre, '.')) {
            if (!valid_identifier(id)) return std::nullopt;
            if (std::ranges::all_of(id, is_digit) && !numeric(id)) return std::nullopt;
            v.prerelease.emplace_back(id);
        }
    }
    v.build = std::string(build);
    return v;
}

int compare_semver(const Semver& a, const Semver& b) {
    auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = three(a.major, b.major)) return c;
    if (int c = three(a.minor, b.minor)) return c;
    if (int c = three(a.patch, b.patch)) return c;
    if (a.prerelease.empty() || b.prerelease.empty()) {
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : a.prerelease.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        auto nx = std::ranges::all_of(x, is_digit) ? numeric(x) : std::nullopt;
        auto ny = std::ranges::all_of(y, is_digit) ? numeric(y) : std::nullopt;
        if (nx && ny) {
            if (int c = three(*nx, *ny)) return c;
        } else if (nx != ny && (nx || ny)) {
            return nx ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return three(a.prerelease.size(), b.prerelease.size());
}

std::optional<std::string> extract_semver(std::string_view text_in) {
    std::size_t i = 0;
    while (i < text_in.size()) {
        while (i < text_in.size() && std::isspace(static_cast<unsigned char>(text_in[i]))) ++i;
        std::size_t start = i;
        while (i < text_in.size() && !std::isspace(static_cast<unsigned char>(text_in[i]))) ++i;
        std::string_view token = text_in.substr(start, i - start);
        while (!token.empty() && !is_alnum(token.front())) token.remove_prefix(1);
        while (!token.empty() && !is_alnum(token.back())) token.remove_suffix(1);
        if (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
        if (token.empty()) continue;
        if (auto v = parse_semver(token)) return v->canonical();
    }
    return std::nullopt;
}

std::string registry_error_text(std::string_view text_in) {
    std::size_t start = 0;
    while (start <= text_in.size()) {
        auto end = text_in.find('\n', start);
        auto line = text::trim(text_in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) return agent_cli_scan::first_line_summary(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return "The CLI version check failed.";
}

// ------------------------------------------------------------ registry

std::expected<void, std::string> check_service_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected("invalid address: " + std::string(url));
    const std::string scheme(parsed->scheme());
    if (scheme == "https") return {};
    if (scheme == "http") {
        std::string host(parsed->encoded_host());
        if (host == "localhost" || host == "[::1]" || host.starts_with("127.")) return {};
    }
    return std::unexpected("the address must use https (http only on a loopback host): " + std::string(url));
}

std::expected<std::string, std::string> latest_version_of(std::string_view body) {
    auto parsed = json::read(body);
    if (!parsed) return std::unexpected("The vendor registry response was invalid: " + parsed.error().message());
    const auto* version = json::find(*parsed, "version");
    if (!parsed->is_object() || !version || !version->is_string()) {
        return std::unexpected(std::string("The vendor registry response was invalid: missing string field `version`"));
    }
    auto extracted = extract_semver(std::string_view(version->as_string()));
    auto semver = extracted ? parse_semver(*extracted) : std::nullopt;
    if (!semver || !semver->prerelease.empty()) {
        return std::unexpected(std::string("The vendor registry returned an invalid or prerelease version."));
    }
    return semver->canonical();
}

namespace {

struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return n;  // discarded; the status decides
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > static_cast<curl_off_t>(max_response_bytes)) {
        t->too_large = true;
        return 0;
    }
    if (t->body.size() + n > max_response_bytes) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

std::expected<std::string, std::string> http_get(const std::string& url) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(std::string("The vendor registry request failed: cannot create a transfer"));
    Transfer t;
    t.handle = handle.get();
    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(registry_deadline).count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "dovrel-core-daemon");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (t.too_large) return std::unexpected(std::string("The vendor registry response was too large."));
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("The vendor registry request timed out."));
    const std::string why = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    if (rc != CURLE_OK && status == 0) return std::unexpected("The vendor registry request failed: " + why);
    if (status < 200 || status > 299) return std::unexpected(fmt::format("The vendor registry returned HTTP {}.", status));
    if (rc != CURLE_OK) return std::unexpected("The vendor registry response failed: " + why);
    return std::move(t.body);
}

}  // namespace

RegistryFetch make_http_fetch(std::string base_url) {
    if (auto ok = check_service_url(base_url); !ok) {
        return [why = ok.error()](std::string_view) -> std::expected<std::string, std::string> {
            return std::unexpected("The vendor registry client could not start: " + why);
        };
    }
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return [base = std::move(base_url)](std::string_view path) { return http_get(base + std::string(path)); };
}

// ------------------------------------------------------------ runtime

AgentCliVersionStatus AgentCliVersionRuntime::Entry::status() const {
    return {installed_version, latest_version, update_available, update_command, checked_at_ms, error};
}

void AgentCliVersionRuntime::Entry::derive() {
    error = cli_error ? cli_error : registry_error;
    update_available = false;
    if (installed_version && latest_version) {
        auto installed = parse_semver(*installed_version);
        auto latest = parse_semver(*latest_version);
        update_available = installed && latest && compare_semver(*latest, *installed) > 0;
    }
}

AgentCliVersionRuntime::AgentCliVersionRuntime(FetchFactory fetch_factory, Clock clock,
                                               std::function<agent_cli_scan::AgentCliProbeResult(std::string_view)> probe)
    : fetch_factory_(std::move(fetch_factory)), clock_(std::move(clock)), probe_(std::move(probe)) {
    for (auto provider : {"claude", "codex"}) {
        Entry e;
        e.update_command = std::string(registry_source(provider)->update_command);
        entries_.emplace(provider, std::move(e));
    }
}

const RegistryFetch& AgentCliVersionRuntime::fetch() {
    std::call_once(fetch_once_, [this] { fetch_ = fetch_factory_(); });
    return fetch_;
}

std::optional<AgentCliVersionStatus> AgentCliVersionRuntime::fresh_locked(const Entry& e) const {
    if (!e.checked_at) return std::nullopt;
    const auto age = clock_() - *e.checked_at;
    if (age > freshness) return std::nullopt;
    return e.status();
}

std::optional<AgentCliVersionStatus> AgentCliVersionRuntime::fresh_version_status(std::string_view provider) const {
    std::shared_lock lock(entries_mutex_);
    auto it = entries_.find(std::string(provider));
    if (it == entries_.end()) return std::nullopt;
    return fresh_locked(it->second);
}

std::vector<std::pair<std::string, AgentCliVersionStatus>> AgentCliVersionRuntime::statuses() const {
    std::shared_lock lock(entries_mutex_);
    std::vector<std::pair<std::string, AgentCliVersionStatus>> out;
    for (const auto& [provider, e] : entries_) out.emplace_back(provider, e.status());
    return out;
}

std::vector<std::pair<std::string, AgentCliVersionStatus>> AgentCliVersionRuntime::apply_probe_results(
    const std::map<std::string, agent_cli_scan::AgentCliProbeResult>& probes) {
    {
        std::unique_lock lock(entries_mutex_);
        for (const auto& [provider, probe] : probes) {
            auto it = entries_.find(provider);
            if (it == entries_.end()) continue;
            Entry& e = it->second;
            switch (probe.status) {
                case agent_cli_scan::AgentCliProbeStatus::Ready:
                    if (auto v = probe.version ? extract_semver(*probe.version) : std::nullopt) {
                        e.installed_version = std::move(v);
                        e.cli_error.reset();
                    } else {
                        e.cli_error = "The installed CLI version was not recognized.";
                    }
                    break;
                case agent_cli_scan::AgentCliProbeStatus::Missing:
                    e.installed_version.reset();
                    e.cli_error = probe.message ? std::optional(registry_error_text(*probe.message)) : std::nullopt;
                    break;
                default: e.cli_error = registry_error_text(probe.message.value_or("")); break;
            }
            e.derive();
        }
    }
    return statuses();
}

std::expected<AgentCliVersionStatus, std::string> AgentCliVersionRuntime::check_cli_version(std::string_view provider_text,
                                                                                           bool probe_installed, bool force) {
    auto normalized = agent_cli_scan::normalize_provider_id(provider_text);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string provider = *normalized;
    if (probe_installed) apply_probe_results({{provider, probe_(provider)}});
    const std::uint64_t checked_ms = wall_ms();
    const auto checked_at = clock_();
    if (!force) {
        if (auto fresh = fresh_version_status(provider)) return *fresh;
    }
    std::uint64_t seen = 0;
    {
        std::shared_lock lock(entries_mutex_);
        seen = entries_.at(provider).refresh_generation;
    }
    std::lock_guard refresh(provider == "claude" ? claude_refresh_ : codex_refresh_);
    {
        std::shared_lock lock(entries_mutex_);
        const Entry& e = entries_.at(provider);
        if (force && e.refresh_generation != seen) return e.status();
        if (!force) {
            if (auto fresh = fresh_locked(e)) return *fresh;
        }
    }
    auto body = fetch()(registry_source(provider)->latest_path);
    auto latest = body ? latest_version_of(*body) : std::expected<std::string, std::string>(std::unexpected(body.error()));
    std::unique_lock lock(entries_mutex_);
    Entry& e = entries_.at(provider);
    ++e.refresh_generation;
    e.checked_at_ms = checked_ms;
    e.checked_at = checked_at;
    if (latest) {
        e.latest_version = std::move(*latest);
        e.registry_error.reset();
    } else {
        e.registry_error = registry_error_text(latest.error());
    }
    e.derive();
    return e.status();
}

std::string registry_url_setting() {
    const char* v = std::getenv(std::string(registry_url_variable).c_str());
    if (!v || text::is_blank(v)) return std::string(default_registry_url);
    return std::string(text::trim(v));
}

AgentCliVersionRuntime& daemon_runtime() {
    static AgentCliVersionRuntime runtime([] { return make_http_fetch(registry_url_setting()); });
    return runtime;
}

}  // namespace dovrel::services::agent_cli_version
