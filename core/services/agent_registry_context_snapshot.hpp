#pragma once
// The registry runtime snapshot wrapped for the active context, published on
// "agentRegistry:contextSnapshot" (retained under "current").
//
// When a context becomes active its code calls
// `request_context_registry_snapshot`; the document is built on one worker
// thread ("agent-registry-context-snapshot") from a one-job mailbox (a newer
// request replaces a waiting one) and emitted only while it still belongs to
// the current context and request. Every publication of the runtime
// snapshot republishes the envelope at once (`republish_context_snapshot`).
// Envelopes carry a `sequence` that grows with every request and
// republication of the same context, so stale work is dropped.
//
//   request_context_registry_snapshot({"ctx-1", "project-1", "ws-1", true}, generation);
//   clear_context_registry_snapshot();   // no active context any more

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::agent_registry_runtime_projection {

inline constexpr std::string_view context_snapshot_channel = "agentRegistry:contextSnapshot";
inline constexpr std::string_view context_snapshot_unavailable = "agent registry snapshot is unavailable";

struct ActiveContext {
    std::string id;
    std::string project_id;
    std::string workspace_id;
    bool project_scope = false;
};

struct ActiveContextSnapshotDescriptor {
    std::string contextId;
    std::string projectId;
    std::string workspaceId;
    std::string scope;  // "project" or "workspace"
    std::uint64_t generation = 0;
    friend bool operator==(const ActiveContextSnapshotDescriptor&, const ActiveContextSnapshotDescriptor&) = default;
};

// Builds the runtime snapshot of a database identity without a revision bump
// (installed by the agent registry, as the publisher is).
using RuntimeSnapshotBuilder = std::function<std::expected<json::value, std::string>(const db_lifecycle::ActiveDatabaseConfig&)>;
void set_runtime_snapshot_builder_if_unset(RuntimeSnapshotBuilder builder);

std::expected<void, std::string> request_context_registry_snapshot(const ActiveContext& context, std::uint64_t generation);
// Emits the envelope when `descriptor` and `sequence` are still current;
// answers whether it did.
std::expected<bool, std::string> publish_context_registry_snapshot(const ActiveContextSnapshotDescriptor& descriptor,
                                                                   std::uint64_t sequence,
                                                                   const std::expected<json::value, std::string>& result);
// After a runtime snapshot publication, with that snapshot.
std::expected<void, std::string> republish_context_snapshot(const json::value& snapshot);
void clear_context_registry_snapshot();
void retain_context_registry_snapshot(std::string_view context_id);
bool is_current_context_snapshot(const ActiveContextSnapshotDescriptor& descriptor, std::uint64_t sequence);
// The current descriptor and sequence (tests and diagnostics).
std::optional<std::pair<ActiveContextSnapshotDescriptor, std::uint64_t>> current_context_snapshot();
// Stops and joins the worker (a shutdown step of the daemon); later requests
// publish a failed envelope at once.
void stop_context_snapshot_worker();

}  // namespace dovrel::services::agent_registry_runtime_projection
