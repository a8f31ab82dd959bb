#include "core/domains/system.hpp"

#include "core/daemon/backend_dispatch.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace dovrel::domains::system {

namespace db = services::db_lifecycle;
using daemon::CommandReply;
using daemon::DomainHandlerError;

namespace {

std::unexpected<DomainHandlerError> failure(std::string message) {
    return std::unexpected(DomainHandlerError{std::move(message)});
}

// A database-layer error, framed for the desktop.
std::unexpected<DomainHandlerError> database_failure(const db::DbError& error) {
    return failure(db_bridge::classify_error_message(error.message));
}

// A shared argument reader's error: its details when it has them, else its message.
std::unexpected<DomainHandlerError> argument_failure(const daemon::domains::DomainCommandError& error) {
    return failure(error.details.value_or(error.message));
}

std::optional<std::string> optional_str_arg(const json::value& args, std::string_view name) {
    if (const auto* v = json::find(args, name); v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

db::SchemaCheck schema_check() {
    return [](const db::DatabasePool& pool) { return services::db_migrations::run_migrations_and_checks(pool); };
}

CommandReply db_open(const json::value& args) {
    auto text = daemon::domains::required_str_arg(args, "dbPath");
    if (!text) return argument_failure(text.error());
    db::DbOpenArgs open{{}, optional_str_arg(args, "keyHex")};
    auto wipe = [&] {
        if (open.keyHex) sqlite::wipe(*open.keyHex);
    };
    auto path = db::database_file_path(*text);
    if (!path) {
        wipe();
        return database_failure(path.error());
    }
    // Another application's database is refused before anything writes to it.
    if (auto ours = services::db_migrations::check_database_is_ours(*path, open.keyHex); !ours) {
        wipe();
        return database_failure(ours.error());
    }
    open.dbPath = path->string();
    if (auto opened = db::db_open(std::move(open), schema_check()); !opened) return database_failure(opened.error());
    return std::string("null");
}

CommandReply db_close() {
    if (auto closed = db::db_close(); !closed) return database_failure(closed.error());
    return std::string("null");
}

CommandReply db_migrate_to_encrypted(const json::value& args) {
    auto path = daemon::domains::required_str_arg(args, "dbPath");
    if (!path) return argument_failure(path.error());
    auto key = daemon::domains::required_str_arg(args, "keyHex");
    if (!key) return argument_failure(key.error());
    auto file = db::database_file_path(*path);
    if (!file) {
        sqlite::wipe(*key);
        return database_failure(file.error());
    }
    auto converted = db::db_migrate_to_encrypted(db::DbMigrateToEncryptedArgs{file->string(), std::move(*key)});
    if (!converted) return database_failure(converted.error());
    return std::string(*converted ? "true" : "false");
}

CommandReply db_maintenance() {
    if (auto done = db::db_maintenance(); !done) return database_failure(done.error());
    return std::string("null");
}

CommandReply db_wal_size_bytes(const json::value& args) {
    auto path = daemon::domains::required_str_arg(args, "dbPath");
    if (!path) return argument_failure(path.error());
    // A log that cannot be measured counts as none.
    auto size = db::db_wal_size_bytes(db::DbWalSizeBytesArgs{*path});
    std::string out;
    json::write_double(out, static_cast<double>(size.value_or(0)));
    return out;
}

std::mutex presentation_mutex;
TaskPresentationCommands& presentation_commands() {
    static TaskPresentationCommands commands;
    return commands;
}

}  // namespace

namespace {

std::mutex starter_mutex;
CommandBody warmup_starter;

}  // namespace

void set_workspace_warmup_starter(CommandBody starter) {
    std::lock_guard lock(starter_mutex);
    warmup_starter = std::move(starter);
}

void set_task_presentation_commands(TaskPresentationCommands commands) {
    std::lock_guard lock(presentation_mutex);
    presentation_commands() = std::move(commands);
}

CommandReply handle_command(std::string command, std::string params) {
    if (command.starts_with(task_presentation_prefix)) {
        TaskPresentationCommands commands;
        {
            std::lock_guard lock(presentation_mutex);
            commands = presentation_commands();
        }
        if (!commands) return failure(std::string(unknown_command_prefix) + command);
        auto reply = commands(command, params);
        if (!reply) return failure(std::move(reply.error()));
        return std::move(*reply);
    }
    if (command == workspace_warmup_start_command) {
        CommandBody starter;
        {
            std::lock_guard lock(starter_mutex);
            starter = warmup_starter;
        }
        if (starter) return starter(std::move(params));
    }
    auto args = daemon::domains::decode_command_args_details(params);
    if (!args) return failure(std::move(args.error()));
    if (command == "db:open") return db_open(*args);
    if (command == "db:close") return db_close();
    if (command == "db:migrateToEncrypted") return db_migrate_to_encrypted(*args);
    if (command == "db:maintenance") return db_maintenance();
    if (command == "db:walSizeBytes") return db_wal_size_bytes(*args);
    return failure(std::string(unknown_command_prefix) + command);
}

std::shared_ptr<daemon::DomainHandler> make_system_domain_handler() {
    return daemon::make_sync_command_adapter(&handle_command);
}

}  // namespace dovrel::domains::system
