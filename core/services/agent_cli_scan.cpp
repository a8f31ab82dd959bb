#include "core/services/agent_cli_scan.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

extern char** environ;

namespace dovrel::services::agent_cli_scan {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> known_suffixes = {"exe", "com", "cmd", "bat", "ps1"};
constexpr std::array<std::string_view, 15> reserved_names = {
    "ELECTRON_RUN_AS_NODE", "NODE_OPTIONS",        "NODE_PATH",        "DOVREL_CORE_DAEMON_BIN",
    "DOVREL_CORE_DAEMON_SOURCE_BIN", "DOVREL_LOGIN_ENV_PROBE_BIN", "DOVREL_SHELL_INTEGRATION_KIND",
    "DOVREL_SHELL_INTEGRATION_NONCE", "ELECTRON_DEV_URL", "VITE_DEV_SERVER_URL", "WT_SESSION",
    "CLICOLOR_FORCE",       "FORCE_COLOR",         "NO_COLOR",         "GREP_OPTIONS"};
constexpr std::array<std::string_view, 11> discovery_variables = {
    "CLAUDE_BIN", "CLAUDE_PATH", "CODEX_BIN", "CODEX_PATH", "CODEX_INSTALL_DIR", "NVM_DIR",
    "npm_config_prefix", "PNPM_HOME", "VOLTA_HOME", "ASDF_DATA_DIR", "MISE_DATA_DIR"};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}
bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string normalize_name(std::string_view name, bool windows_host) {
    return windows_host ? lower(name) : std::string(name);
}

// A variable's trimmed value when set and not blank.
std::optional<std::string> set_value(const CliDiscoveryEnv& env, std::string_view name) {
    auto v = discovery_env_var(env, name);
    if (!v) return std::nullopt;
    auto t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string process_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::optional<std::string> discovery_home_dir(const CliDiscoveryEnv& env) {
    auto raw = [&](std::string_view n) -> std::optional<std::string> {
        auto v = discovery_env_var(env, n);
        if (!v || text::is_blank(*v)) return std::nullopt;
        return v;
    };
    auto drive_path = [&]() -> std::optional<std::string> {
        auto d = raw("HOMEDRIVE");
        auto p = raw("HOMEPATH");
        if (d && p) return *d + *p;
        return std::nullopt;
    };
    if (!env.windows_host) {
        if (auto h = raw("HOME")) return h;
        if (auto h = raw("USERPROFILE")) return h;
        return drive_path();
    }
    if (auto h = raw("USERPROFILE")) return h;
    if (auto h = drive_path()) return h;
    return raw("HOME");
}

std::string home_or_process(const CliDiscoveryEnv& env) {
    if (auto h = discovery_home_dir(env)) return *h;
    return process_home();
}

std::string win_join(std::string base, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) {
        if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
        base += p;
    }
    return base;
}

Resolution validate_cli_candidate(std::string_view candidate, std::string_view expected, const CliDiscoveryEnv& env,
                                  const AgentCliPathProbe& probe) {
    std::string path(text::trim(candidate));
    if (path.empty() || !is_absolute_cli_path(path, env.windows_host)) return std::unexpected(std::string(binary_invalid));
    auto name = path_file_name(path);
    if (!name || !executable_name_matches(*name, expected)) return std::unexpected(std::string(binary_invalid));
    if (!probe.is_file(path)) return std::unexpected(std::string(binary_not_found));
    return ResolvedCli{path, cli_launch_kind(path, env.windows_host)};
}

Resolution resolve_command(std::string_view command_text, const CliDiscoveryEnv& env, const AgentCliPathProbe& probe) {
    std::string command(text::trim(command_text));
    if (command.empty()) return std::unexpected(std::string(binary_invalid));
    if (has_path_separator(command) || is_absolute_cli_path(command, env.windows_host)) {
        return validate_cli_candidate(command, command_base_name(command), env, probe);
    }
    for (const auto& name : command_name_variants(command, env)) {
        if (auto hit = probe.search_path(name, env)) return validate_cli_candidate(*hit, command, env, probe);
    }
    return std::unexpected(std::string(binary_not_found));
}

std::vector<std::pair<std::string, std::string>> env_pairs(const CliDiscoveryEnv& env) {
    return {env.vars.begin(), env.vars.end()};
}

