// The values created once per process, and the host callbacks that stand
// between the delegation and PTY runtimes and the daemon state.

#include "core/daemon/host_callbacks.hpp"
#include "core/daemon/process_values.hpp"

#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace dovrel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(ProcessValues, TheInstanceIdIsTheTrimmedVariableOrAFreshUuid) {
    EXPECT_EQ(daemon_instance_id_from("  daemon-7 \t\n"), "daemon-7");
    EXPECT_EQ(daemon_instance_id_from("\u00a0\u3000id with inner space\u2003"), "id with inner space");
    EXPECT_EQ(daemon_instance_id_from("é"), "é");
    for (std::optional<std::string_view> raw : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                                std::optional<std::string_view>{" \t\u2028 "},
                                                std::optional<std::string_view>{"bad\xff"}}) {
        auto id = daemon_instance_id_from(raw);
        EXPECT_TRUE(uuid::is_canonical(id)) << id;
        EXPECT_EQ(uuid::Uuid::parse(id)->version(), 4);
    }
    EXPECT_NE(daemon_instance_id_from(std::nullopt), daemon_instance_id_from(std::nullopt));

    // Concurrent first callers get the one value.
    std::vector<std::future<const std::string*>> callers;
    for (int i = 0; i < 8; ++i) {
        callers.push_back(std::async(std::launch::async, [] { return &startup_daemon_instance_id(); }));
    }
    const std::string* first = callers.front().get();
    for (std::size_t i = 1; i < callers.size(); ++i) EXPECT_EQ(callers[i].get(), first);
    EXPECT_FALSE(first->empty());
}

TEST(ProcessValues, TheSimulatorCacheHoldsNoDevicesHereAndKeepsItsSchedulingFailure) {
    const auto& cache = simulator_availability_cache();
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_TRUE((*cache)->wait_reconciled(20s));
    EXPECT_TRUE((*cache)->devices().empty());
    EXPECT_EQ(&simulator_availability_cache(), &cache);

    int attempts = 0;
    auto failed = create_simulator_availability_cache([&](std::string name, std::function<void()>) {
        ++attempts;
        EXPECT_EQ(name, "simulator-availability-cache");
        return std::expected<void, std::string>(std::unexpected("Resource temporarily unavailable"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not schedule iOS Simulator availability cache reconciliation.");
    EXPECT_EQ(attempts, 1);
}

TEST(HostCallbacks, ChildTerminalsStartAt160By42AndFailuresStayInside) {
    auto state = std::make_shared<DaemonRuntimeState>();
    DaemonTaskDelegationHost host(state);
    EXPECT_EQ(host.ensure_child_task_terminal("child", "W"), std::nullopt);  // nothing installed

    std::vector<TaskTerminalStartRequest> seen;
    install_task_terminal_start([&](const DaemonState&, const TaskTerminalStartRequest& r)
                                    -> std::expected<std::string, std::string> {
        seen.push_back(r);
        if (r.task_id == "broken") return std::unexpected("agent-folder-trust-required: {...}");
        return "terminal:" + r.task_id;
    });
    EXPECT_EQ(host.ensure_child_task_terminal("child", "W"), "terminal:child");
    EXPECT_EQ(host.ensure_child_task_terminal("broken", "W"), std::nullopt);
    install_task_terminal_start(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].workspace_id, "W");
    EXPECT_EQ(seen[0].cols, 160);
    EXPECT_EQ(seen[0].rows, 42);
    EXPECT_TRUE(seen[0].internal);
    EXPECT_FALSE(seen[0].replace_existing);
    EXPECT_FALSE(seen[0].intent || seen[0].origin || seen[0].terminal_session_id || seen[0].presentation_fence);

    auto steered = host.steer_task_terminal({"child", "go on", std::nullopt, std::nullopt});
    ASSERT_FALSE(steered);
    EXPECT_EQ(steered.error().message(), "Task terminal steer delivery failed");
}

TEST(HostCallbacks, TheDataServerSenderIsNoneWithoutALiveServerOrState) {
    auto state = std::make_shared<DaemonRuntimeState>();
    DaemonTerminalRuntimeHost host(state);
    EXPECT_EQ(host.terminal_data_server_sender(), nullptr);  // not started
    state.reset();
    EXPECT_EQ(host.terminal_data_server_sender(), nullptr);  // the state is gone
}

}  // namespace
}  // namespace dovrel::daemon
