#pragma once
// The `resourceDeletion` collection of the `db` domain: a deletion job with
// its target progress, the jobs of one scope, and the retry of a failed job
// (requeued, then the recovery sweep started).

#include "core/domains/db/dispatcher.hpp"

#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view resource_deletion_collection = "resourceDeletion";

// `getJob` {jobId}: the job record or null; `listForScope` {scopeType,
// scopeId}: the scope's jobs, last changed first; `retryJob` {jobId}: the
// job record after a requeue of a failed job (other states unchanged); an
// unknown id fails with the not-found error.
DbResult handle_resource_deletion_command(std::string_view method, const json::value& args,
                                          const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
