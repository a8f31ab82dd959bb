#pragma once
// Black-box support: start the built dovrel-core-daemon on a fresh namespace
// in a temporary directory, as its owner would, and talk NDJSON to its
// sockets.

#include "base/json.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::dovrel::testing::TempDir;

// The built executable `name` ("dovrel-core-daemon", ...).
fs::path built_executable(std::string_view name);

struct DaemonOptions {
    fs::path executable = built_executable("dovrel-core-daemon");
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;  // added to or replacing the defaults
    std::vector<std::string> unset_env;      // default variables to leave out
    bool with_endpoint_flags = true;         // pass the seven options as flags
    // Soft and hard limit of open descriptors the process starts with
    // (none: inherited).
    std::optional<std::uint64_t> descriptor_limit;
};

// One daemon process and its owner side: the test process is the owner and
// holds the peer of the owner-death pipe.
class Daemon {
public:
    explicit Daemon(const fs::path& namespace_root);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the process; false when exec failed.
    bool start(const DaemonOptions& options = {});
    // Waits until the RPC socket accepts connections or the process exits.
    bool wait_ready(std::chrono::milliseconds timeout = 10s);

    const fs::path& root() const { return root_; }
    fs::path socket(std::string_view endpoint) const;  // "rpc", "events", "terminal", ...
    const std::string& client_token() const { return token_; }
    pid_t pid() const { return pid_; }

    // Closes the owner's end of the owner-death pipe.
    void drop_owner();
    void signal(int sig);
    // Waits for exit; the exit status, or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    std::string stderr_text() const;
    std::string stdout_text() const;

private:
    fs::path root_;
    std::string token_;
    pid_t pid_ = -1;
    int owner_fd_ = -1;
    std::optional<int> status_;
};

// A newline-delimited JSON connection to a Unix socket.
class NdjsonClient {
public:
    NdjsonClient() = default;
    ~NdjsonClient();
    NdjsonClient(const NdjsonClient&) = delete;
    NdjsonClient& operator=(const NdjsonClient&) = delete;

    bool connect(const fs::path& path, std::chrono::milliseconds timeout = 5s);
    bool send_line(std::string_view line);
    bool send(const json::value& v) { return send_line(json::write(v)); }
    // The next line without its newline; nullopt on timeout or end of stream.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5s);
    std::optional<json::value> read_json(std::chrono::milliseconds timeout = 5s);
    // Sends a request and reads lines until the response with the same id.
    std::optional<json::value> call(const json::value& request, std::chrono::milliseconds timeout = 5s);
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace dovrel::e2e