CliDiscoveryEnv strip_windows_mounts(const CliDiscoveryEnv& env, const AgentCliPathProbe& probe) {
    EnvLayer kept;
    for (const auto& [name, value] : env.vars) {
        if (name == "PATH") {
            std::string joined;
            std::size_t start = 0;
            bool first = true;
            for (;;) {
                auto end = value.find(':', start);
                auto entry = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!is_windows_mount_path(entry, probe)) {
                    if (!first) joined += ':';
                    joined += entry;
                    first = false;
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
            kept.emplace_back(name, std::move(joined));
            continue;
        }
        bool discovery = std::ranges::any_of(discovery_variables, [&](auto d) { return normalize_name(d, env.windows_host) == name; });
        if (discovery && is_windows_mount_path(text::trim(value), probe)) continue;
        kept.emplace_back(name, value);
    }
    return build_cli_environment(env.windows_host, kept);
}

}  // namespace

// ------------------------------------------------------------ environment

CliDiscoveryEnv build_cli_environment(bool windows_host, const EnvLayer& l1, const EnvLayer& l2, const EnvLayer& l3,
                                      const EnvLayer& l4, const EnvLayer& l5) {
    CliDiscoveryEnv env;
    env.windows_host = windows_host;
    const std::array<const EnvLayer*, 5> layers{&l1, &l2, &l3, &l4, &l5};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        for (const auto& [raw_name, value] : *layers[i]) {
            auto trimmed = text::trim(raw_name);
            if (trimmed.empty()) continue;
            std::string name = normalize_name(trimmed, windows_host);
            if (i < 4 && std::ranges::any_of(reserved_names, [&](auto r) {
                    return windows_host ? iequals(r, name) : r == name;
                })) {
                env.vars.erase(name);
                continue;
            }
            env.vars.insert_or_assign(std::move(name), value);
        }
    }
    return env;
}

CliDiscoveryEnv capture_process_discovery_env() {
    EnvLayer layer;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        layer.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return build_cli_environment(false, layer);
}

std::optional<std::string> discovery_env_var(const CliDiscoveryEnv& env, std::string_view name) {
    auto it = env.vars.find(normalize_name(name, env.windows_host));
    if (it == env.vars.end()) return std::nullopt;
    return it->second;
}

bool discovery_env_contains(const CliDiscoveryEnv& env, std::string_view name) {
    return env.vars.contains(normalize_name(name, env.windows_host));
}

// ------------------------------------------------------------ file system port

