#include "core/daemon/command_line.hpp"

#include "core/daemon/text.hpp"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace dovrel::daemon {
namespace {

struct OptionDef {
    std::string_view flag;
    std::string_view value_name;
    std::string_view env;
    std::string_view help;
};

constexpr OptionDef namespace_root_option{"--namespace-root", "NAMESPACE_ROOT", "DOVREL_CORE_DAEMON_NAMESPACE_ROOT",
                                           "Private directory that owns this daemon namespace lease"};

constexpr std::array<OptionDef, endpoint_count> endpoint_options = {{
    {"--socket-path", "SOCKET_PATH", "DOVREL_CORE_DAEMON_SOCKET_PATH", "Endpoint for the daemon RPC transport"},
    {"--events-socket-path", "EVENTS_SOCKET_PATH", "DOVREL_CORE_DAEMON_EVENTS_SOCKET_PATH",
     "Endpoint for daemon backend event subscriptions"},
    {"--terminal-socket-path", "TERMINAL_SOCKET_PATH", "DOVREL_CORE_DAEMON_TERMINAL_SOCKET_PATH",
     "Endpoint for daemon terminal event subscriptions"},
    {"--terminal-data-socket-path", "TERMINAL_DATA_SOCKET_PATH", "DOVREL_CORE_DAEMON_TERMINAL_DATA_SOCKET_PATH",
     "Endpoint for sequenced binary terminal input and output"},
    {"--chat-stream-socket-path", "CHAT_STREAM_SOCKET_PATH", "DOVREL_CORE_DAEMON_CHAT_STREAM_SOCKET_PATH",
     "Endpoint for bounded chat runtime delta batches"},
    {"--terminal-input-socket-path", "TERMINAL_INPUT_SOCKET_PATH", "DOVREL_CORE_DAEMON_TERMINAL_INPUT_SOCKET_PATH",
     "Endpoint for authenticated terminal input fast-lane frames"},
}};

constexpr std::array<std::string_view, endpoint_count> summary_keys = {
    "hasSocketPath",           "hasEventsSocketPath",     "hasTerminalSocketPath",
    "hasTerminalDataSocketPath", "hasChatStreamSocketPath", "hasTerminalInputSocketPath"};

template <class I>
std::optional<I> parse_decimal(std::string_view s, bool allow_minus) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+') {
        s.remove_prefix(1);
    } else if (s.front() == '-' && allow_minus) {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    if (negative) {
        auto limit = static_cast<std::uint64_t>(std::numeric_limits<I>::max()) + 1;
        if (magnitude > limit) return std::nullopt;
        return static_cast<I>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
    return static_cast<I>(magnitude);
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

void wipe_and_unset(const char* name) {
    if (char* v = std::getenv(name)) {
        // The value may live in the block the kernel shows in /proc/<pid>/environ;
        // overwrite it before dropping the variable.
        std::memset(v, 0, std::strlen(v));
    }
    ::unsetenv(name);
}

std::optional<std::string> take_secret(std::string_view name) {
    std::optional<std::string> out;
    if (auto v = process_env(name); v && !is_blank(*v)) out = std::string(trim(*v));
    std::string n(name);
    wipe_and_unset(n.c_str());
    std::string legacy = std::string(legacy_env_prefix) + n.substr(env_prefix.size());
    wipe_and_unset(legacy.c_str());
    return out;
}

}  // namespace

std::string_view endpoint_label_name(EndpointLabel label) {
    switch (label) {
        case EndpointLabel::rpc: return "rpc";
        case EndpointLabel::events: return "events";
        case EndpointLabel::terminal: return "terminal";
        case EndpointLabel::terminal_data: return "terminal-data";
        case EndpointLabel::chat_stream: return "chat-stream";
        case EndpointLabel::terminal_input: return "terminal-input";
    }
    return "unknown";
}

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
    CLI::App app{"", "dovrel-core-daemon"};
    app.set_help_flag("--help", "Print help");
    app.allow_extras(false);
    app.positionals_at_end(false);

    std::string root_value;
    std::array<std::string, endpoint_count> endpoint_values;
    auto add = [&](const OptionDef& def, std::string& target) {
        return app.add_option(std::string(def.flag), target, std::string(def.help))
            ->type_name(std::string(def.value_name))
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->expected(1)
            ->allow_extra_args(false);
    };
    auto* root_opt = add(namespace_root_option, root_value);
    std::array<CLI::Option*, endpoint_count> endpoint_opts{};
    for (std::size_t i = 0; i < endpoint_count; ++i) endpoint_opts[i] = add(endpoint_options[i], endpoint_values[i]);

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, app.help(), {}};
    } catch (const CLI::ParseError& e) {
        std::string err = "error: ";
        err += e.what();
        err += "\n\n";
        err += app.help();
        return CliExit{2, {}, std::move(err)};
    } catch (const std::exception& e) {
        return CliExit{2, {}, std::string("error: ") + e.what() + "\n"};
    }

    Cli cli;
    if (root_opt->count() > 0) cli.namespace_root = root_value;
    else cli.namespace_root = non_empty(env(namespace_root_option.env));
    for (std::size_t i = 0; i < endpoint_count; ++i) {
        if (endpoint_opts[i]->count() > 0) cli.endpoints[i] = endpoint_values[i];
        else cli.endpoints[i] = non_empty(env(endpoint_options[i].env));
    }
    return cli;
}

