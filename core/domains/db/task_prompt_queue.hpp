#pragma once
// The prompt queue of a task: prompts lined up for the task's agent run,
// one `TaskPromptQueueItem` row each, kept in a dense 0-based order per
// queue scope, with the auto-send switch of the run and the announcement of
// the queue's state ("task:queue:updated") after every change.
//
// A queue scope is the task's active agent session; rows queued without a
// session belong to it while that session is in its execution phase. A
// request that names a session other than the active one fails with the
// not-found error and changes nothing. Changing operations take the pool,
// open one "BEGIN IMMEDIATE" transaction behind the agent-switch guard,
// start a session for a task that has none, and announce the queue after
// the commit; the two reads create nothing.

#include "base/json.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

using services::db_lifecycle::DatabasePool;

inline constexpr std::string_view queue_reason_changed = "queue_changed";
inline constexpr std::string_view queue_reason_auto_send_changed = "auto_send_changed";
inline constexpr std::string_view invalid_queue_order_message =
    "Prompt queue changed or its order is invalid. Refresh the queue and try again.";
inline constexpr std::string_view task_delegation_origin = "taskDelegation";

struct PromptQueueItem {
    std::string id;
    std::string task_id;
    std::optional<std::string> task_agent_session_id;
    std::string text;
    std::int32_t position = 0;
    std::string created_at;  // ISO form
    std::optional<std::string> payload_json;
};

// {"id","taskId","taskAgentSessionId","text","position","createdAt","payloadJson"}
json::object prompt_queue_item_json(const PromptQueueItem& item);
json::array prompt_queue_items_json(const std::vector<PromptQueueItem>& items);

// Absent: keep the stored payload; a present none: no payload; a text.
using PayloadChange = std::optional<std::optional<std::string>>;

Result<std::vector<PromptQueueItem>, DbError> list_prompt_queue(const DatabasePool& pool, std::string_view task_id,
                                                                const std::optional<std::string>& session_id);
// Appended after the scope's last item. Failures read "task prompt queue add
// failed for task <id>: <cause>".
Result<PromptQueueItem, DbError> add_prompt_queue_item(const DatabasePool& pool, std::string_view task_id,
                                                       const std::optional<std::string>& session_id,
                                                       std::string_view text,
                                                       const std::optional<std::string>& payload_json);
// The item gets the new text and is adopted by the scope's session. A payload
// change of an item a parent task queued for its child keeps that origin.
Result<PromptQueueItem, DbError> update_prompt_queue_item(const DatabasePool& pool, std::string_view task_id,
                                                          const std::optional<std::string>& session_id,
                                                          std::string_view item_id, std::string_view text,
                                                          const PayloadChange& payload);
// The item leaves the scope; the later items move up by one.
Result<void, DbError> remove_prompt_queue_item(const DatabasePool& pool, std::string_view task_id,
                                               const std::optional<std::string>& session_id,
                                               std::string_view item_id);
// `ordered_ids` must name every item of the scope exactly once, else
// `invalid_queue_order_message` and nothing changes.
Result<std::vector<PromptQueueItem>, DbError> reorder_prompt_queue(const DatabasePool& pool, std::string_view task_id,
                                                                   const std::optional<std::string>& session_id,
                                                                   const std::vector<std::string>& ordered_ids);
Result<void, DbError> clear_prompt_queue(const DatabasePool& pool, std::string_view task_id,
                                         const std::optional<std::string>& session_id);
Result<bool, DbError> get_prompt_queue_auto_send(const DatabasePool& pool, std::string_view task_id,
                                                 const std::optional<std::string>& session_id);
Result<bool, DbError> set_prompt_queue_auto_send(const DatabasePool& pool, std::string_view task_id,
                                                 const std::optional<std::string>& session_id, bool enabled);

// The payload to store when an item whose stored payload is `stored` gets
// `submitted` and the text `text`: around a parent-delegation origin, the
// origin's three members always survive (object written compact, keys
// sorted); otherwise `submitted` as it is.
std::optional<std::string> merge_queue_payload(const std::optional<std::string>& stored,
                                               const std::optional<std::string>& submitted, std::string_view text);

// Emits "task:queue:updated" with the task's workspace, active session,
// number of queued prompts, `reason` and `item_id`. Nothing for a task
// without a workspace; a read failure is logged. Never fails.
void publish_authoritative_queue_state(sqlite::Connection& connection, std::string_view task_id,
                                       std::string_view reason, const std::optional<std::string>& item_id);

}  // namespace dovrel::domains::db
