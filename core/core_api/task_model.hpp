#pragma once
// Task model values that the workspace contract records carry: the four task
// state enumerations and the record of where an imported task came from.
// They are shared with the rest of the daemon's task code.

#include "core/core_api/contract_codec.hpp"
#include "core/shared/task_lifecycle_state.hpp"
#include "core/shared/task_status.hpp"

#include <optional>
#include <string>

namespace dovrel::core_api {

// The state words are the task services' own.
using shared::task_lifecycle_state::IntegrationState;
using shared::task_lifecycle_state::WorktreeState;
using shared::task_status::AgentStatus;
using shared::task_status::TaskPhase;

// Where a task was imported from. Closed: any other key fails decoding.
struct TaskExternalSource {
    std::string kind;
    std::string externalId;
    std::string label;
    std::optional<std::string> url;
    AnyValueMap metadata;
    friend bool operator==(const TaskExternalSource&, const TaskExternalSource&) = default;
};
DOVREL_CONTRACT_RECORD(TaskExternalSource,
                       (ContractRecordInfo{
                           .name = "TaskExternalSource",
                           .identity = "dovrel_core::services::task_external_source::TaskExternalSource",
                           .closed = true,
                       }),
                       DOVREL_CONTRACT_FIELD(kind), DOVREL_CONTRACT_FIELD(externalId), DOVREL_CONTRACT_FIELD(label),
                       DOVREL_CONTRACT_FIELD(url), DOVREL_CONTRACT_FIELD(metadata))

}  // namespace dovrel::core_api

DOVREL_CONTRACT_ENUM_CODEC(dovrel::core_api::TaskPhase)
DOVREL_CONTRACT_ENUM_CODEC(dovrel::core_api::AgentStatus)
DOVREL_CONTRACT_ENUM_CODEC(dovrel::core_api::WorktreeState)
DOVREL_CONTRACT_ENUM_CODEC(dovrel::core_api::IntegrationState)
