// The Claude CLI's status-line usage capture: the CLI runs in a private PTY
// with a status-line command that copies its JSON input (with the
// account's rate limits) into a capture file; the screen is driven until
// the CLI shows its usage.

#include "base/spawn.hpp"
#include "core/domains/agent/claude_usage.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/services/agent_cli_scan.hpp"
#include "core/shared/child_command.hpp"
#include "core/shared/pty_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace dovrel::domains::agent::claude_usage {

namespace {

namespace fs = std::filesystem;
namespace pty = shared::pty_helpers;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_output_bytes = 262'144;
constexpr std::size_t max_capture_bytes = 262'144;
constexpr auto capture_limit = std::chrono::seconds(10);
constexpr std::string_view status_file_variable = "DOVREL_CLAUDE_USAGE_STATUS_FILE";
constexpr std::string_view status_line_command =
    R"(file="${DOVREL_CLAUDE_USAGE_STATUS_FILE:-}"; [ -n "$file" ] || exit 0; cat > "$file" 2>/dev/null || true; exit 0)";

std::string errno_text(int e) { return std::strerror(e); }

// Removes the capture directory on every way out once it exists.
struct CaptureDirectory {
    fs::path path;
    ~CaptureDirectory() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The CLI on its PTY: killed (its whole session) and reaped on every way out.
struct CliProcess {
    pid_t pid = -1;
    int master = -1;
    bool reaped = false;
    std::optional<int> exit_status;
    ~CliProcess() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (master >= 0) ::close(master);
    }
    // True once the child has ended (reaped here).
    bool exited() {
        if (reaped) return true;
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            exit_status = status;
            ::kill(-pid, SIGKILL);  // what it left behind in its session
        }
        return reaped;
    }
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

enum class CaptureRead { Captured, NotYet, Failed };

}  // namespace

std::string strip_ansi_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c != '\x1b') {
            if (c == '\r' || c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) break;
        const char kind = s[i + 1];
        i += 2;
        if (kind == '[') {  // CSI: parameters, then one final byte
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
            if (i < s.size()) ++i;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {  // strings: up to BEL or ST
            while (i < s.size() && s[i] != '\x07' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
            if (i < s.size()) i += s[i] == '\x07' ? 1 : 2;
        } else if (kind >= 0x20 && kind <= 0x2f) {  // nF: intermediates, then a final byte
            while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
            if (i < s.size()) ++i;
        }
    }
    return out;
}

std::expected<std::optional<ClaudeUsageSnapshot>, std::string> read_status_line_capture(const fs::path& path) {
    const auto failed = [](const std::string& why) {
        return std::unexpected("Failed to read Claude status-line usage payload: " + why);
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<ClaudeUsageSnapshot>();
        return failed(errno_text(errno));
    }
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return failed(errno_text(e));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > max_capture_bytes) {
            ::close(fd);
            return std::unexpected(std::string("Claude status-line usage payload exceeded the size limit."));
        }
    }
    ::close(fd);
    if (text::trim(bytes).empty()) return std::optional<ClaudeUsageSnapshot>();
    auto parsed = json::read(bytes);
    if (!parsed) return std::optional<ClaudeUsageSnapshot>();  // still being written
    ClaudeUsageSnapshot snapshot;
    if (const auto* limits = json::find(*parsed, "rate_limits"); limits != nullptr && limits->is_object()) {
        snapshot = parse_usage_snapshot(*limits, PercentRule::StatusLine, "statusline");
    }
    if (!snapshot.has_data()) return std::optional<ClaudeUsageSnapshot>();
    return std::optional<ClaudeUsageSnapshot>(std::move(snapshot));
}

