#pragma once
// Terminal frames on a paired device's gateway connection: each binary
// WebSocket message holds exactly one terminal data frame. The device's
// frames reach the terminal data server as a data connection's client
// frames, through a bounded inbound lane per connection; the server's frames
// for it go out one per binary message. Only sessions the device opened
// through the connection may be named. Overload never blocks the gateway's
// reader: the stream is torn down and the device told to retry.

#include "base/json.hpp"
#include "core/terminal_data/server.hpp"
#include "core/terminal_data/writer.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace dovrel::terminal_data {

inline constexpr std::uint64_t mobile_lane_byte_limit = 4'194'304;
inline constexpr std::size_t mobile_lane_frame_capacity = 128;
inline constexpr std::string_view mobile_busy_text = "Terminal is busy. Retry to restore its stream.";
inline constexpr std::string_view mobile_stream_error_method = "terminal:streamError";
inline constexpr std::string_view mobile_stream_unavailable_code = "TERMINAL_STREAM_UNAVAILABLE";
// Data connection ids of gateway streams start here, apart from the data socket's.
inline constexpr std::uint64_t mobile_connection_id_base = 1ull << 62;

// What the terminal stream needs of a gateway connection.
class MobileGatewayConnection {
public:
    virtual ~MobileGatewayConnection() = default;
    // One binary WebSocket message; false once the connection is closed.
    virtual bool send_binary(std::string bytes) = 0;
    // A JSON-RPC notification; false once the connection is closed.
    virtual bool send_notification(std::string_view method, json::value params) = 0;
};

// The gateway's connections by id; none for an unknown one.
using MobileGatewayLookup = std::function<std::shared_ptr<MobileGatewayConnection>(const std::string& connection_id)>;

class MobileTerminalStreams {
public:
    // How a lane hands a frame to the server (the server's request queue by default).
    using Submit = std::function<std::expected<void, std::string>(std::uint64_t data_connection_id, Frame frame)>;

    MobileTerminalStreams(std::shared_ptr<TerminalDataServer> server, MobileGatewayLookup lookup, Submit submit = nullptr);
    ~MobileTerminalStreams();
    MobileTerminalStreams(const MobileTerminalStreams&) = delete;
    MobileTerminalStreams& operator=(const MobileTerminalStreams&) = delete;

    // The device opened a session's stream on this connection. Errors:
    // "mobile terminal connection ID is required", "mobile terminal session
    // ID is required", "terminal lifecycle subscriber ID is required",
    // "mobile_gateway_connection_not_registered", "failed to spawn thread: ...".
    std::expected<void, std::string> open_mobile_terminal_stream(const std::string& connection_id,
                                                                 const std::string& session_id,
                                                                 const std::string& lifecycle_subscriber_id);
    // One inbound binary message; an error text for the gateway.
    std::expected<void, std::string> handle_mobile_binary_message(const std::string& connection_id, std::string_view bytes);
    void close_mobile_terminal_stream(const std::string& connection_id);
    bool has_stream(const std::string& connection_id) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;  // shared with the lanes' threads
};

}  // namespace dovrel::terminal_data
