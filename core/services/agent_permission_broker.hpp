#pragma once
// The process-wide broker of pending agent permission requests: a running
// agent's hook registers a request with its waiters and blocks until the
// desktop answers it (true = deny, false = allow). Bounded: past
// `max_pending` requests a registration is refused.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::services::agent_permission_broker {

inline constexpr std::size_t max_pending = 1024;
inline constexpr std::size_t max_waiters_per_request = 64;

struct PendingPermissionRequest {
    std::string id;
    std::string environmentId;
    std::string provider;
    std::string targetKind;
    std::string runtimeSessionId;
    std::optional<std::string> agentRunId;
    std::optional<std::string> providerSessionId;
    std::optional<std::string> providerTurnId;
    std::string toolName;
    std::string inputPreview;
    std::optional<std::string> description;
    std::optional<std::string> cwd;
    std::string createdAt;
};

// One party blocked on a request; receives one answer (true = deny).
using Waiter = std::function<void(bool deny)>;

// Adds a request, or a waiter to the request of the same id. Refused past
// `max_pending` requests or `max_waiters_per_request` waiters on one.
std::expected<void, std::string> register_request(PendingPermissionRequest request, Waiter waiter);

struct TakenRequest {
    PendingPermissionRequest request;
    std::vector<Waiter> waiters;
};
std::optional<TakenRequest> take(const std::string& id);

// Copies of the pending requests, by `createdAt` then `id` (byte order).
std::vector<PendingPermissionRequest> snapshot();

}  // namespace dovrel::services::agent_permission_broker