bool AgentCliPathProbe::is_file(const std::string& path) const {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}
bool AgentCliPathProbe::is_dir(const std::string& path) const {
    std::error_code ec;
    return fs::is_directory(path, ec);
}
std::optional<std::string> AgentCliPathProbe::search_path(std::string_view name, const CliDiscoveryEnv& env) const {
    auto path = discovery_env_var(env, "PATH");
    if (!path) path = discovery_env_var(env, "Path");
    if (!path) return std::nullopt;
    const char separator = env.windows_host ? ';' : ':';
    std::size_t start = 0;
    for (;;) {
        auto end = path->find(separator, start);
        std::string dir = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string joined = dir.empty() ? std::string(name)
                                         : dir + ((dir.back() == '/' || dir.back() == '\\') ? "" : (env.windows_host ? "\\" : "/")) +
                                               std::string(name);
        if (is_file(joined)) return joined;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}
std::vector<std::string> AgentCliPathProbe::list_dir(const std::string& path) const {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path().string());
    }
    return out;
}
std::optional<std::string> AgentCliPathProbe::mountinfo() const {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const AgentCliPathProbe& system_path_probe() {
    static const AgentCliPathProbe probe;
    return probe;
}

// ------------------------------------------------------------ discovery

Resolution find_provider_cli(std::string_view provider, const AgentCliPathProbe& probe) {
    auto env = capture_process_discovery_env();
    if (!env.windows_host && (discovery_env_contains(env, "WSL_DISTRO_NAME") || discovery_env_contains(env, "WSL_INTEROP"))) {
        env = strip_windows_mounts(env, probe);
    }
    return resolve_provider_cli(provider, build_cli_environment(env.windows_host, env_pairs(env)), probe);
}

CliDiscoveryEnv wsl_filtered_discovery_env(const CliDiscoveryEnv& env, const AgentCliPathProbe& probe) {
    return strip_windows_mounts(env, probe);
}

Resolution resolve_provider_cli(std::string_view provider, const CliDiscoveryEnv& given, const AgentCliPathProbe& probe) {
    const CliDiscoveryEnv env = is_wsl_environment(given) ? strip_windows_mounts(given, probe) : given;
    const std::string name(provider);
    std::optional<std::string> reason;
    const std::array<std::string_view, 2> overrides =
        provider == "claude" ? std::array<std::string_view, 2>{"CLAUDE_BIN", "CLAUDE_PATH"}
                             : std::array<std::string_view, 2>{"CODEX_BIN", "CODEX_PATH"};
    for (auto variable : overrides) {
        auto value = set_value(env, variable);
        if (!value) continue;
        auto valid = validate_cli_candidate(*value, name, env, probe);
        if (valid) return valid;
        if (!reason || (*reason == binary_not_found && valid.error() == binary_invalid)) reason = valid.error();
    }
    if (auto hit = resolve_command(name, env, probe)) return hit;
    for (const auto& c : standard_install_candidates(name, env)) {
        if (c.empty()) continue;
        if (auto v = validate_cli_candidate(c, name, env, probe)) return v;
    }
    for (const auto& c : version_manager_candidates(provider, env, probe)) {
        if (c.empty()) continue;
        if (auto v = validate_cli_candidate(c, name, env, probe)) return v;
    }
    return std::unexpected(reason.value_or(std::string(binary_not_found)));
}

std::string resolve_codex_program() {
    auto found = find_provider_cli("codex");
    return found ? found->path : std::string("codex");
}

bool is_wsl_environment(const CliDiscoveryEnv& env) {
    if (env.windows_host) return false;
    return discovery_env_contains(env, "WSL_DISTRO_NAME") || discovery_env_contains(env, "WSL_INTEROP");
}

bool is_windows_mount_in(std::string_view path, std::string_view mountinfo_text) {
    std::size_t start = 0;
    while (start < mountinfo_text.size()) {
        auto end = mountinfo_text.find('\n', start);
        std::string_view line = mountinfo_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? mountinfo_text.size() : end + 1;
        auto sep = line.find(" - ");
        if (sep == std::string_view::npos) continue;
        std::istringstream after{std::string(line.substr(sep + 3))};
        std::string fstype;
        after >> fstype;
        if (fstype != "9p" && fstype != "drvfs") continue;
        std::istringstream before{std::string(line.substr(0, sep))};
        std::string field;
        for (int i = 0; i < 5 && (before >> field); ++i) {
        }
        if (!before && field.empty()) continue;
        auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
            std::size_t pos = 0;
            while ((pos = s.find(from, pos)) != std::string::npos) {
                s.replace(pos, from.size(), to);
                pos += to.size();
            }
            return s;
        };
        std::string mount = replace_all(field, "\\040", " ");
        mount = replace_all(mount, "\\011", "\t");
        mount = replace_all(mount, "\\012", "\n");
        mount = replace_all(mount, "\\134", "\\");
        if (mount.empty() || mount == "/") continue;
        if (path == mount || (path.starts_with(mount) && path.size() > mount.size() && path[mount.size()] == '/')) return true;
    }
    return false;
}

bool is_windows_mount_path(std::string_view path, const AgentCliPathProbe& probe) {
    if (path.starts_with("/mnt/") && path.size() > 5) {
        char c = path[5];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter && (path.size() == 6 || path[6] == '/')) return true;
    }
    auto info = probe.mountinfo();
    return info && is_windows_mount_in(path, *info);
}

