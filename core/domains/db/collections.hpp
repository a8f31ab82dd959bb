#pragma once
// The table of every `db` command: the 30 collections of the domain, how
// each is served, and every method with its access class (read or write),
// plus the five `navigator` commands that are classified here but answered
// by the navigator runtime. Classification, the diagnostics label and the
// fixed sets that drive the follow-up work after a success all read this one
// table. Names are compared byte for byte (case-sensitive).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

enum class DbAccessClass : std::uint8_t { read, write };

// How a collection receives its requests: `arms` — the dispatcher decodes
// the argument text into one JSON value and the collection picks the arm of
// the method; `handler` — the collection's handler receives the undecoded
// argument text and decodes it itself.
enum class DbCollectionServing : std::uint8_t { arms, handler };

struct DbMethodEntry {
    std::string_view name;
    DbAccessClass access;
};

struct DbCollectionEntry {
    std::string_view name;
    DbCollectionServing served_by;
    std::span<const DbMethodEntry> methods;
};

inline constexpr std::size_t db_collection_count = 30;
inline constexpr std::string_view navigator_collection = "navigator";

// The 30 collections in table order.
std::span<const DbCollectionEntry> db_collections();
// The five `navigator` commands.
std::span<const DbMethodEntry> navigator_methods();

// The position of a collection in `db_collections()`, or none. `navigator`
// is not a collection of the table.
std::optional<std::size_t> db_collection_index(std::string_view collection);

// The access class of a command, or none when the pair is not in the table
// (the 30 collections and `navigator`).
std::optional<DbAccessClass> classify_db_command_access(std::string_view collection, std::string_view method);

// The twelve agent registry mutations of collection `agents`.
bool is_agent_registry_mutation(std::string_view method);

// The eight commands after whose success the resource deletion sweep runs.
bool is_destructive_db_command(std::string_view collection, std::string_view method);

// Collections whose writes refresh the palette snapshot: projects,
// workspaces, tasks, taskGroups, terminals, resourceDeletion.
bool is_palette_refreshing_collection(std::string_view collection);

// Per-command diagnostics key: collection, method and whether it writes.
struct DbCommandDiagnosticsLabel {
    std::string collection;
    std::string method;
    bool is_write = false;
    friend bool operator==(const DbCommandDiagnosticsLabel&, const DbCommandDiagnosticsLabel&) = default;
    friend auto operator<=>(const DbCommandDiagnosticsLabel&, const DbCommandDiagnosticsLabel&) = default;
};

// The label of a command text: trimmed of white space, split at the first
// ":", both parts non-empty and classified; none otherwise.
std::optional<DbCommandDiagnosticsLabel> db_command_diagnostics_label(std::string_view command);

}  // namespace dovrel::domains::db
