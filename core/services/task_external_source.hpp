#pragma once
// A task's tie to an item of an outside tracker (a GitHub issue, a Linear
// issue or any other kind a client names): validation and normalisation of
// what clients send before it is stored, the projection of stored columns
// back into a `TaskExternalSource`, and the batch hydration that turns Task
// rows into Task records with their queue and child counts.
//
// URLs are kept in their parsed, serialised form. A URL carrying user
// information ("https://user:secret@host/...") is refused, so credentials
// are never stored or handed back in clear.

#include "core/services/task_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::task_external_source {

using tasks::DbError;
using tasks::DbResult;
using tasks::TaskExternalSource;

// The eight column values a normalisation yields.
struct TaskExternalSourceColumns {
    std::string metadata_json = "{}";
    std::optional<std::string> kind;
    std::optional<std::string> id;
    std::optional<std::string> label;
    std::optional<std::string> url;
    std::optional<std::string> linear_issue_id;
    std::optional<std::string> linear_issue_identifier;
    std::optional<std::string> linear_issue_url;
    friend bool operator==(const TaskExternalSourceColumns&, const TaskExternalSourceColumns&) = default;
};

struct NormalizedTaskExternalSource {
    TaskExternalSource source;
    TaskExternalSourceColumns columns;
};

struct GitHubIssueUrlIdentity {
    std::string url;
    std::string repository_full_name;
    std::uint64_t issue_number = 0;
};

// The columns of a task without a source (all NULL, metadata "{}").
TaskExternalSourceColumns default_external_source_columns();

// None (no source), the normalised source with its columns, or the message
// of the first rule it breaks. Touches no database.
Result<std::optional<NormalizedTaskExternalSource>, std::string> normalize_external_source(
    const std::optional<TaskExternalSource>& source, const std::optional<std::string>& linear_issue_id,
    const std::optional<std::string>& linear_issue_identifier, const std::optional<std::string>& linear_issue_url);

Result<GitHubIssueUrlIdentity, std::string> parse_github_issue_url(std::string_view text);

// The parsed and serialised form of a URL, or none when it does not parse
// (or carries user information).
std::optional<std::string> serialize_url(std::string_view text);

// Decodes a client's object {"kind","externalId","label","url","metadata"}
// (other members ignored) or the five values as an array. Errors are the
// decoder's messages ("missing field `kind`", "invalid type: ...").
Result<TaskExternalSource, std::string> decode_external_source(const json::value& value);

// The stored columns a read projects from.
struct StoredExternalSourceColumns {
    const std::optional<std::string>* kind;
    const std::optional<std::string>* id;
    const std::optional<std::string>* label;
    const std::optional<std::string>* url;
    const std::string* metadata_json;
    const std::optional<std::string>* linear_issue_id;
    const std::optional<std::string>* linear_issue_identifier;
    const std::optional<std::string>* linear_issue_url;
};

// Never fails: incomplete identities, bad URLs and malformed metadata are
// logged (with the task id) and degrade the projection.
std::optional<TaskExternalSource> project_task_external_source(std::string_view task_id,
                                                               const StoredExternalSourceColumns& columns);

// --------------------------------------------------------------- hydration

// Prompts waiting for each task's current run, by task id.
DbResult<std::unordered_map<std::string, std::uint64_t>> count_queued_prompts(sqlite::Connection& connection,
                                                                             const std::vector<std::string>& task_ids);
// Delegated children that are not deleted, by parent task id.
DbResult<std::unordered_map<std::string, std::uint64_t>> count_live_child_tasks(
    sqlite::Connection& connection, const std::vector<std::string>& task_ids);

// Rows to records, in order: words parsed, times in ISO form, the external
// source projected, the two counts added. Two queries for any number of
// rows (none for an empty list); either failing fails the batch.
DbResult<std::vector<tasks::Task>> hydrate_task_records(sqlite::Connection& connection,
                                                        std::vector<tasks::TaskRow> rows);
// A one-row batch.
DbResult<tasks::Task> hydrate_task_external_source(sqlite::Connection& connection, const tasks::TaskRow& row);

}  // namespace dovrel::services::task_external_source
