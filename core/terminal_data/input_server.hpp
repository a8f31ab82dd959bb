#pragma once
// The terminal input socket's per-connection server: a `Hello` carrying the
// client token within 5 s, then one `Input` frame at a time, each answered
// with its result (and any results queued on the connection's route) before
// the next is read.

#include "core/terminal_data/input_service.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dovrel::terminal_data {

inline constexpr auto input_handshake_deadline = std::chrono::seconds(5);

struct TerminalInputConnection {
    int fd = -1;  // owned: closed when the connection ends
    std::shared_ptr<const std::string> expected_token;  // none or empty matches nothing
    std::shared_ptr<TerminalInputService> service;
    std::shared_ptr<TaskTerminalInputGateHolder> gate;
    std::uint64_t connection_id = 0;
};

// Compares in time independent of where the first difference lies.
bool input_token_equals(std::string_view a, std::string_view b);

// Runs one connection from handshake to close, then closes the socket.
void serve_terminal_input_connection(TerminalInputConnection connection);

}  // namespace dovrel::terminal_data