std::expected<ClaudeUsageSnapshot, std::string> capture_status_line_usage() {
    auto found = services::agent_cli_scan::find_provider_cli("claude");
    const std::string program = found ? found->path : std::string("claude");
    if (!services::agent_cli_scan::is_absolute_path_named(program, "claude")) {
        return std::unexpected("Untrusted Claude CLI path: " + program +
                               ". Set CLAUDE_BIN/CLAUDE_PATH to an absolute claude binary path.");
    }

    CaptureDirectory directory;
    {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) return std::unexpected("Failed to create private Claude usage capture directory: " + ec.message());
        std::string pattern = (temp / "dovrel-claude-usage-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected("Failed to create private Claude usage capture directory: " + errno_text(errno));
        }
        directory.path = pattern;
    }
    const fs::path capture = directory.path / "capture.json";
    {
        int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected("Failed to create private Claude usage capture file: " + errno_text(errno));
        ::close(fd);
    }
    const std::string settings = json::write(
        json::object{{"statusLine", json::object{{"type", "command"}, {"command", json::text_value(status_line_command)}}}});

    CliProcess cli;
    cli.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (cli.master < 0 || ::grantpt(cli.master) != 0 || ::unlockpt(cli.master) != 0) {
        return std::unexpected("Failed to open PTY: " + errno_text(errno));
    }
    char slave_name[128];
    if (::ptsname_r(cli.master, slave_name, sizeof slave_name) != 0) return std::unexpected("Failed to open PTY: " + errno_text(errno));
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    ::ioctl(cli.master, TIOCSWINSZ, &size);

    auto env = services::agent_cli_scan::cli_child_environment("claude", program);
    child_command::set_variable(env, status_file_variable, capture.string());
    child_command::set_variable(env, "TERM", "xterm-256color");
    child_command::set_variable(env, "COLORTERM", "truecolor");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_storage{program, "--settings", settings};
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') ::posix_spawn_file_actions_addchdir_np(&actions, home);
    // A session of its own: the PTY becomes its controlling terminal.
    const ChildSpawnAttributes attr(ChildSpawnAttributes::Grouping::session);
    const int rc = ::posix_spawn(&cli.pid, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        cli.pid = -1;
        return std::unexpected("Failed to spawn PTY command: " + errno_text(rc));
    }

    pty::PtyReadChannel channel;
    const int master = cli.master;
    auto reader = thread::spawn("pty-usage-reader", [&channel, master](std::stop_token) { pty::pty_reader_loop(master, channel); });
    if (!reader) return std::unexpected("Failed to spawn PTY reader thread: " + reader.error().message());
    // Ends the CLI before the reader is joined, so that its read returns.
    struct StopReader {
        CliProcess& cli;
        pty::PtyReadChannel& channel;
        thread::Thread& reader;
        ~StopReader() {
            if (cli.pid > 0 && !cli.reaped) {
                ::kill(-cli.pid, SIGKILL);
                ::kill(cli.pid, SIGKILL);
                int status = 0;
                while (::waitpid(cli.pid, &status, 0) < 0 && errno == EINTR) {
                }
                cli.reaped = true;
            }
            channel.close_receiver();
            if (reader.joinable()) reader.join();
        }
    } stop_reader{cli, channel, *reader};

    std::string raw, cleaned;
    int stage = 0, escape_stage = 0;
    bool latched = false;
    std::optional<Clock::time_point> last_typing;
    const auto started = Clock::now();

    auto type_usage = [&]() -> bool {
        raw.clear();
        cleaned.clear();
        if (!write_all(master, "\x1b[200~/usage\x1b[201~")) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!write_all(master, "\x1b")) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!write_all(master, "\r")) return false;
        last_typing = Clock::now();
        return true;
    };
    auto from_capture = [&](std::string_view not_yet_message) -> std::optional<std::expected<ClaudeUsageSnapshot, std::string>> {
        auto read = read_status_line_capture(capture);
        if (!read) return std::unexpected(read.error());
        if (*read) return std::move(**read);
        if (!not_yet_message.empty()) return std::unexpected(std::string(not_yet_message));
        return std::nullopt;
    };

    for (;;) {
        if (auto done = from_capture("")) return std::move(*done);
        if (cli.exited()) return *from_capture("Claude exited before status-line rate limits were captured.");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + capture_limit - Clock::now());
        auto event = channel.receive(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(200)));
        if (event) {
            if (const auto* data = std::get_if<pty::PtyData>(&*event)) {
                const std::string decoded = text::decode_lossy_utf8(data->bytes);
                if (raw.size() + decoded.size() > max_output_bytes) {
                    return std::unexpected(std::string("Claude CLI output exceeded the usage capture size limit."));
                }
                raw += decoded;
                cleaned += strip_ansi_escapes(decoded);
            } else if (std::holds_alternative<pty::PtyEof>(*event) ||
                       (std::holds_alternative<pty::PtyError>(*event) && std::get<pty::PtyError>(*event).error == EIO)) {
                // A Linux PTY reports the end of its last writer as EIO.
                return *from_capture("PTY EOF before Claude status-line rate limits were captured.");
            } else {
                return std::unexpected("PTY read error: " + errno_text(std::get<pty::PtyError>(*event).error));
            }
        } else if (channel.sender_closed()) {
            return *from_capture("PTY EOF before Claude status-line rate limits were captured.");
        }

        if (Clock::now() - started >= capture_limit) {
            return std::unexpected(std::string("Timed out waiting for Claude status-line rate limits (10s)"));
        }
        const std::string screen = lower(cleaned);
        if (std::regex_search(cleaned, pty::trust_folder_pattern()) && std::regex_search(cleaned, pty::enter_to_confirm_pattern())) {
            return std::unexpected(std::string(
                "Claude CLI requires folder trust. Open Claude interactively to review the trust prompt, then retry usage refresh."));
        }
        for (auto phrase : {"not logged in", "please run /login", "please log in", "select login method"}) {
            if (screen.find(phrase) != std::string::npos) {
                return std::unexpected(
                    std::string("Claude CLI requires sign-in. Open agent settings to log in, then retry usage refresh."));
            }
        }
        const bool ready = screen.find("shift+tab") != std::string::npos || std::regex_search(raw, pty::try_hint_pattern());
        const bool usage_shown = screen.find("usage limits") != std::string::npos || screen.find("current session") != std::string::npos;
        if (stage == 0) {
            if (ready) {
                stage = 1;
                if (!type_usage()) return std::unexpected("PTY read error: " + errno_text(errno));
            }
            continue;
        }
        if (usage_shown || latched) {
            const auto since = Clock::now() - *last_typing;
            if (escape_stage < stage && since >= std::chrono::milliseconds(1500)) {
                (void)write_all(master, "\x1b");
                escape_stage = stage;
                latched = true;
            } else if (stage == 1 && since >= std::chrono::milliseconds(2500)) {
                latched = false;
                stage = 2;
                if (!type_usage()) return std::unexpected("PTY read error: " + errno_text(errno));
            } else {
                latched = true;
            }
        }
    }
}

}  // namespace dovrel::domains::agent::claude_usage
