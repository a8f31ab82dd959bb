-- Dovrel schema epoch v1. Generated from the final pre-alpha catalog.
PRAGMA foreign_keys = OFF;

-- Tables are created parents before children. Triggers, then seed rows, come last.

-- ================================================================================================
-- Projects, workspaces, repositories, execution environments and the navigator
-- ================================================================================================

-- One project: a named folder (path), local or on an SSH host, with the user's and the system's
-- context texts, an archive flag, its active view, soft deletion with the state of its durable
-- deletion job, worktree settings (on or off, disk budget in MB) and the execution environment it
-- lives in.
CREATE TABLE "Project" (
    "id"                       TEXT NOT NULL PRIMARY KEY,
    "name"                     TEXT NOT NULL,
    "project_context"          TEXT NOT NULL DEFAULT '',
    "path"                     TEXT NOT NULL,
    "created_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "archived"                 BOOLEAN NOT NULL DEFAULT false,
    "active_view"              TEXT NOT NULL DEFAULT 'workspace',
    "deleted_at"               DATETIME,
    "ssh_host"                 TEXT NOT NULL DEFAULT '',
    "ssh_user"                 TEXT NOT NULL DEFAULT '',
    "ssh_port"                 INTEGER NOT NULL DEFAULT 22,
    "ssh_key_path"             TEXT NOT NULL DEFAULT '',
    "ssh_remote_path"          TEXT NOT NULL DEFAULT '',
    "system_context"           TEXT NOT NULL DEFAULT '',
    "worktrees_enabled"        BOOLEAN NOT NULL DEFAULT false,
    "worktree_max_disk_mb"     INTEGER NOT NULL DEFAULT 10240,
    "last_accessed"            DATETIME NOT NULL DEFAULT '',
    "deletion_state"           TEXT,
    "deletion_job_id"          TEXT,
    "deletion_error"           TEXT,
    "deletion_requested_at"    DATETIME,
    "environment_kind"         TEXT NOT NULL DEFAULT 'local-unix',
    "environment_display_name" TEXT NOT NULL DEFAULT 'Local',
    "environment_config_json"  TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX "Project_path_idx" ON "Project" ("path");
CREATE INDEX "Project_deleted_at_archived_updated_at_idx" ON "Project" ("deleted_at", "archived", "updated_at" DESC);

-- One workspace of a project: its folder or checkout root, context texts, SSH target, view state
-- (active_view, open_task_ids, active_process_id), recency (last_accessed), soft deletion and
-- deletion-job state, checkout mode and worktree level, set-up state, environment, and which
-- preview, writer session and pull-request draft are open.
CREATE TABLE "Workspace" (
    "id"                       TEXT NOT NULL PRIMARY KEY,
    "project_id"               TEXT NOT NULL,
    "title"                    TEXT NOT NULL DEFAULT '',
    "description"              TEXT NOT NULL DEFAULT '',
    "path"                     TEXT NOT NULL DEFAULT '',
    "workspace_context"        TEXT NOT NULL DEFAULT '',
    "ssh_host"                 TEXT NOT NULL DEFAULT '',
    "ssh_user"                 TEXT NOT NULL DEFAULT '',
    "ssh_port"                 INTEGER NOT NULL DEFAULT 22,
    "ssh_key_path"             TEXT NOT NULL DEFAULT '',
    "ssh_remote_path"          TEXT NOT NULL DEFAULT '',
    "system_context"           TEXT NOT NULL DEFAULT '',
    "active_view"              TEXT NOT NULL DEFAULT 'workspace',
    "open_task_ids"            TEXT,
    "active_process_id"        TEXT,
    "last_accessed"            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"               DATETIME,
    "base_branch"              TEXT,
    "deletion_state"           TEXT,
    "deletion_job_id"          TEXT,
    "deletion_error"           TEXT,
    "deletion_requested_at"    DATETIME,
    "workspace_mode"           TEXT NOT NULL DEFAULT 'shared_checkout',
    "workspace_root_path"      TEXT,
    "primary_repository_id"    TEXT,
    "env_profile_id"           TEXT,
    "setup_state"              TEXT NOT NULL DEFAULT 'unknown',
    "env_state_json"           TEXT NOT NULL DEFAULT '{}',
    "active_preview_id"        TEXT,
    "active_writer_session_id" TEXT,
    "default_terminal_cwd"     TEXT,
    "open_create_pr_draft_id"  TEXT,
    "environment_kind"         TEXT NOT NULL DEFAULT 'local-unix',
    "environment_display_name" TEXT NOT NULL DEFAULT 'Local',
    "environment_config_json"  TEXT NOT NULL DEFAULT '{}',
    "create_pr_dialog_open"    BOOLEAN NOT NULL DEFAULT false,
    "worktree_level"           TEXT NOT NULL DEFAULT 'shared' CHECK ("worktree_level" IN ('shared', 'workspace', 'task')),
    CONSTRAINT "Workspace_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "Workspace_project_id_deleted_at_last_accessed_created_at_idx" ON "Workspace" ("project_id", "deleted_at", "last_accessed" DESC, "created_at" ASC);

-- An MCP server entry of the daemon, user-managed or internal (internal_type), with its JSON
-- configuration and an enabled flag; names are unique.
CREATE TABLE "McpServerRecord" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "name"          TEXT NOT NULL,
    "kind"          TEXT NOT NULL DEFAULT 'user_managed',
    "internal_type" TEXT,
    "config_json"   TEXT NOT NULL DEFAULT '{}',
    "enabled"       BOOLEAN NOT NULL DEFAULT true,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX "McpServerRecord_name_idx" ON "McpServerRecord" ("name");

-- A paired mobile device: name, class, session token (unique), connection state, last activity and
-- revocation time.
CREATE TABLE "MobileGatewayDevice" (
    "id"                TEXT NOT NULL PRIMARY KEY,
    "device_name"       TEXT NOT NULL,
    "device_class"      TEXT NOT NULL,
    "session_token"     TEXT NOT NULL,
    "connected"         BOOLEAN NOT NULL DEFAULT false,
    "last_connected_at" DATETIME,
    "last_active_at"    DATETIME NOT NULL,
    "revoked_at"        DATETIME,
    "created_at"        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX "idx_mobile_gateway_device_session_token" ON "MobileGatewayDevice" ("session_token");
CREATE INDEX "idx_mobile_gateway_device_class_revoked" ON "MobileGatewayDevice" ("device_class", "revoked_at");
CREATE INDEX "idx_mobile_gateway_device_revoked_at" ON "MobileGatewayDevice" ("revoked_at");

-- A git repository known by its root folder (git_root, unique), with default branch, remote (name,
-- URL, platform), status and when it was last seen.
CREATE TABLE "Repository" (
    "id"                TEXT NOT NULL PRIMARY KEY,
    "git_root"          TEXT NOT NULL UNIQUE,
    "default_branch"    TEXT,
    "worktrees_enabled" BOOLEAN NOT NULL DEFAULT false,
    "status"            TEXT NOT NULL DEFAULT 'active',
    "last_seen_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"        DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "remote_name"       TEXT,
    "remote_url"        TEXT,
    "remote_platform"   TEXT
);
CREATE INDEX "Repository_status_last_seen_at_idx" ON "Repository" ("status", "last_seen_at");

-- Per repository and base branch, which features are on (worktrees, integrated preview with its
-- branch name, pull-request and CI/CD watching, git status) and the preview's quarantine and
-- conflict policies.
CREATE TABLE "RepositoryWorkstreamConfig" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "repository_id"             TEXT NOT NULL,
    "base_branch"               TEXT NOT NULL,
    "worktrees_enabled"         BOOLEAN NOT NULL DEFAULT false,
    "preview_enabled"           BOOLEAN NOT NULL DEFAULT false,
    "preview_branch_name"       TEXT NOT NULL DEFAULT 'dovrel/preview',
    "pr_watch_enabled"          BOOLEAN NOT NULL DEFAULT true,
    "cicd_watch_enabled"        BOOLEAN NOT NULL DEFAULT true,
    "git_status_enabled"        BOOLEAN NOT NULL DEFAULT true,
    "status"                    TEXT NOT NULL DEFAULT 'active',
    "created_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "preview_quarantine_policy" TEXT NOT NULL DEFAULT 'warn_only',
    "preview_conflict_policy"   TEXT NOT NULL DEFAULT 'prefer_later_source',
    CONSTRAINT "RepositoryWorkstreamConfig_repository_id_base_branch_key" UNIQUE ("repository_id", "base_branch"),
    CONSTRAINT "RepositoryWorkstreamConfig_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE
);
CREATE INDEX "RepositoryWorkstreamConfig_repository_status_idx" ON "RepositoryWorkstreamConfig" ("repository_id", "status");
CREATE INDEX "RepositoryWorkstreamConfig_capability_idx" ON "RepositoryWorkstreamConfig" ("status", "pr_watch_enabled", "cicd_watch_enabled", "git_status_enabled");

-- Membership of a repository in a workspace: its folder there, primary flag, active workstream
-- configuration, status and last sighting.
CREATE TABLE "WorkspaceRepository" (
    "id"                          TEXT NOT NULL PRIMARY KEY,
    "workspace_id"                TEXT NOT NULL,
    "repository_id"               TEXT NOT NULL,
    "workspace_path"              TEXT,
    "is_primary"                  BOOLEAN NOT NULL DEFAULT false,
    "active_workstream_config_id" TEXT,
    "status"                      TEXT NOT NULL DEFAULT 'active',
    "last_seen_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"                  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "WorkspaceRepository_workspace_id_repository_id_key" UNIQUE ("workspace_id", "repository_id"),
    CONSTRAINT "WorkspaceRepository_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceRepository_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceRepository_active_workstream_config_id_fkey" FOREIGN KEY ("active_workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL
);
CREATE INDEX "WorkspaceRepository_workspace_status_idx" ON "WorkspaceRepository" ("workspace_id", "status");
CREATE INDEX "WorkspaceRepository_repository_status_idx" ON "WorkspaceRepository" ("repository_id", "status");

-- The checkout of one repository for one workspace: checkout mode, base and active branch, base
-- and current commit, git root, worktree folder, checkout and set-up state, git status summary
-- (JSON), checks flag and pull request.
CREATE TABLE "WorkspaceRepoBinding" (
    "id"                      TEXT NOT NULL PRIMARY KEY,
    "workspace_id"            TEXT NOT NULL,
    "repository_id"           TEXT NOT NULL,
    "workstream_config_id"    TEXT,
    "checkout_mode"           TEXT NOT NULL DEFAULT 'shared',
    "base_branch"             TEXT,
    "active_branch"           TEXT,
    "base_commit"             TEXT,
    "current_commit"          TEXT,
    "git_root"                TEXT,
    "worktree_path"           TEXT,
    "checkout_state"          TEXT NOT NULL DEFAULT 'unknown',
    "setup_state"             TEXT NOT NULL DEFAULT 'unknown',
    "git_status_summary_json" TEXT NOT NULL DEFAULT '{}',
    "checks_enabled"          BOOLEAN NOT NULL DEFAULT false,
    "pr_id"                   TEXT,
    "created_at"              DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"              DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "WorkspaceRepoBinding_workspace_id_repository_id_key" UNIQUE ("workspace_id", "repository_id"),
    CONSTRAINT "WorkspaceRepoBinding_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceRepoBinding_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceRepoBinding_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id")
);
CREATE INDEX "WorkspaceRepoBinding_workspace_idx" ON "WorkspaceRepoBinding" ("workspace_id");
CREATE INDEX "WorkspaceRepoBinding_repository_idx" ON "WorkspaceRepoBinding" ("repository_id");
CREATE INDEX "WorkspaceRepoBinding_workstream_idx" ON "WorkspaceRepoBinding" ("workstream_config_id");
CREATE UNIQUE INDEX "WorkspaceRepoBinding_runtime_identity_idx" ON "WorkspaceRepoBinding" ("id", "workspace_id", "repository_id");

-- Membership of a repository in a project, with its path relative to the project, primary flag,
-- status and last sighting.
CREATE TABLE "ProjectRepository" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "project_id"    TEXT NOT NULL,
    "repository_id" TEXT NOT NULL,
    "relative_path" TEXT,
    "is_primary"    BOOLEAN NOT NULL DEFAULT false,
    "status"        TEXT NOT NULL DEFAULT 'active',
    "last_seen_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "ProjectRepository_project_id_repository_id_key" UNIQUE ("project_id", "repository_id"),
    CONSTRAINT "ProjectRepository_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE,
    CONSTRAINT "ProjectRepository_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE
);
CREATE INDEX "ProjectRepository_project_status_idx" ON "ProjectRepository" ("project_id", "status");
CREATE INDEX "ProjectRepository_repository_idx" ON "ProjectRepository" ("repository_id");

-- Per repository, the environment commands (set-up, activation, run, refresh, verification,
-- teardown), working directory, environment file, expected ports, the manifest path, local
-- overrides and the fingerprint of the manifest the user trusted, with when.
CREATE TABLE "GitEnvironmentConfig" (
    "id"                           TEXT NOT NULL PRIMARY KEY,
    "repository_id"                TEXT NOT NULL,
    "setup_command"                TEXT,
    "activation_command"           TEXT,
    "run_command"                  TEXT,
    "refresh_command"              TEXT,
    "verification_command"         TEXT,
    "teardown_command"             TEXT,
    "working_directory"            TEXT,
    "env_file"                     TEXT,
    "expected_ports_json"          TEXT NOT NULL DEFAULT '[]',
    "created_at"                   TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                   TEXT NOT NULL DEFAULT (datetime('now')),
    "manifest_path"                TEXT NOT NULL DEFAULT '.dovrel/environment.json',
    "local_overrides_json"         TEXT NOT NULL DEFAULT '{}',
    "trusted_manifest_fingerprint" TEXT,
    "trusted_at"                   TEXT,
    CONSTRAINT "GitEnvironmentConfig_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "GitEnvironmentConfig_repository_idx" ON "GitEnvironmentConfig" ("repository_id");

-- An execution environment that daemons serve: its kind, display name, locator (JSON, not empty,
-- unique per kind), credential reference, lifecycle mode and the default, enabled and auto-connect
-- flags; at most one row is the default.
CREATE TABLE "DaemonEnvironment" (
    "id"             TEXT NOT NULL PRIMARY KEY,
    "kind"           TEXT NOT NULL,
    "display_name"   TEXT NOT NULL,
    "locator_json"   TEXT NOT NULL DEFAULT '{}',
    "credential_ref" TEXT,
    "lifecycle_mode" TEXT NOT NULL DEFAULT 'desktop_owned',
    "is_default"     BOOLEAN NOT NULL DEFAULT false,
    "enabled"        BOOLEAN NOT NULL DEFAULT true,
    "auto_connect"   BOOLEAN NOT NULL DEFAULT false,
    "created_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "DaemonEnvironment_kind_check" CHECK ("kind" IN ('local_native', 'wsl', 'ssh', 'cloud')),
    CONSTRAINT "DaemonEnvironment_lifecycle_mode_check" CHECK ("lifecycle_mode" IN ('desktop_owned', 'environment_owned')),
    CONSTRAINT "DaemonEnvironment_locator_json_not_empty_check" CHECK (length(trim("locator_json")) > 0)
);
CREATE UNIQUE INDEX "DaemonEnvironment_kind_locator_idx" ON "DaemonEnvironment" ("kind", "locator_json");
CREATE UNIQUE INDEX "DaemonEnvironment_single_default_idx" ON "DaemonEnvironment" ("is_default") WHERE "is_default" = true;

-- Where a logical project lives in an environment (origin or replica) and the state of that
-- location.
CREATE TABLE "ProjectEnvironmentLocation" (
    "id"                 TEXT NOT NULL PRIMARY KEY,
    "logical_project_id" TEXT NOT NULL,
    "environment_id"     TEXT NOT NULL,
    "role"               TEXT NOT NULL,
    "state"              TEXT NOT NULL,
    "last_seen_at"       DATETIME,
    "last_error"         TEXT,
    "created_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "ProjectEnvironmentLocation_environment_fkey" FOREIGN KEY ("environment_id") REFERENCES "DaemonEnvironment" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ProjectEnvironmentLocation_role_check" CHECK ("role" IN ('origin', 'replica')),
    CONSTRAINT "ProjectEnvironmentLocation_state_check" CHECK ("state" IN ('provisioning', 'ready', 'failed', 'deleting', 'deleted'))
);
CREATE UNIQUE INDEX "ProjectEnvironmentLocation_project_environment_idx" ON "ProjectEnvironmentLocation" ("logical_project_id", "environment_id");
CREATE INDEX "ProjectEnvironmentLocation_environment_state_idx" ON "ProjectEnvironmentLocation" ("environment_id", "state");

-- Which environment serves a workspace, with the route's state and last sighting.
CREATE TABLE "WorkspaceEnvironmentRoute" (
    "workspace_id"   TEXT NOT NULL PRIMARY KEY,
    "project_id"     TEXT NOT NULL,
    "environment_id" TEXT NOT NULL,
    "state"          TEXT NOT NULL,
    "last_seen_at"   DATETIME,
    "created_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "WorkspaceEnvironmentRoute_environment_fkey" FOREIGN KEY ("environment_id") REFERENCES "DaemonEnvironment" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRoute_state_check" CHECK ("state" IN ('ready', 'deleted'))
);
CREATE INDEX "WorkspaceEnvironmentRoute_project_idx" ON "WorkspaceEnvironmentRoute" ("project_id");
CREATE INDEX "WorkspaceEnvironmentRoute_environment_idx" ON "WorkspaceEnvironmentRoute" ("environment_id");

-- The user's order of projects in the navigator: one position per project, positions unique and
-- not negative.
CREATE TABLE "NavigatorProjectOrder" (
    "project_id" TEXT NOT NULL PRIMARY KEY,
    "position"   INTEGER NOT NULL,
    "updated_at" TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK ("position" >= 0)
);
CREATE UNIQUE INDEX "NavigatorProjectOrder_position_idx" ON "NavigatorProjectOrder" ("position");

-- The last access of each workspace as the navigator records it.
CREATE TABLE "NavigatorWorkspaceAccess" (
    "workspace_id"  TEXT NOT NULL PRIMARY KEY,
    "project_id"    TEXT NOT NULL,
    "last_accessed" TIMESTAMP NOT NULL,
    "updated_at"    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX "NavigatorWorkspaceAccess_project_recency_idx" ON "NavigatorWorkspaceAccess" ("project_id", "last_accessed" DESC);

-- A revision counter per navigator scope, raised on every change of that scope.
CREATE TABLE "NavigatorScopeRevision" (
    "scope_key"  TEXT NOT NULL PRIMARY KEY,
    "revision"   BIGINT NOT NULL DEFAULT 0,
    "updated_at" TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK ("revision" >= 0)
);

-- One row per applied access intent (intent_id), so that a repeated intent is applied once.
CREATE TABLE "NavigatorAccessReceipt" (
    "intent_id"    TEXT NOT NULL PRIMARY KEY,
    "project_id"   TEXT NOT NULL,
    "workspace_id" TEXT NOT NULL,
    "accessed_at"  TIMESTAMP NOT NULL,
    "created_at"   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The user's order of workspaces within a project; positions unique per project and not negative.
CREATE TABLE "NavigatorWorkspaceOrder" (
    "workspace_id" TEXT NOT NULL PRIMARY KEY,
    "project_id"   TEXT NOT NULL,
    "position"     INTEGER NOT NULL,
    "updated_at"   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK ("position" >= 0)
);
CREATE UNIQUE INDEX "NavigatorWorkspaceOrder_project_position_idx" ON "NavigatorWorkspaceOrder" ("project_id", "position");
CREATE INDEX "NavigatorWorkspaceOrder_project_idx" ON "NavigatorWorkspaceOrder" ("project_id");

-- The database's identity: exactly one row (id 1) with a random database_id.
CREATE TABLE "DatabaseMetadata" (
    "id"          INTEGER NOT NULL PRIMARY KEY CHECK ("id" = 1),
    "database_id" TEXT NOT NULL UNIQUE
);

-- Exactly one row (id 1): seconds of app use counted from coding time (elapsed_seconds), a random
-- clock identity, and the controller's clock identity and reading.
CREATE TABLE "RestorationAppClock" (
    "id"                         INTEGER NOT NULL PRIMARY KEY CHECK ("id" = 1),
    "elapsed_seconds"            BIGINT NOT NULL DEFAULT 0 CHECK ("elapsed_seconds" >= 0),
    "clock_id"                   TEXT NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    "controller_clock_id"        TEXT,
    "controller_elapsed_seconds" BIGINT
);

-- Per task, workspace or environment route, the app-use clock reading (elapsed_seconds of
-- RestorationAppClock) at its last access, kept for restoration after a restart.
CREATE TABLE "RestorationAccess" (
    "scope"       TEXT NOT NULL CHECK ("scope" IN ('task', 'workspace', 'route')),
    "resource_id" TEXT NOT NULL,
    "app_seconds" BIGINT NOT NULL,
    PRIMARY KEY ("scope", "resource_id")
);

-- The checkout container folder of a workspace (unique) and its state.
CREATE TABLE "WorkspaceCheckoutContainer" (
    "workspace_id" TEXT NOT NULL PRIMARY KEY REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    "root_path"    TEXT NOT NULL UNIQUE,
    "state"        TEXT NOT NULL CHECK ("state" IN ('creating', 'ready', 'failed', 'degraded')),
    "last_error"   TEXT,
    "updated_at"   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Cached availability of an external dependency per environment: result, number of available
-- items, check time in milliseconds since the epoch and a reason of at most 500 characters.
CREATE TABLE "DependencyAvailabilityCache" (
    "dependency_key"       TEXT NOT NULL CHECK (length("dependency_key") BETWEEN 1 AND 160),
    "environment_id"       TEXT NOT NULL CHECK (length("environment_id") BETWEEN 1 AND 160),
    "schema_version"       INTEGER NOT NULL DEFAULT 1 CHECK ("schema_version" = 1),
    "availability"         TEXT NOT NULL CHECK ("availability" IN ('available', 'unavailable')),
    "available_item_count" BIGINT CHECK ("available_item_count" IS NULL OR "available_item_count" >= 0),
    "checked_at_ms"        BIGINT NOT NULL CHECK ("checked_at_ms" BETWEEN 0 AND 9007199254740991),
    "reason"               TEXT CHECK ("reason" IS NULL OR length("reason") <= 500),
    PRIMARY KEY ("dependency_key", "environment_id")
);

-- Per workspace, the selection of shared repositories as a JSON array.
CREATE TABLE "WorkspaceSharedRepositorySet" (
    "workspace_id"   TEXT NOT NULL PRIMARY KEY REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    "selection_json" TEXT NOT NULL CHECK (json_valid("selection_json") AND json_type("selection_json") = 'array')
);

-- ================================================================================================
-- Search, boards, task groups, tasks and durable task jobs
-- ================================================================================================

-- The full-text index of the command palette and task search. Only title, description and
-- keywords are tokenised; the other columns are stored alongside. Written only by the
-- search_idx_* triggers below.
CREATE VIRTUAL TABLE "search_index" USING fts5(
    title,
    description,
    keywords,
    resource_type UNINDEXED,
    resource_id UNINDEXED,
    project_id UNINDEXED,
    workspace_id UNINDEXED,
    parent_id UNINDEXED,
    last_selected_at UNINDEXED,
    last_modified_at UNINDEXED,
    extra_json UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2'
);

-- The plain twin of search_index: one row per searchable resource (unique per type and identifier)
-- with title, description, keywords, owning project, workspace and parent, recency fields and
-- extra JSON; written only by the search triggers described below.
CREATE TABLE "SearchItem" (
    "id"               INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "title"            TEXT NOT NULL,
    "description"      TEXT NOT NULL DEFAULT '',
    "keywords"         TEXT NOT NULL DEFAULT '',
    "resource_type"    TEXT NOT NULL,
    "resource_id"      TEXT NOT NULL,
    "project_id"       TEXT NOT NULL DEFAULT '',
    "workspace_id"     TEXT NOT NULL DEFAULT '',
    "parent_id"        TEXT NOT NULL DEFAULT '',
    "last_selected_at" TEXT NOT NULL DEFAULT '',
    "last_modified_at" TEXT NOT NULL DEFAULT '',
    "last_accessed"    TEXT NOT NULL DEFAULT '',
    "extra_json"       TEXT NOT NULL DEFAULT '{}',
    "created_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX "SearchItem_resource_type_resource_id_key" ON "SearchItem" ("resource_type", "resource_id");
CREATE INDEX "SearchItem_project_type_modified_idx" ON "SearchItem" ("project_id", "resource_type", "last_modified_at" DESC);
CREATE INDEX "SearchItem_type_recency_idx" ON "SearchItem" ("resource_type", COALESCE(NULLIF("last_selected_at", ''), "last_modified_at") DESC);
CREATE INDEX "SearchItem_project_workspace_type_accessed_idx" ON "SearchItem" ("project_id", "workspace_id", "resource_type", "last_accessed" DESC);
CREATE INDEX "SearchItem_project_workspace_accessed_idx" ON "SearchItem" ("project_id", "workspace_id", "last_accessed" DESC);
CREATE INDEX "SearchItem_project_accessed_idx" ON "SearchItem" ("project_id", "last_accessed" DESC);

-- A board of a workspace, one per board type; it repeats the workspace's context, path, SSH, view
-- and environment columns, and has soft deletion.
CREATE TABLE "Board" (
    "id"                       TEXT NOT NULL PRIMARY KEY,
    "workspace_id"             TEXT NOT NULL,
    "board_type"               TEXT NOT NULL,
    "title"                    TEXT NOT NULL,
    "description"              TEXT NOT NULL DEFAULT '',
    "workspace_context"        TEXT NOT NULL DEFAULT '',
    "path"                     TEXT NOT NULL DEFAULT '',
    "ssh_host"                 TEXT NOT NULL DEFAULT '',
    "ssh_user"                 TEXT NOT NULL DEFAULT '',
    "ssh_port"                 INTEGER NOT NULL DEFAULT 22,
    "ssh_key_path"             TEXT NOT NULL DEFAULT '',
    "ssh_remote_path"          TEXT NOT NULL DEFAULT '',
    "system_context"           TEXT NOT NULL DEFAULT '',
    "active_view"              TEXT NOT NULL DEFAULT 'workspace',
    "open_task_ids"            TEXT,
    "last_accessed"            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"               DATETIME NOT NULL,
    "deleted_at"               DATETIME,
    "environment_kind"         TEXT NOT NULL DEFAULT 'local-unix',
    "environment_display_name" TEXT NOT NULL DEFAULT 'Local',
    "environment_config_json"  TEXT NOT NULL DEFAULT '{}',
    CONSTRAINT "Board_board_type_check" CHECK ("board_type" IN ('task', 'tamberlowtion')),
    CONSTRAINT "Board_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "Board_workspace_id_deleted_at_last_accessed_created_at_idx" ON "Board" ("workspace_id", "deleted_at", "last_accessed" DESC, "created_at");
CREATE UNIQUE INDEX "Board_workspace_id_board_type_key" ON "Board" ("workspace_id", "board_type");

-- A group of tasks on a board: title, position, context text, sequential flag, worktree branch,
-- pipeline status, auto-decide timeout (60 unless set), soft deletion and deletion-job state.
CREATE TABLE "TaskGroup" (
    "id"                    TEXT NOT NULL PRIMARY KEY,
    "board_id"              TEXT NOT NULL,
    "title"                 TEXT NOT NULL,
    "position"              INTEGER NOT NULL,
    "task_group_context"    TEXT NOT NULL DEFAULT '',
    "sequential"            BOOLEAN NOT NULL DEFAULT false,
    "worktree_branch"       TEXT,
    "pipeline_status"       TEXT NOT NULL DEFAULT 'idle',
    "auto_decide_timeout"   INTEGER NOT NULL DEFAULT 60,
    "deleted_at"            DATETIME,
    "deletion_state"        TEXT,
    "deletion_job_id"       TEXT,
    "deletion_error"        TEXT,
    "deletion_requested_at" DATETIME,
    CONSTRAINT "TaskGroup_board_id_fkey" FOREIGN KEY ("board_id") REFERENCES "Board" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "TaskGroup_board_id_deleted_at_position_idx" ON "TaskGroup" ("board_id", "deleted_at", "position");
CREATE INDEX "TaskGroup_deletion_state_idx" ON "TaskGroup" ("deletion_state");

-- One task, an agent working on a goal inside a group: title, description, position, agent and
-- model, conversation, agent status with its last error (text, kind, retryable flag, context),
-- worktree and integration state, source task and checkpoint, Linear issue link, staged
-- attachments, prompt-queue auto-send, active session, approved plan, phase, reasoning level,
-- external source, pending-title flag, UI state, recency, soft deletion and deletion-job state.
CREATE TABLE "Task" (
    "id"                            TEXT NOT NULL PRIMARY KEY,
    "group_id"                      TEXT NOT NULL,
    "title"                         TEXT NOT NULL,
    "description"                   TEXT NOT NULL DEFAULT '',
    "position"                      INTEGER NOT NULL,
    "agent_id"                      TEXT NOT NULL DEFAULT 'claude',
    "agent_model"                   TEXT NOT NULL DEFAULT '',
    "conversation_id"               TEXT,
    "agent_status"                  TEXT NOT NULL DEFAULT 'idle',
    "agent_status_updated_at"       DATETIME,
    "agent_last_error"              TEXT,
    "worktree_branch"               TEXT,
    "base_branch"                   TEXT,
    "base_commit"                   TEXT,
    "checkpoint_commit"             TEXT,
    "pipeline_decisions"            TEXT,
    "linear_issue_id"               TEXT,
    "linear_issue_identifier"       TEXT,
    "linear_issue_url"              TEXT,
    "staged_attachments"            TEXT,
    "deleted_at"                    DATETIME,
    "created_at"                    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "worktree_state"                TEXT NOT NULL DEFAULT 'unmanaged',
    "worktree_state_updated_at"     DATETIME,
    "worktree_path"                 TEXT,
    "worktree_last_verified_at"     DATETIME,
    "worktree_last_error"           TEXT,
    "integration_state"             TEXT NOT NULL DEFAULT 'not_ready',
    "integration_state_updated_at"  DATETIME,
    "integration_last_error"        TEXT,
    "source_task_id"                TEXT REFERENCES "Task" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    "source_checkpoint_id"          TEXT REFERENCES "TaskCheckpoint" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    "worktree_last_error_code"      TEXT,
    "integration_last_error_code"   TEXT,
    "queue_auto_send_enabled"       INTEGER NOT NULL DEFAULT 0,
    "core_task_spec_json"           TEXT,
    "agent_last_error_kind"         TEXT,
    "agent_last_error_retryable"    INTEGER,
    "last_accessed"                 DATETIME,
    "agent_last_error_context_json" TEXT,
    "ui_state_json"                 TEXT,
    "agent_settings_json"           TEXT NOT NULL DEFAULT '{}',
    "agent_launch_mode"             TEXT NOT NULL DEFAULT 'auto',
    "title_pending"                 INTEGER NOT NULL DEFAULT 0,
    "active_agent_session_id"       TEXT,
    "approved_plan_artifact_id"     TEXT,
    "task_phase"                    TEXT NOT NULL DEFAULT 'execution' CHECK ("task_phase" IN ('drafting', 'planning', 'execution')),
    "agent_reasoning_level"         TEXT,
    "external_source_kind"          TEXT,
    "external_source_id"            TEXT,
    "external_source_label"         TEXT,
    "external_source_url"           TEXT,
    "external_source_metadata_json" TEXT NOT NULL DEFAULT '{}',
    "deletion_state"                TEXT,
    "deletion_job_id"               TEXT,
    "deletion_error"                TEXT,
    "deletion_requested_at"         DATETIME,
    CONSTRAINT "Task_group_id_fkey" FOREIGN KEY ("group_id") REFERENCES "TaskGroup" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "Task_group_id_deleted_at_position_idx" ON "Task" ("group_id", "deleted_at", "position");
CREATE INDEX "Task_agent_status_deleted_at_idx" ON "Task" ("agent_status", "deleted_at");
CREATE INDEX "Task_source_task_id_idx" ON "Task" ("source_task_id");
CREATE INDEX "Task_source_checkpoint_id_idx" ON "Task" ("source_checkpoint_id");
CREATE INDEX "Task_active_agent_session_idx" ON "Task" ("active_agent_session_id");
CREATE INDEX "Task_approved_plan_artifact_idx" ON "Task" ("approved_plan_artifact_id");
CREATE INDEX "Task_external_source_identity_idx" ON "Task" ("external_source_kind", "external_source_id") WHERE "external_source_kind" IS NOT NULL AND "external_source_id" IS NOT NULL;
CREATE INDEX "Task_deletion_state_idx" ON "Task" ("deletion_state");

-- A git checkpoint of a task: branch, commit, ref name (unique), label, source, parent checkpoint,
-- state, and the last verification and error.
CREATE TABLE "TaskCheckpoint" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "task_id"              TEXT NOT NULL,
    "branch_name"          TEXT NOT NULL,
    "commit_sha"           TEXT NOT NULL,
    "ref_name"             TEXT NOT NULL,
    "label"                TEXT,
    "source"               TEXT NOT NULL,
    "parent_checkpoint_id" TEXT,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "state"                TEXT NOT NULL DEFAULT 'ready',
    "last_verified_at"     TIMESTAMP,
    "last_error"           TEXT,
    CONSTRAINT "TaskCheckpoint_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "TaskCheckpoint_parent_checkpoint_id_fkey" FOREIGN KEY ("parent_checkpoint_id") REFERENCES "TaskCheckpoint" ("id") ON DELETE SET NULL ON UPDATE CASCADE,
    CONSTRAINT "TaskCheckpoint_ref_name_key" UNIQUE ("ref_name")
);
CREATE INDEX "TaskCheckpoint_task_id_created_at_idx" ON "TaskCheckpoint" ("task_id", "created_at" DESC);
CREATE INDEX "TaskCheckpoint_parent_checkpoint_id_idx" ON "TaskCheckpoint" ("parent_checkpoint_id");

-- One agent session of a task: agent, model, settings, task description, conversation, status and
-- last error, prompt-queue auto-send, hand-off, launch acceptance, phase, reasoning level and end
-- time; at most one open drafting session per task.
CREATE TABLE "TaskAgentSession" (
    "id"                            TEXT NOT NULL PRIMARY KEY,
    "task_id"                       TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "agent_id"                      TEXT NOT NULL,
    "agent_model"                   TEXT NOT NULL DEFAULT '',
    "agent_settings_json"           TEXT NOT NULL DEFAULT '{}',
    "task_spec_json"                TEXT,
    "conversation_id"               TEXT,
    "agent_status"                  TEXT NOT NULL DEFAULT 'idle',
    "agent_status_updated_at"       TIMESTAMP,
    "agent_last_error"              TEXT,
    "agent_last_error_kind"         TEXT,
    "agent_last_error_retryable"    INTEGER,
    "agent_last_error_context_json" TEXT,
    "queue_auto_send_enabled"       INTEGER NOT NULL DEFAULT 0,
    "handoff_id"                    TEXT,
    "launch_accepted_at"            TIMESTAMP,
    "created_at"                    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "ended_at"                      TIMESTAMP,
    "phase"                         TEXT NOT NULL DEFAULT 'execution' CHECK ("phase" IN ('drafting', 'planning', 'execution')),
    "agent_reasoning_level"         TEXT
);
CREATE INDEX "TaskAgentSession_task_created_idx" ON "TaskAgentSession" ("task_id", "created_at");
CREATE INDEX "TaskAgentSession_conversation_idx" ON "TaskAgentSession" ("conversation_id");
CREATE INDEX "TaskAgentSession_task_phase_idx" ON "TaskAgentSession" ("task_id", "phase");
CREATE UNIQUE INDEX "TaskAgentSession_one_active_drafting_idx" ON "TaskAgentSession" ("task_id") WHERE "phase" = 'drafting' AND "ended_at" IS NULL;

-- A prompt queued for a task: text, position, optional payload JSON, and optionally the task agent
-- session it belongs to.
CREATE TABLE "TaskPromptQueueItem" (
    "id"                    TEXT NOT NULL PRIMARY KEY,
    "task_id"               TEXT NOT NULL,
    "text"                  TEXT NOT NULL,
    "position"              INTEGER NOT NULL DEFAULT 0,
    "created_at"            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "payload_json"          TEXT,
    "task_agent_session_id" TEXT REFERENCES "TaskAgentSession" ("id") ON DELETE CASCADE,
    CONSTRAINT "TaskPromptQueueItem_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "TaskPromptQueueItem_task_id_position_idx" ON "TaskPromptQueueItem" ("task_id", "position");
CREATE INDEX "TaskPromptQueueItem_session_position_idx" ON "TaskPromptQueueItem" ("task_agent_session_id", "position");

-- The single row (id "singleton") of task quick-action settings: hidden actions, their order,
-- custom actions, label, side and prompt overrides, and counts of task input actions, each as JSON
-- text.
CREATE TABLE "TaskSettings" (
    "id"                           TEXT NOT NULL DEFAULT 'singleton' PRIMARY KEY,
    "hidden_quick_actions"         TEXT NOT NULL DEFAULT '[]',
    "quick_action_order"           TEXT NOT NULL DEFAULT '["changes","commit","push","create_pr","review","fix_issue","visualize"]',
    "custom_quick_actions"         TEXT NOT NULL DEFAULT '[]',
    "quick_action_label_overrides" TEXT NOT NULL DEFAULT '{}',
    "command_prompt_overrides"     TEXT NOT NULL DEFAULT '{}',
    "task_input_action_counts"     TEXT NOT NULL DEFAULT '{}',
    "created_at"                   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "quick_action_side_overrides"  TEXT NOT NULL DEFAULT '{}'
);

-- Seconds of coding per calendar day (date unique); inserts and increases advance the restoration
-- clock.
CREATE TABLE "CodingTime" (
    "id"         TEXT NOT NULL PRIMARY KEY,
    "date"       TEXT NOT NULL,
    "seconds"    INTEGER NOT NULL DEFAULT 0,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX "CodingTime_date_key" ON "CodingTime" ("date");

-- A task's text embedding (BLOB) with the hash of the embedded text and the embedding model's
-- version.
CREATE TABLE "TaskEmbedding" (
    "task_id"       TEXT NOT NULL PRIMARY KEY,
    "embedding"     BLOB NOT NULL,
    "text_hash"     TEXT NOT NULL,
    "model_version" TEXT NOT NULL DEFAULT 'minilm-v2',
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "TaskEmbedding_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- The port range (port_base, port_count) and temporary folder allocated to a task, with allocation
-- and release times.
CREATE TABLE "TaskEnvironment" (
    "task_id"      TEXT NOT NULL PRIMARY KEY,
    "port_base"    INTEGER NOT NULL,
    "port_count"   INTEGER NOT NULL,
    "tmpdir_path"  TEXT,
    "allocated_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "released_at"  DATETIME,
    CONSTRAINT "TaskEnvironment_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- A recently used command palette entry: category, label, description, metadata JSON and a numeric
-- timestamp.
CREATE TABLE "CommandPaletteRecent" (
    "id"          TEXT NOT NULL PRIMARY KEY,
    "category"    TEXT NOT NULL,
    "label"       TEXT NOT NULL,
    "description" TEXT NOT NULL DEFAULT '',
    "meta_json"   TEXT NOT NULL DEFAULT '{}',
    "timestamp"   BIGINT NOT NULL,
    "created_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX "CommandPaletteRecent_timestamp_idx" ON "CommandPaletteRecent" ("timestamp" DESC);

-- Records that a task's inbox entry (kind and status time) was handled, when and why.
CREATE TABLE "TaskInboxReceipt" (
    "task_id"           TEXT NOT NULL,
    "inbox_kind"        TEXT NOT NULL,
    "status_updated_at" TEXT NOT NULL,
    "handled_at"        TEXT NOT NULL,
    "handled_reason"    TEXT NOT NULL,
    "created_at"        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY ("task_id", "inbox_kind", "status_updated_at"),
    CONSTRAINT "TaskInboxReceipt_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_task_inbox_receipt_task_kind" ON "TaskInboxReceipt" ("task_id", "inbox_kind");

-- Records that a task's inbox entry (kind and status time) was notified.
CREATE TABLE "TaskInboxNotification" (
    "task_id"           TEXT NOT NULL,
    "inbox_kind"        TEXT NOT NULL,
    "status_updated_at" TEXT NOT NULL,
    "created_at"        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY ("task_id", "inbox_kind", "status_updated_at"),
    CONSTRAINT "TaskInboxNotification_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_task_inbox_notification_task_kind" ON "TaskInboxNotification" ("task_id", "inbox_kind");
CREATE INDEX "idx_task_inbox_notification_kind_updated" ON "TaskInboxNotification" ("inbox_kind", "status_updated_at");

-- The plan tables follow Task and TaskAgentSession, in the order attempt, artifact, hand-off, and
-- that order matters: when a task is deleted, SQLite runs the actions of the keys that reference
-- it newest table first, so its hand-offs go before the artifacts and sessions that their
-- RESTRICT keys guard, then its artifacts before their attempts. Created the other way round,
-- deleting a task (or its project) with a plan hand-off fails.

-- An attempt to finalise a plan from a planning session, with its state, expiry and failure; at
-- most one armed attempt per planning session.
CREATE TABLE "TaskPlanFinalizationAttempt" (
    "id"                  TEXT NOT NULL PRIMARY KEY,
    "task_id"             TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "planning_session_id" TEXT NOT NULL REFERENCES "TaskAgentSession" ("id") ON DELETE CASCADE,
    "state"               TEXT NOT NULL CHECK ("state" IN ('armed', 'submitted', 'failed', 'expired')),
    "expires_at"          TIMESTAMP NOT NULL,
    "failure_code"        TEXT,
    "failure_reason"      TEXT,
    "created_at"          TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "completed_at"        TIMESTAMP
);
CREATE UNIQUE INDEX "TaskPlanFinalizationAttempt_one_armed_session_idx" ON "TaskPlanFinalizationAttempt" ("planning_session_id") WHERE "state" = 'armed';
CREATE INDEX "TaskPlanFinalizationAttempt_task_created_idx" ON "TaskPlanFinalizationAttempt" ("task_id", "created_at");

-- A versioned plan produced by a planning session through a finalisation attempt: title, summary,
-- Markdown content, relevant files, verification steps, risks, content and workspace digests,
-- planning agent, and when it was superseded.
CREATE TABLE "TaskPlanArtifact" (
    "id"                      TEXT NOT NULL PRIMARY KEY,
    "task_id"                 TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "planning_session_id"     TEXT NOT NULL REFERENCES "TaskAgentSession" ("id") ON DELETE CASCADE,
    "finalization_attempt_id" TEXT NOT NULL UNIQUE REFERENCES "TaskPlanFinalizationAttempt" ("id") ON DELETE RESTRICT,
    "version"                 INTEGER NOT NULL,
    "title"                   TEXT NOT NULL,
    "summary"                 TEXT NOT NULL,
    "content_markdown"        TEXT NOT NULL,
    "relevant_files_json"     TEXT NOT NULL DEFAULT '[]',
    "verification_steps_json" TEXT NOT NULL DEFAULT '[]',
    "risks_json"              TEXT NOT NULL DEFAULT '[]',
    "content_digest"          TEXT NOT NULL,
    "planning_agent_id"       TEXT NOT NULL,
    "planning_agent_model"    TEXT NOT NULL DEFAULT '',
    "workspace_state_digest"  TEXT NOT NULL,
    "created_at"              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "superseded_at"           TIMESTAMP,
    CONSTRAINT "TaskPlanArtifact_task_id_version_key" UNIQUE ("task_id", "version")
);
CREATE INDEX "TaskPlanArtifact_task_created_idx" ON "TaskPlanArtifact" ("task_id", "created_at");
CREATE INDEX "TaskPlanArtifact_session_idx" ON "TaskPlanArtifact" ("planning_session_id");

-- The hand-off of a plan artifact to an execution session: executor agent, model and settings,
-- state, expected workspace digest and failure; at most one pending, launching or accepted hand-
-- off per task and artifact.
CREATE TABLE "TaskPlanHandoff" (
    "id"                              TEXT NOT NULL PRIMARY KEY,
    "task_id"                         TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "plan_artifact_id"                TEXT NOT NULL REFERENCES "TaskPlanArtifact" ("id") ON DELETE RESTRICT,
    "planning_session_id"             TEXT NOT NULL REFERENCES "TaskAgentSession" ("id") ON DELETE RESTRICT,
    "execution_session_id"            TEXT UNIQUE REFERENCES "TaskAgentSession" ("id") ON DELETE RESTRICT,
    "executor_agent_id"               TEXT NOT NULL,
    "executor_agent_model"            TEXT NOT NULL DEFAULT '',
    "executor_agent_settings_json"    TEXT NOT NULL DEFAULT '{}',
    "state"                           TEXT NOT NULL CHECK ("state" IN ('pending', 'launching', 'accepted', 'failed')),
    "expected_workspace_state_digest" TEXT NOT NULL,
    "failure_code"                    TEXT,
    "failure_reason"                  TEXT,
    "created_at"                      TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                      TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "accepted_at"                     TIMESTAMP
);
CREATE UNIQUE INDEX "TaskPlanHandoff_one_active_artifact_idx" ON "TaskPlanHandoff" ("task_id", "plan_artifact_id") where "state" IN ('pending', 'launching', 'accepted');
CREATE INDEX "TaskPlanHandoff_task_created_idx" ON "TaskPlanHandoff" ("task_id", "created_at");

-- A durable launch job for a task's terminal, one per submission and per task agent session:
-- launch kind, state, the resource it waits for, attempts, next probe time, settlement and the
-- group that accepted it.
CREATE TABLE "TaskTerminalLaunchJob" (
    "id"                    TEXT NOT NULL PRIMARY KEY,
    "submission_id"         TEXT NOT NULL UNIQUE,
    "task_id"               TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "task_agent_session_id" TEXT NOT NULL UNIQUE REFERENCES "TaskAgentSession" ("id") ON DELETE CASCADE,
    "launch_kind"           TEXT NOT NULL CHECK ("launch_kind" IN ('task', 'plan', 'draft_to_plan', 'agent_switch_target', 'agent_switch_restore')),
    "state"                 TEXT NOT NULL CHECK ("state" IN ('queued', 'waiting_for_memory', 'preparing_terminal', 'launching', 'started', 'failed', 'cancelled')),
    "blocked_resource"      TEXT,
    "attempt"               INTEGER NOT NULL DEFAULT 0 CHECK ("attempt" >= 0),
    "next_probe_at"         TIMESTAMP,
    "enqueued_at"           TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"            TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "settled_at"            TIMESTAMP,
    "accepted_group_id"     TEXT
);
CREATE INDEX "TaskTerminalLaunchJob_active_fifo_idx" ON "TaskTerminalLaunchJob" ("state", "enqueued_at", "id");
CREATE INDEX "TaskTerminalLaunchJob_task_idx" ON "TaskTerminalLaunchJob" ("task_id");

-- A durable job that moves a task from one agent provider to the other: source, target and restore
-- sessions, providers, snapshots and request (JSON), terminal runs, hand-off mode, state,
-- generation, failure codes and context, artifact manifest, attempts and retry time, settlement,
-- acknowledgement and release of prompt dispatch; at most one unsettled job per task.
CREATE TABLE "TaskAgentSwitchJob" (
    "id"                            TEXT NOT NULL PRIMARY KEY,
    "submission_id"                 TEXT NOT NULL UNIQUE,
    "task_id"                       TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "source_task_agent_session_id"  TEXT NOT NULL REFERENCES "TaskAgentSession" ("id") ON DELETE CASCADE,
    "target_task_agent_session_id"  TEXT REFERENCES "TaskAgentSession" ("id") ON DELETE SET NULL,
    "restore_task_agent_session_id" TEXT REFERENCES "TaskAgentSession" ("id") ON DELETE SET NULL,
    "source_provider"               TEXT NOT NULL,
    "target_provider"               TEXT NOT NULL,
    "source_snapshot_json"          TEXT NOT NULL,
    "target_request_json"           TEXT NOT NULL,
    "target_snapshot_json"          TEXT,
    "target_conversation_id"        TEXT,
    "source_terminal_run_id"        TEXT,
    "target_terminal_run_id"        TEXT,
    "restore_terminal_run_id"       TEXT,
    "handoff_mode"                  TEXT NOT NULL CHECK ("handoff_mode" IN ('safe', 'condense', 'recent_context')),
    "source_draft_present"          INTEGER NOT NULL DEFAULT 0 CHECK ("source_draft_present" IN (0, 1)),
    "handoff_recovery_json"         TEXT,
    "state"                         TEXT NOT NULL,
    "generation"                    INTEGER NOT NULL DEFAULT 0 CHECK ("generation" >= 0),
    "failure_code"                  TEXT,
    "recovery_failure_code"         TEXT,
    "failure_context_json"          TEXT,
    "artifact_manifest_json"        TEXT NOT NULL DEFAULT '{"version":1,"transcript":null}',
    "attempt"                       INTEGER NOT NULL DEFAULT 0 CHECK ("attempt" >= 0),
    "next_retry_at"                 TIMESTAMP,
    "created_at"                    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "settled_at"                    TIMESTAMP,
    "acknowledged_at"               TIMESTAMP,
    "prompt_dispatch_released_at"   TIMESTAMP
);
CREATE UNIQUE INDEX "TaskAgentSwitchJob_unfinished_task_idx" ON "TaskAgentSwitchJob" ("task_id") WHERE "settled_at" IS NULL;
CREATE INDEX "TaskAgentSwitchJob_task_attention_idx" ON "TaskAgentSwitchJob" ("task_id", "settled_at", "acknowledged_at", "created_at");
CREATE INDEX "TaskAgentSwitchJob_retry_idx" ON "TaskAgentSwitchJob" ("settled_at", "next_retry_at", "created_at");
CREATE INDEX "TaskAgentSwitchJob_prompt_dispatch_release_idx" ON "TaskAgentSwitchJob" ("created_at") WHERE "settled_at" IS NOT NULL AND "prompt_dispatch_released_at" IS NULL;

-- A durable job that generates a better title for a task (one per task): raw and enhanced title,
-- provider, model and reasoning level, state, attempts (at most 3), lease and last error.
CREATE TABLE "TaskTitleEnrichmentJob" (
    "id"                 TEXT NOT NULL PRIMARY KEY,
    "task_id"            TEXT NOT NULL UNIQUE REFERENCES "Task" ("id") ON DELETE CASCADE,
    "workspace_id"       TEXT NOT NULL,
    "raw_title"          TEXT NOT NULL,
    "enhanced_title"     TEXT,
    "provider_id"        TEXT,
    "model"              TEXT,
    "reasoning_level"    TEXT,
    "state"              TEXT NOT NULL CHECK ("state" IN ('queued', 'preparing', 'running', 'retry_wait', 'succeeded', 'cancelled', 'exhausted')),
    "attempt_count"      INTEGER NOT NULL DEFAULT 0 CHECK ("attempt_count" >= 0 AND "attempt_count" <= 3),
    "next_attempt_at"    TIMESTAMP,
    "lease_token"        TEXT,
    "lease_expires_at"   TIMESTAMP,
    "last_error_kind"    TEXT,
    "last_error_message" TEXT,
    "created_at"         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "settled_at"         TIMESTAMP,
    CHECK ("enhanced_title" IS NULL OR "state" = 'succeeded'),
    CHECK (("provider_id" IS NULL AND "model" IS NULL AND "reasoning_level" IS NULL) OR ("provider_id" IS NOT NULL AND "model" IS NOT NULL))
);
CREATE INDEX "TaskTitleEnrichmentJob_due_idx" ON "TaskTitleEnrichmentJob" ("state", "next_attempt_at", "created_at", "id");
CREATE INDEX "TaskTitleEnrichmentJob_lease_idx" ON "TaskTitleEnrichmentJob" ("state", "lease_expires_at");

-- A parent task's delegation of a child task to a provider: the parent session, the start
-- idempotency key, the next event sequence and the accepted completion.
CREATE TABLE "TaskDelegation" (
    "id"                                               TEXT NOT NULL PRIMARY KEY,
    "parent_task_id"                                   TEXT NOT NULL REFERENCES "Task" ("id") ON DELETE CASCADE,
    "child_task_id"                                    TEXT NOT NULL UNIQUE REFERENCES "Task" ("id") ON DELETE CASCADE,
    "provider"                                         TEXT NOT NULL CHECK ("provider" IN ('claude', 'codex')),
    "parent_task_agent_session_id"                     TEXT NOT NULL,
    "start_idempotency_key"                            TEXT,
    "next_event_sequence"                              INTEGER NOT NULL DEFAULT 1 CHECK ("next_event_sequence" >= 1),
    "created_at"                                       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                                       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "completion_accepted_parent_task_agent_session_id" TEXT,
    "completion_accepted_child_task_agent_session_id"  TEXT,
    "completion_accepted_status_updated_at"            TIMESTAMP,
    "completion_accepted_at"                           TIMESTAMP
);
CREATE UNIQUE INDEX "TaskDelegation_parent_idempotency_idx" ON "TaskDelegation" ("parent_task_id", "provider", "start_idempotency_key") WHERE "start_idempotency_key" IS NOT NULL;
CREATE INDEX "TaskDelegation_parent_provider_created_idx" ON "TaskDelegation" ("parent_task_id", "provider", "created_at", "id");

-- An event of a delegated child to deliver to its parent: sequence, kind, assistant messages,
-- source and output cursors, delivery state and lease, delivery and acknowledgement, notification
-- schedule and dead-letter state.
CREATE TABLE "TaskDelegationEvent" (
    "id"                                        TEXT NOT NULL PRIMARY KEY,
    "task_delegation_id"                        TEXT NOT NULL REFERENCES "TaskDelegation" ("id") ON DELETE CASCADE,
    "child_task_agent_session_id"               TEXT NOT NULL,
    "child_turn_id"                             TEXT NOT NULL,
    "sequence"                                  INTEGER NOT NULL CHECK ("sequence" >= 1),
    "event_kind"                                TEXT NOT NULL CHECK ("event_kind" IN ('needs_input', 'completed', 'child_failed', 'terminated', 'launch_waiting_for_resources', 'launch_resources_available')),
    "failure_reason"                            TEXT,
    "assistant_messages_json"                   TEXT NOT NULL,
    "source_cursor"                             TEXT NOT NULL,
    "output_cursor"                             TEXT NOT NULL,
    "truncated"                                 INTEGER NOT NULL DEFAULT 0 CHECK ("truncated" IN (0, 1)),
    "delivery_state"                            TEXT NOT NULL DEFAULT 'pending' CHECK ("delivery_state" IN ('pending', 'delivering', 'delivered')),
    "delivery_attempts"                         INTEGER NOT NULL DEFAULT 0 CHECK ("delivery_attempts" >= 0),
    "lease_token"                               TEXT,
    "lease_expires_at"                          TIMESTAMP,
    "delivered_parent_task_agent_session_id"    TEXT REFERENCES "TaskAgentSession" ("id") ON DELETE SET NULL,
    "delivered_at"                              TIMESTAMP,
    "last_delivery_error"                       TEXT,
    "created_at"                                TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                                TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "acknowledged_parent_task_agent_session_id" TEXT REFERENCES "TaskAgentSession" ("id") ON DELETE SET NULL,
    "acknowledged_at"                           TIMESTAMP,
    "notification_attempts"                     INTEGER NOT NULL DEFAULT 0 CHECK ("notification_attempts" >= 0),
    "consecutive_delivery_failures"             INTEGER NOT NULL DEFAULT 0 CHECK ("consecutive_delivery_failures" >= 0),
    "next_notification_at"                      TIMESTAMP,
    "last_notified_at"                          TIMESTAMP,
    "dead_lettered_at"                          TIMESTAMP,
    "dead_letter_reason"                        TEXT
);
CREATE UNIQUE INDEX "TaskDelegationEvent_identity_idx" ON "TaskDelegationEvent" ("task_delegation_id", "child_task_agent_session_id", "child_turn_id", "event_kind", "source_cursor");
CREATE UNIQUE INDEX "TaskDelegationEvent_output_cursor_idx" ON "TaskDelegationEvent" ("output_cursor");
CREATE UNIQUE INDEX "TaskDelegationEvent_relationship_sequence_idx" ON "TaskDelegationEvent" ("task_delegation_id", "sequence");
CREATE INDEX "TaskDelegationEvent_pending_idx" ON "TaskDelegationEvent" ("delivery_state", "lease_expires_at", "created_at", "id");
CREATE INDEX "TaskDelegationEvent_unacknowledged_idx" ON "TaskDelegationEvent" ("task_delegation_id", "acknowledged_at", "sequence");
CREATE INDEX "TaskDelegationEvent_due_notification_idx" ON "TaskDelegationEvent" ("next_notification_at", "id") WHERE "acknowledged_at" IS NULL AND "dead_lettered_at" IS NULL;
CREATE INDEX "TaskDelegationEvent_parent_delivery_idx" ON "TaskDelegationEvent" ("task_delegation_id", "delivery_state", "acknowledged_at");

-- The capture of a delegated child's turn at a boundary: its event, completion key, transcript
-- end, state, output event, retry schedule and observation.
CREATE TABLE "TaskDelegationTurnCapture" (
    "task_delegation_id"          TEXT NOT NULL REFERENCES "TaskDelegation" ("id") ON DELETE CASCADE,
    "child_task_agent_session_id" TEXT NOT NULL,
    "boundary_key"                TEXT NOT NULL,
    "event_json"                  TEXT,
    "completion_key"              TEXT,
    "transcript_end"              BIGINT CHECK ("transcript_end" IS NULL OR "transcript_end" >= 0),
    "state"                       TEXT NOT NULL DEFAULT 'pending' CHECK ("state" IN ('pending', 'captured', 'discarded')),
    "output_event_id"             TEXT REFERENCES "TaskDelegationEvent" ("id") ON DELETE SET NULL,
    "next_attempt_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"                  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "observation_json"            TEXT,
    "deferred_attempts"           INTEGER NOT NULL DEFAULT 0 CHECK ("deferred_attempts" >= 0),
    "initial_attempt_started"     INTEGER NOT NULL DEFAULT 0 CHECK ("initial_attempt_started" IN (0, 1)),
    "unavailable_reason"          TEXT,
    PRIMARY KEY ("task_delegation_id", "child_task_agent_session_id", "boundary_key")
);
CREATE INDEX "TaskDelegationTurnCapture_pending_idx" ON "TaskDelegationTurnCapture" ("next_attempt_at", "created_at") WHERE "state" = 'pending';
CREATE UNIQUE INDEX "TaskDelegationTurnCapture_completion_idx" ON "TaskDelegationTurnCapture" ("task_delegation_id", "child_task_agent_session_id", "completion_key") WHERE "completion_key" IS NOT NULL;

-- Per workspace, the group that received the last placed task.
CREATE TABLE "TaskGroupPlacementCursor" (
    "workspace_id"  TEXT NOT NULL PRIMARY KEY REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    "last_group_id" TEXT REFERENCES "TaskGroup" ("id") ON DELETE SET NULL,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX "TaskGroupPlacementCursor_last_group_id_idx" ON "TaskGroupPlacementCursor" ("last_group_id");

-- The last agent selection for drafting per environment and role.
CREATE TABLE "DraftTaskPreference" (
    "environment_id" TEXT NOT NULL,
    "role"           TEXT NOT NULL CHECK ("role" IN ('chat', 'execution')),
    "selection_json" TEXT NOT NULL,
    "updated_at"     TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY ("environment_id", "role")
);

-- ================================================================================================
-- Terminals
-- ================================================================================================

-- A group of terminals shown together: name, kind ("resident" terminals of a workspace or project,
-- or "environment" terminals of the environment lifecycle), scope and owner, split fractions, sort
-- order, active flag and the default launch action.
CREATE TABLE "TerminalGroup" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "name"                      TEXT NOT NULL,
    "kind"                      TEXT NOT NULL DEFAULT 'resident' CHECK ("kind" IN ('resident', 'environment')),
    "scope"                     TEXT NOT NULL,
    "workspace_id"              TEXT,
    "project_id"                TEXT,
    "workspace_repo_binding_id" TEXT,
    "repository_id"             TEXT,
    "workstream_config_id"      TEXT,
    "split_fractions_json"      TEXT,
    "sort_order"                INTEGER NOT NULL DEFAULT 0,
    "is_active"                 BOOLEAN NOT NULL DEFAULT false,
    "created_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "default_launch_action"     TEXT NOT NULL DEFAULT 'terminal' CHECK ("default_launch_action" IN ('terminal', 'claude', 'codex')),
    CONSTRAINT "TerminalGroup_scope_check" CHECK ("scope" IN ('workspace', 'project', 'integrated-preview')),
    CONSTRAINT "TerminalGroup_integrated_preview_scope_check" CHECK ("scope" <> 'integrated-preview' OR "kind" = 'environment'),
    CONSTRAINT "TerminalGroup_scope_owner_check" CHECK (("kind" = 'resident' AND "scope" = 'workspace'
            AND "workspace_id" IS NOT NULL AND "project_id" IS NULL AND "workspace_repo_binding_id" IS NULL
            AND "repository_id" IS NULL AND "workstream_config_id" IS NULL)
        OR ("kind" = 'resident' AND "scope" = 'project'
            AND "workspace_id" IS NULL AND "project_id" IS NOT NULL AND "workspace_repo_binding_id" IS NULL
            AND "repository_id" IS NULL AND "workstream_config_id" IS NULL)
        OR ("kind" = 'environment' AND "scope" = 'project'
            AND "workspace_id" IS NULL AND "project_id" IS NOT NULL AND "workspace_repo_binding_id" IS NULL
            AND "repository_id" IS NULL AND "workstream_config_id" IS NULL)
        OR ("kind" = 'environment' AND "scope" = 'workspace'
            AND "workspace_id" IS NOT NULL AND "project_id" IS NULL AND "workspace_repo_binding_id" IS NOT NULL
            AND "repository_id" IS NOT NULL AND "workstream_config_id" IS NULL)
        OR ("kind" = 'environment' AND "scope" = 'integrated-preview'
            AND "workspace_id" IS NULL AND "project_id" IS NULL AND "workspace_repo_binding_id" IS NULL
            AND "repository_id" IS NOT NULL AND "workstream_config_id" IS NOT NULL)),
    CONSTRAINT "TerminalGroup_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "TerminalGroup_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "TerminalGroup_workspace_repo_binding_id_fkey" FOREIGN KEY ("workspace_repo_binding_id") REFERENCES "WorkspaceRepoBinding" ("id") ON DELETE CASCADE,
    CONSTRAINT "TerminalGroup_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "TerminalGroup_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE
);
CREATE INDEX "TerminalGroup_scope_idx" ON "TerminalGroup" ("scope");
CREATE INDEX "TerminalGroup_kind_scope_idx" ON "TerminalGroup" ("kind", "scope");
CREATE INDEX "TerminalGroup_workspace_id_sort_order_idx" ON "TerminalGroup" ("workspace_id", "sort_order");
CREATE INDEX "TerminalGroup_project_id_sort_order_idx" ON "TerminalGroup" ("project_id", "sort_order");
CREATE INDEX "TerminalGroup_workspace_id_is_active_idx" ON "TerminalGroup" ("workspace_id", "is_active");
CREATE INDEX "TerminalGroup_project_id_is_active_idx" ON "TerminalGroup" ("project_id", "is_active");

-- One terminal in a terminal group: its number within the group (unique), label, start-up command
-- and its folder, conversation, launch action, auto-run flag, last working folder and the version
-- and time of its saved screen snapshot.
CREATE TABLE "TerminalInstance" (
    "id"                     TEXT NOT NULL PRIMARY KEY,
    "terminal_group_id"      TEXT NOT NULL,
    "instance_number"        INTEGER NOT NULL,
    "label"                  TEXT,
    "startup_command"        TEXT,
    "startup_command_cwd"    TEXT,
    "conversation_id"        TEXT,
    "created_at"             DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"             DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "launch_action"          TEXT,
    "auto_run"               BOOLEAN NOT NULL DEFAULT false,
    "last_working_directory" TEXT,
    "snapshot_version"       INTEGER,
    "snapshot_updated_at"    TEXT,
    CONSTRAINT "TerminalInstance_terminal_group_id_fkey" FOREIGN KEY ("terminal_group_id") REFERENCES "TerminalGroup" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "TerminalInstance_terminal_group_id_created_at_idx" ON "TerminalInstance" ("terminal_group_id", "created_at");
CREATE UNIQUE INDEX "TerminalInstance_terminal_group_id_instance_number_key" ON "TerminalInstance" ("terminal_group_id", "instance_number");

-- Commands typed in a terminal instance, numbered per instance (unique), with the folder they ran
-- in.
CREATE TABLE "TerminalCommandLog" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "terminal_instance_id" TEXT NOT NULL,
    "sequence_number"      INTEGER NOT NULL,
    "command_text"         TEXT NOT NULL,
    "command_cwd"          TEXT,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "TerminalCommandLog_terminal_instance_id_fkey" FOREIGN KEY ("terminal_instance_id") REFERENCES "TerminalInstance" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "TerminalCommandLog_terminal_instance_id_sequence_number_key" ON "TerminalCommandLog" ("terminal_instance_id", "sequence_number");

-- A task's terminal pinned to a workspace (one per task): title, agent and conversation.
CREATE TABLE "PinnedTaskTerminal" (
    "task_id"         TEXT NOT NULL PRIMARY KEY,
    "workspace_id"    TEXT NOT NULL,
    "project_id"      TEXT NOT NULL,
    "title"           TEXT NOT NULL,
    "agent_id"        TEXT NOT NULL DEFAULT 'claude',
    "conversation_id" TEXT,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "PinnedTaskTerminal_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "PinnedTaskTerminal_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "PinnedTaskTerminal_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "PinnedTaskTerminal_workspace_id_idx" ON "PinnedTaskTerminal" ("workspace_id");
CREATE INDEX "PinnedTaskTerminal_project_id_idx" ON "PinnedTaskTerminal" ("project_id");

-- The last known state of a PTY session: type, agent flag, process id, last process and command,
-- and working folders.
CREATE TABLE "PtySessionState" (
    "session_id"         TEXT NOT NULL PRIMARY KEY,
    "session_type"       TEXT NOT NULL,
    "is_agent"           BOOLEAN NOT NULL DEFAULT false,
    "pid"                INTEGER NOT NULL,
    "last_known_process" TEXT,
    "last_command"       TEXT,
    "last_command_cwd"   TEXT,
    "current_cwd"        TEXT,
    "created_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- A saved quick command, general or tied to a workspace or project: scope label, label and command
-- (none of them blank) and sort order.
CREATE TABLE "TerminalQuickCommand" (
    "id"           TEXT NOT NULL PRIMARY KEY,
    "context_kind" TEXT NOT NULL,
    "context_id"   TEXT,
    "scope_label"  TEXT NOT NULL,
    "label"        TEXT NOT NULL,
    "command"      TEXT NOT NULL,
    "sort_order"   INTEGER NOT NULL DEFAULT 0,
    "created_at"   TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"   TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "TerminalQuickCommand_context_kind_check" CHECK ("context_kind" IN ('general', 'workspace', 'project')),
    CONSTRAINT "TerminalQuickCommand_context_owner_check" CHECK (("context_kind" = 'general' AND "context_id" IS NULL) OR ("context_kind" IN ('workspace', 'project') AND "context_id" IS NOT NULL)),
    CONSTRAINT "TerminalQuickCommand_scope_label_check" CHECK (length(trim("scope_label")) > 0),
    CONSTRAINT "TerminalQuickCommand_label_check" CHECK (length(trim("label")) > 0),
    CONSTRAINT "TerminalQuickCommand_command_check" CHECK (length(trim("command")) > 0)
);
CREATE INDEX "TerminalQuickCommand_context_idx" ON "TerminalQuickCommand" ("context_kind", "context_id", "scope_label", "sort_order", "created_at");

-- The environment part of a terminal instance: owning project, kind (an interactive shell, or a
-- process with a command), working folder, auto-start, desired runtime state, last working folder,
-- snapshot version and time, and the lifecycle operation it runs.
CREATE TABLE "EnvironmentTerminal" (
    "terminal_instance_id"      TEXT NOT NULL PRIMARY KEY,
    "project_id"                TEXT NOT NULL,
    "terminal_kind"             TEXT NOT NULL CHECK ("terminal_kind" IN ('shell', 'process')),
    "command"                   TEXT,
    "command_working_directory" TEXT,
    "auto_start"                BOOLEAN NOT NULL DEFAULT false,
    "desired_runtime_state"     TEXT CHECK ("desired_runtime_state" IS NULL OR "desired_runtime_state" IN ('stopped', 'running')),
    "last_working_directory"    TEXT,
    "snapshot_version"          INTEGER,
    "snapshot_updated_at"       DATETIME,
    "created_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "lifecycle_operation"       TEXT CHECK ("lifecycle_operation" IS NULL OR "lifecycle_operation" IN ('setup', 'refresh', 'teardown', 'run')),
    CONSTRAINT "EnvironmentTerminal_terminal_instance_id_fkey" FOREIGN KEY ("terminal_instance_id") REFERENCES "TerminalInstance" ("id") ON DELETE CASCADE,
    CONSTRAINT "EnvironmentTerminal_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE,
    -- A shell has no command and nothing to start; a process has a command and a desired state.
    -- (NULL IN (...) is NULL, which a CHECK lets pass, hence the explicit IS NOT NULL.)
    CHECK (("terminal_kind" = 'shell' AND "command" IS NULL AND "command_working_directory" IS NULL
            AND "auto_start" = false AND "desired_runtime_state" IS NULL)
        OR ("terminal_kind" = 'process' AND LENGTH(TRIM(COALESCE("command", ''))) > 0
            AND "desired_runtime_state" IS NOT NULL AND "desired_runtime_state" IN ('stopped', 'running')))
);
CREATE INDEX "EnvironmentTerminal_project_updated_idx" ON "EnvironmentTerminal" ("project_id", "updated_at");
CREATE INDEX "EnvironmentTerminal_lifecycle_operation_idx" ON "EnvironmentTerminal" ("lifecycle_operation");

-- ================================================================================================
-- Settings, layout, browser and UI state
-- ================================================================================================

-- Per project, the layout of the app window: whether the bottom area is open and was ever opened,
-- the layout tree, panel sizes and the expanded explorer folders.
CREATE TABLE "AppLayout" (
    "project_id"             TEXT NOT NULL PRIMARY KEY,
    "bottom_open"            BOOLEAN NOT NULL DEFAULT false,
    "bottom_ever_opened"     BOOLEAN NOT NULL DEFAULT false,
    "tree_json"              TEXT NOT NULL DEFAULT '{}',
    "panel_sizes_json"       TEXT NOT NULL DEFAULT '{}',
    "explorer_expanded_json" TEXT NOT NULL DEFAULT '[]',
    "created_at"             DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"             DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "AppLayout_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "AppLayout_updated_at_idx" ON "AppLayout" ("updated_at");

-- The built-in browser of a project (one per project): device preset, network throttle profile and
-- default zoom.
CREATE TABLE "Browser" (
    "id"                 TEXT NOT NULL PRIMARY KEY,
    "project_id"         TEXT NOT NULL,
    "device_preset"      TEXT NOT NULL DEFAULT '',
    "throttle_profile"   TEXT NOT NULL DEFAULT 'No throttling',
    "default_zoom_level" INTEGER NOT NULL DEFAULT 0,
    "created_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "Browser_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "Browser_project_id_key" ON "Browser" ("project_id");

-- An open tab of a project's browser in a workspace: URL, title, position, active flag, zoom,
-- developer-tools mode and scroll position.
CREATE TABLE "BrowserTab" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "browser_id"    TEXT NOT NULL,
    "workspace_id"  TEXT NOT NULL,
    "url"           TEXT NOT NULL DEFAULT 'about:blank',
    "title"         TEXT NOT NULL DEFAULT '',
    "position"      INTEGER NOT NULL DEFAULT 0,
    "is_active"     BOOLEAN NOT NULL DEFAULT false,
    "zoom_level"    INTEGER NOT NULL DEFAULT 0,
    "devtools_mode" TEXT NOT NULL DEFAULT '',
    "scroll_x"      INTEGER NOT NULL DEFAULT 0,
    "scroll_y"      INTEGER NOT NULL DEFAULT 0,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "BrowserTab_browser_id_fkey" FOREIGN KEY ("browser_id") REFERENCES "Browser" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "BrowserTab_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "BrowserTab_browser_id_workspace_id_position_idx" ON "BrowserTab" ("browser_id", "workspace_id", "position");
CREATE INDEX "BrowserTab_workspace_id_idx" ON "BrowserTab" ("workspace_id");

-- A tab of a panel in a project or workspace: the panel, a tab key unique within panel and scope,
-- the tab as JSON, position and active flag.
CREATE TABLE "PanelTab" (
    "id"           TEXT NOT NULL PRIMARY KEY,
    "project_id"   TEXT NOT NULL,
    "workspace_id" TEXT,
    "panel_id"     TEXT NOT NULL,
    "tab_key"      TEXT NOT NULL,
    "tab_json"     TEXT NOT NULL,
    "position"     INTEGER NOT NULL DEFAULT 0,
    "is_active"    BOOLEAN NOT NULL DEFAULT false,
    "created_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "PanelTab_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "PanelTab_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "PanelTab_project_id_workspace_id_panel_id_position_idx" ON "PanelTab" ("project_id", "workspace_id", "panel_id", "position");
CREATE UNIQUE INDEX "PanelTab_project_id_workspace_id_panel_id_tab_key_key" ON "PanelTab" ("project_id", "workspace_id", "panel_id", "tab_key");

-- Visited addresses of a browser, one row per URL, with title, favicon, visit count and last
-- visit.
CREATE TABLE "BrowserHistory" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "browser_id"      TEXT NOT NULL,
    "url"             TEXT NOT NULL,
    "title"           TEXT NOT NULL DEFAULT '',
    "favicon"         TEXT NOT NULL DEFAULT '',
    "visit_count"     INTEGER NOT NULL DEFAULT 1,
    "last_visited_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "BrowserHistory_browser_id_fkey" FOREIGN KEY ("browser_id") REFERENCES "Browser" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "BrowserHistory_browser_id_last_visited_at_idx" ON "BrowserHistory" ("browser_id", "last_visited_at");
CREATE UNIQUE INDEX "BrowserHistory_browser_id_url_key" ON "BrowserHistory" ("browser_id", "url");

-- Ports the user added to a project's browser, one row per port.
CREATE TABLE "BrowserCustomPort" (
    "id"         TEXT NOT NULL PRIMARY KEY,
    "browser_id" TEXT NOT NULL,
    "port"       INTEGER NOT NULL,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "BrowserCustomPort_browser_id_fkey" FOREIGN KEY ("browser_id") REFERENCES "Browser" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "BrowserCustomPort_browser_id_port_key" ON "BrowserCustomPort" ("browser_id", "port");

-- Named viewport sizes of a browser (unique per name), ordered by position.
CREATE TABLE "BrowserResponsiveSize" (
    "id"         TEXT NOT NULL PRIMARY KEY,
    "browser_id" TEXT NOT NULL,
    "name"       TEXT NOT NULL,
    "width"      INTEGER NOT NULL,
    "height"     INTEGER NOT NULL,
    "position"   INTEGER NOT NULL DEFAULT 0,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "BrowserResponsiveSize_browser_id_fkey" FOREIGN KEY ("browser_id") REFERENCES "Browser" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "BrowserResponsiveSize_browser_id_position_idx" ON "BrowserResponsiveSize" ("browser_id", "position");
CREATE UNIQUE INDEX "BrowserResponsiveSize_browser_id_name_key" ON "BrowserResponsiveSize" ("browser_id", "name");

-- The single row (id "singleton") of application settings and UI state: onboarding, feature
-- switches, worktree disk budget, speech language, offsets and sizes of windows and dialogs, the
-- chat panel, per-project JSON maps, update channel, terminal backgrounds, mobile gateway switch
-- and port, computer-use switches, managed agent hooks, environment dialog state, git repository
-- scan limits, and the project navigator's state and width.
CREATE TABLE "AppSettings" (
    "id"                                               TEXT NOT NULL DEFAULT 'singleton' PRIMARY KEY,
    "onboarding_complete"                              BOOLEAN NOT NULL DEFAULT false,
    "onboarding_step"                                  TEXT NOT NULL DEFAULT 'welcome',
    "onboarding_data"                                  TEXT NOT NULL DEFAULT '',
    "visibility_debug_enabled"                         BOOLEAN NOT NULL DEFAULT false,
    "worktrees_enabled"                                BOOLEAN NOT NULL DEFAULT false,
    "worktree_max_disk_mb"                             INTEGER NOT NULL DEFAULT 10240,
    "speech_language"                                  TEXT NOT NULL DEFAULT 'en',
    "active_path"                                      TEXT NOT NULL DEFAULT '/',
    "task_modal_offset_x"                              INTEGER NOT NULL DEFAULT 0,
    "task_modal_offset_y"                              INTEGER NOT NULL DEFAULT 0,
    "context_chat_offset_x"                            INTEGER NOT NULL DEFAULT 0,
    "context_chat_offset_y"                            INTEGER NOT NULL DEFAULT 0,
    "mode_switcher_x"                                  INTEGER NOT NULL DEFAULT 15,
    "mode_switcher_y"                                  INTEGER NOT NULL DEFAULT 6,
    "mode_switcher_collapsed"                          BOOLEAN NOT NULL DEFAULT false,
    "app_notifications_enabled"                        BOOLEAN NOT NULL DEFAULT true,
    "desktop_notifications_enabled"                    BOOLEAN NOT NULL DEFAULT true,
    "floating_task_windows_enabled"                    BOOLEAN NOT NULL DEFAULT false,
    "scribble_expanded"                                BOOLEAN NOT NULL DEFAULT false,
    "file_viewer_width"                                INTEGER NOT NULL DEFAULT 520,
    "task_modal_width"                                 INTEGER NOT NULL DEFAULT 0,
    "task_modal_height"                                INTEGER NOT NULL DEFAULT 0,
    "task_modal_expanded"                              BOOLEAN NOT NULL DEFAULT false,
    "context_chat_width"                               INTEGER NOT NULL DEFAULT 900,
    "context_chat_height"                              INTEGER NOT NULL DEFAULT 600,
    "chat_panel_workspace"                             TEXT NOT NULL DEFAULT '',
    "chat_panel_session_id"                            TEXT NOT NULL DEFAULT '',
    "chat_panel_session_agent"                         TEXT NOT NULL DEFAULT '',
    "last_board_by_project"                            TEXT NOT NULL DEFAULT '{}',
    "implementation_groups"                            TEXT NOT NULL DEFAULT '{}',
    "browser_custom_ports_by_project"                  TEXT NOT NULL DEFAULT '{}',
    "active_studio_doc_by_project"                     TEXT NOT NULL DEFAULT '{}',
    "arch_left_pane_tab_by_project"                    TEXT NOT NULL DEFAULT '{}',
    "update_channel"                                   TEXT NOT NULL DEFAULT 'stable',
    "startup_cmd_prompt_dismiss_count"                 INTEGER NOT NULL DEFAULT 0,
    "startup_cmd_prompt_suppressed"                    BOOLEAN NOT NULL DEFAULT false,
    "collapsed_repos_by_project"                       TEXT NOT NULL DEFAULT '{}',
    "browser_mcp_enabled"                              BOOLEAN NOT NULL DEFAULT true,
    "remote_allow_safe_commands"                       BOOLEAN NOT NULL DEFAULT false,
    "remote_bypass_permissions"                        BOOLEAN NOT NULL DEFAULT false,
    "terminal_bg_task"                                 TEXT NOT NULL DEFAULT 'default',
    "terminal_bg_workspace"                            TEXT NOT NULL DEFAULT 'default',
    "terminal_bg_project"                              TEXT NOT NULL DEFAULT 'default',
    "terminal_custom_task"                             TEXT NOT NULL DEFAULT '',
    "terminal_custom_workspace"                        TEXT NOT NULL DEFAULT '',
    "terminal_custom_project"                          TEXT NOT NULL DEFAULT '',
    "mobile_gateway_enabled"                           BOOLEAN NOT NULL DEFAULT false,
    "mobile_gateway_port"                              INTEGER NOT NULL DEFAULT 9876,
    "created_at"                                       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                                       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "managed_agent_hooks_accepted_providers"           TEXT NOT NULL DEFAULT '{}',
    "computer_use_enabled"                             BOOLEAN NOT NULL DEFAULT true,
    "computer_use_control_enabled"                     BOOLEAN NOT NULL DEFAULT true,
    "environment_config_dialog_offset_x"               INTEGER NOT NULL DEFAULT 0,
    "environment_config_dialog_offset_y"               INTEGER NOT NULL DEFAULT 0,
    "environment_config_button_offset_x"               INTEGER NOT NULL DEFAULT 0,
    "environment_config_button_offset_y"               INTEGER NOT NULL DEFAULT 0,
    "git_repository_scan_max_depth"                    INTEGER NOT NULL DEFAULT 3,
    "git_repository_scan_max_directories"              INTEGER NOT NULL DEFAULT 10000,
    "git_repository_scan_ignored_folders_json"         TEXT NOT NULL DEFAULT '[]',
    "create_pr_dialog_offset_x"                        INTEGER NOT NULL DEFAULT 0,
    "create_pr_dialog_offset_y"                        INTEGER NOT NULL DEFAULT 0,
    "environment_config_dialog_expanded"               BOOLEAN NOT NULL DEFAULT false,
    "environment_config_active_process_by_target"      TEXT NOT NULL DEFAULT '{}',
    "environment_config_lifecycle_operation_by_target" TEXT NOT NULL DEFAULT '{}',
    "create_workspace_dialog_state_by_project"         TEXT NOT NULL DEFAULT '{}',
    "environment_config_last_selected_view"            TEXT CHECK ("environment_config_last_selected_view" IS NULL OR "environment_config_last_selected_view" IN ('project', 'workspace', 'integrated-preview', 'workspace-lifecycle')),
    "managed_agent_hooks_auto_manage_enabled"          BOOLEAN NOT NULL DEFAULT false,
    "environment_config_dialog_width_ratio"            INTEGER NOT NULL DEFAULT 8000,
    "environment_config_dialog_height_ratio"           INTEGER NOT NULL DEFAULT 8000,
    "project_navigator_open"                           BOOLEAN NOT NULL DEFAULT true,
    "project_navigator_tab"                            TEXT NOT NULL DEFAULT 'projects' CHECK ("project_navigator_tab" IN ('projects', 'notifications')),
    "project_navigator_state_initialized"              BOOLEAN NOT NULL DEFAULT false,
    "keep_awake_while_agents_running"                  BOOLEAN NOT NULL DEFAULT true,
    "keep_awake_while_mobile_connected"                BOOLEAN NOT NULL DEFAULT true,
    "project_navigator_hidden_project_ids"             TEXT NOT NULL DEFAULT '[]'
);

-- The app's navigation history: paths in order, with the current entry marked.
CREATE TABLE "NavigationHistory" (
    "id"         INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "path"       TEXT NOT NULL,
    "position"   INTEGER NOT NULL,
    "is_current" BOOLEAN NOT NULL DEFAULT false,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX "NavigationHistory_position_idx" ON "NavigationHistory" ("position");

-- Cached suggestions per project and view, as a JSON array.
CREATE TABLE "SuggestionCache" (
    "id"          TEXT NOT NULL PRIMARY KEY,
    "project_id"  TEXT NOT NULL,
    "view"        TEXT NOT NULL,
    "suggestions" TEXT NOT NULL DEFAULT '[]',
    "created_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "SuggestionCache_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "SuggestionCache_project_id_view_key" ON "SuggestionCache" ("project_id", "view");

-- One use of a skill: name, scope, time, feedback and session; this table's column names are
-- camelCase.
CREATE TABLE "SkillUsage" (
    "id"         TEXT NOT NULL PRIMARY KEY,
    "skillName"  TEXT NOT NULL,
    "skillScope" TEXT NOT NULL,
    "invokedAt"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "feedback"   TEXT,
    "sessionId"  TEXT
);
CREATE INDEX "SkillUsage_skillName_idx" ON "SkillUsage" ("skillName");
CREATE INDEX "SkillUsage_invokedAt_idx" ON "SkillUsage" ("invokedAt");

-- A tutorial lesson: tier, title, body, shortcut action, prompt and success event keys, mastery
-- target, sort order and active flag.
CREATE TABLE "TutorialLesson" (
    "lesson_key"         TEXT NOT NULL PRIMARY KEY,
    "tier"               TEXT NOT NULL,
    "title"              TEXT NOT NULL,
    "body"               TEXT NOT NULL,
    "shortcut_action_id" TEXT,
    "prompt_event_key"   TEXT,
    "success_event_key"  TEXT NOT NULL,
    "mastery_target"     INTEGER NOT NULL DEFAULT 3,
    "sort_order"         INTEGER NOT NULL,
    "is_active"          BOOLEAN NOT NULL DEFAULT true,
    "created_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK ("tier" IN ('core', 'progressive')),
    CHECK ("mastery_target" > 0)
);
CREATE INDEX "TutorialLesson_prompt_event_key_idx" ON "TutorialLesson" ("prompt_event_key");
CREATE INDEX "TutorialLesson_success_event_key_idx" ON "TutorialLesson" ("success_event_key");
CREATE INDEX "TutorialLesson_tier_order_idx" ON "TutorialLesson" ("tier", "is_active", "sort_order");

-- Per lesson, the user's progress: successful uses, introduction, last prompt and success,
-- mastery, snooze and dismissal.
CREATE TABLE "TutorialProgress" (
    "lesson_key"       TEXT NOT NULL PRIMARY KEY,
    "successful_uses"  INTEGER NOT NULL DEFAULT 0,
    "introduced_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_prompted_at" DATETIME,
    "last_success_at"  DATETIME,
    "mastered_at"      DATETIME,
    "snoozed_until"    DATETIME,
    "dismissed_at"     DATETIME,
    "updated_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK ("successful_uses" >= 0),
    CONSTRAINT "TutorialProgress_lesson_key_fkey" FOREIGN KEY ("lesson_key") REFERENCES "TutorialLesson" ("lesson_key") ON DELETE CASCADE ON UPDATE CASCADE
);

-- An open file tab of a workspace, or of a project when workspace_id is null; a file path occurs
-- once per workspace, or once per project among project-level tabs.
CREATE TABLE "OpenFileTab" (
    "id"           TEXT NOT NULL PRIMARY KEY,
    "project_id"   TEXT NOT NULL,
    "workspace_id" TEXT,
    "file_path"    TEXT NOT NULL,
    "position"     INTEGER NOT NULL DEFAULT 0,
    "is_active"    BOOLEAN NOT NULL DEFAULT false,
    "created_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "OpenFileTab_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "OpenFileTab_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "OpenFileTab_project_id_workspace_id_position_idx" ON "OpenFileTab" ("project_id", "workspace_id", "position");
CREATE UNIQUE INDEX "OpenFileTab_project_workspace_file_path_key" ON "OpenFileTab" ("project_id", "workspace_id", "file_path") WHERE "workspace_id" IS NOT NULL;
CREATE UNIQUE INDEX "OpenFileTab_project_file_path_fallback_key" ON "OpenFileTab" ("project_id", "file_path") WHERE "workspace_id" IS NULL;

-- Per workspace, which panels are shown: left panel and sidebar, expanded and full-screen panel,
-- the right panel stack (a JSON array), and whether panels follow the workspace or the project.
CREATE TABLE "WorkspaceViewState" (
    "workspace_id"           TEXT NOT NULL PRIMARY KEY,
    "left_active_panel"      TEXT NOT NULL DEFAULT 'explorer' CHECK ("left_active_panel" IN ('explorer', 'git', 'pull-requests', 'cicd', 'mcp', 'skills')),
    "left_sidebar_open"      BOOLEAN NOT NULL DEFAULT true,
    "expanded_left_panel_id" TEXT CHECK ("expanded_left_panel_id" IS NULL OR "expanded_left_panel_id" IN ('explorer', 'git', 'pull-requests', 'cicd', 'mcp', 'skills')),
    "right_panel_stack_json" TEXT NOT NULL DEFAULT '[]' CHECK (json_valid("right_panel_stack_json") AND json_type("right_panel_stack_json") = 'array'),
    "fullscreen_panel_id"    TEXT CHECK ("fullscreen_panel_id" IS NULL OR "fullscreen_panel_id" IN ('explorer', 'git', 'pull-requests', 'cicd', 'mcp', 'skills')),
    "panel_scope"            TEXT NOT NULL DEFAULT 'workspace' CHECK ("panel_scope" IN ('workspace', 'project')),
    "created_at"             DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"             DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "WorkspaceViewState_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- Size, offset and expansion of a workspace's dialogs, per dialog kind.
CREATE TABLE "WorkspaceDialogGeometry" (
    "workspace_id" TEXT NOT NULL,
    "dialog_kind"  TEXT NOT NULL CHECK ("dialog_kind" IN ('task-view', 'draft-task')),
    "width"        INTEGER NOT NULL CHECK ("width" > 0),
    "height"       INTEGER NOT NULL CHECK ("height" > 0),
    "offset_x"     INTEGER NOT NULL DEFAULT 0,
    "offset_y"     INTEGER NOT NULL DEFAULT 0,
    "expanded"     BOOLEAN NOT NULL DEFAULT false,
    "created_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY ("workspace_id", "dialog_kind"),
    CONSTRAINT "WorkspaceDialogGeometry_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- Per workspace, the iOS simulator device in use and whether to restore it automatically.
CREATE TABLE "IosSimulatorSession" (
    "workspace_id" TEXT NOT NULL PRIMARY KEY REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    "device_udid"  TEXT NOT NULL CHECK (length("device_udid") BETWEEN 8 AND 64),
    "auto_restore" INTEGER NOT NULL DEFAULT 1 CHECK ("auto_restore" IN (0, 1))
);

-- Per workspace, iOS simulator preferences (JSON) with a revision and a flag for an import of
-- older preferences.
CREATE TABLE "IosSimulatorPreferences" (
    "workspace_id"     TEXT NOT NULL PRIMARY KEY REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    "revision"         BIGINT NOT NULL DEFAULT 0 CHECK ("revision" >= 0),
    "preferences_json" TEXT NOT NULL DEFAULT '{}',
    "legacy_imported"  INTEGER NOT NULL DEFAULT 0 CHECK ("legacy_imported" IN (0, 1))
);

-- Per workspace and source device, the simulator device assigned (unique) and whether the daemon
-- manages it.
CREATE TABLE "IosSimulatorDeviceAssignment" (
    "workspace_id" TEXT NOT NULL REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    "source_udid"  TEXT NOT NULL CHECK (length("source_udid") BETWEEN 8 AND 64),
    "device_udid"  TEXT NOT NULL UNIQUE CHECK (length("device_udid") BETWEEN 8 AND 64),
    "managed"      INTEGER NOT NULL DEFAULT 0 CHECK ("managed" IN (0, 1)),
    PRIMARY KEY ("workspace_id", "source_udid")
);

-- Simulator devices that the daemon manages, with their source device and workspace.
CREATE TABLE "IosSimulatorManagedDevice" (
    "device_udid"  TEXT NOT NULL PRIMARY KEY,
    "source_udid"  TEXT NOT NULL,
    "workspace_id" TEXT REFERENCES "Workspace" ("id") ON DELETE SET NULL
);

-- The single shared iOS simulator session (id 1): device and automatic restore.
CREATE TABLE "IosSimulatorSharedSession" (
    "id"           INTEGER NOT NULL PRIMARY KEY CHECK ("id" = 1),
    "device_udid"  TEXT NOT NULL CHECK (length("device_udid") BETWEEN 8 AND 64),
    "auto_restore" INTEGER NOT NULL DEFAULT 1 CHECK ("auto_restore" IN (0, 1))
);

-- Per task, the adjustments of its dialog's size and offset and its expansion.
CREATE TABLE "TaskDialogGeometry" (
    "task_id"        TEXT NOT NULL PRIMARY KEY,
    "workspace_id"   TEXT NOT NULL,
    "width_delta"    INTEGER NOT NULL DEFAULT 0,
    "height_delta"   INTEGER NOT NULL DEFAULT 0,
    "offset_x_delta" INTEGER NOT NULL DEFAULT 0,
    "offset_y_delta" INTEGER NOT NULL DEFAULT 0,
    "expanded"       BOOLEAN NOT NULL DEFAULT false,
    "created_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "TaskDialogGeometry_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "TaskDialogGeometry_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "TaskDialogGeometry_workspace_id_idx" ON "TaskDialogGeometry" ("workspace_id");

-- ================================================================================================
-- CI/CD, pull requests, integrated preview and workspace integration
-- ================================================================================================

-- The CI/CD settings of a project (one per project): polling interval in seconds and polling
-- switches, notification switches, last branch and workflow filters ("__all__" means no filter),
-- pinned and excluded branches, artifact download folder, retention days and clean-up, collapsed
-- repositories, log view options, default scope and run limit, duration alerts, saved log filters,
-- highlight patterns, further settings (JSON) and soft deletion.
CREATE TABLE "CiCdConfig" (
    "id"                           TEXT NOT NULL PRIMARY KEY,
    "project_id"                   TEXT NOT NULL,
    "poll_interval_sec"            INTEGER NOT NULL DEFAULT 10,
    "auto_start_polling"           BOOLEAN NOT NULL DEFAULT true,
    "poll_after_complete"          BOOLEAN NOT NULL DEFAULT false,
    "notify_on_failure"            BOOLEAN NOT NULL DEFAULT true,
    "notify_on_recovery"           BOOLEAN NOT NULL DEFAULT true,
    "notify_on_success"            BOOLEAN NOT NULL DEFAULT false,
    "last_branch_filter"           TEXT NOT NULL DEFAULT '__all__',
    "last_workflow_filter"         TEXT NOT NULL DEFAULT '__all__',
    "pinned_branches_json"         TEXT NOT NULL DEFAULT '[]',
    "excluded_branches_json"       TEXT NOT NULL DEFAULT '[]',
    "artifact_download_dir"        TEXT NOT NULL DEFAULT '',
    "artifact_retention_days"      INTEGER NOT NULL DEFAULT 30,
    "artifact_auto_cleanup"        BOOLEAN NOT NULL DEFAULT false,
    "collapsed_repos_json"         TEXT NOT NULL DEFAULT '[]',
    "log_line_numbers"             BOOLEAN NOT NULL DEFAULT true,
    "log_theme"                    TEXT NOT NULL DEFAULT 'night-owl',
    "default_scope"                TEXT NOT NULL DEFAULT 'workspace',
    "default_run_limit"            INTEGER NOT NULL DEFAULT 20,
    "duration_alert_minutes"       INTEGER,
    "duration_increase_percent"    INTEGER,
    "saved_log_filters_json"       TEXT NOT NULL DEFAULT '[]',
    "auto_highlight_patterns_json" TEXT NOT NULL DEFAULT '[]',
    "settings_json"                TEXT NOT NULL DEFAULT '{}',
    "created_at"                   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"                   DATETIME,
    CONSTRAINT "CiCdConfig_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "CiCdConfig_project_id_key" ON "CiCdConfig" ("project_id");

-- A notification rule of a CI/CD configuration, unique per workflow name and branch pattern (empty
-- text matches all): which outcomes notify (failure, recovery, success), mute flag and severity
-- filter.
CREATE TABLE "CiCdNotificationRule" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "config_id"       TEXT NOT NULL,
    "workflow_name"   TEXT NOT NULL DEFAULT '',
    "branch_pattern"  TEXT NOT NULL DEFAULT '',
    "notify_failure"  BOOLEAN NOT NULL DEFAULT true,
    "notify_recovery" BOOLEAN NOT NULL DEFAULT true,
    "notify_success"  BOOLEAN NOT NULL DEFAULT false,
    "muted"           BOOLEAN NOT NULL DEFAULT false,
    "severity_filter" TEXT NOT NULL DEFAULT '',
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "CiCdNotificationRule_config_id_fkey" FOREIGN KEY ("config_id") REFERENCES "CiCdConfig" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "CiCdNotificationRule_config_id_workflow_name_branch_pattern_key" ON "CiCdNotificationRule" ("config_id", "workflow_name", "branch_pattern");

-- A saved manual dispatch of a workflow: name, workflow, git ref (default "main"), inputs (JSON)
-- and position.
CREATE TABLE "CiCdDispatchPreset" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "config_id"     TEXT NOT NULL,
    "name"          TEXT NOT NULL,
    "workflow_name" TEXT NOT NULL,
    "ref"           TEXT NOT NULL DEFAULT 'main',
    "inputs_json"   TEXT NOT NULL DEFAULT '{}',
    "position"      INTEGER NOT NULL DEFAULT 0,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "CiCdDispatchPreset_config_id_fkey" FOREIGN KEY ("config_id") REFERENCES "CiCdConfig" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "CiCdDispatchPreset_config_id_position_idx" ON "CiCdDispatchPreset" ("config_id", "position");

-- Per CI/CD configuration and workflow (unique), whether it is watched and pinned, and its
-- position.
CREATE TABLE "CiCdWorkflowWatch" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "config_id"     TEXT NOT NULL,
    "workflow_name" TEXT NOT NULL,
    "watched"       BOOLEAN NOT NULL DEFAULT true,
    "pinned"        BOOLEAN NOT NULL DEFAULT false,
    "position"      INTEGER NOT NULL DEFAULT 0,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "CiCdWorkflowWatch_config_id_fkey" FOREIGN KEY ("config_id") REFERENCES "CiCdConfig" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "CiCdWorkflowWatch_config_id_workflow_name_key" ON "CiCdWorkflowWatch" ("config_id", "workflow_name");

-- A managed worktree for resolving the conflicts of a pull request of a project: path, temporary
-- branch, head and base refs with their source object ids, status, initial resolution fingerprint,
-- user-activity flag and the worktree that succeeded it.
CREATE TABLE "ConflictWorktree" (
    "id"                             TEXT NOT NULL PRIMARY KEY,
    "project_id"                     TEXT NOT NULL,
    "pr_number"                      INTEGER NOT NULL,
    "worktree_path"                  TEXT NOT NULL,
    "tmp_branch"                     TEXT,
    "head_ref"                       TEXT NOT NULL,
    "base_ref"                       TEXT NOT NULL,
    "status"                         TEXT NOT NULL DEFAULT 'active',
    "created_at"                     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "source_head_oid"                TEXT,
    "source_base_oid"                TEXT,
    "initial_resolution_fingerprint" TEXT,
    "has_user_activity"              BOOLEAN NOT NULL DEFAULT false,
    "successor_id"                   TEXT,
    CONSTRAINT "ConflictWorktree_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- An event of a repository's integrated preview, numbered per repository (unique seq): type,
-- payload (JSON), whether it dirties the preview, status, processing time and error, workstream,
-- binding, generation and a de-duplication key (unique among pending and waiting events).
CREATE TABLE "PreviewEvent" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "repository_id"             TEXT NOT NULL,
    "seq"                       INTEGER NOT NULL,
    "event_type"                TEXT NOT NULL,
    "payload_json"              TEXT NOT NULL,
    "dirty_preview"             BOOLEAN NOT NULL DEFAULT true,
    "status"                    TEXT NOT NULL DEFAULT 'pending',
    "created_at"                DATETIME NOT NULL,
    "processed_at"              DATETIME,
    "last_error"                TEXT,
    "workstream_config_id"      TEXT,
    "workspace_repo_binding_id" TEXT,
    "generation"                INTEGER,
    "dedupe_key"                TEXT,
    CONSTRAINT "PreviewEvent_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewEvent_repository_id_seq_key" UNIQUE ("repository_id", "seq")
);
CREATE INDEX "PreviewEvent_repository_status_seq_idx" ON "PreviewEvent" ("repository_id", "status", "seq");
CREATE INDEX "PreviewEvent_repository_seq_idx" ON "PreviewEvent" ("repository_id", "seq");
CREATE INDEX "PreviewEvent_workstream_status_seq_idx" ON "PreviewEvent" ("workstream_config_id", "status", "seq");
CREATE INDEX "PreviewEvent_binding_status_seq_idx" ON "PreviewEvent" ("workspace_repo_binding_id", "status", "seq");
CREATE UNIQUE INDEX "PreviewEvent_pending_dedupe_idx" ON "PreviewEvent" ("dedupe_key") where "dedupe_key" IS NOT NULL AND "status" IN ('pending', 'waiting_sources');

-- The integrated preview branch of a repository or of one of its workstream configurations:
-- enabled flag, status, base branch, preview branch name, last input fingerprint and preview head,
-- last error, rebuild and reconcile times, desired, built and current build generation, and the
-- last processed and processing event sequence; one row per workstream configuration, and one per
-- repository without a workstream configuration.
CREATE TABLE "PreviewBranchState" (
    "id"                       TEXT NOT NULL PRIMARY KEY,
    "repository_id"            TEXT NOT NULL,
    "enabled"                  BOOLEAN NOT NULL DEFAULT false,
    "status"                   TEXT NOT NULL DEFAULT 'disabled',
    "base_branch"              TEXT,
    "preview_branch_name"      TEXT NOT NULL DEFAULT 'dovrel/preview',
    "last_input_fingerprint"   TEXT,
    "last_preview_head_sha"    TEXT,
    "last_error"               TEXT,
    "last_rebuild_at"          DATETIME,
    "last_reconciled_at"       DATETIME,
    "created_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "workstream_config_id"     TEXT,
    "desired_generation"       INTEGER NOT NULL DEFAULT 0,
    "built_generation"         INTEGER NOT NULL DEFAULT 0,
    "last_processed_seq"       INTEGER NOT NULL DEFAULT 0,
    "processing_seq"           INTEGER,
    "current_build_generation" INTEGER,
    CONSTRAINT "PreviewBranchState_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE
);
CREATE INDEX "PreviewBranchState_status_updated_at_idx" ON "PreviewBranchState" ("status", "updated_at");
CREATE INDEX "PreviewBranchState_repository_id_idx" ON "PreviewBranchState" ("repository_id");
CREATE UNIQUE INDEX "PreviewBranchState_repository_null_workstream_unique_idx" ON "PreviewBranchState" ("repository_id") WHERE "workstream_config_id" IS NULL;
CREATE UNIQUE INDEX "PreviewBranchState_workstream_config_id_unique_idx" ON "PreviewBranchState" ("workstream_config_id") WHERE "workstream_config_id" IS NOT NULL;

-- One build of an integrated preview (unique per repository, workstream and generation): base
-- branch and commit, preview branch, input fingerprint, composed commit and status.
CREATE TABLE "PreviewBuildRecord" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "repository_id"        TEXT NOT NULL,
    "workstream_config_id" TEXT,
    "generation"           INTEGER NOT NULL,
    "base_branch"          TEXT NOT NULL,
    "base_sha"             TEXT NOT NULL,
    "preview_branch_name"  TEXT NOT NULL,
    "input_fingerprint"    TEXT NOT NULL,
    "composed_sha"         TEXT NOT NULL,
    "status"               TEXT NOT NULL,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "PreviewBuildRecord_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewBuildRecord_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL,
    CONSTRAINT "PreviewBuildRecord_repository_id_workstream_config_id_generation_key" UNIQUE ("repository_id", "workstream_config_id", "generation")
);
CREATE INDEX "PreviewBuildRecord_repo_workstream_generation_idx" ON "PreviewBuildRecord" ("repository_id", "workstream_config_id", "generation");
CREATE INDEX "PreviewBuildRecord_repo_created_at_idx" ON "PreviewBuildRecord" ("repository_id", "created_at");

-- A layer of a preview build, by index (unique per build): the task or workspace source whose
-- branch was merged, branch and commits, layer hash and ref, merge mode, resolution paths and the
-- source that overrode it.
CREATE TABLE "PreviewBuildLayer" (
    "id"                                      TEXT NOT NULL PRIMARY KEY,
    "build_record_id"                         TEXT NOT NULL,
    "layer_index"                             INTEGER NOT NULL,
    "task_id"                                 TEXT,
    "branch_name"                             TEXT NOT NULL,
    "branch_sha"                              TEXT,
    "layer_hash"                              TEXT,
    "layer_ref"                               TEXT,
    "layer_sha"                               TEXT,
    "merge_mode"                              TEXT NOT NULL,
    "created_at"                              DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "preview_workspace_source_state_id"       TEXT,
    "workspace_repo_binding_id"               TEXT,
    "workspace_id"                            TEXT,
    "workspace_title"                         TEXT,
    "resolution_paths_json"                   TEXT NOT NULL DEFAULT '[]',
    "overridden_by_workspace_source_state_id" TEXT,
    CONSTRAINT "PreviewBuildLayer_build_record_id_fkey" FOREIGN KEY ("build_record_id") REFERENCES "PreviewBuildRecord" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewBuildLayer_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE SET NULL,
    CONSTRAINT "PreviewBuildLayer_build_record_id_layer_index_key" UNIQUE ("build_record_id", "layer_index")
);
CREATE INDEX "PreviewBuildLayer_record_index_idx" ON "PreviewBuildLayer" ("build_record_id", "layer_index");
CREATE INDEX "PreviewBuildLayer_layer_hash_idx" ON "PreviewBuildLayer" ("layer_hash");
CREATE INDEX "PreviewBuildLayer_layer_ref_idx" ON "PreviewBuildLayer" ("layer_ref");
CREATE INDEX "PreviewBuildLayer_source_state_idx" ON "PreviewBuildLayer" ("preview_workspace_source_state_id");

-- The preview environment commands of a workstream configuration (one per configuration): set-up,
-- run and teardown commands, refresh rules (JSON) and a time-out in milliseconds.
CREATE TABLE "PreviewEnvConfig" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "workstream_config_id" TEXT NOT NULL,
    "setup_command"        TEXT,
    "refresh_rules_json"   TEXT NOT NULL DEFAULT '[]',
    "teardown_command"     TEXT,
    "timeout_ms"           INTEGER NOT NULL DEFAULT 600000,
    "created_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "run_command"          TEXT,
    CONSTRAINT "PreviewEnvConfig_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewEnvConfig_workstream_config_id_key" UNIQUE ("workstream_config_id")
);

-- One run of a preview environment command: build and generation, previous and composed commit,
-- trigger kind, command, status, matched paths, exit code, error, log path, start and finish.
CREATE TABLE "PreviewEnvRun" (
    "id"                      TEXT NOT NULL PRIMARY KEY,
    "repository_id"           TEXT NOT NULL,
    "workstream_config_id"    TEXT NOT NULL,
    "preview_env_config_id"   TEXT NOT NULL,
    "preview_build_record_id" TEXT,
    "generation"              INTEGER,
    "previous_composed_sha"   TEXT,
    "composed_sha"            TEXT,
    "trigger_kind"            TEXT NOT NULL,
    "command"                 TEXT NOT NULL,
    "status"                  TEXT NOT NULL,
    "matched_paths_json"      TEXT NOT NULL DEFAULT '[]',
    "exit_code"               INTEGER,
    "error_message"           TEXT,
    "log_path"                TEXT,
    "started_at"              TEXT,
    "finished_at"             TEXT,
    "created_at"              TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"              TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "PreviewEnvRun_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewEnvRun_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewEnvRun_preview_env_config_id_fkey" FOREIGN KEY ("preview_env_config_id") REFERENCES "PreviewEnvConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewEnvRun_preview_build_record_id_fkey" FOREIGN KEY ("preview_build_record_id") REFERENCES "PreviewBuildRecord" ("id") ON DELETE SET NULL
);
CREATE INDEX "idx_preview_env_run_workstream_created" ON "PreviewEnvRun" ("workstream_config_id", "created_at");
CREATE INDEX "idx_preview_env_run_status" ON "PreviewEnvRun" ("status");
CREATE INDEX "idx_preview_env_run_build_record" ON "PreviewEnvRun" ("preview_build_record_id");

-- A verification check of a workstream configuration (unique per name): command, tier, affected
-- paths (JSON array of globs), time-out in milliseconds and enabled flag.
CREATE TABLE "VerificationCheckConfig" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "workstream_config_id" TEXT NOT NULL,
    "name"                 TEXT NOT NULL,
    "command"              TEXT NOT NULL,
    "tier"                 TEXT NOT NULL DEFAULT 'tier1',
    "affected_paths_json"  TEXT NOT NULL DEFAULT '["**/*"]',
    "timeout_ms"           INTEGER NOT NULL DEFAULT 600000,
    "enabled"              BOOLEAN NOT NULL DEFAULT true,
    "created_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "VerificationCheckConfig_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "VerificationCheckConfig_workstream_config_id_name_key" UNIQUE ("workstream_config_id", "name")
);
CREATE INDEX "idx_verification_check_config_workstream" ON "VerificationCheckConfig" ("workstream_config_id", "enabled", "tier");

-- A verification run of a preview build: generation, composed commit, input fingerprint, status,
-- the run that superseded it, error, start and finish, and the attribution of a failure to a
-- culprit task, branch, layer, workspace source, binding or workspace.
CREATE TABLE "VerificationRun" (
    "id"                                        TEXT NOT NULL PRIMARY KEY,
    "repository_id"                             TEXT NOT NULL,
    "workstream_config_id"                      TEXT NOT NULL,
    "preview_build_record_id"                   TEXT,
    "generation"                                INTEGER NOT NULL,
    "composed_sha"                              TEXT NOT NULL,
    "input_fingerprint"                         TEXT NOT NULL,
    "status"                                    TEXT NOT NULL,
    "superseded_by_run_id"                      TEXT,
    "error_message"                             TEXT,
    "started_at"                                TEXT,
    "finished_at"                               TEXT,
    "created_at"                                TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                                TEXT NOT NULL DEFAULT (datetime('now')),
    "attribution_status"                        TEXT NOT NULL DEFAULT 'not_required',
    "culprit_task_id"                           TEXT,
    "culprit_branch_name"                       TEXT,
    "culprit_layer_hash"                        TEXT,
    "culprit_layer_index"                       INTEGER,
    "attribution_error"                         TEXT,
    "culprit_preview_workspace_source_state_id" TEXT,
    "culprit_workspace_repo_binding_id"         TEXT,
    "culprit_workspace_id"                      TEXT,
    CONSTRAINT "VerificationRun_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "VerificationRun_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "VerificationRun_preview_build_record_id_fkey" FOREIGN KEY ("preview_build_record_id") REFERENCES "PreviewBuildRecord" ("id") ON DELETE SET NULL,
    CONSTRAINT "VerificationRun_superseded_by_run_id_fkey" FOREIGN KEY ("superseded_by_run_id") REFERENCES "VerificationRun" ("id") ON DELETE SET NULL
);
CREATE INDEX "idx_verification_run_identity" ON "VerificationRun" ("repository_id", "workstream_config_id", "generation", "composed_sha", "input_fingerprint");
CREATE INDEX "idx_verification_run_workstream_created" ON "VerificationRun" ("workstream_config_id", "created_at");
CREATE INDEX "idx_verification_run_status" ON "VerificationRun" ("status");
CREATE INDEX "VerificationRun_culprit_source_idx" ON "VerificationRun" ("culprit_preview_workspace_source_state_id");

-- The result of one check in a verification run: name, command, tier, affected paths, status, exit
-- code, duration in milliseconds, error, log path, times, the layer hash and the result it was
-- reused from (one reusable result per check configuration and layer hash).
CREATE TABLE "VerificationCheckResult" (
    "id"                            TEXT NOT NULL PRIMARY KEY,
    "verification_run_id"           TEXT NOT NULL,
    "verification_check_config_id"  TEXT,
    "check_name"                    TEXT NOT NULL,
    "command"                       TEXT NOT NULL,
    "tier"                          TEXT NOT NULL,
    "affected_paths_json"           TEXT NOT NULL DEFAULT '[]',
    "status"                        TEXT NOT NULL,
    "exit_code"                     INTEGER,
    "duration_ms"                   INTEGER,
    "error_message"                 TEXT,
    "log_path"                      TEXT,
    "started_at"                    TEXT,
    "finished_at"                   TEXT,
    "created_at"                    TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                    TEXT NOT NULL DEFAULT (datetime('now')),
    "layer_hash"                    TEXT,
    "memoized_from_check_result_id" TEXT,
    CONSTRAINT "VerificationCheckResult_verification_run_id_fkey" FOREIGN KEY ("verification_run_id") REFERENCES "VerificationRun" ("id") ON DELETE CASCADE,
    CONSTRAINT "VerificationCheckResult_verification_check_config_id_fkey" FOREIGN KEY ("verification_check_config_id") REFERENCES "VerificationCheckConfig" ("id") ON DELETE SET NULL
);
CREATE INDEX "idx_verification_check_result_run" ON "VerificationCheckResult" ("verification_run_id", "created_at");
CREATE UNIQUE INDEX "idx_verification_check_result_layer_memo" ON "VerificationCheckResult" ("verification_check_config_id", "layer_hash") WHERE "layer_hash" IS NOT NULL AND "verification_check_config_id" IS NOT NULL;

-- A diagnostic event of a repository's integrated preview: kind, severity, message, an optional
-- action (label and command), payload (JSON) and duration in milliseconds.
CREATE TABLE "PreviewDiagnosticEvent" (
    "id"                      TEXT NOT NULL PRIMARY KEY,
    "repository_id"           TEXT NOT NULL REFERENCES "Repository" ("id") ON DELETE CASCADE,
    "workstream_config_id"    TEXT REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL,
    "preview_build_record_id" TEXT REFERENCES "PreviewBuildRecord" ("id") ON DELETE SET NULL,
    "verification_run_id"     TEXT REFERENCES "VerificationRun" ("id") ON DELETE SET NULL,
    "event_kind"              TEXT NOT NULL,
    "severity"                TEXT NOT NULL,
    "message"                 TEXT NOT NULL,
    "action_label"            TEXT,
    "action_command"          TEXT,
    "payload_json"            TEXT,
    "duration_ms"             INTEGER,
    "created_at"              TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX "idx_preview_diagnostic_event_repository_created" ON "PreviewDiagnosticEvent" ("repository_id", "created_at" DESC);
CREATE INDEX "idx_preview_diagnostic_event_workstream_created" ON "PreviewDiagnosticEvent" ("workstream_config_id", "created_at" DESC);

-- A pull request that the user opened in a project (unique per project, repository path, platform
-- and number), with its workspace and when it was last opened.
CREATE TABLE "PrWorkflow" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "project_id"      TEXT NOT NULL,
    "workspace_id"    TEXT,
    "repo_path"       TEXT NOT NULL,
    "remote_platform" TEXT NOT NULL DEFAULT 'github',
    "pr_number"       INTEGER NOT NULL,
    "created_at"      TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_opened_at"  TIMESTAMP,
    CONSTRAINT "PrWorkflow_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "PrWorkflow_project_repo_platform_pr_key" ON "PrWorkflow" ("project_id", "repo_path", "remote_platform", "pr_number");
CREATE INDEX "PrWorkflow_updated_idx" ON "PrWorkflow" ("updated_at" DESC);

-- The last fetched state of a pull request workflow: title, URL, author, state, base and head refs
-- and commits, mergeability, checks status, review decision, draft flag, fetch time, raw detail
-- and diff summary (JSON).
CREATE TABLE "PrWorkflowSnapshot" (
    "pr_workflow_id"    TEXT NOT NULL PRIMARY KEY,
    "title"             TEXT NOT NULL DEFAULT '',
    "url"               TEXT NOT NULL DEFAULT '',
    "author"            TEXT NOT NULL DEFAULT '',
    "state"             TEXT NOT NULL DEFAULT '',
    "base_ref"          TEXT NOT NULL DEFAULT '',
    "head_ref"          TEXT NOT NULL DEFAULT '',
    "base_sha"          TEXT,
    "head_sha"          TEXT,
    "mergeable"         TEXT,
    "checks_status"     TEXT,
    "review_decision"   TEXT,
    "is_draft"          BOOLEAN NOT NULL DEFAULT false,
    "last_fetched_at"   TIMESTAMP,
    "raw_detail_json"   TEXT NOT NULL DEFAULT '{}',
    "diff_summary_json" TEXT NOT NULL DEFAULT '{}',
    "created_at"        TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"        TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "PrWorkflowSnapshot_pr_workflow_id_fkey" FOREIGN KEY ("pr_workflow_id") REFERENCES "PrWorkflow" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- An agent conversation about a pull request, one per workflow, conversation kind and agent
-- provider: model, conversation, transcript path, runtime thread, source provider and
-- conversation, last opening.
CREATE TABLE "PrWorkflowConversation" (
    "id"                     TEXT NOT NULL PRIMARY KEY,
    "pr_workflow_id"         TEXT NOT NULL,
    "conversation_kind"      TEXT NOT NULL,
    "agent_provider"         TEXT NOT NULL,
    "model"                  TEXT,
    "conversation_id"        TEXT NOT NULL,
    "transcript_path"        TEXT,
    "runtime_thread_id"      TEXT,
    "source_provider"        TEXT,
    "source_conversation_id" TEXT,
    "created_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_opened_at"         TIMESTAMP,
    CONSTRAINT "PrWorkflowConversation_pr_workflow_id_fkey" FOREIGN KEY ("pr_workflow_id") REFERENCES "PrWorkflow" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "PrWorkflowConversation_workflow_kind_provider_key" ON "PrWorkflowConversation" ("pr_workflow_id", "conversation_kind", "agent_provider");

-- The merge state of a pull request workflow: phase, method, auto-merge flag, last error, last
-- attempt and merge time.
CREATE TABLE "PrWorkflowMergeState" (
    "pr_workflow_id"     TEXT NOT NULL PRIMARY KEY,
    "phase"              TEXT NOT NULL DEFAULT 'idle',
    "method"             TEXT,
    "auto_merge_enabled" BOOLEAN NOT NULL DEFAULT false,
    "last_error"         TEXT,
    "last_attempted_at"  TIMESTAMP,
    "merged_at"          TIMESTAMP,
    "created_at"         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "PrWorkflowMergeState_pr_workflow_id_fkey" FOREIGN KEY ("pr_workflow_id") REFERENCES "PrWorkflow" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- The conflict-resolution state of a pull request workflow: its conflict worktree, phase, working
-- path, temporary and current branch, git operation, conflicted and resolved files (JSON arrays),
-- last error, and the agent provider, model and settings.
CREATE TABLE "PrWorkflowConflictState" (
    "pr_workflow_id"        TEXT NOT NULL PRIMARY KEY,
    "conflict_worktree_id"  TEXT,
    "phase"                 TEXT NOT NULL DEFAULT 'idle',
    "working_path"          TEXT,
    "tmp_branch"            TEXT,
    "current_branch"        TEXT,
    "operation"             TEXT,
    "conflicted_files_json" TEXT NOT NULL DEFAULT '[]',
    "resolved_files_json"   TEXT NOT NULL DEFAULT '[]',
    "last_error"            TEXT,
    "created_at"            TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"            TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "agent_provider"        TEXT,
    "agent_model"           TEXT,
    "agent_settings_json"   TEXT NOT NULL DEFAULT '{}',
    CONSTRAINT "PrWorkflowConflictState_pr_workflow_id_fkey" FOREIGN KEY ("pr_workflow_id") REFERENCES "PrWorkflow" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "PrWorkflowConflictState_conflict_worktree_id_fkey" FOREIGN KEY ("conflict_worktree_id") REFERENCES "ConflictWorktree" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);

-- A pull request draft of a workspace repository membership: binding, status (at most one active,
-- publishing or blocked draft per membership), source and base branch and repository, title, body,
-- agent provider, model and settings, the published workflow, last error and publication or
-- abandonment time.
CREATE TABLE "WorkspacePrDraft" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "workspace_id"              TEXT NOT NULL,
    "workspace_repository_id"   TEXT NOT NULL,
    "workspace_repo_binding_id" TEXT,
    "status"                    TEXT NOT NULL DEFAULT 'active',
    "source_branch"             TEXT NOT NULL,
    "base_repository"           TEXT,
    "base_branch"               TEXT NOT NULL,
    "title"                     TEXT NOT NULL DEFAULT '',
    "body"                      TEXT NOT NULL DEFAULT '',
    "agent_provider"            TEXT,
    "agent_model"               TEXT,
    "published_pr_workflow_id"  TEXT,
    "last_error"                TEXT,
    "created_at"                TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "published_at"              TIMESTAMP,
    "abandoned_at"              TIMESTAMP,
    "agent_settings_json"       TEXT NOT NULL DEFAULT '{}',
    CONSTRAINT "WorkspacePrDraft_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspacePrDraft_workspace_repository_id_fkey" FOREIGN KEY ("workspace_repository_id") REFERENCES "WorkspaceRepository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspacePrDraft_workspace_repo_binding_id_fkey" FOREIGN KEY ("workspace_repo_binding_id") REFERENCES "WorkspaceRepoBinding" ("id") ON DELETE SET NULL,
    CONSTRAINT "WorkspacePrDraft_published_pr_workflow_id_fkey" FOREIGN KEY ("published_pr_workflow_id") REFERENCES "PrWorkflow" ("id") ON DELETE SET NULL
);
CREATE UNIQUE INDEX "WorkspacePrDraft_one_active_per_membership" ON "WorkspacePrDraft" ("workspace_repository_id") where "status" IN ('active', 'publishing', 'blocked');
CREATE INDEX "WorkspacePrDraft_workspace_status_idx" ON "WorkspacePrDraft" ("workspace_id", "status", "updated_at" DESC);

-- A workspace repository binding as a source of a workstream's integrated preview (unique pair):
-- included flag, composition order, status, observed, snapshot and composed fingerprints with
-- snapshot commit and ref, last preview and error, and quarantine state with reason, source run,
-- fingerprint and time.
CREATE TABLE "PreviewWorkspaceSourceState" (
    "id"                              TEXT NOT NULL PRIMARY KEY,
    "workstream_config_id"            TEXT NOT NULL,
    "workspace_repo_binding_id"       TEXT NOT NULL,
    "included"                        BOOLEAN NOT NULL DEFAULT true,
    "composition_order"               INTEGER NOT NULL,
    "status"                          TEXT NOT NULL DEFAULT 'pending',
    "last_observed_fingerprint"       TEXT,
    "snapshot_fingerprint"            TEXT,
    "snapshot_commit_sha"             TEXT,
    "snapshot_ref"                    TEXT,
    "last_composed_fingerprint"       TEXT,
    "last_previewed_at"               DATETIME,
    "last_error"                      TEXT,
    "quarantine_status"               TEXT NOT NULL DEFAULT 'none',
    "quarantine_reason"               TEXT,
    "quarantine_source_run_id"        TEXT,
    "quarantine_snapshot_fingerprint" TEXT,
    "quarantined_at"                  DATETIME,
    "created_at"                      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "PreviewWorkspaceSourceState_workstream_config_id_workspace_repo_binding_id_key" UNIQUE ("workstream_config_id", "workspace_repo_binding_id"),
    CONSTRAINT "PreviewWorkspaceSourceState_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "PreviewWorkspaceSourceState_workspace_repo_binding_id_fkey" FOREIGN KEY ("workspace_repo_binding_id") REFERENCES "WorkspaceRepoBinding" ("id") ON DELETE CASCADE
);
CREATE INDEX "PreviewWorkspaceSourceState_workstream_order_idx" ON "PreviewWorkspaceSourceState" ("workstream_config_id", "composition_order", "id");
CREATE INDEX "PreviewWorkspaceSourceState_binding_idx" ON "PreviewWorkspaceSourceState" ("workspace_repo_binding_id");
CREATE INDEX "PreviewWorkspaceSourceState_status_idx" ON "PreviewWorkspaceSourceState" ("status", "updated_at");

-- A durable event of a workspace worktree to process: type, workspace, repository and binding,
-- payload (JSON), status, attempts, processing start and end, last error.
CREATE TABLE "WorkspaceWorktreeEvent" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "event_type"                TEXT NOT NULL,
    "workspace_id"              TEXT NOT NULL,
    "repository_id"             TEXT NOT NULL,
    "workspace_repo_binding_id" TEXT NOT NULL,
    "payload_json"              TEXT NOT NULL,
    "status"                    TEXT NOT NULL,
    "attempt_count"             INTEGER NOT NULL DEFAULT 0,
    "created_at"                TEXT NOT NULL DEFAULT (datetime('now')),
    "processing_started_at"     TEXT,
    "processed_at"              TEXT,
    "last_error"                TEXT,
    CONSTRAINT "WorkspaceWorktreeEvent_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceWorktreeEvent_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceWorktreeEvent_workspace_repo_binding_id_fkey" FOREIGN KEY ("workspace_repo_binding_id") REFERENCES "WorkspaceRepoBinding" ("id") ON DELETE CASCADE,
    CHECK ("event_type" IN ('workspace_worktree_created', 'worktree_include_copy_requested', 'workspace_environment_runtime_reconcile_requested', 'workspace_lifecycle_terminals_requested', 'workspace_lifecycle_setup_requested', 'integrated_preview_source_check_requested')),
    CHECK ("status" IN ('pending', 'processing', 'processed', 'failed'))
);
CREATE INDEX "WorkspaceWorktreeEvent_status_created_idx" ON "WorkspaceWorktreeEvent" ("status", "created_at");
CREATE INDEX "WorkspaceWorktreeEvent_binding_status_idx" ON "WorkspaceWorktreeEvent" ("workspace_repo_binding_id", "status");

-- A reviewed integration of workspaces into a base or another workspace: kind, strategy (only for
-- "from_base"), target and created workspace, status, phase, preview fingerprint and version,
-- errors, clean-up warning, archive job, cancellation and the times of the git step, task
-- finalisation and completion.
CREATE TABLE "WorkspaceIntegrationOperation" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "project_id"           TEXT NOT NULL,
    "kind"                 TEXT NOT NULL CHECK ("kind" IN ('from_base', 'to_base', 'into_workspace', 'create_integration_workspace', 'merge_changes')),
    "strategy"             TEXT CHECK ("strategy" IN ('merge', 'rebase')),
    "target_workspace_id"  TEXT,
    "created_workspace_id" TEXT,
    "status"               TEXT NOT NULL DEFAULT 'queued' CHECK ("status" IN ('queued', 'preflighting', 'blocked', 'awaiting_conflict_resolution', 'applying_git', 'finalizing_tasks', 'archiving_source', 'completed', 'failed', 'cancelling', 'cancelled', 'rollback_required')),
    "phase"                TEXT NOT NULL,
    "preview_fingerprint"  TEXT NOT NULL,
    "preview_version"      INTEGER NOT NULL DEFAULT 1,
    "last_error_code"      TEXT,
    "last_error"           TEXT,
    "cleanup_warning"      TEXT,
    "archive_job_id"       TEXT,
    "cancel_requested_at"  DATETIME,
    "git_applied_at"       DATETIME,
    "tasks_finalized_at"   DATETIME,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "completed_at"         DATETIME,
    CHECK (("kind" = 'from_base' AND "strategy" IS NOT NULL) OR ("kind" <> 'from_base' AND "strategy" IS NULL))
);
CREATE INDEX "WorkspaceIntegrationOperation_project_status_idx" ON "WorkspaceIntegrationOperation" ("project_id", "status");
CREATE INDEX "WorkspaceIntegrationOperation_status_updated_idx" ON "WorkspaceIntegrationOperation" ("status", "updated_at");

-- A source workspace of an integration operation, with its merge order (unique per operation) and
-- snapshots of its title and context.
CREATE TABLE "WorkspaceIntegrationSource" (
    "id"               TEXT NOT NULL PRIMARY KEY,
    "operation_id"     TEXT NOT NULL,
    "workspace_id"     TEXT NOT NULL,
    "merge_order"      INTEGER NOT NULL,
    "title_snapshot"   TEXT NOT NULL,
    "context_snapshot" TEXT NOT NULL,
    CONSTRAINT "WorkspaceIntegrationSource_operation_id_fkey" FOREIGN KEY ("operation_id") REFERENCES "WorkspaceIntegrationOperation" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceIntegrationSource_operation_id_workspace_id_key" UNIQUE ("operation_id", "workspace_id"),
    CONSTRAINT "WorkspaceIntegrationSource_operation_id_merge_order_key" UNIQUE ("operation_id", "merge_order")
);

-- The step of an integration operation for one repository (unique per operation): target
-- membership and binding (both or neither), target branch, expected target commit, rollback and
-- result commits, status, conflict paths and last error.
CREATE TABLE "WorkspaceIntegrationRepositoryStep" (
    "id"                               TEXT NOT NULL PRIMARY KEY,
    "operation_id"                     TEXT NOT NULL,
    "repository_id"                    TEXT NOT NULL,
    "target_workspace_repository_id"   TEXT,
    "target_workspace_repo_binding_id" TEXT,
    "target_branch"                    TEXT NOT NULL,
    "expected_target_sha"              TEXT NOT NULL,
    "rollback_sha"                     TEXT NOT NULL,
    "result_sha"                       TEXT,
    "status"                           TEXT NOT NULL DEFAULT 'pending' CHECK ("status" IN ('pending', 'preflight', 'blocked', 'applying', 'awaiting_conflict_resolution', 'completed', 'failed', 'rolled_back', 'rollback_required')),
    "conflict_paths_json"              TEXT NOT NULL DEFAULT '[]',
    "last_error_code"                  TEXT,
    "last_error"                       TEXT,
    "created_at"                       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "WorkspaceIntegrationRepositoryStep_operation_id_fkey" FOREIGN KEY ("operation_id") REFERENCES "WorkspaceIntegrationOperation" ("id") ON DELETE CASCADE,
    CHECK (("target_workspace_repository_id" IS NULL AND "target_workspace_repo_binding_id" IS NULL) OR ("target_workspace_repository_id" IS NOT NULL AND "target_workspace_repo_binding_id" IS NOT NULL)),
    CONSTRAINT "WorkspaceIntegrationRepositoryStep_operation_id_repository_id_key" UNIQUE ("operation_id", "repository_id")
);
CREATE INDEX "WorkspaceIntegrationRepositoryStep_status_updated_idx" ON "WorkspaceIntegrationRepositoryStep" ("status", "updated_at");
CREATE INDEX "WorkspaceIntegrationRepositoryStep_operation_status_idx" ON "WorkspaceIntegrationRepositoryStep" ("operation_id", "status");

-- A source branch of a repository step: workspace, membership, binding, repository, branch, source
-- commit and merge order, each workspace, membership, binding and merge order unique per step.
CREATE TABLE "WorkspaceIntegrationRepositorySource" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "repository_step_id"        TEXT NOT NULL,
    "workspace_id"              TEXT NOT NULL,
    "workspace_repository_id"   TEXT NOT NULL,
    "workspace_repo_binding_id" TEXT NOT NULL,
    "repository_id"             TEXT NOT NULL,
    "branch"                    TEXT NOT NULL,
    "source_sha"                TEXT NOT NULL,
    "merge_order"               INTEGER NOT NULL,
    CONSTRAINT "WorkspaceIntegrationRepositorySource_repository_step_id_fkey" FOREIGN KEY ("repository_step_id") REFERENCES "WorkspaceIntegrationRepositoryStep" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceIntegrationRepositorySource_repository_step_id_workspace_id_key" UNIQUE ("repository_step_id", "workspace_id"),
    CONSTRAINT "WorkspaceIntegrationRepositorySource_repository_step_id_workspace_repository_id_key" UNIQUE ("repository_step_id", "workspace_repository_id"),
    CONSTRAINT "WorkspaceIntegrationRepositorySource_repository_step_id_workspace_repo_binding_id_key" UNIQUE ("repository_step_id", "workspace_repo_binding_id"),
    CONSTRAINT "WorkspaceIntegrationRepositorySource_repository_step_id_merge_order_key" UNIQUE ("repository_step_id", "merge_order")
);

-- An agent thread that explains a failed CI run (one per configuration and run id): run number,
-- workflow, branch, head commit, conclusion, agent and model, message count, resolved flag, title
-- and error context.
CREATE TABLE "CiCdDebugThread" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "config_id"     TEXT NOT NULL,
    "run_id"        BIGINT NOT NULL,
    "run_number"    INTEGER,
    "workflow_name" TEXT NOT NULL DEFAULT '',
    "branch"        TEXT NOT NULL DEFAULT '',
    "head_sha"      TEXT NOT NULL DEFAULT '',
    "conclusion"    TEXT NOT NULL DEFAULT '',
    "agent_id"      TEXT NOT NULL DEFAULT '',
    "agent_model"   TEXT NOT NULL DEFAULT '',
    "message_count" INTEGER NOT NULL DEFAULT 0,
    "resolved"      BOOLEAN NOT NULL DEFAULT false,
    "title"         TEXT NOT NULL DEFAULT '',
    "error_context" TEXT NOT NULL DEFAULT '',
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "CiCdDebugThread_config_id_fkey" FOREIGN KEY ("config_id") REFERENCES "CiCdConfig" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "CiCdDebugThread_config_id_run_id_key" ON "CiCdDebugThread" ("config_id", "run_id");

-- ================================================================================================
-- Conversations, designs, explorations and attachments
-- ================================================================================================

-- An architecture chat session of a project: conversation, title, status, events (JSON array) and
-- their count.
CREATE TABLE "ArchSession" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "project_id"      TEXT NOT NULL,
    "conversation_id" TEXT,
    "title"           TEXT NOT NULL DEFAULT '',
    "status"          TEXT NOT NULL DEFAULT 'completed',
    "events_json"     TEXT NOT NULL DEFAULT '[]',
    "event_count"     INTEGER NOT NULL DEFAULT 0,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "ArchSession_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "ArchSession_project_id_updated_at_idx" ON "ArchSession" ("project_id", "updated_at" DESC);

-- The design space of a workspace (one per workspace).
CREATE TABLE "Design" (
    "id"           TEXT NOT NULL PRIMARY KEY,
    "workspace_id" TEXT NOT NULL,
    "project_id"   TEXT NOT NULL,
    "created_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "Design_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "Design_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "Design_workspace_id_key" ON "Design" ("workspace_id");
CREATE INDEX "Design_project_id_idx" ON "Design" ("project_id");

-- A document of a design: document identifier, label, centre tab, position, active flag, notes
-- (HTML), canvas snapshot, phase and soft deletion.
CREATE TABLE "DesignDocument" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "design_id"       TEXT NOT NULL,
    "doc_id"          TEXT NOT NULL,
    "label"           TEXT NOT NULL DEFAULT '',
    "center_tab"      TEXT NOT NULL DEFAULT 'sketch',
    "position"        INTEGER NOT NULL DEFAULT 0,
    "is_active"       BOOLEAN NOT NULL DEFAULT false,
    "notes_html"      TEXT NOT NULL DEFAULT '',
    "canvas_snapshot" TEXT NOT NULL DEFAULT '',
    "phase"           TEXT NOT NULL DEFAULT 'explore',
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"      DATETIME,
    CONSTRAINT "DesignDocument_design_id_fkey" FOREIGN KEY ("design_id") REFERENCES "Design" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "DesignDocument_design_id_deleted_at_idx" ON "DesignDocument" ("design_id", "deleted_at");
CREATE INDEX "DesignDocument_design_id_updated_at_idx" ON "DesignDocument" ("design_id", "updated_at" DESC);
CREATE INDEX "DesignDocument_design_id_is_active_position_idx" ON "DesignDocument" ("design_id", "is_active", "position");

-- The system exploration of a workspace (one per workspace): properties (JSON) and the active
-- thread.
CREATE TABLE "SystemExploration" (
    "id"               TEXT NOT NULL PRIMARY KEY,
    "workspace_id"     TEXT NOT NULL,
    "properties_json"  TEXT NOT NULL DEFAULT '{}',
    "active_thread_id" TEXT,
    "created_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "SystemExploration_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "SystemExploration_workspace_id_key" ON "SystemExploration" ("workspace_id");

-- A thread of an exploration: title and whether it was enriched, label, position, open and pinned
-- flags, agent and model, parent thread and branch metadata, description, view state (JSON), the
-- next turn index and soft deletion.
CREATE TABLE "ExplorationThread" (
    "id"               TEXT NOT NULL PRIMARY KEY,
    "exploration_id"   TEXT NOT NULL,
    "title"            TEXT,
    "title_enriched"   BOOLEAN NOT NULL DEFAULT false,
    "label"            TEXT NOT NULL DEFAULT 'New Session',
    "position"         INTEGER NOT NULL DEFAULT 0,
    "is_open"          BOOLEAN NOT NULL DEFAULT false,
    "agent_id"         TEXT,
    "agent_model"      TEXT,
    "parent_thread_id" TEXT,
    "branch_meta"      TEXT,
    "created_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"       DATETIME,
    "description"      TEXT,
    "is_pinned"        BOOLEAN NOT NULL DEFAULT false,
    "view_state_json"  TEXT NOT NULL DEFAULT '{}',
    "next_turn_index"  INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT "ExplorationThread_exploration_id_fkey" FOREIGN KEY ("exploration_id") REFERENCES "SystemExploration" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "ExplorationThread_parent_thread_id_fkey" FOREIGN KEY ("parent_thread_id") REFERENCES "ExplorationThread" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE INDEX "ExplorationThread_exploration_id_is_open_position_idx" ON "ExplorationThread" ("exploration_id", "is_open", "position");
CREATE INDEX "ExplorationThread_exploration_id_deleted_at_idx" ON "ExplorationThread" ("exploration_id", "deleted_at");
CREATE INDEX "ExplorationThread_parent_thread_id_idx" ON "ExplorationThread" ("parent_thread_id");

-- An artifact of an exploration thread at an event and block index (unique with its type): type,
-- title, content and structured JSON.
CREATE TABLE "ExplorationThreadArtifact" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "thread_id"       TEXT NOT NULL,
    "artifact_type"   TEXT NOT NULL,
    "title"           TEXT,
    "content"         TEXT NOT NULL DEFAULT '',
    "structured_json" TEXT,
    "event_index"     INTEGER NOT NULL,
    "block_index"     INTEGER NOT NULL DEFAULT 0,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "ExplorationThreadArtifact_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "ExplorationThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "ExplorationThreadArtifact_thread_id_event_index_block_index_idx" ON "ExplorationThreadArtifact" ("thread_id", "event_index", "block_index");
CREATE UNIQUE INDEX "ExplorationThreadArtifact_thread_id_artifact_type_event_index_block_index_key" ON "ExplorationThreadArtifact" ("thread_id", "artifact_type", "event_index", "block_index");

-- A chat thread about a design document: title and whether it was enriched, agent and model,
-- parent thread and branch metadata, soft deletion.
CREATE TABLE "DesignThread" (
    "id"               TEXT NOT NULL PRIMARY KEY,
    "document_id"      TEXT NOT NULL,
    "design_id"        TEXT NOT NULL,
    "title"            TEXT,
    "title_enriched"   BOOLEAN NOT NULL DEFAULT false,
    "agent_id"         TEXT,
    "agent_model"      TEXT,
    "parent_thread_id" TEXT,
    "branch_meta"      TEXT,
    "created_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"       DATETIME,
    CONSTRAINT "DesignThread_design_id_fkey" FOREIGN KEY ("design_id") REFERENCES "Design" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "DesignThread_parent_thread_id_fkey" FOREIGN KEY ("parent_thread_id") REFERENCES "DesignThread" ("id") ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE INDEX "DesignThread_document_id_deleted_at_updated_at_idx" ON "DesignThread" ("document_id", "deleted_at", "updated_at" DESC);
CREATE INDEX "DesignThread_design_id_idx" ON "DesignThread" ("design_id");
CREATE INDEX "DesignThread_parent_thread_id_idx" ON "DesignThread" ("parent_thread_id");

-- A message of a design thread: role, content, tool name and input, conversation, tool-use
-- identifier and metadata.
CREATE TABLE "DesignThreadMessage" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "thread_id"       TEXT NOT NULL,
    "role"            TEXT NOT NULL DEFAULT 'user',
    "content"         TEXT NOT NULL DEFAULT '',
    "tool_name"       TEXT,
    "tool_input"      TEXT,
    "conversation_id" TEXT,
    "tool_use_id"     TEXT,
    "metadata"        TEXT,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "DesignThreadMessage_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "DesignThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "DesignThreadMessage_thread_id_created_at_idx" ON "DesignThreadMessage" ("thread_id", "created_at");

-- An artifact of a design thread, shaped as ExplorationThreadArtifact.
CREATE TABLE "DesignThreadArtifact" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "thread_id"       TEXT NOT NULL,
    "artifact_type"   TEXT NOT NULL,
    "title"           TEXT,
    "content"         TEXT NOT NULL DEFAULT '',
    "structured_json" TEXT,
    "event_index"     INTEGER NOT NULL,
    "block_index"     INTEGER NOT NULL DEFAULT 0,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "DesignThreadArtifact_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "DesignThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "DesignThreadArtifact_thread_id_event_index_block_index_idx" ON "DesignThreadArtifact" ("thread_id", "event_index", "block_index");
CREATE UNIQUE INDEX "DesignThreadArtifact_thread_id_artifact_type_event_index_block_index_key" ON "DesignThreadArtifact" ("thread_id", "artifact_type", "event_index", "block_index");

-- The side chat of a workspace (one per workspace): last thread, agent, model and agent settings.
CREATE TABLE "Sidechat" (
    "id"                  TEXT NOT NULL PRIMARY KEY,
    "workspace_id"        TEXT NOT NULL,
    "last_thread_id"      TEXT,
    "last_agent"          TEXT,
    "last_model"          TEXT,
    "agent_settings_json" TEXT NOT NULL DEFAULT '{}',
    "created_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "Sidechat_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "Sidechat_workspace_id_key" ON "Sidechat" ("workspace_id");

-- A side-chat thread of a project or workspace: title and whether it was enriched, agent and
-- model, soft deletion.
CREATE TABLE "SidechatThread" (
    "id"             TEXT NOT NULL PRIMARY KEY,
    "project_id"     TEXT NOT NULL,
    "workspace_id"   TEXT,
    "sidechat_id"    TEXT,
    "title"          TEXT,
    "title_enriched" BOOLEAN NOT NULL DEFAULT false,
    "agent_id"       TEXT,
    "agent_model"    TEXT,
    "created_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"     DATETIME,
    CONSTRAINT "SidechatThread_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "SidechatThread_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "SidechatThread_sidechat_id_fkey" FOREIGN KEY ("sidechat_id") REFERENCES "Sidechat" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "SidechatThread_project_id_deleted_at_updated_at_idx" ON "SidechatThread" ("project_id", "deleted_at", "updated_at" DESC);
CREATE INDEX "SidechatThread_workspace_id_deleted_at_updated_at_idx" ON "SidechatThread" ("workspace_id", "deleted_at", "updated_at" DESC);
CREATE INDEX "SidechatThread_sidechat_id_idx" ON "SidechatThread" ("sidechat_id");

-- An artifact of a side-chat thread, shaped as ExplorationThreadArtifact.
CREATE TABLE "SidechatThreadArtifact" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "thread_id"       TEXT NOT NULL,
    "artifact_type"   TEXT NOT NULL,
    "title"           TEXT,
    "content"         TEXT NOT NULL DEFAULT '',
    "structured_json" TEXT,
    "event_index"     INTEGER NOT NULL,
    "block_index"     INTEGER NOT NULL DEFAULT 0,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "SidechatThreadArtifact_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "SidechatThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "SidechatThreadArtifact_thread_id_event_index_block_index_idx" ON "SidechatThreadArtifact" ("thread_id", "event_index", "block_index");
CREATE UNIQUE INDEX "SidechatThreadArtifact_thread_id_artifact_type_event_index_block_index_key" ON "SidechatThreadArtifact" ("thread_id", "artifact_type", "event_index", "block_index");

-- A visualizer thread about a document of a project: title and whether it was enriched, agent and
-- model, soft deletion.
CREATE TABLE "VisualizerThread" (
    "id"             TEXT NOT NULL PRIMARY KEY,
    "document_id"    TEXT NOT NULL,
    "project_id"     TEXT NOT NULL,
    "title"          TEXT,
    "title_enriched" BOOLEAN NOT NULL DEFAULT false,
    "agent_id"       TEXT,
    "agent_model"    TEXT,
    "created_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "deleted_at"     DATETIME,
    CONSTRAINT "VisualizerThread_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "VisualizerThread_document_id_idx" ON "VisualizerThread" ("document_id");
CREATE INDEX "VisualizerThread_project_id_idx" ON "VisualizerThread" ("project_id");

-- A message of a visualizer thread, shaped as DesignThreadMessage.
CREATE TABLE "VisualizerThreadMessage" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "thread_id"       TEXT NOT NULL,
    "role"            TEXT NOT NULL DEFAULT 'user',
    "content"         TEXT NOT NULL DEFAULT '',
    "tool_name"       TEXT,
    "tool_input"      TEXT,
    "conversation_id" TEXT,
    "tool_use_id"     TEXT,
    "metadata"        TEXT,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "VisualizerThreadMessage_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "VisualizerThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "VisualizerThreadMessage_thread_id_created_at_idx" ON "VisualizerThreadMessage" ("thread_id", "created_at");

-- An artifact of a visualizer thread, shaped as ExplorationThreadArtifact.
CREATE TABLE "VisualizerThreadArtifact" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "thread_id"       TEXT NOT NULL,
    "artifact_type"   TEXT NOT NULL,
    "title"           TEXT,
    "content"         TEXT NOT NULL DEFAULT '',
    "structured_json" TEXT,
    "event_index"     INTEGER NOT NULL,
    "block_index"     INTEGER NOT NULL DEFAULT 0,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "VisualizerThreadArtifact_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "VisualizerThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "VisualizerThreadArtifact_thread_id_event_index_block_index_idx" ON "VisualizerThreadArtifact" ("thread_id", "event_index", "block_index");
CREATE UNIQUE INDEX "VisualizerThreadArtifact_thread_id_artifact_type_event_index_block_index_key" ON "VisualizerThreadArtifact" ("thread_id", "artifact_type", "event_index", "block_index");

-- A message of a CI/CD debug thread, shaped as DesignThreadMessage.
CREATE TABLE "CiCdThreadMessage" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "debug_thread_id" TEXT NOT NULL,
    "role"            TEXT NOT NULL DEFAULT 'user',
    "content"         TEXT NOT NULL DEFAULT '',
    "tool_name"       TEXT,
    "tool_input"      TEXT,
    "conversation_id" TEXT,
    "tool_use_id"     TEXT,
    "metadata"        TEXT,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "CiCdThreadMessage_debug_thread_id_fkey" FOREIGN KEY ("debug_thread_id") REFERENCES "CiCdDebugThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "CiCdThreadMessage_debug_thread_id_created_at_idx" ON "CiCdThreadMessage" ("debug_thread_id", "created_at");

-- A user message with its answer in a thread, by position; thread_id has no foreign key.
CREATE TABLE "MessagePair" (
    "id"         TEXT NOT NULL PRIMARY KEY,
    "thread_id"  TEXT NOT NULL,
    "position"   INTEGER NOT NULL DEFAULT 0,
    "created_at" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX "MessagePair_thread_id_position_idx" ON "MessagePair" ("thread_id", "position");

-- The user side of a message pair (one per pair).
CREATE TABLE "UserMessage" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "message_pair_id" TEXT NOT NULL,
    "content"         TEXT NOT NULL DEFAULT '',
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "UserMessage_message_pair_id_fkey" FOREIGN KEY ("message_pair_id") REFERENCES "MessagePair" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "UserMessage_message_pair_id_key" ON "UserMessage" ("message_pair_id");

-- The assistant side of a message pair (one per pair): content, tool calls (JSON) and error
-- message.
CREATE TABLE "AssistantMessage" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "message_pair_id" TEXT NOT NULL,
    "content"         TEXT NOT NULL DEFAULT '',
    "tool_calls_json" TEXT,
    "error_message"   TEXT,
    "created_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"      DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "AssistantMessage_message_pair_id_fkey" FOREIGN KEY ("message_pair_id") REFERENCES "MessagePair" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "AssistantMessage_message_pair_id_key" ON "AssistantMessage" ("message_pair_id");

-- A source cited by an assistant message: URL, title, snippet and position.
CREATE TABLE "MessageSource" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "assistant_message_id" TEXT NOT NULL,
    "url"                  TEXT NOT NULL,
    "title"                TEXT NOT NULL DEFAULT '',
    "snippet"              TEXT NOT NULL DEFAULT '',
    "position"             INTEGER NOT NULL DEFAULT 0,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "MessageSource_assistant_message_id_fkey" FOREIGN KEY ("assistant_message_id") REFERENCES "AssistantMessage" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "MessageSource_assistant_message_id_position_idx" ON "MessageSource" ("assistant_message_id", "position");

-- An artifact of an assistant message: type, title, content, structured JSON and position.
CREATE TABLE "MessageArtifact" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "assistant_message_id" TEXT NOT NULL,
    "artifact_type"        TEXT NOT NULL,
    "title"                TEXT,
    "content"              TEXT NOT NULL DEFAULT '',
    "structured_json"      TEXT,
    "position"             INTEGER NOT NULL DEFAULT 0,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "MessageArtifact_assistant_message_id_fkey" FOREIGN KEY ("assistant_message_id") REFERENCES "AssistantMessage" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "MessageArtifact_assistant_message_id_position_idx" ON "MessageArtifact" ("assistant_message_id", "position");

-- The conflict-resolution chat of a pull request of a project (one per project and pull request
-- number): events (JSON), agent and model.
CREATE TABLE "ConflictChatSession" (
    "id"          TEXT NOT NULL PRIMARY KEY,
    "project_id"  TEXT NOT NULL,
    "pr_number"   INTEGER NOT NULL,
    "events_json" TEXT NOT NULL,
    "agent"       TEXT NOT NULL DEFAULT '',
    "model"       TEXT NOT NULL DEFAULT '',
    "created_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "ConflictChatSession_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "ConflictChatSession_project_id_pr_number_key" ON "ConflictChatSession" ("project_id", "pr_number");

-- A run of an exploration thread towards an objective: status (at most one open run per thread),
-- first and last turn, plan summary and completion criteria, outcome reason and completion time.
CREATE TABLE "ExplorationRun" (
    "id"                       TEXT NOT NULL PRIMARY KEY,
    "thread_id"                TEXT NOT NULL,
    "objective"                TEXT NOT NULL,
    "status"                   TEXT NOT NULL DEFAULT 'open' CHECK ("status" IN ('open', 'completed', 'abandoned')),
    "started_turn_id"          TEXT NOT NULL,
    "last_turn_id"             TEXT NOT NULL,
    "plan_summary"             TEXT,
    "plan_completion_criteria" TEXT,
    "outcome_reason"           TEXT,
    "created_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"               DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "completed_at"             DATETIME,
    CONSTRAINT "ExplorationRun_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "ExplorationThread" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "ExplorationRun_one_open_per_thread" ON "ExplorationRun" ("thread_id") WHERE "status" = 'open';
CREATE UNIQUE INDEX "ExplorationRun_thread_open_unique_idx" ON "ExplorationRun" ("thread_id") WHERE "status" = 'open';
CREATE INDEX "ExplorationRun_thread_status_idx" ON "ExplorationRun" ("thread_id", "status");

-- A section (artifact) of a turn of an exploration thread, unique per thread, turn index and
-- section index: kind, title, description, Markdown content, structured JSON, citations,
-- fingerprint and staleness, streaming flag, schema version, the artifact skill with version,
-- digest and activation, validation status and metadata, creator, run, revision and the section it
-- supersedes.
CREATE TABLE "ExplorationThreadSection" (
    "id"                           TEXT NOT NULL PRIMARY KEY,
    "thread_id"                    TEXT NOT NULL,
    "turn_id"                      TEXT NOT NULL,
    "turn_index"                   INTEGER NOT NULL,
    "section_index"                INTEGER NOT NULL,
    "kind"                         TEXT NOT NULL,
    "title"                        TEXT,
    "description"                  TEXT,
    "content_md"                   TEXT NOT NULL DEFAULT '',
    "structured_json"              TEXT,
    "citations_json"               TEXT NOT NULL DEFAULT '[]',
    "fingerprint_json"             TEXT NOT NULL DEFAULT '{}',
    "stale_status"                 TEXT NOT NULL DEFAULT 'unknown',
    "stale_reason"                 TEXT,
    "stale_checked_at"             DATETIME,
    "is_streaming"                 BOOLEAN NOT NULL DEFAULT false,
    "created_at"                   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "schema_version"               INTEGER NOT NULL DEFAULT 1,
    "artifact_skill"               TEXT,
    "validation_status"            TEXT NOT NULL DEFAULT 'valid',
    "created_by"                   TEXT NOT NULL DEFAULT 'agent',
    "artifact_skill_version"       TEXT,
    "artifact_skill_sha256"        TEXT,
    "artifact_skill_activation_id" TEXT,
    "run_id"                       TEXT REFERENCES "ExplorationRun" ("id") ON DELETE SET NULL,
    "artifact_revision"            INTEGER NOT NULL DEFAULT 0,
    "validation_metadata_json"     TEXT NOT NULL DEFAULT '{}',
    "supersedes_artifact_id"       TEXT REFERENCES "ExplorationThreadSection" ("id") ON DELETE SET NULL,
    CONSTRAINT "ExplorationThreadSection_thread_id_fkey" FOREIGN KEY ("thread_id") REFERENCES "ExplorationThread" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "ExplorationThreadSection_thread_turn_section_key" ON "ExplorationThreadSection" ("thread_id", "turn_index", "section_index");
CREATE INDEX "ExplorationThreadSection_thread_id_updated_at_idx" ON "ExplorationThreadSection" ("thread_id", "updated_at");
CREATE INDEX "ExplorationThreadSection_thread_id_stale_status_idx" ON "ExplorationThreadSection" ("thread_id", "stale_status");
CREATE INDEX "ExplorationThreadSection_run_id_idx" ON "ExplorationThreadSection" ("run_id");
CREATE INDEX "ExplorationThreadSection_supersedes_artifact_id_idx" ON "ExplorationThreadSection" ("supersedes_artifact_id");

-- The binding of an agent conversation to a UI surface (kind and identifier) or to a conflict
-- worktree: provider, conversation, model, the source provider and conversation it came from,
-- transcript path, harness skill (name, version, digest), selected flag (one selected conversation
-- per surface), reasoning level and agent settings.
CREATE TABLE "AgentConversationSurface" (
    "id"                     TEXT NOT NULL PRIMARY KEY,
    "surface_kind"           TEXT NOT NULL,
    "surface_id"             TEXT NOT NULL,
    "workspace_id"           TEXT,
    "project_id"             TEXT,
    "provider"               TEXT NOT NULL,
    "conversation_id"        TEXT NOT NULL,
    "model"                  TEXT,
    "source_provider"        TEXT,
    "source_conversation_id" TEXT,
    "created_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "transcript_path"        TEXT,
    "harness_skill_name"     TEXT,
    "harness_skill_version"  TEXT,
    "harness_skill_sha256"   TEXT,
    "selected"               BOOLEAN NOT NULL DEFAULT false,
    "reasoning_level"        TEXT,
    "agent_settings_json"    TEXT NOT NULL DEFAULT '{}',
    "conflict_worktree_id"   TEXT REFERENCES "ConflictWorktree" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE INDEX "AgentConversationSurface_workspace_updated_idx" ON "AgentConversationSurface" ("workspace_id", "updated_at" DESC);
CREATE INDEX "AgentConversationSurface_project_updated_idx" ON "AgentConversationSurface" ("project_id", "updated_at" DESC);
CREATE UNIQUE INDEX "AgentConversationSurface_selected_surface_key" ON "AgentConversationSurface" ("surface_kind", "surface_id") WHERE "selected" = 1;
CREATE INDEX "AgentConversationSurface_conflict_worktree_updated_idx" ON "AgentConversationSurface" ("conflict_worktree_id", "updated_at" DESC) WHERE "conflict_worktree_id" IS NOT NULL;
CREATE UNIQUE INDEX "AgentConversationSurface_surface_provider_conversation_key" ON "AgentConversationSurface" ("surface_kind", "surface_id", "provider", "conversation_id");
CREATE UNIQUE INDEX "AgentConversationSurface_conflict_worktree_provider_conversation_key" ON "AgentConversationSurface" ("conflict_worktree_id", "provider", "conversation_id") WHERE "conflict_worktree_id" IS NOT NULL;
CREATE INDEX "AgentConversationSurface_surface_history_idx" ON "AgentConversationSurface" ("surface_kind", "surface_id", "selected" DESC, "updated_at" DESC);

-- An item of a run's plan: position, topic, artifact type, goal, status, the section that
-- fulfilled it and a reason.
CREATE TABLE "ExplorationRunPlanItem" (
    "run_id"        TEXT NOT NULL,
    "item_id"       TEXT NOT NULL,
    "position"      INTEGER NOT NULL,
    "topic"         TEXT NOT NULL,
    "artifact_type" TEXT NOT NULL,
    "goal"          TEXT NOT NULL,
    "status"        TEXT NOT NULL DEFAULT 'pending' CHECK ("status" IN ('pending', 'in_progress', 'complete', 'skipped')),
    "artifact_id"   TEXT,
    "reason"        TEXT,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY ("run_id", "item_id"),
    CONSTRAINT "ExplorationRunPlanItem_run_id_fkey" FOREIGN KEY ("run_id") REFERENCES "ExplorationRun" ("id") ON DELETE CASCADE,
    CONSTRAINT "ExplorationRunPlanItem_artifact_id_fkey" FOREIGN KEY ("artifact_id") REFERENCES "ExplorationThreadSection" ("id") ON DELETE SET NULL
);
CREATE INDEX "ExplorationRunPlanItem_run_position_idx" ON "ExplorationRunPlanItem" ("run_id", "position");

-- A conversation in an agent provider's history that the daemon's one-shot utility prompts created
-- or that looks like one: purpose, classification, source of the finding, evidence, first and last
-- sighting and review time.
CREATE TABLE "UtilityProviderConversation" (
    "provider_id"     TEXT NOT NULL,
    "conversation_id" TEXT NOT NULL,
    "purpose"         TEXT NOT NULL CHECK ("purpose" IN ('task_title', 'task_enrichment', 'draft_assist', 'commit_message', 'generic_utility', 'unknown')),
    "classification"  TEXT NOT NULL CHECK ("classification" IN ('known_utility', 'suspected_legacy_utility', 'user_confirmed_session')),
    "source"          TEXT NOT NULL CHECK ("source" IN ('runtime_observation', 'migrated_cleanup_receipt', 'legacy_scan', 'importer_guard', 'copied_session_lineage')),
    "evidence_json"   TEXT NOT NULL DEFAULT '[]',
    "first_seen_at"   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "last_seen_at"    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "reviewed_at"     TIMESTAMP,
    PRIMARY KEY ("provider_id", "conversation_id")
);
CREATE INDEX "UtilityProviderConversation_classification_last_seen_idx" ON "UtilityProviderConversation" ("classification", "last_seen_at");

-- A durable job that cleans up one utility conversation: state, attempts (at most 3), lease and
-- last error.
CREATE TABLE "UtilityAgentConversationCleanupJob" (
    "id"                 TEXT NOT NULL PRIMARY KEY,
    "provider_id"        TEXT NOT NULL,
    "conversation_id"    TEXT NOT NULL,
    "state"              TEXT NOT NULL CHECK ("state" IN ('waiting_for_stop', 'queued', 'running', 'succeeded', 'exhausted')),
    "attempt_count"      INTEGER NOT NULL DEFAULT 0 CHECK ("attempt_count" >= 0 AND "attempt_count" <= 3),
    "next_attempt_at"    TIMESTAMP,
    "lease_token"        TEXT,
    "lease_expires_at"   TIMESTAMP,
    "last_error_kind"    TEXT,
    "last_error_message" TEXT,
    "created_at"         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "settled_at"         TIMESTAMP,
    CONSTRAINT "UtilityAgentConversationCleanupJob_provider_id_conversation_id_key" UNIQUE ("provider_id", "conversation_id"),
    CONSTRAINT "UtilityAgentConversationCleanupJob_provider_id_conversation_id_fkey" FOREIGN KEY ("provider_id", "conversation_id") REFERENCES "UtilityProviderConversation" ("provider_id", "conversation_id") ON DELETE RESTRICT
);
CREATE INDEX "UtilityAgentConversationCleanupJob_due_idx" ON "UtilityAgentConversationCleanupJob" ("state", "next_attempt_at", "created_at", "id");
CREATE INDEX "UtilityAgentConversationCleanupJob_lease_idx" ON "UtilityAgentConversationCleanupJob" ("state", "lease_expires_at");

-- The text shown for a turn of a conversation bound to a surface, unique by turn index and by
-- message digest with occurrence index.
CREATE TABLE "AgentConversationTurnDisplayProjection" (
    "id"                      TEXT NOT NULL PRIMARY KEY,
    "surface_mapping_id"      TEXT NOT NULL,
    "conversation_id"         TEXT NOT NULL,
    "turn_index"              BIGINT NOT NULL,
    "provider_message_sha256" TEXT NOT NULL,
    "occurrence_index"        BIGINT NOT NULL,
    "display_message"         TEXT,
    "created_at"              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "AgentConversationTurnDisplayProjection_surface_mapping_id_fkey" FOREIGN KEY ("surface_mapping_id") REFERENCES "AgentConversationSurface" ("id") ON DELETE CASCADE,
    CONSTRAINT "AgentConversationTurnDisplayProjection_turn_index_key" UNIQUE ("surface_mapping_id", "conversation_id", "turn_index"),
    CONSTRAINT "AgentConversationTurnDisplayProjection_occurrence_key" UNIQUE ("surface_mapping_id", "conversation_id", "provider_message_sha256", "occurrence_index")
);

-- Display texts reserved for turns before they are written, per runtime session and reservation
-- index: surface, scope, provider, conversation, message digest, text and state.
CREATE TABLE "AgentConversationTurnDisplayProjectionOutbox" (
    "id"                      TEXT NOT NULL PRIMARY KEY,
    "runtime_session_id"      TEXT NOT NULL,
    "reservation_index"       BIGINT NOT NULL,
    "surface_kind"            TEXT NOT NULL,
    "surface_id"              TEXT NOT NULL,
    "workspace_id"            TEXT,
    "project_id"              TEXT,
    "repository_scope"        TEXT,
    "provider"                TEXT NOT NULL,
    "conversation_id"         TEXT,
    "provider_message_sha256" TEXT NOT NULL,
    "display_message"         TEXT,
    "state"                   TEXT NOT NULL CHECK ("state" IN ('reserved', 'accepted')),
    "created_at"              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"              TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "AgentConversationTurnDisplayProjectionOutbox_runtime_index_key" UNIQUE ("runtime_session_id", "reservation_index")
);
CREATE INDEX "AgentConversationTurnDisplayProjectionOutbox_scope_idx" ON "AgentConversationTurnDisplayProjectionOutbox" ("surface_kind", "surface_id", "provider", "conversation_id", "state");

-- A skill that the skill builder creates or edits: creation request (unique), environment,
-- workspace and project, project path, scope, target root, skill path (unique per environment) and
-- name, status and commit time.
CREATE TABLE "SkillBuilderResource" (
    "id"                  TEXT NOT NULL PRIMARY KEY,
    "creation_request_id" TEXT UNIQUE,
    "environment_id"      TEXT NOT NULL,
    "environment_kind"    TEXT,
    "workspace_id"        TEXT,
    "project_id"          TEXT,
    "project_path"        TEXT NOT NULL,
    "scope"               TEXT NOT NULL CHECK ("scope" IN ('personal', 'project')),
    "target_root"         TEXT NOT NULL,
    "skill_path"          TEXT,
    "skill_name"          TEXT,
    "status"              TEXT NOT NULL DEFAULT 'draft' CHECK ("status" IN ('draft', 'ready', 'missing', 'abandoned')),
    "created_at"          TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"          TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "committed_at"        TIMESTAMP,
    CONSTRAINT "SkillBuilderResource_environment_id_skill_path_key" UNIQUE ("environment_id", "skill_path")
);
CREATE INDEX "SkillBuilderResource_scope_updated_idx" ON "SkillBuilderResource" ("environment_id", "scope", "updated_at" DESC);

-- A draft of a skill-builder resource: base content digest, Markdown content, validation (JSON),
-- state (at most one draft per resource that is neither committed nor abandoned), planned path and
-- digest, last error and revision.
CREATE TABLE "SkillBuilderDraft" (
    "id"                     TEXT NOT NULL PRIMARY KEY,
    "resource_id"            TEXT NOT NULL,
    "base_content_sha256"    TEXT,
    "content_md"             TEXT,
    "validation_json"        TEXT,
    "state"                  TEXT NOT NULL DEFAULT 'draft' CHECK ("state" IN ('draft', 'streaming', 'needs_repair', 'valid', 'committing', 'committed', 'abandoned')),
    "planned_skill_path"     TEXT,
    "planned_content_sha256" TEXT,
    "last_error_code"        TEXT,
    "last_error_message"     TEXT,
    "revision"               BIGINT NOT NULL DEFAULT 0 CHECK ("revision" >= 0),
    "created_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "SkillBuilderDraft_resource_id_fkey" FOREIGN KEY ("resource_id") REFERENCES "SkillBuilderResource" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "SkillBuilderDraft_one_active_per_resource" ON "SkillBuilderDraft" ("resource_id") where "state" NOT IN ('committed', 'abandoned');
CREATE INDEX "SkillBuilderDraft_resource_updated_idx" ON "SkillBuilderDraft" ("resource_id", "updated_at" DESC);

-- A managed attachment file: the database it belongs to, path (unique), file name, root, location
-- (JSON), state, creation time as a number, whether it ever had an owner, when it was orphaned,
-- last error and the transfer in progress.
CREATE TABLE "Attachment" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "database_id"     TEXT NOT NULL,
    "path"            TEXT NOT NULL UNIQUE,
    "file_name"       TEXT NOT NULL,
    "root"            TEXT NOT NULL,
    "location_json"   TEXT,
    "state"           TEXT NOT NULL DEFAULT 'pending' CHECK ("state" IN ('pending', 'ready', 'writing', 'deleting')),
    "created_at"      BIGINT NOT NULL,
    "ever_owned"      INTEGER NOT NULL DEFAULT 0,
    "orphaned_at"     BIGINT,
    "last_error"      TEXT,
    "active_transfer" TEXT,
    "transfer_busy"   INTEGER NOT NULL DEFAULT 0
);

-- A claim of an attachment by an owner (kind and identifier) from a source.
CREATE TABLE "AttachmentOwner" (
    "attachment_id" TEXT NOT NULL REFERENCES "Attachment" ("id") ON DELETE CASCADE,
    "owner_kind"    TEXT NOT NULL,
    "owner_id"      TEXT NOT NULL,
    "source"        TEXT NOT NULL,
    PRIMARY KEY ("attachment_id", "owner_kind", "owner_id", "source")
);
CREATE INDEX "AttachmentOwner_owner_idx" ON "AttachmentOwner" ("owner_kind", "owner_id");

-- A reference to an attachment from the draft of a task or task group.
CREATE TABLE "AttachmentDraftReference" (
    "attachment_id" TEXT NOT NULL REFERENCES "Attachment" ("id") ON DELETE CASCADE,
    "owner_kind"    TEXT NOT NULL CHECK ("owner_kind" IN ('task', 'taskGroup')),
    "owner_id"      TEXT NOT NULL,
    "source"        TEXT NOT NULL,
    PRIMARY KEY ("attachment_id", "owner_kind", "owner_id", "source")
);
CREATE INDEX "AttachmentDraftReference_owner_idx" ON "AttachmentDraftReference" ("owner_kind", "owner_id", "source");

-- ================================================================================================
-- Workspace environments, task worktree runs and deletion jobs
-- ================================================================================================

-- One materialisation of a task worktree's dependencies: repository and workstream, worktree path,
-- package manager, strategy, source path, manifest and lockfile fingerprints, status, warning,
-- error, start and finish.
CREATE TABLE "TaskWorktreeDependencyRun" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "task_id"              TEXT NOT NULL,
    "repository_id"        TEXT,
    "workstream_config_id" TEXT,
    "worktree_path"        TEXT NOT NULL,
    "package_manager"      TEXT,
    "strategy"             TEXT NOT NULL,
    "source_path"          TEXT,
    "manifest_fingerprint" TEXT,
    "lockfile_fingerprint" TEXT,
    "status"               TEXT NOT NULL,
    "warning_message"      TEXT,
    "error_message"        TEXT,
    "started_at"           TEXT,
    "finished_at"          TEXT,
    "created_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "TaskWorktreeDependencyRun_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE,
    CONSTRAINT "TaskWorktreeDependencyRun_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE SET NULL,
    CONSTRAINT "TaskWorktreeDependencyRun_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL,
    CHECK ("status" IN ('planned', 'running', 'succeeded', 'degraded', 'failed', 'skipped')),
    CHECK ("strategy" IN ('apfs_clonefile', 'pnpm_store', 'reflink', 'hardlink_store', 'none'))
);
CREATE INDEX "idx_task_worktree_dependency_run_task" ON "TaskWorktreeDependencyRun" ("task_id", "created_at");
CREATE INDEX "idx_task_worktree_dependency_run_status" ON "TaskWorktreeDependencyRun" ("status", "created_at");
CREATE INDEX "idx_task_worktree_dependency_run_fingerprint" ON "TaskWorktreeDependencyRun" ("task_id", "manifest_fingerprint", "lockfile_fingerprint");

-- One run of the checks in a task worktree: repository and workstream, worktree path, branch and
-- commit, fingerprint of uncommitted changes, status, error, start and finish.
CREATE TABLE "TaskWorktreeCheckRun" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "task_id"              TEXT NOT NULL,
    "repository_id"        TEXT,
    "workstream_config_id" TEXT,
    "worktree_path"        TEXT NOT NULL,
    "branch_name"          TEXT,
    "branch_sha"           TEXT,
    "dirty_fingerprint"    TEXT,
    "status"               TEXT NOT NULL,
    "error_message"        TEXT,
    "started_at"           TEXT,
    "finished_at"          TEXT,
    "created_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "TaskWorktreeCheckRun_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE,
    CONSTRAINT "TaskWorktreeCheckRun_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE SET NULL,
    CONSTRAINT "TaskWorktreeCheckRun_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL,
    CHECK ("status" IN ('queued', 'running', 'passed', 'failed', 'skipped', 'cancelled'))
);
CREATE INDEX "idx_task_worktree_check_run_task" ON "TaskWorktreeCheckRun" ("task_id", "created_at");
CREATE INDEX "idx_task_worktree_check_run_status" ON "TaskWorktreeCheckRun" ("status", "created_at");

-- The result of one check in a task worktree check run: the check configuration, name, command,
-- tier, affected paths, status, exit code, duration in milliseconds, error, log path, start and
-- finish.
CREATE TABLE "TaskWorktreeCheckResult" (
    "id"                           TEXT NOT NULL PRIMARY KEY,
    "task_worktree_check_run_id"   TEXT NOT NULL,
    "verification_check_config_id" TEXT,
    "check_name"                   TEXT NOT NULL,
    "command"                      TEXT NOT NULL,
    "tier"                         TEXT NOT NULL,
    "affected_paths_json"          TEXT,
    "status"                       TEXT NOT NULL,
    "exit_code"                    INTEGER,
    "duration_ms"                  INTEGER,
    "error_message"                TEXT,
    "log_path"                     TEXT,
    "started_at"                   TEXT,
    "finished_at"                  TEXT,
    "created_at"                   TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                   TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "TaskWorktreeCheckResult_task_worktree_check_run_id_fkey" FOREIGN KEY ("task_worktree_check_run_id") REFERENCES "TaskWorktreeCheckRun" ("id") ON DELETE CASCADE,
    CONSTRAINT "TaskWorktreeCheckResult_verification_check_config_id_fkey" FOREIGN KEY ("verification_check_config_id") REFERENCES "VerificationCheckConfig" ("id") ON DELETE SET NULL,
    CHECK ("status" IN ('queued', 'running', 'passed', 'failed', 'skipped', 'cancelled'))
);
CREATE INDEX "idx_task_worktree_check_result_run" ON "TaskWorktreeCheckResult" ("task_worktree_check_run_id", "created_at");

-- A durable deletion of a project, workspace, task group, task or other scope: scope type and
-- identifier, project and workspace, mode, state, phase, who requested it, error, start and
-- finish.
CREATE TABLE "ResourceDeletionJob" (
    "id"           TEXT NOT NULL PRIMARY KEY,
    "scope_type"   TEXT NOT NULL,
    "scope_id"     TEXT NOT NULL,
    "project_id"   TEXT,
    "workspace_id" TEXT,
    "mode"         TEXT NOT NULL,
    "state"        TEXT NOT NULL DEFAULT 'queued',
    "phase"        TEXT NOT NULL DEFAULT 'snapshot',
    "requested_by" TEXT NOT NULL DEFAULT 'user',
    "error"        TEXT,
    "created_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"   DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "started_at"   DATETIME,
    "finished_at"  DATETIME
);
CREATE INDEX "ResourceDeletionJob_scope_idx" ON "ResourceDeletionJob" ("scope_type", "scope_id", "state");
CREATE INDEX "ResourceDeletionJob_state_updated_idx" ON "ResourceDeletionJob" ("state", "updated_at");

-- One resource that a deletion job must remove (unique per job, type and key): payload (JSON),
-- whether it is required, state, attempts, last error, start and finish.
CREATE TABLE "ResourceDeletionTarget" (
    "id"            TEXT NOT NULL PRIMARY KEY,
    "job_id"        TEXT NOT NULL,
    "resource_type" TEXT NOT NULL,
    "resource_key"  TEXT NOT NULL,
    "payload_json"  TEXT NOT NULL,
    "required"      BOOLEAN NOT NULL DEFAULT true,
    "state"         TEXT NOT NULL DEFAULT 'pending',
    "attempts"      INTEGER NOT NULL DEFAULT 0,
    "last_error"    TEXT,
    "created_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "started_at"    DATETIME,
    "finished_at"   DATETIME,
    CONSTRAINT "ResourceDeletionTarget_job_id_fkey" FOREIGN KEY ("job_id") REFERENCES "ResourceDeletionJob" ("id") ON DELETE CASCADE
);
CREATE INDEX "ResourceDeletionTarget_job_state_idx" ON "ResourceDeletionTarget" ("job_id", "state");
CREATE UNIQUE INDEX "ResourceDeletionTarget_job_resource_key_idx" ON "ResourceDeletionTarget" ("job_id", "resource_type", "resource_key");

-- One run of a task worktree's set-up command, initial or on refresh: repository and workstream,
-- worktree path, status, command, log path, matched paths, warning, error, start and finish.
CREATE TABLE "TaskWorktreeSetupRun" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "task_id"              TEXT NOT NULL,
    "repository_id"        TEXT,
    "workstream_config_id" TEXT,
    "worktree_path"        TEXT NOT NULL,
    "trigger_kind"         TEXT NOT NULL,
    "status"               TEXT NOT NULL,
    "command"              TEXT,
    "log_path"             TEXT,
    "matched_paths_json"   TEXT NOT NULL DEFAULT '[]',
    "warning_message"      TEXT,
    "error_message"        TEXT,
    "started_at"           TEXT,
    "finished_at"          TEXT,
    "created_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "TaskWorktreeSetupRun_task_id_fkey" FOREIGN KEY ("task_id") REFERENCES "Task" ("id") ON DELETE CASCADE,
    CONSTRAINT "TaskWorktreeSetupRun_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE SET NULL,
    CONSTRAINT "TaskWorktreeSetupRun_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL,
    CHECK ("trigger_kind" IN ('initial', 'refresh')),
    CHECK ("status" IN ('queued', 'running', 'succeeded', 'failed', 'skipped'))
);
CREATE INDEX "idx_task_worktree_setup_run_task" ON "TaskWorktreeSetupRun" ("task_id", "created_at");
CREATE INDEX "idx_task_worktree_setup_run_status" ON "TaskWorktreeSetupRun" ("status", "created_at");
CREATE INDEX "idx_task_worktree_setup_run_workstream" ON "TaskWorktreeSetupRun" ("workstream_config_id", "created_at");

-- A durable follow-up job of a task worktree: kind, project and git root, worktree path, base
-- commit and branch, status, attempts, last error, start and finish.
CREATE TABLE "TaskWorktreeFollowupJob" (
    "id"              TEXT NOT NULL PRIMARY KEY,
    "kind"            TEXT NOT NULL,
    "task_id"         TEXT NOT NULL,
    "project_root"    TEXT NOT NULL,
    "git_root"        TEXT,
    "worktree_path"   TEXT,
    "base_commit"     TEXT,
    "worktree_branch" TEXT,
    "status"          TEXT NOT NULL DEFAULT 'queued',
    "attempt_count"   INTEGER NOT NULL DEFAULT 0,
    "last_error"      TEXT,
    "started_at"      TEXT,
    "finished_at"     TEXT,
    "created_at"      TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"      TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK ("kind" IN ('dependency_materialization', 'dependency_refresh', 'reconcile', 'task_delete_cleanup')),
    CHECK ("status" IN ('queued', 'running', 'succeeded', 'failed'))
);
CREATE INDEX "idx_task_worktree_followup_job_status" ON "TaskWorktreeFollowupJob" ("status", "created_at");
CREATE INDEX "idx_task_worktree_followup_job_task" ON "TaskWorktreeFollowupJob" ("task_id", "created_at");

-- Per project (unique), the defaults for new workspaces: checkout mode, environment profile, set-
-- up, teardown and run commands, and preview configuration.
CREATE TABLE "WorkspaceEnvironmentDefaults" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "project_id"                TEXT NOT NULL UNIQUE,
    "default_checkout_mode"     TEXT NOT NULL DEFAULT 'shared_checkout',
    "default_env_profile_id"    TEXT,
    "default_setup_command"     TEXT,
    "default_teardown_command"  TEXT,
    "default_run_command"       TEXT,
    "default_preview_config_id" TEXT,
    "created_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "WorkspaceEnvironmentDefaults_project_id_fkey" FOREIGN KEY ("project_id") REFERENCES "Project" ("id") ON DELETE CASCADE
);

-- Per repository (or source checkout) within a project's workspace defaults: workstream, checkout
-- mode, base branch, preview, checks and set-up switches and worktree level; unique per source
-- checkout path, per repository and workstream, and per repository without a workstream.
CREATE TABLE "WorkspaceEnvironmentRepoDefaults" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "defaults_id"          TEXT NOT NULL,
    "repository_id"        TEXT,
    "workstream_config_id" TEXT,
    "source_checkout_path" TEXT,
    "checkout_mode"        TEXT NOT NULL DEFAULT 'shared',
    "base_branch"          TEXT,
    "preview_enabled"      BOOLEAN NOT NULL DEFAULT false,
    "checks_enabled"       BOOLEAN NOT NULL DEFAULT false,
    "setup_enabled"        BOOLEAN NOT NULL DEFAULT true,
    "created_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"           DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "worktree_level"       TEXT NOT NULL DEFAULT 'shared' CHECK ("worktree_level" IN ('shared', 'workspace', 'task')),
    CONSTRAINT "WorkspaceEnvironmentRepoDefaults_defaults_id_fkey" FOREIGN KEY ("defaults_id") REFERENCES "WorkspaceEnvironmentDefaults" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRepoDefaults_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE SET NULL,
    CONSTRAINT "WorkspaceEnvironmentRepoDefaults_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE SET NULL
);
CREATE INDEX "WorkspaceEnvironmentRepoDefaults_defaults_idx" ON "WorkspaceEnvironmentRepoDefaults" ("defaults_id");
CREATE INDEX "WorkspaceEnvironmentRepoDefaults_repository_idx" ON "WorkspaceEnvironmentRepoDefaults" ("repository_id");
CREATE INDEX "WorkspaceEnvironmentRepoDefaults_workstream_idx" ON "WorkspaceEnvironmentRepoDefaults" ("workstream_config_id");
CREATE UNIQUE INDEX "WorkspaceEnvironmentRepoDefaults_source_checkout_idx" ON "WorkspaceEnvironmentRepoDefaults" ("defaults_id", "source_checkout_path") WHERE "source_checkout_path" IS NOT NULL;
CREATE UNIQUE INDEX "WorkspaceEnvironmentRepoDefaults_repository_scope_idx" ON "WorkspaceEnvironmentRepoDefaults" ("defaults_id", "repository_id", "workstream_config_id") WHERE "repository_id" IS NOT NULL;
CREATE UNIQUE INDEX "WorkspaceEnvironmentRepoDefaults_canonical_repository_idx" ON "WorkspaceEnvironmentRepoDefaults" ("defaults_id", "repository_id") WHERE "repository_id" IS NOT NULL AND "workstream_config_id" IS NULL;

-- A run of a preview environment command for a workspace binding in the older form: command kind,
-- command, status, matched paths, folder, exit code, error, log path, start and finish.
CREATE TABLE "WorkspaceEnvironmentRunLegacy" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "workspace_id"              TEXT NOT NULL,
    "workspace_repo_binding_id" TEXT NOT NULL,
    "repository_id"             TEXT NOT NULL,
    "workstream_config_id"      TEXT NOT NULL,
    "preview_env_config_id"     TEXT NOT NULL,
    "command_kind"              TEXT NOT NULL,
    "command"                   TEXT NOT NULL,
    "status"                    TEXT NOT NULL,
    "matched_paths_json"        TEXT NOT NULL DEFAULT '[]',
    "cwd"                       TEXT NOT NULL,
    "exit_code"                 INTEGER,
    "error_message"             TEXT,
    "log_path"                  TEXT,
    "started_at"                TEXT,
    "finished_at"               TEXT,
    "created_at"                TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "WorkspaceEnvironmentRunLegacy_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRunLegacy_workspace_repo_binding_id_fkey" FOREIGN KEY ("workspace_repo_binding_id") REFERENCES "WorkspaceRepoBinding" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRunLegacy_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRunLegacy_workstream_config_id_fkey" FOREIGN KEY ("workstream_config_id") REFERENCES "RepositoryWorkstreamConfig" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRunLegacy_preview_env_config_id_fkey" FOREIGN KEY ("preview_env_config_id") REFERENCES "PreviewEnvConfig" ("id") ON DELETE CASCADE,
    CHECK ("command_kind" IN ('setup', 'refresh', 'teardown', 'dev')),
    CHECK ("status" IN ('queued', 'running', 'succeeded', 'failed', 'cancelled', 'skipped'))
);

-- Per workspace and repository (unique pair), the user's overrides of the environment commands,
-- working directory, environment file, expected ports and further overrides (JSON).
CREATE TABLE "WorkspaceEnvironmentOverride" (
    "id"                   TEXT NOT NULL PRIMARY KEY,
    "workspace_id"         TEXT NOT NULL,
    "repository_id"        TEXT NOT NULL,
    "setup_command"        TEXT,
    "activation_command"   TEXT,
    "run_command"          TEXT,
    "refresh_command"      TEXT,
    "verification_command" TEXT,
    "teardown_command"     TEXT,
    "working_directory"    TEXT,
    "env_file"             TEXT,
    "expected_ports_json"  TEXT,
    "created_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"           TEXT NOT NULL DEFAULT (datetime('now')),
    "overrides_json"       TEXT NOT NULL DEFAULT '{}',
    CONSTRAINT "WorkspaceEnvironmentOverride_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentOverride_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "WorkspaceEnvironmentOverride_workspace_repository_idx" ON "WorkspaceEnvironmentOverride" ("workspace_id", "repository_id");

-- One run of an environment operation for a workspace repository: binding and terminal session,
-- operation, command, status, folder, where the command came from, exit code, error, log path,
-- start and finish.
CREATE TABLE "WorkspaceEnvironmentRun" (
    "id"                        TEXT NOT NULL PRIMARY KEY,
    "workspace_id"              TEXT NOT NULL,
    "repository_id"             TEXT NOT NULL,
    "workspace_repo_binding_id" TEXT,
    "terminal_session_id"       TEXT,
    "operation"                 TEXT NOT NULL,
    "command"                   TEXT NOT NULL,
    "status"                    TEXT NOT NULL,
    "cwd"                       TEXT NOT NULL,
    "source"                    TEXT NOT NULL,
    "exit_code"                 INTEGER,
    "error_message"             TEXT,
    "log_path"                  TEXT,
    "started_at"                TEXT,
    "finished_at"               TEXT,
    "created_at"                TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "WorkspaceEnvironmentRun_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRun_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRun_workspace_repo_binding_id_fkey" FOREIGN KEY ("workspace_repo_binding_id") REFERENCES "WorkspaceRepoBinding" ("id") ON DELETE SET NULL,
    CHECK ("operation" IN ('setup', 'activate', 'run', 'refresh', 'verify', 'teardown')),
    CHECK ("source" IN ('git-default', 'workspace-override', 'unset')),
    CHECK ("status" IN ('queued', 'running', 'succeeded', 'failed', 'cancelled', 'skipped'))
);
CREATE INDEX "WorkspaceEnvironmentRun_workspace_repository_created_idx" ON "WorkspaceEnvironmentRun" ("workspace_id", "repository_id", "created_at");
CREATE INDEX "WorkspaceEnvironmentRun_status_idx" ON "WorkspaceEnvironmentRun" ("status");
CREATE INDEX "WorkspaceEnvironmentRun_binding_created_idx" ON "WorkspaceEnvironmentRun" ("workspace_repo_binding_id", "created_at");

-- The resolved environment of one workspace repository binding (one per binding): state, effective
-- configuration (JSON) and fingerprints, blocking reason, and whether included files are copied,
-- terminals are ready and the manifest is trusted.
CREATE TABLE "WorkspaceEnvironmentRuntime" (
    "id"                              TEXT NOT NULL PRIMARY KEY,
    "workspace_id"                    TEXT NOT NULL,
    "repository_id"                   TEXT NOT NULL,
    "workspace_repo_binding_id"       TEXT NOT NULL,
    "state"                           TEXT NOT NULL DEFAULT 'unconfigured',
    "effective_config_json"           TEXT NOT NULL DEFAULT '{}',
    "config_fingerprint"              TEXT,
    "manifest_executable_fingerprint" TEXT,
    "blocking_reason_json"            TEXT,
    "include_copy_ready"              BOOLEAN NOT NULL DEFAULT false,
    "terminals_ready"                 BOOLEAN NOT NULL DEFAULT false,
    "trusted"                         BOOLEAN NOT NULL DEFAULT false,
    "created_at"                      TEXT NOT NULL DEFAULT (datetime('now')),
    "updated_at"                      TEXT NOT NULL DEFAULT (datetime('now')),
    CONSTRAINT "WorkspaceEnvironmentRuntime_workspace_id_fkey" FOREIGN KEY ("workspace_id") REFERENCES "Workspace" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRuntime_repository_id_fkey" FOREIGN KEY ("repository_id") REFERENCES "Repository" ("id") ON DELETE CASCADE,
    CONSTRAINT "WorkspaceEnvironmentRuntime_workspace_repo_binding_id_workspace_id_repository_id_fkey" FOREIGN KEY ("workspace_repo_binding_id", "workspace_id", "repository_id") REFERENCES "WorkspaceRepoBinding" ("id", "workspace_id", "repository_id") ON DELETE CASCADE,
    CHECK ("state" IN ('unconfigured', 'awaiting_trust', 'preparing', 'ready', 'stale', 'degraded', 'failed', 'cleaning', 'removed')),
    CHECK ("include_copy_ready" IN (0, 1)),
    CHECK ("terminals_ready" IN (0, 1)),
    CHECK ("trusted" IN (0, 1))
);
CREATE UNIQUE INDEX "WorkspaceEnvironmentRuntime_binding_idx" ON "WorkspaceEnvironmentRuntime" ("workspace_repo_binding_id");
CREATE INDEX "WorkspaceEnvironmentRuntime_workspace_state_idx" ON "WorkspaceEnvironmentRuntime" ("workspace_id", "state");

-- ================================================================================================
-- Agent registry
-- ================================================================================================

-- The agent registry of one execution environment (one row per environment); the local registry is
-- seeded.
CREATE TABLE "AgentRegistry" (
    "id"             TEXT NOT NULL PRIMARY KEY,
    "environment_id" TEXT NOT NULL,
    "created_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"     DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX "AgentRegistry_environment_id_key" ON "AgentRegistry" ("environment_id");

-- An agent provider in a registry (one per provider key): active flag (at most one active agent
-- per registry), availability and model discovery state with their errors, disabled flag, turn
-- limit, fast mode, settings and slash commands (JSON) with the time the commands were fetched,
-- label, brand colour, icon name and permission profile.
CREATE TABLE "Agent" (
    "id"                            TEXT NOT NULL PRIMARY KEY,
    "registry_id"                   TEXT NOT NULL,
    "provider_key"                  TEXT NOT NULL,
    "is_active"                     BOOLEAN NOT NULL DEFAULT false,
    "available"                     BOOLEAN NOT NULL DEFAULT false,
    "availability_discovery_status" TEXT NOT NULL DEFAULT 'unknown',
    "availability_discovery_error"  TEXT,
    "disabled"                      BOOLEAN NOT NULL DEFAULT false,
    "models_discovery_status"       TEXT NOT NULL DEFAULT 'idle',
    "models_discovery_error"        TEXT,
    "max_turns"                     INTEGER,
    "fast_mode"                     BOOLEAN NOT NULL DEFAULT false,
    "settings_json"                 TEXT NOT NULL DEFAULT '{}',
    "slash_commands_json"           TEXT NOT NULL DEFAULT '[]',
    "slash_commands_updated_at"     DATETIME,
    "label"                         TEXT NOT NULL DEFAULT '',
    "brand_color"                   TEXT NOT NULL DEFAULT '',
    "icon_name"                     TEXT NOT NULL DEFAULT '',
    "created_at"                    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"                    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "permission_profile"            TEXT NOT NULL DEFAULT 'fullAccess',
    CONSTRAINT "Agent_registry_fkey" FOREIGN KEY ("registry_id") REFERENCES "AgentRegistry" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "Agent_registry_provider_key_key" ON "Agent" ("registry_id", "provider_key");
CREATE UNIQUE INDEX "Agent_one_active_per_registry" ON "Agent" ("registry_id") WHERE "is_active" = true;

-- A model of an agent (one per value): label, description, full and raw display name, variant,
-- active flag (at most one per agent), provider-default flag, fetch time, catalogue position and
-- context window.
CREATE TABLE "AgentModel" (
    "id"                  TEXT NOT NULL PRIMARY KEY,
    "agent_id"            TEXT NOT NULL,
    "value"               TEXT NOT NULL,
    "label"               TEXT NOT NULL DEFAULT '',
    "description"         TEXT NOT NULL DEFAULT '',
    "full_name"           TEXT NOT NULL DEFAULT '',
    "raw_display_name"    TEXT,
    "variant"             TEXT,
    "is_active"           BOOLEAN NOT NULL DEFAULT false,
    "is_provider_default" BOOLEAN NOT NULL DEFAULT false,
    "fetched_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "catalog_position"    INTEGER NOT NULL DEFAULT 0,
    "context_window"      INTEGER,
    CONSTRAINT "AgentModel_agent_fkey" FOREIGN KEY ("agent_id") REFERENCES "Agent" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE UNIQUE INDEX "AgentModel_agent_value_key" ON "AgentModel" ("agent_id", "value");
CREATE UNIQUE INDEX "AgentModel_one_active_per_agent" ON "AgentModel" ("agent_id") WHERE "is_active" = true;

-- A reasoning level of a model (one per value): description, active flag (at most one per model),
-- provider-default flag, fetch time and catalogue position.
CREATE TABLE "AgentModelReasoningLevel" (
    "id"                  TEXT NOT NULL PRIMARY KEY,
    "agent_model_id"      TEXT NOT NULL,
    "value"               TEXT NOT NULL,
    "description"         TEXT NOT NULL DEFAULT '',
    "is_active"           BOOLEAN NOT NULL DEFAULT false,
    "is_provider_default" BOOLEAN NOT NULL DEFAULT false,
    "fetched_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "created_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"          DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "catalog_position"    INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT "AgentModelReasoningLevel_model_fkey" FOREIGN KEY ("agent_model_id") REFERENCES "AgentModel" ("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "AgentModelReasoningLevel_model_value_key" UNIQUE ("agent_model_id", "value")
);
CREATE UNIQUE INDEX "AgentModelReasoningLevel_one_active_per_model" ON "AgentModelReasoningLevel" ("agent_model_id") WHERE "is_active" = true;

-- Per agent, the provider's usage figures: five-hour and weekly percentages with their reset
-- times, extra JSON, status and error, fetch time.
CREATE TABLE "AgentUsage" (
    "agent_id"           TEXT NOT NULL PRIMARY KEY,
    "five_hour_percent"  REAL,
    "five_hour_reset_at" TEXT,
    "weekly_percent"     REAL,
    "weekly_reset_at"    TEXT,
    "extra_json"         TEXT NOT NULL DEFAULT '{}',
    "status"             TEXT NOT NULL DEFAULT 'unknown',
    "error"              TEXT,
    "fetched_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at"         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "AgentUsage_agent_fkey" FOREIGN KEY ("agent_id") REFERENCES "Agent" ("id") ON DELETE CASCADE ON UPDATE CASCADE
);

-- ================================================================================================
-- Triggers: restoration clock and access
-- ================================================================================================

-- The restoration clock counts seconds of app use. It only moves forward, driven by the
-- per-day coding time: a new day's seconds and every increase of a day's seconds are added.
CREATE TRIGGER "RestorationAppClock_coding_insert" AFTER INSERT ON "CodingTime"
BEGIN
    UPDATE "RestorationAppClock"
    SET elapsed_seconds = elapsed_seconds + max(0, NEW.seconds)
    WHERE id = 1;
END;

CREATE TRIGGER "RestorationAppClock_coding_update" AFTER UPDATE OF seconds ON "CodingTime"
BEGIN
    UPDATE "RestorationAppClock"
    SET elapsed_seconds = elapsed_seconds + max(0, NEW.seconds - OLD.seconds)
    WHERE id = 1;
END;

-- Each task, workspace and environment route remembers the clock reading of its last access;
-- restoration after a restart ranks resources by it.
CREATE TRIGGER "RestorationAccess_task_insert" AFTER INSERT ON "Task"
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'task', NEW.id, elapsed_seconds FROM "RestorationAppClock" WHERE id = 1
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = excluded.app_seconds;
END;

CREATE TRIGGER "RestorationAccess_task_update" AFTER UPDATE OF last_accessed ON "Task"
WHEN NEW.last_accessed IS NOT OLD.last_accessed
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'task', NEW.id, elapsed_seconds FROM "RestorationAppClock" WHERE id = 1
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = excluded.app_seconds;
END;

CREATE TRIGGER "RestorationAccess_task_delete" AFTER DELETE ON "Task"
BEGIN
    DELETE FROM "RestorationAccess" WHERE scope = 'task' AND resource_id = OLD.id;
END;

CREATE TRIGGER "RestorationAccess_workspace_insert" AFTER INSERT ON "Workspace"
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'workspace', NEW.id, elapsed_seconds FROM "RestorationAppClock" WHERE id = 1
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = excluded.app_seconds;
END;

CREATE TRIGGER "RestorationAccess_workspace_update" AFTER UPDATE OF last_accessed ON "Workspace"
WHEN NEW.last_accessed IS NOT OLD.last_accessed
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'workspace', NEW.id, elapsed_seconds FROM "RestorationAppClock" WHERE id = 1
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = excluded.app_seconds;
END;

CREATE TRIGGER "RestorationAccess_workspace_delete" AFTER DELETE ON "Workspace"
BEGIN
    DELETE FROM "RestorationAccess" WHERE scope = 'workspace' AND resource_id = OLD.id;
END;

CREATE TRIGGER "RestorationAccess_route_insert" AFTER INSERT ON "WorkspaceEnvironmentRoute"
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'route', NEW.workspace_id, elapsed_seconds FROM "RestorationAppClock" WHERE id = 1
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = excluded.app_seconds;
END;

CREATE TRIGGER "RestorationAccess_route_update" AFTER UPDATE OF last_seen_at ON "WorkspaceEnvironmentRoute"
WHEN NEW.last_seen_at IS NOT OLD.last_seen_at
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'route', NEW.workspace_id, elapsed_seconds FROM "RestorationAppClock" WHERE id = 1
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = excluded.app_seconds;
END;

CREATE TRIGGER "RestorationAccess_route_delete" AFTER DELETE ON "WorkspaceEnvironmentRoute"
BEGIN
    DELETE FROM "RestorationAccess" WHERE scope = 'route' AND resource_id = OLD.workspace_id;
END;

-- An access the navigator records counts only for a live workspace of a live project, at a
-- valid time that is not in the future and is newer than the workspace's own last access.
-- Times are compared as instants (julianday), so "YYYY-MM-DD HH:MM:SS" and RFC 3339 texts mix.
-- A reading never moves backwards here: the larger of the stored and the new one is kept.
CREATE TRIGGER "RestorationAccess_navigator_workspace_insert" AFTER INSERT ON "NavigatorWorkspaceAccess"
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'workspace', NEW.workspace_id, c.elapsed_seconds
    FROM "RestorationAppClock" c, "Workspace" w, "Project" p
    WHERE c.id = 1
      AND w.id = NEW.workspace_id AND w.project_id = NEW.project_id AND w.deleted_at IS NULL
      AND p.id = NEW.project_id AND p.deleted_at IS NULL
      AND julianday(NEW.last_accessed) IS NOT NULL
      AND julianday(NEW.last_accessed) <= julianday('now')
      AND julianday(NEW.last_accessed) > julianday(w.last_accessed)
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = max(app_seconds, excluded.app_seconds);
END;

CREATE TRIGGER "RestorationAccess_navigator_workspace_update" AFTER UPDATE OF last_accessed ON "NavigatorWorkspaceAccess"
WHEN NEW.last_accessed IS NOT OLD.last_accessed
BEGIN
    INSERT INTO "RestorationAccess" (scope, resource_id, app_seconds)
    SELECT 'workspace', NEW.workspace_id, c.elapsed_seconds
    FROM "RestorationAppClock" c, "Workspace" w, "Project" p
    WHERE c.id = 1
      AND w.id = NEW.workspace_id AND w.project_id = NEW.project_id AND w.deleted_at IS NULL
      AND p.id = NEW.project_id AND p.deleted_at IS NULL
      AND julianday(NEW.last_accessed) IS NOT NULL
      AND julianday(NEW.last_accessed) <= julianday('now')
      AND julianday(NEW.last_accessed) > julianday(w.last_accessed)
      AND julianday(NEW.last_accessed) > julianday(OLD.last_accessed)
    ON CONFLICT (scope, resource_id) DO UPDATE SET app_seconds = max(app_seconds, excluded.app_seconds);
END;

-- ================================================================================================
-- Triggers: search
-- ================================================================================================
--
-- Two tables mirror the searchable resources: the full-text "search_index" and its plain twin
-- "SearchItem" (which also carries last_accessed). Each search_idx_* trigger has a search_item_*
-- twin that writes the same row to SearchItem. One row per resource:
--
--   project    live while neither deleted nor archived; keyed by the project's id
--   workspace  live while not deleted; parent is the project
--   task       always present, as "trash" while deleted; parent is the group's board
--   terminal   every terminal instance; parent is its terminal group
--
-- last_selected_at is written only when a row is added; it belongs to the palette afterwards.

CREATE TRIGGER "search_idx_proj_ai" AFTER INSERT ON "Project"
WHEN NEW.deleted_at IS NULL AND NEW.archived = 0
BEGIN
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        NEW.name AS title,
        NEW.project_context AS description,
        '' AS keywords,
        'project' AS resource_type,
        NEW.id AS resource_id,
        NEW.id AS project_id,
        '' AS workspace_id,
        '' AS parent_id,
        NEW.updated_at AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        json_object('path', NEW.path) AS extra_json;
END;

CREATE TRIGGER "search_idx_proj_ad" AFTER DELETE ON "Project"
BEGIN
    DELETE FROM "search_index" WHERE resource_type = 'project' AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_idx_proj_au" AFTER UPDATE ON "Project"
BEGIN
    DELETE FROM "search_index"
    WHERE resource_type = 'project' AND resource_id = OLD.id
      AND NOT (NEW.deleted_at IS NULL AND NEW.archived = 0);
    UPDATE "search_index"
    SET
        title = NEW.name,
        description = NEW.project_context,
        project_id = NEW.id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object('path', NEW.path)
    WHERE resource_type = 'project' AND resource_id = NEW.id
      AND NEW.deleted_at IS NULL AND NEW.archived = 0;
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        NEW.name AS title,
        NEW.project_context AS description,
        '' AS keywords,
        'project' AS resource_type,
        NEW.id AS resource_id,
        NEW.id AS project_id,
        '' AS workspace_id,
        '' AS parent_id,
        NEW.updated_at AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        json_object('path', NEW.path) AS extra_json
    WHERE NEW.deleted_at IS NULL AND NEW.archived = 0
      AND NOT EXISTS (SELECT 1 FROM "search_index" WHERE resource_type = 'project' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_item_proj_ai" AFTER INSERT ON "Project"
WHEN NEW.deleted_at IS NULL AND NEW.archived = 0
BEGIN
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        NEW.name AS title,
        NEW.project_context AS description,
        '' AS keywords,
        'project' AS resource_type,
        NEW.id AS resource_id,
        NEW.id AS project_id,
        '' AS workspace_id,
        '' AS parent_id,
        NEW.updated_at AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        '' AS last_accessed,
        json_object('path', NEW.path) AS extra_json;
END;

CREATE TRIGGER "search_item_proj_ad" AFTER DELETE ON "Project"
BEGIN
    DELETE FROM "SearchItem" WHERE resource_type = 'project' AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_item_proj_au" AFTER UPDATE ON "Project"
BEGIN
    DELETE FROM "SearchItem"
    WHERE resource_type = 'project' AND resource_id = OLD.id
      AND NOT (NEW.deleted_at IS NULL AND NEW.archived = 0);
    UPDATE "SearchItem"
    SET
        title = NEW.name,
        description = NEW.project_context,
        project_id = NEW.id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object('path', NEW.path)
    WHERE resource_type = 'project' AND resource_id = NEW.id
      AND NEW.deleted_at IS NULL AND NEW.archived = 0;
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        NEW.name AS title,
        NEW.project_context AS description,
        '' AS keywords,
        'project' AS resource_type,
        NEW.id AS resource_id,
        NEW.id AS project_id,
        '' AS workspace_id,
        '' AS parent_id,
        NEW.updated_at AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        '' AS last_accessed,
        json_object('path', NEW.path) AS extra_json
    WHERE NEW.deleted_at IS NULL AND NEW.archived = 0
      AND NOT EXISTS (SELECT 1 FROM "SearchItem" WHERE resource_type = 'project' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_idx_ws_ai" AFTER INSERT ON "Workspace"
WHEN NEW.deleted_at IS NULL
BEGIN
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.ssh_host AS keywords,
        'workspace' AS resource_type,
        NEW.id AS resource_id,
        NEW.project_id AS project_id,
        '' AS workspace_id,
        NEW.project_id AS parent_id,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_selected_at,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_modified_at,
        json_object('path', NEW.path, 'sshHost', NEW.ssh_host) AS extra_json;
END;

CREATE TRIGGER "search_idx_ws_ad" AFTER DELETE ON "Workspace"
BEGIN
    DELETE FROM "search_index" WHERE resource_type = 'workspace' AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_idx_ws_au" AFTER UPDATE ON "Workspace"
BEGIN
    DELETE FROM "search_index"
    WHERE resource_type = 'workspace' AND resource_id = OLD.id
      AND NEW.deleted_at IS NOT NULL;
    UPDATE "search_index"
    SET
        title = NEW.title,
        description = NEW.description,
        keywords = NEW.ssh_host,
        project_id = NEW.project_id,
        parent_id = NEW.project_id,
        last_modified_at = COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at),
        extra_json = json_object('path', NEW.path, 'sshHost', NEW.ssh_host)
    WHERE resource_type = 'workspace' AND resource_id = NEW.id
      AND NEW.deleted_at IS NULL;
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.ssh_host AS keywords,
        'workspace' AS resource_type,
        NEW.id AS resource_id,
        NEW.project_id AS project_id,
        '' AS workspace_id,
        NEW.project_id AS parent_id,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_selected_at,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_modified_at,
        json_object('path', NEW.path, 'sshHost', NEW.ssh_host) AS extra_json
    WHERE NEW.deleted_at IS NULL
      AND NOT EXISTS (SELECT 1 FROM "search_index" WHERE resource_type = 'workspace' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_item_ws_ai" AFTER INSERT ON "Workspace"
WHEN NEW.deleted_at IS NULL
BEGIN
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.ssh_host AS keywords,
        'workspace' AS resource_type,
        NEW.id AS resource_id,
        NEW.project_id AS project_id,
        '' AS workspace_id,
        NEW.project_id AS parent_id,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_selected_at,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_modified_at,
        '' AS last_accessed,
        json_object('path', NEW.path, 'sshHost', NEW.ssh_host) AS extra_json;
END;

CREATE TRIGGER "search_item_ws_ad" AFTER DELETE ON "Workspace"
BEGIN
    DELETE FROM "SearchItem" WHERE resource_type = 'workspace' AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_item_ws_au" AFTER UPDATE ON "Workspace"
BEGIN
    DELETE FROM "SearchItem"
    WHERE resource_type = 'workspace' AND resource_id = OLD.id
      AND NEW.deleted_at IS NOT NULL;
    UPDATE "SearchItem"
    SET
        title = NEW.title,
        description = NEW.description,
        keywords = NEW.ssh_host,
        project_id = NEW.project_id,
        parent_id = NEW.project_id,
        last_modified_at = COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at),
        extra_json = json_object('path', NEW.path, 'sshHost', NEW.ssh_host)
    WHERE resource_type = 'workspace' AND resource_id = NEW.id
      AND NEW.deleted_at IS NULL;
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.ssh_host AS keywords,
        'workspace' AS resource_type,
        NEW.id AS resource_id,
        NEW.project_id AS project_id,
        '' AS workspace_id,
        NEW.project_id AS parent_id,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_selected_at,
        COALESCE(NULLIF(NEW.last_accessed, ''), NEW.updated_at) AS last_modified_at,
        '' AS last_accessed,
        json_object('path', NEW.path, 'sshHost', NEW.ssh_host) AS extra_json
    WHERE NEW.deleted_at IS NULL
      AND NOT EXISTS (SELECT 1 FROM "SearchItem" WHERE resource_type = 'workspace' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_idx_task_ai" AFTER INSERT ON "Task"
BEGIN
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.agent_status || ' ' || COALESCE(NEW.worktree_branch, '') || ' ' || g.title AS keywords,
        CASE WHEN NEW.deleted_at IS NULL THEN 'task' ELSE 'trash' END AS resource_type,
        NEW.id AS resource_id,
        w.project_id AS project_id,
        b.workspace_id AS workspace_id,
        g.board_id AS parent_id,
        COALESCE(
            (SELECT s.last_selected_at FROM "search_index" s
             WHERE s.resource_id = NEW.id AND s.last_selected_at <> ''
             LIMIT 1),
            NEW.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        json_object(
            'agentStatus', NEW.agent_status, 'agentId', NEW.agent_id,
            'worktreeBranch', COALESCE(NEW.worktree_branch, ''), 'groupTitle', g.title,
            'isDeleted', NEW.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(NEW.last_accessed, '')) AS extra_json
    FROM "TaskGroup" g
    JOIN "Board" b ON b.id = g.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE g.id = NEW.group_id;
END;

CREATE TRIGGER "search_idx_task_ad" AFTER DELETE ON "Task"
BEGIN
    DELETE FROM "search_index" WHERE resource_type IN ('task', 'trash') AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_idx_task_au" AFTER UPDATE ON "Task"
BEGIN
    UPDATE "search_index"
    SET
        resource_type = CASE WHEN NEW.deleted_at IS NULL THEN 'task' ELSE 'trash' END,
        title = NEW.title,
        description = NEW.description,
        keywords = NEW.agent_status || ' ' || COALESCE(NEW.worktree_branch, '') || ' ' || g.title,
        project_id = w.project_id,
        workspace_id = b.workspace_id,
        parent_id = g.board_id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'agentStatus', NEW.agent_status, 'agentId', NEW.agent_id,
            'worktreeBranch', COALESCE(NEW.worktree_branch, ''), 'groupTitle', g.title,
            'isDeleted', NEW.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(NEW.last_accessed, ''))
    FROM "TaskGroup" g
    JOIN "Board" b ON b.id = g.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE g.id = NEW.group_id
      AND "search_index".resource_type IN ('task', 'trash') AND "search_index".resource_id = NEW.id;
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.agent_status || ' ' || COALESCE(NEW.worktree_branch, '') || ' ' || g.title AS keywords,
        CASE WHEN NEW.deleted_at IS NULL THEN 'task' ELSE 'trash' END AS resource_type,
        NEW.id AS resource_id,
        w.project_id AS project_id,
        b.workspace_id AS workspace_id,
        g.board_id AS parent_id,
        COALESCE(
            (SELECT s.last_selected_at FROM "search_index" s
             WHERE s.resource_id = NEW.id AND s.last_selected_at <> ''
             LIMIT 1),
            NEW.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        json_object(
            'agentStatus', NEW.agent_status, 'agentId', NEW.agent_id,
            'worktreeBranch', COALESCE(NEW.worktree_branch, ''), 'groupTitle', g.title,
            'isDeleted', NEW.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(NEW.last_accessed, '')) AS extra_json
    FROM "TaskGroup" g
    JOIN "Board" b ON b.id = g.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE g.id = NEW.group_id
      AND NOT EXISTS (
          SELECT 1 FROM "search_index" WHERE resource_type IN ('task', 'trash') AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_item_task_ai" AFTER INSERT ON "Task"
BEGIN
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.agent_status || ' ' || COALESCE(NEW.worktree_branch, '') || ' ' || g.title AS keywords,
        CASE WHEN NEW.deleted_at IS NULL THEN 'task' ELSE 'trash' END AS resource_type,
        NEW.id AS resource_id,
        w.project_id AS project_id,
        b.workspace_id AS workspace_id,
        g.board_id AS parent_id,
        COALESCE(
            (SELECT s.last_selected_at FROM "SearchItem" s
             WHERE s.resource_type IN ('task', 'trash') AND s.resource_id = NEW.id AND s.last_selected_at <> ''
             LIMIT 1),
            NEW.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        COALESCE(NEW.last_accessed, '') AS last_accessed,
        json_object(
            'agentStatus', NEW.agent_status, 'agentId', NEW.agent_id,
            'worktreeBranch', COALESCE(NEW.worktree_branch, ''), 'groupTitle', g.title,
            'isDeleted', NEW.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(NEW.last_accessed, '')) AS extra_json
    FROM "TaskGroup" g
    JOIN "Board" b ON b.id = g.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE g.id = NEW.group_id;
END;

CREATE TRIGGER "search_item_task_ad" AFTER DELETE ON "Task"
BEGIN
    DELETE FROM "SearchItem" WHERE resource_type IN ('task', 'trash') AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_item_task_au" AFTER UPDATE ON "Task"
BEGIN
    UPDATE "SearchItem"
    SET
        resource_type = CASE WHEN NEW.deleted_at IS NULL THEN 'task' ELSE 'trash' END,
        title = NEW.title,
        description = NEW.description,
        keywords = NEW.agent_status || ' ' || COALESCE(NEW.worktree_branch, '') || ' ' || g.title,
        project_id = w.project_id,
        workspace_id = b.workspace_id,
        parent_id = g.board_id,
        last_modified_at = NEW.updated_at,
        last_accessed = COALESCE(NEW.last_accessed, ''),
        extra_json = json_object(
            'agentStatus', NEW.agent_status, 'agentId', NEW.agent_id,
            'worktreeBranch', COALESCE(NEW.worktree_branch, ''), 'groupTitle', g.title,
            'isDeleted', NEW.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(NEW.last_accessed, ''))
    FROM "TaskGroup" g
    JOIN "Board" b ON b.id = g.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE g.id = NEW.group_id
      AND "SearchItem".resource_type IN ('task', 'trash') AND "SearchItem".resource_id = NEW.id;
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        NEW.title AS title,
        NEW.description AS description,
        NEW.agent_status || ' ' || COALESCE(NEW.worktree_branch, '') || ' ' || g.title AS keywords,
        CASE WHEN NEW.deleted_at IS NULL THEN 'task' ELSE 'trash' END AS resource_type,
        NEW.id AS resource_id,
        w.project_id AS project_id,
        b.workspace_id AS workspace_id,
        g.board_id AS parent_id,
        COALESCE(
            (SELECT s.last_selected_at FROM "SearchItem" s
             WHERE s.resource_type IN ('task', 'trash') AND s.resource_id = NEW.id AND s.last_selected_at <> ''
             LIMIT 1),
            NEW.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        COALESCE(NEW.last_accessed, '') AS last_accessed,
        json_object(
            'agentStatus', NEW.agent_status, 'agentId', NEW.agent_id,
            'worktreeBranch', COALESCE(NEW.worktree_branch, ''), 'groupTitle', g.title,
            'isDeleted', NEW.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(NEW.last_accessed, '')) AS extra_json
    FROM "TaskGroup" g
    JOIN "Board" b ON b.id = g.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE g.id = NEW.group_id
      AND NOT EXISTS (
          SELECT 1 FROM "SearchItem" WHERE resource_type IN ('task', 'trash') AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_idx_task_group_rename" AFTER UPDATE OF title ON "TaskGroup"
BEGIN
    UPDATE "search_index"
    SET
        keywords = t.agent_status || ' ' || COALESCE(t.worktree_branch, '') || ' ' || NEW.title,
        extra_json = json_object(
            'agentStatus', t.agent_status, 'agentId', t.agent_id,
            'worktreeBranch', COALESCE(t.worktree_branch, ''), 'groupTitle', NEW.title,
            'isDeleted', t.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(t.last_accessed, ''))
    FROM "Task" t
    WHERE t.group_id = NEW.id
      AND "search_index".resource_type IN ('task', 'trash') AND "search_index".resource_id = t.id;
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        t.title AS title,
        t.description AS description,
        t.agent_status || ' ' || COALESCE(t.worktree_branch, '') || ' ' || NEW.title AS keywords,
        CASE WHEN t.deleted_at IS NULL THEN 'task' ELSE 'trash' END AS resource_type,
        t.id AS resource_id,
        w.project_id AS project_id,
        b.workspace_id AS workspace_id,
        NEW.board_id AS parent_id,
        COALESCE(
            (SELECT s.last_selected_at FROM "search_index" s
             WHERE s.resource_id = t.id AND s.last_selected_at <> ''
             LIMIT 1),
            t.updated_at) AS last_selected_at,
        t.updated_at AS last_modified_at,
        json_object(
            'agentStatus', t.agent_status, 'agentId', t.agent_id,
            'worktreeBranch', COALESCE(t.worktree_branch, ''), 'groupTitle', NEW.title,
            'isDeleted', t.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(t.last_accessed, '')) AS extra_json
    FROM "Task" t
    JOIN "Board" b ON b.id = NEW.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE t.group_id = NEW.id
      AND NOT EXISTS (
          SELECT 1 FROM "search_index" s WHERE s.resource_type IN ('task', 'trash') AND s.resource_id = t.id);
END;

CREATE TRIGGER "search_item_task_group_rename" AFTER UPDATE OF title ON "TaskGroup"
BEGIN
    UPDATE "SearchItem"
    SET
        keywords = t.agent_status || ' ' || COALESCE(t.worktree_branch, '') || ' ' || NEW.title,
        extra_json = json_object(
            'agentStatus', t.agent_status, 'agentId', t.agent_id,
            'worktreeBranch', COALESCE(t.worktree_branch, ''), 'groupTitle', NEW.title,
            'isDeleted', t.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(t.last_accessed, ''))
    FROM "Task" t
    WHERE t.group_id = NEW.id
      AND "SearchItem".resource_type IN ('task', 'trash') AND "SearchItem".resource_id = t.id;
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        t.title AS title,
        t.description AS description,
        t.agent_status || ' ' || COALESCE(t.worktree_branch, '') || ' ' || NEW.title AS keywords,
        CASE WHEN t.deleted_at IS NULL THEN 'task' ELSE 'trash' END AS resource_type,
        t.id AS resource_id,
        w.project_id AS project_id,
        b.workspace_id AS workspace_id,
        NEW.board_id AS parent_id,
        COALESCE(
            (SELECT s.last_selected_at FROM "SearchItem" s
             WHERE s.resource_type IN ('task', 'trash') AND s.resource_id = t.id AND s.last_selected_at <> ''
             LIMIT 1),
            t.updated_at) AS last_selected_at,
        t.updated_at AS last_modified_at,
        COALESCE(t.last_accessed, '') AS last_accessed,
        json_object(
            'agentStatus', t.agent_status, 'agentId', t.agent_id,
            'worktreeBranch', COALESCE(t.worktree_branch, ''), 'groupTitle', NEW.title,
            'isDeleted', t.deleted_at IS NOT NULL, 'lastAccessed', COALESCE(t.last_accessed, '')) AS extra_json
    FROM "Task" t
    JOIN "Board" b ON b.id = NEW.board_id
    JOIN "Workspace" w ON w.id = b.workspace_id
    WHERE t.group_id = NEW.id
      AND NOT EXISTS (
          SELECT 1 FROM "SearchItem" s WHERE s.resource_type IN ('task', 'trash') AND s.resource_id = t.id);
END;

CREATE TRIGGER "search_idx_terminal_instance_ai" AFTER INSERT ON "TerminalInstance"
BEGIN
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        CASE WHEN trim(COALESCE(NEW.label, '')) = '' THEN 'Terminal ' || NEW.instance_number
             ELSE trim(NEW.label) END AS title,
        g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END AS description,
        trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(NEW.launch_action, g.default_launch_action)
            || ' ' || COALESCE(e.command, NEW.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, NEW.startup_command_cwd, '')
            || ' ' || COALESCE(NEW.conversation_id, '')) AS keywords,
        'terminal' AS resource_type,
        NEW.id AS resource_id,
        COALESCE(
            e.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            '') AS project_id,
        CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END AS workspace_id,
        g.id AS parent_id,
        COALESCE(NULLIF(NEW.updated_at, ''), g.updated_at) AS last_selected_at,
        COALESCE(NULLIF(NEW.updated_at, ''), g.updated_at) AS last_modified_at,
        json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', NEW.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(NEW.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(e.command, NEW.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, NEW.startup_command_cwd, ''),
            'conversationId', COALESCE(NEW.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id) AS extra_json
    FROM "TerminalGroup" g
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = NEW.id
    WHERE g.id = NEW.terminal_group_id
      AND NOT EXISTS (SELECT 1 FROM "search_index" WHERE resource_type = 'terminal' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_idx_terminal_instance_ad" AFTER DELETE ON "TerminalInstance"
BEGIN
    DELETE FROM "search_index" WHERE resource_type = 'terminal' AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_idx_terminal_instance_au" AFTER UPDATE ON "TerminalInstance"
BEGIN
    UPDATE "search_index"
    SET
        title = CASE WHEN trim(COALESCE(NEW.label, '')) = '' THEN 'Terminal ' || NEW.instance_number
             ELSE trim(NEW.label) END,
        description = g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END,
        keywords = trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(NEW.launch_action, g.default_launch_action)
            || ' ' || COALESCE(e.command, NEW.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, NEW.startup_command_cwd, '')
            || ' ' || COALESCE(NEW.conversation_id, '')),
        project_id = COALESCE(
            e.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            ''),
        workspace_id = CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END,
        parent_id = g.id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', NEW.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(NEW.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(e.command, NEW.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, NEW.startup_command_cwd, ''),
            'conversationId', COALESCE(NEW.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id)
    FROM "TerminalGroup" g
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = NEW.id
    WHERE g.id = NEW.terminal_group_id
      AND "search_index".resource_type = 'terminal' AND "search_index".resource_id = NEW.id;
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        CASE WHEN trim(COALESCE(NEW.label, '')) = '' THEN 'Terminal ' || NEW.instance_number
             ELSE trim(NEW.label) END AS title,
        g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END AS description,
        trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(NEW.launch_action, g.default_launch_action)
            || ' ' || COALESCE(e.command, NEW.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, NEW.startup_command_cwd, '')
            || ' ' || COALESCE(NEW.conversation_id, '')) AS keywords,
        'terminal' AS resource_type,
        NEW.id AS resource_id,
        COALESCE(
            e.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            '') AS project_id,
        CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END AS workspace_id,
        g.id AS parent_id,
        COALESCE(NULLIF(NEW.updated_at, ''), g.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', NEW.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(NEW.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(e.command, NEW.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, NEW.startup_command_cwd, ''),
            'conversationId', COALESCE(NEW.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id) AS extra_json
    FROM "TerminalGroup" g
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = NEW.id
    WHERE g.id = NEW.terminal_group_id
      AND NOT EXISTS (SELECT 1 FROM "search_index" WHERE resource_type = 'terminal' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_idx_terminal_group_ad" AFTER DELETE ON "TerminalGroup"
BEGIN
    DELETE FROM "search_index" WHERE resource_type = 'terminal' AND parent_id = OLD.id;
END;

CREATE TRIGGER "search_idx_terminal_group_au" AFTER UPDATE ON "TerminalGroup"
BEGIN
    UPDATE "search_index"
    SET
        description = NEW.name
            || CASE WHEN NEW.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END,
        keywords = trim(
            NEW.name || ' ' || NEW.scope || ' terminal ' || COALESCE(i.launch_action, NEW.default_launch_action)
            || ' ' || COALESCE(e.command, i.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')),
        project_id = COALESCE(
            e.project_id,
            CASE WHEN NEW.scope = 'workspace' THEN w.project_id ELSE NEW.project_id END,
            ''),
        workspace_id = CASE WHEN NEW.scope = 'workspace' THEN COALESCE(NEW.workspace_id, '') ELSE '' END,
        parent_id = NEW.id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', NEW.scope, 'groupId', NEW.id, 'instanceId', i.instance_number,
            'groupName', NEW.name, 'launchAction', COALESCE(i.launch_action, NEW.default_launch_action),
            'startupCommand', COALESCE(e.command, i.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, i.startup_command_cwd, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id)
    FROM "TerminalInstance" i
    LEFT JOIN "Workspace" w ON w.id = NEW.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = i.id
    WHERE "search_index".resource_type = 'terminal' AND "search_index".parent_id = OLD.id
      AND i.id = "search_index".resource_id;
END;

CREATE TRIGGER "search_item_terminal_instance_ai" AFTER INSERT ON "TerminalInstance"
BEGIN
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        CASE WHEN trim(COALESCE(NEW.label, '')) = '' THEN 'Terminal ' || NEW.instance_number
             ELSE trim(NEW.label) END AS title,
        g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END AS description,
        trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(NEW.launch_action, g.default_launch_action)
            || ' ' || COALESCE(e.command, NEW.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, NEW.startup_command_cwd, '')
            || ' ' || COALESCE(NEW.conversation_id, '')) AS keywords,
        'terminal' AS resource_type,
        NEW.id AS resource_id,
        COALESCE(
            e.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            '') AS project_id,
        CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END AS workspace_id,
        g.id AS parent_id,
        COALESCE(NULLIF(NEW.updated_at, ''), g.updated_at) AS last_selected_at,
        COALESCE(NULLIF(NEW.updated_at, ''), g.updated_at) AS last_modified_at,
        '' AS last_accessed,
        json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', NEW.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(NEW.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(e.command, NEW.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, NEW.startup_command_cwd, ''),
            'conversationId', COALESCE(NEW.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id) AS extra_json
    FROM "TerminalGroup" g
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = NEW.id
    WHERE g.id = NEW.terminal_group_id
      AND NOT EXISTS (SELECT 1 FROM "SearchItem" WHERE resource_type = 'terminal' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_item_terminal_instance_ad" AFTER DELETE ON "TerminalInstance"
BEGIN
    DELETE FROM "SearchItem" WHERE resource_type = 'terminal' AND resource_id = OLD.id;
END;

CREATE TRIGGER "search_item_terminal_instance_au" AFTER UPDATE ON "TerminalInstance"
BEGIN
    UPDATE "SearchItem"
    SET
        title = CASE WHEN trim(COALESCE(NEW.label, '')) = '' THEN 'Terminal ' || NEW.instance_number
             ELSE trim(NEW.label) END,
        description = g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END,
        keywords = trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(NEW.launch_action, g.default_launch_action)
            || ' ' || COALESCE(e.command, NEW.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, NEW.startup_command_cwd, '')
            || ' ' || COALESCE(NEW.conversation_id, '')),
        project_id = COALESCE(
            e.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            ''),
        workspace_id = CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END,
        parent_id = g.id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', NEW.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(NEW.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(e.command, NEW.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, NEW.startup_command_cwd, ''),
            'conversationId', COALESCE(NEW.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id)
    FROM "TerminalGroup" g
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = NEW.id
    WHERE g.id = NEW.terminal_group_id
      AND "SearchItem".resource_type = 'terminal' AND "SearchItem".resource_id = NEW.id;
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        CASE WHEN trim(COALESCE(NEW.label, '')) = '' THEN 'Terminal ' || NEW.instance_number
             ELSE trim(NEW.label) END AS title,
        g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END AS description,
        trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(NEW.launch_action, g.default_launch_action)
            || ' ' || COALESCE(e.command, NEW.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, NEW.startup_command_cwd, '')
            || ' ' || COALESCE(NEW.conversation_id, '')) AS keywords,
        'terminal' AS resource_type,
        NEW.id AS resource_id,
        COALESCE(
            e.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            '') AS project_id,
        CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END AS workspace_id,
        g.id AS parent_id,
        COALESCE(NULLIF(NEW.updated_at, ''), g.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        '' AS last_accessed,
        json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', NEW.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(NEW.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(e.command, NEW.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, NEW.startup_command_cwd, ''),
            'conversationId', COALESCE(NEW.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id) AS extra_json
    FROM "TerminalGroup" g
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = NEW.id
    WHERE g.id = NEW.terminal_group_id
      AND NOT EXISTS (SELECT 1 FROM "SearchItem" WHERE resource_type = 'terminal' AND resource_id = NEW.id);
END;

CREATE TRIGGER "search_item_terminal_group_ad" AFTER DELETE ON "TerminalGroup"
BEGIN
    DELETE FROM "SearchItem" WHERE resource_type = 'terminal' AND parent_id = OLD.id;
END;

CREATE TRIGGER "search_item_terminal_group_au" AFTER UPDATE ON "TerminalGroup"
BEGIN
    UPDATE "SearchItem"
    SET
        description = NEW.name
            || CASE WHEN NEW.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END,
        keywords = trim(
            NEW.name || ' ' || NEW.scope || ' terminal ' || COALESCE(i.launch_action, NEW.default_launch_action)
            || ' ' || COALESCE(e.command, i.startup_command, '')
            || ' ' || COALESCE(e.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')),
        project_id = COALESCE(
            e.project_id,
            CASE WHEN NEW.scope = 'workspace' THEN w.project_id ELSE NEW.project_id END,
            ''),
        workspace_id = CASE WHEN NEW.scope = 'workspace' THEN COALESCE(NEW.workspace_id, '') ELSE '' END,
        parent_id = NEW.id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', NEW.scope, 'groupId', NEW.id, 'instanceId', i.instance_number,
            'groupName', NEW.name, 'launchAction', COALESCE(i.launch_action, NEW.default_launch_action),
            'startupCommand', COALESCE(e.command, i.startup_command, ''),
            'startupCommandCwd', COALESCE(e.command_working_directory, i.startup_command_cwd, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', e.terminal_kind, 'environmentProjectId', e.project_id)
    FROM "TerminalInstance" i
    LEFT JOIN "Workspace" w ON w.id = NEW.workspace_id
    LEFT JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = i.id
    WHERE "SearchItem".resource_type = 'terminal' AND "SearchItem".parent_id = OLD.id
      AND i.id = "SearchItem".resource_id;
END;

CREATE TRIGGER "search_idx_environment_terminal_ai" AFTER INSERT ON "EnvironmentTerminal"
BEGIN
    UPDATE "search_index"
    SET
        keywords = trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(i.launch_action, g.default_launch_action)
            || ' ' || COALESCE(NEW.command, i.startup_command, '')
            || ' ' || COALESCE(NEW.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')),
        project_id = NEW.project_id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', i.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(i.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(NEW.command, ''),
            'startupCommandCwd', COALESCE(NEW.command_working_directory, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', NEW.terminal_kind, 'environmentProjectId', NEW.project_id)
    FROM "TerminalInstance" i
    JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
    WHERE i.id = NEW.terminal_instance_id
      AND "search_index".resource_type = 'terminal' AND "search_index".resource_id = NEW.terminal_instance_id;
    INSERT INTO "search_index" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, extra_json)
    SELECT
        CASE WHEN trim(COALESCE(i.label, '')) = '' THEN 'Terminal ' || i.instance_number
             ELSE trim(i.label) END AS title,
        g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END AS description,
        trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(i.launch_action, g.default_launch_action)
            || ' ' || COALESCE(NEW.command, i.startup_command, '')
            || ' ' || COALESCE(NEW.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')) AS keywords,
        'terminal' AS resource_type,
        i.id AS resource_id,
        COALESCE(
            NEW.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            '') AS project_id,
        CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END AS workspace_id,
        g.id AS parent_id,
        COALESCE(NULLIF(i.updated_at, ''), g.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', i.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(i.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(NEW.command, ''),
            'startupCommandCwd', COALESCE(NEW.command_working_directory, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', NEW.terminal_kind, 'environmentProjectId', NEW.project_id) AS extra_json
    FROM "TerminalInstance" i
    JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    WHERE i.id = NEW.terminal_instance_id
      AND NOT EXISTS (
          SELECT 1 FROM "search_index" WHERE resource_type = 'terminal' AND resource_id = NEW.terminal_instance_id);
END;

CREATE TRIGGER "search_idx_environment_terminal_au" AFTER UPDATE ON "EnvironmentTerminal"
BEGIN
    UPDATE "search_index"
    SET
        keywords = trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(i.launch_action, g.default_launch_action)
            || ' ' || COALESCE(NEW.command, i.startup_command, '')
            || ' ' || COALESCE(NEW.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')),
        project_id = NEW.project_id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', i.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(i.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(NEW.command, ''),
            'startupCommandCwd', COALESCE(NEW.command_working_directory, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', NEW.terminal_kind, 'environmentProjectId', NEW.project_id)
    FROM "TerminalInstance" i
    JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
    WHERE i.id = NEW.terminal_instance_id
      AND "search_index".resource_type = 'terminal' AND "search_index".resource_id = NEW.terminal_instance_id;
END;

CREATE TRIGGER "search_item_environment_terminal_ai" AFTER INSERT ON "EnvironmentTerminal"
BEGIN
    UPDATE "SearchItem"
    SET
        keywords = trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(i.launch_action, g.default_launch_action)
            || ' ' || COALESCE(NEW.command, i.startup_command, '')
            || ' ' || COALESCE(NEW.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')),
        project_id = NEW.project_id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', i.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(i.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(NEW.command, ''),
            'startupCommandCwd', COALESCE(NEW.command_working_directory, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', NEW.terminal_kind, 'environmentProjectId', NEW.project_id)
    FROM "TerminalInstance" i
    JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
    WHERE i.id = NEW.terminal_instance_id
      AND "SearchItem".resource_type = 'terminal' AND "SearchItem".resource_id = NEW.terminal_instance_id;
    INSERT INTO "SearchItem" (
        title, description, keywords, resource_type, resource_id, project_id, workspace_id,
        parent_id, last_selected_at, last_modified_at, last_accessed, extra_json)
    SELECT
        CASE WHEN trim(COALESCE(i.label, '')) = '' THEN 'Terminal ' || i.instance_number
             ELSE trim(i.label) END AS title,
        g.name
            || CASE WHEN g.scope = 'workspace' THEN ' workspace terminal' ELSE ' project terminal' END AS description,
        trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(i.launch_action, g.default_launch_action)
            || ' ' || COALESCE(NEW.command, i.startup_command, '')
            || ' ' || COALESCE(NEW.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')) AS keywords,
        'terminal' AS resource_type,
        i.id AS resource_id,
        COALESCE(
            NEW.project_id,
            CASE WHEN g.scope = 'workspace' THEN w.project_id ELSE g.project_id END,
            '') AS project_id,
        CASE WHEN g.scope = 'workspace' THEN COALESCE(g.workspace_id, '') ELSE '' END AS workspace_id,
        g.id AS parent_id,
        COALESCE(NULLIF(i.updated_at, ''), g.updated_at) AS last_selected_at,
        NEW.updated_at AS last_modified_at,
        '' AS last_accessed,
        json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', i.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(i.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(NEW.command, ''),
            'startupCommandCwd', COALESCE(NEW.command_working_directory, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', NEW.terminal_kind, 'environmentProjectId', NEW.project_id) AS extra_json
    FROM "TerminalInstance" i
    JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
    LEFT JOIN "Workspace" w ON w.id = g.workspace_id
    WHERE i.id = NEW.terminal_instance_id
      AND NOT EXISTS (
          SELECT 1 FROM "SearchItem" WHERE resource_type = 'terminal' AND resource_id = NEW.terminal_instance_id);
END;

CREATE TRIGGER "search_item_environment_terminal_au" AFTER UPDATE ON "EnvironmentTerminal"
BEGIN
    UPDATE "SearchItem"
    SET
        keywords = trim(
            g.name || ' ' || g.scope || ' terminal ' || COALESCE(i.launch_action, g.default_launch_action)
            || ' ' || COALESCE(NEW.command, i.startup_command, '')
            || ' ' || COALESCE(NEW.command_working_directory, i.startup_command_cwd, '')
            || ' ' || COALESCE(i.conversation_id, '')),
        project_id = NEW.project_id,
        last_modified_at = NEW.updated_at,
        extra_json = json_object(
            'scope', g.scope, 'groupId', g.id, 'instanceId', i.instance_number,
            'groupName', g.name, 'launchAction', COALESCE(i.launch_action, g.default_launch_action),
            'startupCommand', COALESCE(NEW.command, ''),
            'startupCommandCwd', COALESCE(NEW.command_working_directory, ''),
            'conversationId', COALESCE(i.conversation_id, ''),
            'terminalKind', NEW.terminal_kind, 'environmentProjectId', NEW.project_id)
    FROM "TerminalInstance" i
    JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
    WHERE i.id = NEW.terminal_instance_id
      AND "SearchItem".resource_type = 'terminal' AND "SearchItem".resource_id = NEW.terminal_instance_id;
END;

-- ================================================================================================
-- Triggers: guards and clean-up
-- ================================================================================================

-- An environment terminal belongs to the project its group is tied to: a project-scoped group
-- names the project; a workspace-scoped group's workspace belongs to the project and its
-- binding matches the group's workspace and repository; an integrated-preview group's
-- repository is an active repository of the project. All environment terminals of one group
-- belong to one project.
CREATE TRIGGER "EnvironmentTerminal_owner_insert" BEFORE INSERT ON "EnvironmentTerminal"
BEGIN
    SELECT RAISE(ABORT, 'environment terminal owner mismatch')
    WHERE NOT EXISTS (
            SELECT 1
            FROM "TerminalInstance" i
            JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
            WHERE i.id = NEW.terminal_instance_id
              AND g.kind = 'environment'
              AND (
                  (g.scope = 'project' AND g.project_id = NEW.project_id)
                  OR (g.scope = 'workspace'
                      AND EXISTS (
                          SELECT 1 FROM "Workspace" w
                          WHERE w.id = g.workspace_id AND w.project_id = NEW.project_id)
                      AND EXISTS (
                          SELECT 1 FROM "WorkspaceRepoBinding" b
                          WHERE b.id = g.workspace_repo_binding_id
                            AND b.workspace_id = g.workspace_id
                            AND b.repository_id = g.repository_id))
                  OR (g.scope = 'integrated-preview'
                      AND EXISTS (
                          SELECT 1 FROM "ProjectRepository" pr
                          WHERE pr.project_id = NEW.project_id
                            AND pr.repository_id = g.repository_id
                            AND pr.status = 'active'))))
       OR EXISTS (
            SELECT 1
            FROM "TerminalInstance" i
            JOIN "TerminalInstance" other ON other.terminal_group_id = i.terminal_group_id
            JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = other.id
            WHERE i.id = NEW.terminal_instance_id
              AND e.project_id <> NEW.project_id);
END;

CREATE TRIGGER "EnvironmentTerminal_owner_update" BEFORE UPDATE ON "EnvironmentTerminal"
BEGIN
    SELECT RAISE(ABORT, 'environment terminal owner mismatch')
    WHERE NOT EXISTS (
            SELECT 1
            FROM "TerminalInstance" i
            JOIN "TerminalGroup" g ON g.id = i.terminal_group_id
            WHERE i.id = NEW.terminal_instance_id
              AND g.kind = 'environment'
              AND (
                  (g.scope = 'project' AND g.project_id = NEW.project_id)
                  OR (g.scope = 'workspace'
                      AND EXISTS (
                          SELECT 1 FROM "Workspace" w
                          WHERE w.id = g.workspace_id AND w.project_id = NEW.project_id)
                      AND EXISTS (
                          SELECT 1 FROM "WorkspaceRepoBinding" b
                          WHERE b.id = g.workspace_repo_binding_id
                            AND b.workspace_id = g.workspace_id
                            AND b.repository_id = g.repository_id))
                  OR (g.scope = 'integrated-preview'
                      AND EXISTS (
                          SELECT 1 FROM "ProjectRepository" pr
                          WHERE pr.project_id = NEW.project_id
                            AND pr.repository_id = g.repository_id
                            AND pr.status = 'active'))))
       OR EXISTS (
            SELECT 1
            FROM "TerminalInstance" i
            JOIN "TerminalInstance" other ON other.terminal_group_id = i.terminal_group_id
            JOIN "EnvironmentTerminal" e ON e.terminal_instance_id = other.id
            WHERE i.id = NEW.terminal_instance_id
              AND e.terminal_instance_id <> OLD.terminal_instance_id
              AND e.project_id <> NEW.project_id);
END;

-- An attachment that is being deleted takes no new claims; the writer retries after the
-- deletion has settled.
CREATE TRIGGER "AttachmentOwner_claim_guard" BEFORE INSERT ON "AttachmentOwner"
BEGIN
    SELECT RAISE(ABORT, 'attachment deletion in progress; retry submission')
    WHERE EXISTS (SELECT 1 FROM "Attachment" WHERE id = NEW.attachment_id AND state = 'deleting');
END;

CREATE TRIGGER "AttachmentDraftReference_claim_guard" BEFORE INSERT ON "AttachmentDraftReference"
BEGIN
    SELECT RAISE(ABORT, 'attachment deletion in progress; retry draft save')
    WHERE EXISTS (SELECT 1 FROM "Attachment" WHERE id = NEW.attachment_id AND state = 'deleting');
END;

-- A conversation bound to a conflict worktree takes its reserved turn texts with it.
CREATE TRIGGER "AgentConversationSurface_conflict_worktree_outbox_cleanup" BEFORE DELETE ON "AgentConversationSurface"
WHEN OLD.conflict_worktree_id IS NOT NULL
BEGIN
    DELETE FROM "AgentConversationTurnDisplayProjectionOutbox"
    WHERE surface_kind = OLD.surface_kind AND surface_id = OLD.surface_id;
END;

-- ================================================================================================
-- Seed rows
-- ================================================================================================

INSERT INTO "NavigatorScopeRevision" ("scope_key", "revision") VALUES ('projects', 0);
-- The database's identity and the restoration clock's identity are drawn once, here.
INSERT INTO "DatabaseMetadata" ("id", "database_id") VALUES (1, lower(hex(randomblob(16))));
INSERT INTO "RestorationAppClock" ("id", "elapsed_seconds") VALUES (1, 0);
-- The registry of the local environment.
INSERT INTO "AgentRegistry" ("id", "environment_id") VALUES ('singleton', 'local-native');

PRAGMA foreign_keys = ON;
