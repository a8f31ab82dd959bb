#pragma once
// The `db` request domain's single entry: `handle_db_command` takes a
// command "<collection>:<method>" and the argument text, checks the command
// against the collection table (collections.hpp), runs it on the active
// database and, after a success, starts the follow-up work that keeps the
// rest of the daemon in step (resource deletion sweep, agent registry
// snapshot, palette snapshot). The reply is a JSON value or an error text
// that the caller shows unchanged.
//
// Serving a collection
// --------------------
// Each of the 30 collections is served in one of two ways, fixed by the
// table (`DbCollectionServing`):
//
//   arms     The dispatcher decodes the argument text into one JSON value
//            (a decode failure is answered for you, framed) and calls
//              DbResult arms(std::string_view method, const json::value& args,
//                            const DatabasePool& database);
//   handler  The collection decodes the argument text itself:
//              DbResult handler(std::string_view method, std::string_view args_text,
//                               const DatabasePool& database);
//
// `database` is the active database's shared pool; take a connection with
// `database.get()` for as long as the method needs it (one request holds a
// pooled connection at a time, and gives it back when done). Return the
// reply value, or the error text: plain text for argument errors
// ("missing required field: projectId", see `missing_field_error`), and
// `db_bridge::classify_error_message(error.message)` for a failure of the
// database, the pool or the decoding of a typed record. A method the
// collection does not serve answers `unknown_method_error(collection,
// method)` ("unknown tasks method: foo"); the dispatcher only passes methods
// of the table, so this is reached only by other callers.
//
// To register a collection, write its function in this library
// (core/domains/db/<collection>.cpp) or below it (core/services), and add one
// line to `register_builtin_db_collections` in builtin_collections.cpp:
//
//   register_db_arm_collection("taskInbox", &services::task_inbox::handle_task_inbox_command);
//   register_db_collection_handler("tasks", &handle_tasks_command);
//
// Until a collection is registered, every classified method of it fails
// with "db command is not built yet: <collection>:<method>". Do not publish
// follow-up events of the whole domain from a collection: events that belong
// to one method are published by that method after its commit.

#include "base/json.hpp"
#include "core/domains/db/collections.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dovrel::domains::db {

using services::db_lifecycle::DatabasePool;

// The reply of a `db` command: a JSON value, or the error text shown to the
// caller unchanged.
using DbResult = std::expected<json::value, std::string>;

using DbArmCollection =
    std::function<DbResult(std::string_view method, const json::value& args, const DatabasePool& database)>;
using DbCollectionHandler =
    std::function<DbResult(std::string_view method, std::string_view args_text, const DatabasePool& database)>;
using DbCollectionServer = std::variant<DbArmCollection, DbCollectionHandler>;

// ------------------------------------------------------------ texts

inline constexpr std::string_view invalid_command_format_prefix = "invalid db command format: ";
inline constexpr std::string_view navigator_rejected_message = "navigator commands require default controller aggregation";
inline constexpr std::string_view unknown_domain_prefix = "unknown db domain: ";
inline constexpr std::string_view unclassified_command_prefix = "unclassified db command: ";
inline constexpr std::string_view not_built_prefix = "db command is not built yet: ";
inline constexpr std::string_view missing_field_prefix = "missing required field: ";

// "unknown <collection> method: <method>"
std::string unknown_method_error(std::string_view collection, std::string_view method);
// "missing required field: <key>"
std::string missing_field_error(std::string_view key);

// ------------------------------------------------------------ registration

// Installs the server of a collection, replacing any earlier one. Fails when
// the collection is not in the table or the server's kind is not the one the
// table gives it.
std::expected<void, std::string> register_db_arm_collection(std::string_view collection, DbArmCollection arms);
std::expected<void, std::string> register_db_collection_handler(std::string_view collection,
                                                                DbCollectionHandler handler);

// Registers every collection this build serves; the dispatcher calls it once
// before its first request (builtin_collections.cpp).
void register_builtin_db_collections();

// Replaces a collection's server while it lives (tests); restores the one it
// replaced when dropped.
class ScopedDbCollectionOverride {
public:
    // `server` none: the collection counts as not built while this lives.
    ScopedDbCollectionOverride(std::string_view collection, std::optional<DbCollectionServer> server);
    ~ScopedDbCollectionOverride();
    ScopedDbCollectionOverride(const ScopedDbCollectionOverride&) = delete;
    ScopedDbCollectionOverride& operator=(const ScopedDbCollectionOverride&) = delete;

private:
    std::size_t index_;
    std::optional<DbCollectionServer> previous_;
};

// ------------------------------------------------------------ entry

// Runs one command; see the top of this file. Safe to call from many
// threads at once. Callers: the `db` domain handler and in-process callers.
DbResult handle_db_command(std::string_view command, std::string_view args_text);
// The frame `handle_db_command` runs.
DbResult dispatch_db_command(std::string_view command, std::string_view args_text);

}  // namespace dovrel::domains::db
