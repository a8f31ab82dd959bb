#pragma once
// The `system` backend domain: machine-level commands of the desktop
// application. This build serves the database lifecycle commands; every other
// command fails with "unknown system command: <command>".
//
//   db:open              {dbPath, keyHex?}  -> null   opens and migrates the new database, then swaps it for the active one
//   db:close             {}                 -> null   checkpoints and clears the active database
//   db:migrateToEncrypted {dbPath, keyHex}  -> bool   converts a plaintext file in place
//   db:maintenance       {}                 -> null   passive checkpoint and optimize on the active database
//   db:walSizeBytes      {dbPath}           -> number size of the write-ahead log, 0 without one
//   workspaceWarmup:start {activeProjectId?, activeWorkspaceId?, includeArchived?} -> {runId, started}
//   taskPresentation:<verb>                  -> the task presentation commands (installed by the
//                                               daemon with `set_task_presentation_commands`)
//
// `dbPath` must be an absolute path of a regular file or of nothing yet
// (db_lifecycle::database_file_path); db:open refuses another application's
// database (db_migrations::check_database_is_ours). A failed db:open leaves
// the active database open and in use.
//
// Database failures reach the client as the framed database error text
// (core/db_bridge/database_service.hpp); a missing argument as
// "missing required field: <name>". Keys never appear in a reply or a log.

#include "core/daemon/domain_command.hpp"
#include "core/daemon/domain_registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dovrel::domains::system {

inline constexpr std::string_view unknown_command_prefix = "unknown system command: ";

// The command that starts a workspace warm-up. Its body reads through the
// `db` domain, which builds on this library, so the daemon installs it;
// until then the command is unknown.
inline constexpr std::string_view workspace_warmup_start_command = "workspaceWarmup:start";
using CommandBody = std::function<daemon::CommandReply(std::string params)>;
void set_workspace_warmup_starter(CommandBody starter);

inline constexpr std::string_view task_presentation_prefix = "taskPresentation:";

// The task presentation commands live above this library; the daemon
// installs their entry point once at start. Without one, such a command is
// unknown.
using TaskPresentationCommands =
    std::function<std::expected<std::string, std::string>(std::string_view command, std::string_view params)>;
void set_task_presentation_commands(TaskPresentationCommands commands);

// One command with its parameter text; the reply as JSON text or the failure.
daemon::CommandReply handle_command(std::string command, std::string params);

// The handler the daemon installs for the `system` domain id.
std::shared_ptr<daemon::DomainHandler> make_system_domain_handler();

}  // namespace dovrel::domains::system
