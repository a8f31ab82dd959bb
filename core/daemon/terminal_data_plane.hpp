#pragma once
// The daemon's terminal data plane: the one terminal data server, the PTY
// output sink that publishes into it, and the terminal data socket's
// connection handler.

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/health.hpp"
#include "core/daemon/terminal_lifecycle.hpp"
#include "core/terminal/actor.hpp"
#include "core/terminal/io_reactor.hpp"
#include "core/terminal_data/input_queues.hpp"
#include "core/terminal_data/input_service.hpp"
#include "core/terminal_data/server.hpp"

#include <expected>
#include <memory>
#include <string>

namespace dovrel::daemon {

// The input side of the data plane: which sink takes each session's input,
// the one terminal input service, and the task terminal input gate it asks.
struct TerminalInputPlane {
    std::shared_ptr<terminal_data::DataPlaneSessionRegistry> registry;
    std::shared_ptr<terminal_data::TerminalInputService> service;
    std::shared_ptr<terminal_data::TaskTerminalInputGateHolder> gate;
    // The remote sessions' input queues, started by the first remote route
    // (`terminal_data::open_remote_terminal_route`).
    std::shared_ptr<terminal_data::DataPlaneInputQueuesSlot> queues;
};

// Live terminal input connections, at most; a further one is answered
// "INPUT_CAPACITY" and closed.
inline constexpr std::uint64_t max_terminal_input_connections = 256;

// Creates the input service and installs the terminal input socket's handler.
std::expected<TerminalInputPlane, std::string> start_terminal_input_plane(const DaemonState& state);

// Creates the server and installs the terminal data socket's handler; with
// an input plane, `Input` frames reach the input service. The server
// finalizes an exited session's record in `lifecycle`.
// Error: the configuration's or the thread's start-up text.
std::expected<std::shared_ptr<terminal_data::TerminalDataServer>, std::string> start_terminal_data_plane(
    const DaemonState& state, std::weak_ptr<TerminalLifecycleJournal> lifecycle,
    const TerminalInputPlane* input = nullptr);

// The data server's finalizer: once a session's last output is delivered,
// its "exited" record gains `finalOutputSeq` (the last published sequence,
// 0 without output). Holds the journal weakly; never fails.
std::shared_ptr<terminal_data::LifecycleFinalizer> make_lifecycle_finalizer(
    std::weak_ptr<TerminalLifecycleJournal> journal);

// A local session's input sink: the PTY's own writer (the IO reactor's
// bounded input queue of the session).
std::shared_ptr<terminal_data::DataPlaneInputSink> make_pty_direct_writer(std::shared_ptr<terminal::IoReactor> reactor,
                                                                          std::string session_id);

// The output sink of one PTY session: chunks go to the server; a refused
// chunk stays with the PTY reader, which offers it again.
std::shared_ptr<terminal::TerminalOutputSink> make_terminal_output_sink(
    std::shared_ptr<terminal_data::TerminalDataServer> server);

// The health snapshot's terminal data group from the server's counters; the
// server publishes it to the health slot about four times a second.
TerminalDataCounters terminal_data_health(const terminal_data::ServerSnapshot& snapshot);

// The data server's view of a started session.
terminal_data::SessionMetadata data_plane_metadata(const terminal::TerminalResourceMetadata& metadata);

}  // namespace dovrel::daemon