bool is_absolute_cli_path(std::string_view path, bool windows_host) {
    if (!windows_host) return !path.empty() && path.front() == '/';
    if (path.starts_with("\\\\") || path.starts_with("//")) return true;
    if (path.size() < 3) return false;
    char c = path[0];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool has_path_separator(std::string_view command) {
    return command.find('/') != std::string_view::npos || command.find('\\') != std::string_view::npos;
}

std::optional<std::string> path_file_name(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    auto last = pos == std::string_view::npos ? path : path.substr(pos + 1);
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

std::string command_base_name(std::string_view command) {
    auto name = path_file_name(command).value_or("");
    auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        auto ext = lower(std::string_view(name).substr(dot + 1));
        if (std::ranges::find(known_suffixes, ext) != known_suffixes.end()) return name.substr(0, dot);
    }
    return name;
}

bool executable_name_matches(std::string_view file_name, std::string_view expected) {
    auto f = lower(file_name);
    auto e = lower(expected);
    if (f == e) return true;
    for (auto s : known_suffixes) {
        if (f == e + "." + std::string(s)) return true;
    }
    return false;
}

bool is_absolute_path_named(std::string_view path, std::string_view name) {
    if (path.empty() || path.front() != '/') return false;
    auto last = path_file_name(path);
    return last && executable_name_matches(*last, name);
}

std::vector<std::string> command_name_variants(std::string_view command, const CliDiscoveryEnv& env) {
    auto last = path_file_name(command).value_or("");
    if (!env.windows_host || last.find('.') != std::string::npos) return {std::string(command)};
    std::vector<std::string> names;
    auto add = [&](std::string n) {
        if (std::ranges::none_of(names, [&](const auto& x) { return iequals(x, n); })) names.push_back(std::move(n));
    };
    std::string pathext = set_value(env, "PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    std::size_t start = 0;
    for (;;) {
        auto end = pathext.find(';', start);
        auto entry = std::string(text::trim(std::string_view(pathext).substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (!entry.empty()) {
            entry = lower(entry);
            if (entry.front() != '.') entry.insert(entry.begin(), '.');
            add(std::string(command) + entry);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    add(std::string(command));
    return names;
}

CliLaunchKind cli_launch_kind(std::string_view path, bool windows_host) {
    auto last = path_file_name(path).value_or("");
    auto dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : lower(std::string_view(last).substr(dot + 1));
    if (ext == "exe" || ext == "com") return CliLaunchKind::Native;
    if (ext == "cmd" || ext == "bat") return CliLaunchKind::CmdScript;
    if (ext == "ps1") return CliLaunchKind::PowerShellScript;
    return windows_host ? CliLaunchKind::Native : CliLaunchKind::Unix;
}

std::vector<std::string> standard_install_candidates(std::string_view name, const CliDiscoveryEnv& env) {
    const std::string n(name);
    if (!env.windows_host) {
        return {home_or_process(env) + "/.local/bin/" + n, "/opt/homebrew/bin/" + n, "/usr/local/bin/" + n, "/usr/bin/" + n};
    }
    if (name != "claude") return {};
    auto home = discovery_home_dir(env);
    if (!home) return {};
    return {win_join(*home, {".local", "bin", "claude.exe"})};
}

std::vector<std::string> version_manager_candidates(std::string_view provider, const CliDiscoveryEnv& env,
                                                    const AgentCliPathProbe& probe) {
    const std::string n(provider);
    std::vector<std::string> out;
    if (env.windows_host) {
        if (provider != "codex") return out;
        std::optional<std::string> first;
        if (auto dir = set_value(env, "CODEX_INSTALL_DIR")) {
            std::string d = *dir;
            while (!d.empty() && d.front() == '"') d.erase(d.begin());
            while (!d.empty() && d.back() == '"') d.pop_back();
            if (!d.empty()) first = win_join(d, {"codex.exe"});
        }
        if (first) out.push_back(*first);
        std::optional<std::string> base;
        if (auto local = discovery_env_var(env, "LOCALAPPDATA"); local && !text::is_blank(*local)) base = *local;
        else if (auto home = discovery_home_dir(env)) base = win_join(*home, {"AppData", "Local"});
        if (base) {
            auto second = win_join(*base, {"Programs", "OpenAI", "Codex", "bin", "codex.exe"});
            if (!first || !iequals(*first, second)) out.push_back(second);
        }
        return out;
    }
    const std::string home = home_or_process(env);
    if (provider == "claude") out.push_back(home + "/.claude/local/claude");
    if (provider == "codex") {
        if (auto dir = set_value(env, "CODEX_INSTALL_DIR")) out.push_back(strip_trailing_slashes(*dir) + "/" + n);
        out.push_back(home + "/.cargo/bin/" + n);
    }
    for (auto piece : {"/.npm-global/bin/", "/.volta/bin/", "/.asdf/shims/", "/.local/share/mise/shims/"}) {
        out.push_back(home + piece + n);
    }
    const std::array<std::pair<std::string_view, std::string_view>, 5> dirs = {
        {{"npm_config_prefix", "bin/"}, {"PNPM_HOME", ""}, {"VOLTA_HOME", "bin/"}, {"ASDF_DATA_DIR", "shims/"},
         {"MISE_DATA_DIR", "shims/"}}};
    for (auto [variable, tail] : dirs) {
        if (auto v = set_value(env, variable)) out.push_back(strip_trailing_slashes(*v) + "/" + std::string(tail) + n);
    }
    std::string nvm = discovery_env_contains(env, "NVM_DIR") ? *discovery_env_var(env, "NVM_DIR") : home + "/.nvm";
    auto entries = probe.list_dir(nvm + "/versions/node");
    std::ranges::sort(entries, [](const std::string& a, const std::string& b) {
        auto an = path_file_name(a);
        auto bn = path_file_name(b);
        if (!an || !bn) return an.has_value() && !bn.has_value();
        return *an > *bn;
    });
    for (const auto& e : entries) {
        if (!text::is_valid_utf8(e)) continue;
        out.push_back(e + "/bin/" + n);
    }
    return out;
}

std::optional<std::string> child_path_with_cli_dir(std::string_view cli_path) {
    auto pos = cli_path.rfind('/');
    if (pos == std::string_view::npos) return std::nullopt;
    std::string dir(cli_path.substr(0, pos == 0 ? 1 : pos));
    std::string out = dir;
    if (const char* path = std::getenv("PATH"); path && *path) {
        out += ':';
        out += path;
    }
    return out;
}

// ------------------------------------------------------------ probe

std::expected<std::string, std::string> normalize_provider_id(std::string_view text_in) {
    auto n = lower(text::trim(text_in));
    if (n == "claude" || n == "codex") return n;
    return std::unexpected("unsupported agent provider: " + n);
}

std::vector<std::string> cli_command_args(std::string_view provider, std::vector<std::string> args) {
    if (provider == "codex") args.insert(args.begin(), {"-c", "check_for_update_on_startup=false"});
    return args;
}

std::vector<std::string> cli_child_environment(std::string_view provider, std::string_view cli_path) {
    auto env = child_command::inherited_environment({"DOVREL_CORE_DAEMON_"}, {"DOVREL_WSL_MCP_GATEWAY_TOKEN"});
    if (provider == "claude") child_command::set_variable(env, "DISABLE_AUTOUPDATER", "1");
    if (auto path = child_path_with_cli_dir(cli_path)) child_command::set_variable(env, "PATH", *path);
    return env;
}

std::string first_line_summary(std::string_view text_in) {
    auto nl = text_in.find('\n');
    auto line = text::trim(text_in.substr(0, nl));
    if (line.empty()) return "unknown error";
    // At most 240 characters, never cutting one in half.
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < line.size() && chars < 240) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return std::string(line.substr(0, std::min(i, line.size())));
}

std::optional<std::string> parse_cli_version_output(std::string_view bytes) {
    auto s = text::decode_lossy_utf8(bytes);
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
        if (!text::is_blank(line)) return first_line_summary(line);
    }
    return std::nullopt;
}

std::optional<std::string> summarize_cli_output(std::string_view bytes) {
    static constexpr std::array<std::string_view, 12> markers = {
        "missing optional dependency", "cannot find module", "module_not_found", "permission denied",
        "operation not permitted",    "exec format error",  "bad cpu type",     "not a valid win32 application",
        "node: not found",            "requires node",      "command not found", "error:"};
    auto s = text::decode_lossy_utf8(bytes);
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
        auto t = text::trim(line);
        if (!t.empty()) lines.emplace_back(t);
    }
    if (lines.empty()) return std::nullopt;
    for (const auto& line : lines) {
        auto l = lower(line);
        for (auto m : markers) {
            if (l.find(m) != std::string::npos) return first_line_summary(line);
        }
    }
    return first_line_summary(lines.front());
}

std::expected<VersionOutput, VersionFailure> run_cli_version_command(std::string_view provider,
                                                                      const std::string& cli_path,
                                                                      std::chrono::milliseconds limit) {
    const std::string p(provider);
    child_command::Command command{.program = cli_path,
                                   .args = cli_command_args(provider, {"--version"}),
                                   .environment = cli_child_environment(provider, cli_path),
                                   .working_directory = std::nullopt,
                                   .time_limit = limit};
    auto ran = child_command::run(command);
    if (!ran) {
        return std::unexpected(VersionFailure{AgentCliProbeStatus::Failed,
                                              fmt::format("The {} CLI was found but could not be launched: {}", p,
                                                          first_line_summary(ran.error()))});
    }
    if (ran->timed_out) {
        return std::unexpected(VersionFailure{AgentCliProbeStatus::TimedOut,
                                              fmt::format("The {0} CLI was found, but `{0} --version` timed out.", p)});
    }
    if (ran->wait_error) {
        return std::unexpected(VersionFailure{AgentCliProbeStatus::Failed,
                                              fmt::format("The {} CLI was found but its version check failed: {}", p,
                                                          first_line_summary(*ran->wait_error))});
    }
    if (!ran->success()) {
        std::string status = ran->exit_code ? std::to_string(*ran->exit_code)
                                            : child_command::signal_description(ran->signal.value_or(0));
        auto summary = summarize_cli_output(ran->stderr_bytes);
        if (!summary) summary = summarize_cli_output(ran->stdout_bytes);
        return std::unexpected(VersionFailure{
            AgentCliProbeStatus::ExitedWithError,
            fmt::format("The {0} CLI was found, but `{0} --version` exited with code {1}{2}", p, status,
                        summary ? ": " + *summary : std::string())});
    }
    return VersionOutput{std::move(ran->stdout_bytes), std::move(ran->stderr_bytes)};
}

std::optional<std::string> wsl_windows_only_command(std::string_view provider, const AgentCliPathProbe& probe) {
    auto env = capture_process_discovery_env();
    if (!is_wsl_environment(env)) return std::nullopt;
    auto hit = resolve_command(provider, env, probe);
    if (hit && is_windows_mount_path(hit->path, probe)) return hit->path;
    return std::nullopt;
}

AgentCliProbeResult probe_provider_cli(std::string_view provider) {
    const std::string p(provider);
    auto found = find_provider_cli(provider);
    if (!found) {
        if (found.error() == binary_not_found) {
            AgentCliProbeResult r{AgentCliProbeStatus::Missing, std::nullopt, std::nullopt};
            if (auto w = wsl_windows_only_command(provider)) {
                r.message = fmt::format(
                    "`{0}` resolves only to a command on a mounted Windows drive through WSL interoperability ({1}). "
                    "Install the Linux {0} CLI inside this WSL distribution and retry.",
                    p, *w);
            }
            return r;
        }
        return {AgentCliProbeStatus::Invalid, std::nullopt,
                fmt::format("The configured {} CLI path is invalid: {}", p, binary_invalid)};
    }
    if (!is_absolute_path_named(found->path, provider)) {
        return {AgentCliProbeStatus::Invalid, std::nullopt, fmt::format("The resolved {} CLI path is invalid.", p)};
    }
    auto ran = run_cli_version_command(provider, found->path, probe_time_limit);
    if (!ran) return {ran.error().status, std::nullopt, std::move(ran.error().message)};
    auto version = parse_cli_version_output(ran->stdout_bytes);
    if (!version) version = parse_cli_version_output(ran->stderr_bytes);
    return {AgentCliProbeStatus::Ready, std::move(version), std::nullopt};
}

std::expected<AgentCliProbeResult, std::string> probe_provider_cli_by_name(std::string_view text_in) {
    auto p = normalize_provider_id(text_in);
    if (!p) return std::unexpected(p.error());
    return probe_provider_cli(*p);
}

std::map<std::string, AgentCliProbeResult> probe_all_provider_clis() {
    AgentCliProbeResult codex;
    auto worker = dovrel::thread::spawn("agent-cli-probe", [&codex](std::stop_token) { codex = probe_provider_cli("codex"); });
    AgentCliProbeResult claude = probe_provider_cli("claude");
    if (worker) worker->join();
    else codex = probe_provider_cli("codex");
    return {{"claude", std::move(claude)}, {"codex", std::move(codex)}};
}

}  // namespace dovrel::services::agent_cli_scan