std::expected<StartupPaths, std::string> require_start_up_paths(const Cli& cli) {
    if (!cli.namespace_root) return std::unexpected(std::string("--namespace-root must be provided"));
    if (!cli.namespace_root->starts_with('/')) {
        return std::unexpected("--namespace-root must be absolute: " + *cli.namespace_root);
    }
    StartupPaths paths;
    paths.namespace_root = *cli.namespace_root;
    for (std::size_t i = 0; i < endpoint_count; ++i) {
        if (!cli.endpoints[i]) return std::unexpected(std::string(endpoint_options[i].flag) + " must be provided");
        paths.endpoints[i] = *cli.endpoints[i];
    }
    return paths;
}

std::expected<DesktopOwnerContract, std::string> read_desktop_owner_contract(const EnvLookup& env) {
    auto pid_text = env("DOVREL_CORE_DAEMON_OWNER_PID");
    auto instance_text = env("DOVREL_CORE_DAEMON_OWNER_INSTANCE_ID");
    auto mode_text = env("DOVREL_CORE_DAEMON_OWNER_MODE");
    auto fd_text = env("DOVREL_CORE_DAEMON_OWNER_FD");
    auto fail = [](std::string_view why) {
        return std::unexpected("invalid desktop daemon owner contract: " + std::string(why));
    };
    DesktopOwnerContract c;
    std::optional<std::uint32_t> pid;
    if (pid_text) pid = parse_decimal<std::uint32_t>(trim(*pid_text), false);
    if (!pid) return fail("desktop daemon owner pid is required");
    c.owner_pid = *pid;
    if (!instance_text || is_blank(*instance_text)) return fail("desktop daemon owner instance id is required");
    c.owner_instance_id = std::string(trim(*instance_text));
    if (!mode_text || *mode_text != owner_mode_desktop) return fail("desktop daemon owner mode must be desktop");
    c.owner_mode = *mode_text;
    std::optional<std::int32_t> fd;
    if (fd_text) fd = parse_decimal<std::int32_t>(trim(*fd_text), true);
    if (!fd) return fail("desktop daemon owner-death fd is required");
    c.owner_death_fd = *fd;
    return c;
}

std::expected<void, std::string> adopt_owner_death_fd(int fd) {
    auto fail = [fd](std::string_view why) {
        return std::unexpected("invalid desktop daemon owner contract: desktop daemon owner-death fd " +
                               std::to_string(fd) + " " + std::string(why));
    };
    if (fd < 0) return fail("is not an open descriptor");
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail("is not an open descriptor");
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return fail("is not a pipe or socket");
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail("cannot be marked close-on-exec");
    return {};
}

std::expected<std::string, std::string> read_daemon_instance_id(const EnvLookup& env) {
    constexpr std::string_view name = "DOVREL_CORE_DAEMON_INSTANCE_ID";
    auto v = env(name);
    if (!v) return std::unexpected(std::string(name) + " must be provided");
    auto t = trim(*v);
    if (t.empty()) return std::unexpected(std::string(name) + " must not be empty");
    return std::string(t);
}

std::optional<std::string> read_runtime_generation_id(const EnvLookup& env) {
    auto v = env("DOVREL_NATIVE_RUNTIME_GENERATION_ID");
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

json::object startup_summary(const Cli& cli) {
    json::object o;
    o["namespaceRoot"] = cli.namespace_root ? json::value(*cli.namespace_root) : json::value("");
    for (std::size_t i = 0; i < endpoint_count; ++i) {
        o[summary_keys[i]] = cli.endpoints[i].has_value() && !is_blank(*cli.endpoints[i]);
    }
    return o;
}

void migrate_legacy_environment() {
    std::vector<std::pair<std::string, std::string>> snapshot;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        snapshot.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [name, value] : snapshot) {
        if (!valid_utf8(name) || !name.starts_with(legacy_env_prefix) || value.empty()) continue;
        std::string target = std::string(env_prefix) + name.substr(legacy_env_prefix.size());
        const char* current = std::getenv(target.c_str());
        if (current && *current) continue;
        ::setenv(target.c_str(), value.c_str(), 1);
    }
}

StartupSecrets take_startup_secrets() {
    StartupSecrets s;
    s.client_token = take_secret("DOVREL_CORE_DAEMON_CLIENT_TOKEN");
    s.database_key_hex = take_secret("DOVREL_CORE_DAEMON_DB_KEY_HEX");
    return s;
}

}  // namespace dovrel::daemon
