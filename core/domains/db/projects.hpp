#pragma once
// The `projects` collection of the `db` domain: lookups by id, folder and as
// lists, creation (project_creation.hpp), partial updates, archiving,
// touching, the 30-day trash and the replica upsert. Every reply is the
// camelCase Project record (project_rows.hpp), a list of them, or null.

#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/project_rows.hpp"
#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view projects_collection = "projects";

// The arm of `method`. `remove`, `permanentDelete` and `emptyTrash` start
// the durable deletion of projects (deletion_starts.hpp) and answer their
// deletion jobs.
DbResult handle_projects_command(std::string_view method, const json::value& args,
                                  const services::db_lifecycle::DatabasePool& database);

// A partial update of the project: nothing given writes nothing and answers
// the current row; a new path is normalised for the environment; SSH changes
// recompute the remote notice; `updated_at` moves. None when no row has the
// id. Errors are the texts the desktop shows.
std::expected<std::optional<ProjectRow>, std::string> update_project(sqlite::Connection& connection,
                                                                     std::string_view id, ProjectUpdate update);

// The members of a replica upsert.
struct ProjectReplica {
    std::string id;
    std::string name;
    ProjectUpdate members;  // name is ignored; `id` and `name` above rule
};

// Inserts the project with the given id and the creation defaults, or
// applies the members to the existing row.
std::expected<ProjectRow, std::string> ensure_project_replica(sqlite::Connection& connection,
                                                              const ProjectReplica& replica);

}  // namespace dovrel::domains::db
