// Quick commands: saved shell commands, general or tied to a workspace or a
// project, grouped under a scope label and ordered inside their group.

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/terminals.hpp"

namespace dovrel::domains::db::terminals {
namespace {

using settings_args::failure;
using settings_args::optional_integer;
using settings_args::optional_text;
using settings_args::required_text;

DbResult fail(const DbError& error) { return std::unexpected(failure(error)); }

constexpr std::string_view quick_command_columns =
    "id, context_kind, context_id, scope_label, label, command, sort_order, created_at, updated_at";

json::value quick_command_record(const sqlite::Statement& s) {
    json::object o;
    o["id"] = json::value(s.column_text(0));
    o["contextKind"] = json::value(s.column_text(1));
    auto context_id = s.column_optional_text(2);
    o["contextId"] = context_id ? json::value(*context_id) : json::value(nullptr);
    o["scopeLabel"] = json::value(s.column_text(3));
    o["label"] = json::value(s.column_text(4));
    o["command"] = json::value(s.column_text(5));
    o["sortOrder"] = static_cast<std::int32_t>(s.column_int(6));
    o["createdAt"] = json::value(s.column_text(7));
    o["updatedAt"] = json::value(s.column_text(8));
    return o;
}

// The stored command with this id; not-found without one.
Result<json::value, DbError> read_quick_command(sqlite::Connection& c, std::string_view id) {
    static const std::string sql =
        "SELECT " + std::string(quick_command_columns) + " FROM TerminalQuickCommand WHERE id = ?1";
    auto s = DOVREL_TRY(prepare_bound(c, sql, {id}));
    if (!DOVREL_TRY(step(s))) return std::unexpected(not_found_error());
    return quick_command_record(s);
}

struct QuickCommandFields {
    std::string context_kind;
    std::optional<std::string> context_id;
    std::string scope_label;
    std::string label;
    std::string command;
    std::optional<std::int32_t> sort_order;
};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Reads the texts in order (`contextKind`, `scopeLabel`, `label`,
// `command`), then checks `id` when given, then normalises and checks the
// texts; a validation failure is a query error of the store.
std::expected<QuickCommandFields, std::string> read_fields(const json::value& args,
                                                          const std::string* id = nullptr) {
    auto kind = required_text(args, "contextKind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto scope_label = required_text(args, "scopeLabel");
    if (!scope_label) return std::unexpected(std::move(scope_label.error()));
    auto label = required_text(args, "label");
    if (!label) return std::unexpected(std::move(label.error()));
    auto command = required_text(args, "command");
    if (!command) return std::unexpected(std::move(command.error()));

    if (id != nullptr && text::is_blank(*id)) return std::unexpected(failure(query_error("id is required")));
    QuickCommandFields f;
    f.context_kind = trimmed(*kind);
    for (char& ch : f.context_kind) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (f.context_kind == "workspace" || f.context_kind == "project") {
        const auto id = optional_text(args, "contextId");
        if (!id || text::is_blank(*id)) {
            return std::unexpected(failure(query_error("context_id is required for scoped quick commands")));
        }
        f.context_id = trimmed(*id);
    } else if (f.context_kind != "general") {
        return std::unexpected(failure(query_error("invalid quick command context_kind")));
    }
    for (auto [value, name] : {std::pair{&*scope_label, "scope_label"}, std::pair{&*label, "label"},
                               std::pair{&*command, "command"}}) {
        if (text::is_blank(*value)) return std::unexpected(failure(query_error(std::string(name) + " is required")));
    }
    f.scope_label = trimmed(*scope_label);
    f.label = trimmed(*label);
    f.command = trimmed(*command);
    if (const auto order = optional_integer(args, "sortOrder")) {
        f.sort_order = static_cast<std::int32_t>(static_cast<std::uint32_t>(*order));
    }
    return f;
}

std::expected<std::string, std::string> read_id(const json::value& args) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (text::is_blank(*id)) return std::unexpected(failure(query_error("id is required")));
    return trimmed(*id);
}

DbResult list_quick_commands(const DatabasePool& database) {
    auto c = database.get();
    if (!c) return fail(c.error());
    static const std::string sql = "SELECT " + std::string(quick_command_columns) +
                                   " FROM TerminalQuickCommand ORDER BY context_kind ASC, context_id ASC, "
                                   "scope_label ASC, sort_order ASC, created_at ASC";
    auto s = prepare_bound(**c, sql);
    if (!s) return fail(s.error());
    json::array out;
    while (true) {
        auto row = step(*s);
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(quick_command_record(*s));
    }
    return out;
}

DbResult create_quick_command(const json::value& args, const DatabasePool& database) {
    auto f = read_fields(args);
    if (!f) return std::unexpected(std::move(f.error()));
    auto c = database.get();
    if (!c) return fail(c.error());
    const std::string now = now_sql_datetime();
    std::int32_t sort_order = 0;
    if (f->sort_order) {
        sort_order = *f->sort_order;
    } else {
        auto next = first_text(**c,
                               "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM TerminalQuickCommand WHERE context_kind = "
                               "?1 AND scope_label = ?2 AND context_id IS ?3",
                               {f->context_kind, f->scope_label, f->context_id});
        if (!next) return fail(next.error());
        sort_order = static_cast<std::int32_t>(std::stoll(next->value_or("0")));
    }
    const std::string id = uuid::v4();
    auto inserted = execute(**c,
                            "INSERT INTO TerminalQuickCommand (id, context_kind, context_id, scope_label, label, command, "
                            "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                            {id, f->context_kind, f->context_id, f->scope_label, f->label, f->command, sort_order, now});
    if (!inserted) return fail(inserted.error());
    auto row = read_quick_command(**c, id);
    if (!row) return fail(row.error());
    return std::move(*row);
}

DbResult update_quick_command(const json::value& args, const DatabasePool& database) {
    auto raw_id = required_text(args, "id");
    if (!raw_id) return std::unexpected(std::move(raw_id.error()));
    auto f = read_fields(args, &*raw_id);
    if (!f) return std::unexpected(std::move(f.error()));
    const std::string id = trimmed(*raw_id);
    auto c = database.get();
    if (!c) return fail(c.error());
    Result<std::int64_t, DbError> updated = 0;
    const std::string now = now_sql_datetime();
    if (f->sort_order) {
        updated = execute(**c,
                          "UPDATE TerminalQuickCommand SET context_kind = ?2, context_id = ?3, scope_label = ?4, "
                          "label = ?5, command = ?6, updated_at = ?7, sort_order = ?8 WHERE id = ?1",
                          {id, f->context_kind, f->context_id, f->scope_label, f->label, f->command, now,
                           *f->sort_order});
    } else {
        updated = execute(**c,
                          "UPDATE TerminalQuickCommand SET context_kind = ?2, context_id = ?3, scope_label = ?4, "
                          "label = ?5, command = ?6, updated_at = ?7 WHERE id = ?1",
                          {id, f->context_kind, f->context_id, f->scope_label, f->label, f->command, now});
    }
    if (!updated) return fail(updated.error());
    auto row = read_quick_command(**c, id);
    if (!row) return fail(row.error());
    return std::move(*row);
}

DbResult delete_quick_command(const json::value& args, const DatabasePool& database) {
    auto id = read_id(args);
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto deleted = execute(**c, "DELETE FROM TerminalQuickCommand WHERE id = ?1", {*id}); !deleted) {
        return fail(deleted.error());
    }
    return nullptr;
}

}  // namespace

std::optional<DbResult> handle_quick_command_method(std::string_view method, const json::value& args,
                                                    const DatabasePool& database) {
    if (method == "listQuickCommands") return list_quick_commands(database);
    if (method == "createQuickCommand") return create_quick_command(args, database);
    if (method == "updateQuickCommand") return update_quick_command(args, database);
    if (method == "deleteQuickCommand") return delete_quick_command(args, database);
    return std::nullopt;
}

}  // namespace dovrel::domains::db::terminals
