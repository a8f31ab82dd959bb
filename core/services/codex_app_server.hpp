#pragma once
// A short-lived Codex CLI in its app-server mode, spoken to with
// newline-delimited JSON-RPC 2.0 over the child's standard input and output.
// Model discovery and the usage fetch start one, send a few requests and
// close it.
//
// The child runs in a process group of its own; closing the client (or
// dropping it) kills the whole group and reaps the child, so Codex's native
// binary never outlives its launcher. Standard output is read by a reader
// thread into a bounded queue of lines; a line longer than
// `max_response_line_bytes` fails the exchange waiting for it. Standard error
// is drained and dropped.
//
//   auto client = codex_app_server::start_app_server_client();
//   if (!client) return fail(client.error());
//   auto models = (*client)->send_request("model/list", params);
//   (*client)->close();  // also done by the destructor

#include "base/json.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::codex_app_server {

inline constexpr std::chrono::milliseconds request_timeout{10'000};
inline constexpr std::size_t max_response_line_bytes = 16 * 1024 * 1024;
// Lines read ahead of the exchange that consumes them; the reader waits
// (and so does the child) while the queue is full.
inline constexpr std::size_t max_queued_lines = 1024;

inline constexpr std::string_view timed_out_message = "Timed out waiting for Codex app-server response.";
inline constexpr std::string_view exited_message = "Codex app-server exited before returning a response.";
inline constexpr std::string_view malformed_prefix = "Malformed Codex app-server JSON-RPC response: ";

struct CodexAppServerError {
    std::string message;
    std::optional<std::chrono::duration<double>> retry_after;  // seconds
};

CodexAppServerError client_error(std::string message);

// The retry-after of an error object's `data` (`retryAfter`, else
// `retry_after`), in seconds; none for anything but a non-negative finite
// number below 2^64.
std::optional<std::chrono::duration<double>> retry_after_of(const json::value& error);

// What the client starts: the program and its arguments, working directory
// and environment. `default_launch` builds Codex's own.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::string working_directory;
    std::vector<std::string> environment;
};
std::expected<Launch, std::string> default_launch();

class CodexAppServerClient {
public:
    struct State;
    explicit CodexAppServerClient(std::unique_ptr<State> state);
    ~CodexAppServerClient();
    CodexAppServerClient(const CodexAppServerClient&) = delete;
    CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

    // Sends one request with a fresh id and waits at most `request_timeout`
    // for its response: the `result`, or the error.
    std::expected<json::value, CodexAppServerError> send_request(std::string_view method, const json::value& params);
    std::expected<json::value, CodexAppServerError> exchange_request(const std::string& id, std::string_view method,
                                                                     const json::value& params,
                                                                     std::chrono::steady_clock::time_point deadline);
    // Kills the child's process group, reaps it and ends the reader threads.
    void close();
    int pid() const;

private:
    std::unique_ptr<State> state_;
};

// Starts Codex (or `launch`) and performs the `initialize` handshake.
std::expected<std::unique_ptr<CodexAppServerClient>, std::string> start_app_server_client();
std::expected<std::unique_ptr<CodexAppServerClient>, std::string> start_app_server_client(const Launch& launch);

}  // namespace dovrel::services::codex_app_server
