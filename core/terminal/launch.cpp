#include "core/terminal/launch.hpp"

#include "base/json.hpp"
#include "base/uuid.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace dovrel::terminal {

namespace {

constexpr std::array<std::string_view, 3> purpose_names = {"interactive", "automation", "agent"};
constexpr std::array<std::string_view, 9> code_names = {
    "conpty_unavailable",     "terminal_shell_not_found",     "terminal_cwd_invalid",
    "agent_binary_not_found", "agent_binary_invalid",         "terminal_spawn_failed",
    "terminal_process_spawn_failed", "terminal_io_failed",    "terminal_environment_mismatch"};
constexpr std::array<std::string_view, 6> resource_names = {"system_memory", "file_descriptors", "process_limit",
                                                            "handles",       "system_resources", "unknown"};

std::string trim_copy(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Trimmed; empty counts as absent.
std::optional<std::string> present(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = trim_copy(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string last_component(std::string_view path) {
    auto p = path.find_last_of("/\\");
    return trim_copy(p == std::string_view::npos ? path : path.substr(p + 1));
}

bool is_wsl_path(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    p = ascii_lower(p);
    return p.starts_with("\\\\wsl$\\") || p.starts_with("\\\\wsl.localhost\\");
}

TerminalLaunchError base_error(const TerminalLaunchRequest& r, TerminalLaunchErrorCode code, std::string detail) {
    TerminalLaunchError e;
    e.code = code;
    e.environment_id = r.environment_id;
    e.purpose = r.purpose;
    e.env_key_count = r.environment.entries.size();
    e.redacted_detail = std::move(detail);
    return e;
}

std::expected<std::string, TerminalLaunchError> working_directory(const TerminalLaunchRequest& r,
                                                                  const AgentCliPathProbe& probe) {
    using C = TerminalLaunchErrorCode;
    if (auto cwd = present(r.explicit_cwd)) {
        if (r.windows_host && is_wsl_path(*cwd)) {
            auto e = base_error(r, C::terminal_environment_mismatch, "cwd belongs to WSL");
            e.cwd = *cwd;
            return std::unexpected(e);
        }
        if (probe.is_dir(*cwd)) return *cwd;
        auto e = base_error(r, C::terminal_cwd_invalid, "explicit cwd is invalid");
        e.cwd = *cwd;
        return std::unexpected(e);
    }
    if (auto cwd = present(r.workspace_cwd)) {
        if (r.windows_host && is_wsl_path(*cwd)) {
            auto e = base_error(r, C::terminal_environment_mismatch, "workspace cwd belongs to WSL");
            e.cwd = *cwd;
            return std::unexpected(e);
        }
        if (probe.is_dir(*cwd)) return *cwd;
    }
    std::vector<std::string> candidates;
    auto add = [&](std::optional<std::string> c) {
        c = present(c);
        if (c && std::find(candidates.begin(), candidates.end(), *c) == candidates.end()) candidates.push_back(*c);
    };
    add(r.profile_cwd);
    if (r.windows_host) {
        add(r.environment.get("USERPROFILE"));
        auto drive = r.environment.get("HOMEDRIVE");
        auto path = r.environment.get("HOMEPATH");
        if (drive && path) add(*drive + *path);
    } else {
        add(r.environment.get("HOME"));
        add(std::string("/"));
    }
    for (const auto& c : candidates) {
        if (r.windows_host && is_wsl_path(c)) {
            auto e = base_error(r, C::terminal_environment_mismatch, "profile cwd belongs to WSL");
            e.cwd = c;
            return std::unexpected(e);
        }
        if (probe.is_dir(c)) return c;
    }
    return std::unexpected(base_error(r, C::terminal_cwd_invalid, "no valid working directory"));
}

std::string unix_default_shell(const TerminalLaunchRequest& r, const AgentCliPathProbe& probe) {
    if (auto shell = r.environment.get("SHELL"); shell && !shell->empty() && probe.is_file(*shell)) return *shell;
    for (std::string_view s : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
        if (probe.is_file(s)) return std::string(s);
    }
    return "/bin/sh";
}

enum class WindowsShellFamily { power_shell, command_prompt, other };

WindowsShellFamily family_of(std::string_view path) {
    auto name = ascii_lower(last_component(path));
    if (name == "pwsh.exe" || name == "powershell.exe") return WindowsShellFamily::power_shell;
    if (name == "cmd.exe") return WindowsShellFamily::command_prompt;
    return WindowsShellFamily::other;
}

// The integration script that a PowerShell shell runs at start (encoded).
constexpr std::string_view power_shell_integration_script = R"PS($script:DovrelNonce = $env:DOVREL_SHELL_INTEGRATION_NONCE
Remove-Item Env:DOVREL_SHELL_INTEGRATION_NONCE -ErrorAction SilentlyContinue
if ([string]::IsNullOrWhiteSpace($script:DovrelNonce) -or $ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { return }
function global:__DovrelEscape([string]$value) {
  $sb = [System.Text.StringBuilder]::new()
  foreach ($b in [System.Text.Encoding]::UTF8.GetBytes($value)) {
    if ($b -eq 92) { [void]$sb.Append('\\') }
    elseif ($b -lt 32 -or $b -eq 59) { [void]$sb.Append(('\x{0:x2}' -f $b)) }
    else { [void]$sb.Append([char]$b) }
  }
  $sb.ToString()
}
$script:DovrelCommandRunning = $false
$script:DovrelPreviousPrompt = $function:prompt
function global:prompt {
  $code = if ($?) { 0 } else { 1 }
  $e = [char]27; $bel = [char]7
  $out = ''
  if ($script:DovrelCommandRunning) { $out += "$e]633;D;$code$bel"; $script:DovrelCommandRunning = $false }
  $out += "$e]633;P;DovrelNonce=$($script:DovrelNonce)$bel"
  if ($PWD.Provider.Name -eq 'FileSystem') { $out += "$e]633;P;Cwd=$(__DovrelEscape $PWD.ProviderPath)$bel" }
  $out += "$e]633;A$bel"
  $text = if ($script:DovrelPreviousPrompt) { & $script:DovrelPreviousPrompt } else { "PS $($executionContext.SessionState.Path.CurrentLocation)> " }
  $out + $text + "$e]633;B$bel"
}
try {
  if (Test-Path Function:\PSConsoleHostReadLine) {
    $script:DovrelReadLine = $function:PSConsoleHostReadLine
    function global:PSConsoleHostReadLine {
      $line = & $script:DovrelReadLine
      if (-not [string]::IsNullOrWhiteSpace($line)) {
        $e = [char]27; $bel = [char]7
        [Console]::Write("$e]633;E;$(__DovrelEscape $line);$($script:DovrelNonce)$bel$e]633;C$bel")
        $script:DovrelCommandRunning = $true
      }
      $line
    }
  }
} catch { }
)PS";

std::string base64(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// UTF-16LE of ASCII/UTF-8 text (the script is ASCII).
std::string utf16le(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

struct ProgramAndArgs {
    std::string program;
    std::vector<std::string> args;
};

std::expected<ProgramAndArgs, TerminalLaunchError> unix_shell(TerminalLaunchRequest& r, const AgentCliPathProbe& probe) {
    if (auto* shell = std::get_if<LaunchShell>(&r.command)) {
        if (auto path = present(shell->explicit_path)) {
            if (probe.is_file(*path)) return ProgramAndArgs{*path, {}};
            if (auto found = probe.find_executable(*path, r.environment)) return ProgramAndArgs{*found, {}};
            auto e = base_error(r, TerminalLaunchErrorCode::terminal_shell_not_found, "explicit Unix shell was not found");
            e.set_executable_basename_from(*path);
            return std::unexpected(e);
        }
        return ProgramAndArgs{unix_default_shell(r, probe), {}};
    }
    const auto& cmd = std::get<LaunchShellCommand>(r.command);
    std::string line = cmd.command_line;
    if (cmd.keep_open) line += "; exec \"$SHELL\" -l";
    return ProgramAndArgs{unix_default_shell(r, probe), {"-l", "-c", std::move(line)}};
}

std::expected<ProgramAndArgs, TerminalLaunchError> windows_shell(TerminalLaunchRequest& r,
                                                                 const AgentCliPathProbe& probe) {
    using C = TerminalLaunchErrorCode;
    std::string path;
    auto system_root = present(r.environment.get("SystemRoot")).value_or("C:\\Windows");
    const auto* shell = std::get_if<LaunchShell>(&r.command);
    if (auto explicit_path = shell ? present(shell->explicit_path) : std::nullopt) {
        if (probe.is_file(*explicit_path)) {
            path = *explicit_path;
        } else {
            std::optional<std::string> found;
            if (explicit_path->find_first_of("\\/:") == std::string::npos) {
                found = probe.find_executable(*explicit_path, r.environment);
            }
            if (!found) {
                auto e = base_error(r, C::terminal_shell_not_found, "explicit Windows shell was not found");
                e.set_executable_basename_from(*explicit_path);
                return std::unexpected(e);
            }
            path = *found;
        }
    } else if (auto pwsh = probe.find_executable("pwsh.exe", r.environment)) {
        path = *pwsh;
    } else if (auto ps = system_root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"; probe.is_file(ps)) {
        path = ps;
    } else if (auto comspec = present(r.environment.get("COMSPEC")); comspec && probe.is_file(*comspec)) {
        path = *comspec;
    } else if (auto cmd = system_root + "\\System32\\cmd.exe"; probe.is_file(cmd)) {
        path = cmd;
    } else {
        return std::unexpected(base_error(r, C::terminal_shell_not_found, "no Windows shell candidate was found"));
    }
    auto family = family_of(path);
    if (shell) {
        ProgramAndArgs out{path, {}};
        if (family == WindowsShellFamily::command_prompt) out.args = {"/d"};
        auto nonce = uuid::v4();
        if (family == WindowsShellFamily::power_shell) {
            out.args = {"-NoExit", "-EncodedCommand", base64(utf16le(power_shell_integration_script))};
            r.environment.set("DOVREL_SHELL_INTEGRATION_KIND", "powershell");
            r.environment.set("DOVREL_SHELL_INTEGRATION_NONCE", nonce);
        } else if (family == WindowsShellFamily::command_prompt) {
            auto previous = r.environment.get("PROMPT");
            std::string prompt = "$E]633;P;DovrelNonce=" + nonce + "$E\\$E]633;P;Cwd=$P$E\\$E]633;A$E\\$E]633;B$E\\" +
                                 (previous && !previous->empty() ? *previous : std::string("$P$G"));
            r.environment.set("DOVREL_SHELL_INTEGRATION_KIND", "command_prompt");
            r.environment.set("DOVREL_SHELL_INTEGRATION_NONCE", nonce);
            r.environment.set("PROMPT", std::move(prompt));
        }
        return out;
    }
    const auto& cmd = std::get<LaunchShellCommand>(r.command);
    switch (family) {
        case WindowsShellFamily::power_shell:
            return ProgramAndArgs{path, {"-NoLogo", cmd.keep_open ? "-NoExit" : "-NoProfile", "-Command", cmd.command_line}};
        case WindowsShellFamily::command_prompt:
            return ProgramAndArgs{path, {"/d", "/s", cmd.keep_open ? "/k" : "/c", cmd.command_line}};
        case WindowsShellFamily::other: break;
    }
    return std::unexpected(
        base_error(r, C::terminal_shell_not_found, "explicit Windows shell family is unsupported for command mode"));
}

bool is_absolute_for(std::string_view p, bool windows) {
    if (!windows) return p.starts_with("/");
    if (p.starts_with("\\\\") || p.starts_with("//")) return true;
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

bool matches_program_name(std::string_view path, std::string_view provider) {
    auto name = ascii_lower(last_component(path));
    if (name == provider) return true;
    for (std::string_view ext : {"exe", "com", "cmd", "bat", "ps1"}) {
        if (name == std::string(provider) + "." + std::string(ext)) return true;
    }
    return false;
}

enum class Validation { valid, invalid, not_found };

Validation validate_agent_executable(std::string_view candidate, std::string_view provider, bool windows,
                                     const AgentCliPathProbe& probe) {
    auto t = trim_copy(candidate);
    if (t.empty() || !is_absolute_for(t, windows) || !matches_program_name(t, provider)) return Validation::invalid;
    return probe.is_file(t) ? Validation::valid : Validation::not_found;
}

std::vector<std::string> install_candidates(std::string_view provider, const LaunchEnvironment& env) {
    std::vector<std::string> out;
    std::string name(provider);
    if (auto home = present(env.get("HOME"))) {
        if (provider == "claude") out.push_back(*home + "/.claude/local/claude");
        out.push_back(*home + "/.local/bin/" + name);
        out.push_back(*home + "/.npm-global/bin/" + name);
        out.push_back(*home + "/.bun/bin/" + name);
    }
    out.push_back("/usr/local/bin/" + name);
    out.push_back("/opt/homebrew/bin/" + name);
    out.push_back("/usr/bin/" + name);
    if (provider == "codex") {
        if (auto dir = present(env.get("CODEX_INSTALL_DIR"))) out.push_back(*dir + "/" + name);
    }
    if (auto dir = present(env.get("npm_config_prefix"))) out.push_back(*dir + "/bin/" + name);
    if (auto dir = present(env.get("PNPM_HOME"))) out.push_back(*dir + "/" + name);
    if (auto dir = present(env.get("VOLTA_HOME"))) out.push_back(*dir + "/bin/" + name);
    if (auto dir = present(env.get("ASDF_DATA_DIR"))) out.push_back(*dir + "/shims/" + name);
    return out;
}

std::expected<ProgramAndArgs, TerminalLaunchError> exec_program(TerminalLaunchRequest& r, const AgentCliPathProbe& probe) {
    auto& exec = std::get<LaunchExec>(r.command);
    auto fail = [&](TerminalLaunchErrorCode code, std::string detail) {
        auto e = base_error(r, code, std::move(detail));
        e.set_executable_basename_from(exec.program);
        e.arg_count = exec.args.size();
        return std::unexpected(e);
    };
    if (exec.managed_provider && is_managed_agent_provider(*exec.managed_provider)) {
        auto provider = ascii_lower(trim_copy(*exec.managed_provider));
        const bool windows = r.environment.windows;
        std::optional<Validation> remembered;
        auto consider = [&](std::string_view candidate) -> std::optional<std::string> {
            auto v = validate_agent_executable(candidate, provider, windows, probe);
            if (v == Validation::valid) return trim_copy(candidate);
            if (v == Validation::invalid) remembered = Validation::invalid;
            else if (!remembered) remembered = Validation::not_found;
            return std::nullopt;
        };
        std::optional<std::string> chosen;
        auto upper = ascii_upper(provider);
        for (auto var : {upper + "_BIN", upper + "_PATH"}) {
            if (chosen) break;
            if (auto value = r.environment.get(var); value && !value->empty()) chosen = consider(*value);
        }
        if (!chosen) {
            if (auto found = probe.find_executable(provider, r.environment)) chosen = consider(*found);
        }
        if (!chosen) {
            for (const auto& c : install_candidates(provider, r.environment)) {
                if ((chosen = consider(c))) break;
            }
        }
        if (!chosen) {
            auto code = remembered == Validation::invalid ? TerminalLaunchErrorCode::agent_binary_invalid
                                                          : TerminalLaunchErrorCode::agent_binary_not_found;
            return fail(code, "managed agent executable was not found in the final launch environment");
        }
        return ProgramAndArgs{*chosen, exec.args};
    }
    if (probe.is_file(exec.program)) return ProgramAndArgs{exec.program, exec.args};
    if (exec.program.find('/') == std::string::npos) {
        if (auto found = probe.find_executable(exec.program, r.environment)) return ProgramAndArgs{*found, exec.args};
    }
    return fail(TerminalLaunchErrorCode::agent_binary_not_found, "direct executable was not found");
}

bool stat_is(std::string_view path, mode_t type) {
    struct ::stat st {};
    std::string p(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

std::string_view purpose_name(TerminalLaunchPurpose purpose) { return purpose_names[static_cast<std::size_t>(purpose)]; }
std::string_view error_code_name(TerminalLaunchErrorCode code) { return code_names[static_cast<std::size_t>(code)]; }
std::string_view resource_name(ProcessSpawnResource resource) {
    return resource_names[static_cast<std::size_t>(resource)];
}

std::optional<TerminalLaunchErrorCode> parse_error_code(std::string_view name) {
    for (std::size_t i = 0; i < code_names.size(); ++i) {
        if (code_names[i] == name) return static_cast<TerminalLaunchErrorCode>(i);
    }
    return std::nullopt;
}

bool is_retryable(TerminalLaunchErrorCode code) {
    using C = TerminalLaunchErrorCode;
    return code == C::terminal_spawn_failed || code == C::terminal_process_spawn_failed || code == C::terminal_io_failed;
}

void TerminalLaunchError::set_executable_basename_from(std::string_view path) {
    auto name = last_component(path);
    if (name.empty()) executable_basename.reset();
    else executable_basename = std::move(name);
}

std::string terminal_spawn_error_json(const TerminalLaunchError& e) {
    auto text_or_null = [](const std::optional<std::string>& s) {
        return s ? json::text_value(*s) : json::value(nullptr);
    };
    json::object o;
    o["code"] = json::text_value(error_code_name(e.code));
    o["environmentId"] = json::text_value(e.environment_id);
    o["purpose"] = json::text_value(purpose_name(e.purpose));
    o["executableBasename"] = text_or_null(e.executable_basename);
    o["cwd"] = text_or_null(e.cwd);
    o["argCount"] = e.arg_count;
    o["envKeyCount"] = e.env_key_count;
    o["redactedDetail"] = text_or_null(e.redacted_detail);
    o["processSpawnResource"] =
        e.process_spawn_resource ? json::text_value(resource_name(*e.process_spawn_resource)) : json::value(nullptr);
    o["nativeErrorCode"] = e.native_error_code ? json::value(*e.native_error_code) : json::value(nullptr);
    return std::string(terminal_error_prefix) + json::write(json::value(std::move(o)));
}

std::optional<TerminalLaunchError> parse_terminal_launch_error(std::string_view text) {
    if (!text.starts_with(terminal_error_prefix)) return std::nullopt;
    auto v = json::read(text.substr(terminal_error_prefix.size()));
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    auto str = [&](std::string_view key) -> std::optional<std::string> {
        const auto* f = json::find(o, key);
        if (!f || !f->is_string()) return std::nullopt;
        return std::string(f->get_string());
    };
    auto num = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto* f = json::find(o, key);
        if (!f) return std::nullopt;
        if (f->is_int64()) return f->get_int64();
        if (f->is_uint64()) return static_cast<std::int64_t>(f->get_uint64());
        return std::nullopt;
    };
    auto code = str("code");
    if (!code) return std::nullopt;
    auto parsed = parse_error_code(*code);
    if (!parsed) return std::nullopt;
    TerminalLaunchError e;
    e.code = *parsed;
    e.environment_id = str("environmentId").value_or("");
    auto purpose = str("purpose").value_or("interactive");
    for (std::size_t i = 0; i < purpose_names.size(); ++i) {
        if (purpose_names[i] == purpose) e.purpose = static_cast<TerminalLaunchPurpose>(i);
    }
    e.executable_basename = str("executableBasename");
    e.cwd = str("cwd");
    e.arg_count = static_cast<std::uint64_t>(num("argCount").value_or(0));
    e.env_key_count = static_cast<std::uint64_t>(num("envKeyCount").value_or(0));
    e.redacted_detail = str("redactedDetail");
    if (auto r = str("processSpawnResource")) {
        for (std::size_t i = 0; i < resource_names.size(); ++i) {
            if (resource_names[i] == *r) e.process_spawn_resource = static_cast<ProcessSpawnResource>(i);
        }
    }
    if (auto n = num("nativeErrorCode")) e.native_error_code = static_cast<std::int32_t>(*n);
    return e;
}

std::optional<std::string> LaunchEnvironment::get(std::string_view name) const {
    for (const auto& [k, v] : entries) {
        if (windows ? iequal(k, name) : k == name) return v;
    }
    return std::nullopt;
}

void LaunchEnvironment::set(std::string name, std::string value) {
    for (auto& [k, v] : entries) {
        if (iequal(k, name)) {
            v = std::move(value);
            return;
        }
    }
    entries.emplace_back(std::move(name), std::move(value));
}

bool AgentCliPathProbe::is_file(std::string_view path) const { return stat_is(path, S_IFREG); }
bool AgentCliPathProbe::is_dir(std::string_view path) const { return stat_is(path, S_IFDIR); }

std::optional<std::string> AgentCliPathProbe::find_executable(std::string_view name, const LaunchEnvironment& env) const {
    auto path = env.get("PATH");
    if (!path) path = env.get("Path");
    if (!path || name.empty()) return std::nullopt;
    const char sep = env.windows ? ';' : ':';
    std::string_view rest(*path);
    while (true) {
        auto p = rest.find(sep);
        auto dir = rest.substr(0, p);
        if (!dir.empty()) {
            std::string candidate(dir);
            if (!candidate.ends_with('/') && !candidate.ends_with('\\')) candidate += env.windows ? '\\' : '/';
            candidate += name;
            if (is_file(candidate)) return candidate;
        }
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p + 1);
    }
    return std::nullopt;
}

const AgentCliPathProbe& filesystem_probe() {
    static const AgentCliPathProbe probe;
    return probe;
}

bool is_managed_agent_provider(std::string_view provider) {
    auto t = ascii_lower(trim_copy(provider));
    return t == "codex" || t == "claude";
}

std::expected<TerminalLaunchPlan, TerminalLaunchError> build_terminal_launch_plan(TerminalLaunchRequest request,
                                                                                  const AgentCliPathProbe& probe) {
    // The launch environment is a map ordered by its normalised names.
    std::stable_sort(request.environment.entries.begin(), request.environment.entries.end(),
                     [w = request.environment.windows](const auto& a, const auto& b) {
                         return w ? ascii_upper(a.first) < ascii_upper(b.first) : a.first < b.first;
                     });
    auto cwd = working_directory(request, probe);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    std::expected<ProgramAndArgs, TerminalLaunchError> chosen;
    if (std::holds_alternative<LaunchExec>(request.command)) chosen = exec_program(request, probe);
    else if (request.windows_host) chosen = windows_shell(request, probe);
    else chosen = unix_shell(request, probe);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    TerminalLaunchPlan plan;
    plan.program = std::move(chosen->program);
    plan.args = std::move(chosen->args);
    plan.cwd = std::move(*cwd);
    plan.env = std::move(request.environment.entries);
    plan.environment_id = std::move(request.environment_id);
    plan.purpose = request.purpose;
    return plan;
}

}  // namespace dovrel::terminal
