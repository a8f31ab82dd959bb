#pragma once
// The rows the export tests seed (through this layer or through SQLCipher)
// and the document they give for the project "Alpha": a project with a board
// of two task groups, designs, conversations, terminal history, side chats,
// architecture sessions and browser history; a bare project "Beta"; a
// deleted one; coding time, settings, agents with models, and usage.

#include <string_view>

namespace dovrel::testing {

inline constexpr std::string_view seed_sql = R"(
INSERT INTO Project(id, name, project_context, path) VALUES ('p1', 'Alpha', 'Ship it', '/src/alpha');
INSERT INTO Project(id, name, path) VALUES ('p2', 'Beta', '');
INSERT INTO Project(id, name, path, deleted_at) VALUES ('p3', 'Gone', '/gone', '2025-01-01 00:00:00');

INSERT INTO Workspace(id, project_id, title) VALUES ('w1', 'p1', 'Main');
INSERT INTO Workspace(id, project_id, title, deleted_at) VALUES ('w2', 'p1', 'Old', '2025-01-01 00:00:00');
INSERT INTO Board(id, workspace_id, board_type, title, path, created_at, updated_at)
  VALUES ('b1', 'w1', 'task', 'Task Board', '/src/alpha', '2025-03-01 14:05:09', '2025-03-02T08:00:00Z'),
         ('b2', 'w2', 'task', 'Board of a deleted workspace', '', '2025-03-01 00:00:00', '2025-03-01 00:00:00');
INSERT INTO TaskGroup(id, board_id, title, position) VALUES ('g1', 'b1', 'Second', 1), ('g0', 'b1', 'First', 0);
INSERT INTO TaskGroup(id, board_id, title, position, deleted_at) VALUES ('gx', 'b1', 'Gone', 2, '2025-01-01');
INSERT INTO Task(id, group_id, title, position, created_at, updated_at, worktree_branch, base_branch)
  VALUES ('t2', 'g0', 'Second of first', 1, '2025-01-01 00:00:00', '2025-01-01 00:00:00', '   ', 'main');
INSERT INTO Task(id, group_id, title, position, created_at, updated_at, worktree_state)
  VALUES ('t3', 'g0', 'First of first', 0, '2025-01-05 00:00:00', '2025-01-05 00:00:00', 'ready');
INSERT INTO Task(id, group_id, title, position, created_at, updated_at, deleted_at)
  VALUES ('t4', 'g0', 'Deleted', 2, '2025-01-01 00:00:00', '2025-01-01 00:00:00', '2025-02-01 00:00:00');
INSERT INTO Task(id, group_id, title, position, created_at, updated_at, agent_id, agent_model, agent_status)
  VALUES ('t1', 'g1', 'Early task of later group', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00', 'codex', 'gpt', 'running');
INSERT INTO Task(id, group_id, title, position, created_at, updated_at, worktree_branch, worktree_path, worktree_state,
                 base_commit, checkpoint_commit, integration_state)
  VALUES ('t5', 'g1', 'Full worktree', 1, '2025-01-01 00:00:00', '2025-01-01 00:00:00', ' feat ', '/wt', 'ready',
          'abc', 'def', 'merged');

INSERT INTO Design(id, workspace_id, project_id) VALUES ('d1', 'w1', 'p1');
INSERT INTO DesignDocument(id, design_id, doc_id, label, phase, created_at, updated_at)
  VALUES ('dd1', 'd1', 'doc-1', 'Sketch', 'explore', '2025-03-01 10:00:00', '2025-03-01 11:00:00');
INSERT INTO DesignThread(id, document_id, design_id, title) VALUES ('dt1', 'doc-1', 'd1', NULL);
INSERT INTO DesignThread(id, document_id, design_id, title, deleted_at) VALUES ('dt2', 'doc-1', 'd1', 'x', '2025-01-01');
INSERT INTO DesignThreadMessage(id, thread_id, role, content, tool_name, created_at)
  VALUES ('m2', 'dt1', 'assistant', 'Done', 'draw', '2025-03-01 10:02:00'),
         ('m1', 'dt1', 'user', 'Draw it', NULL, '2025-03-01 10:01:00');
INSERT INTO VisualizerThread(id, document_id, project_id, title, created_at, updated_at)
  VALUES ('vt1', '__visibility__:b1', 'p1', 'Why', '2025-03-01 09:00:00', '2025-03-01 09:30:00');
INSERT INTO VisualizerThreadMessage(id, thread_id, role, content, created_at)
  VALUES ('vm1', 'vt1', 'user', 'Explain', '2025-03-01 09:00:01');
INSERT INTO TerminalGroup(id, name, scope, workspace_id) VALUES ('tg1', 'Dev', 'workspace', 'w1');
INSERT INTO TerminalInstance(id, terminal_group_id, instance_number) VALUES ('ti1', 'tg1', 1);
INSERT INTO TerminalCommandLog(id, terminal_instance_id, sequence_number, command_text)
  VALUES ('c2', 'ti1', 2, 'make test'), ('c1', 'ti1', 1, 'make');

INSERT INTO SidechatThread(id, project_id, title, created_at, updated_at)
  VALUES ('s1', 'p1', NULL, '2025-03-03 00:00:00', '2025-03-03 00:00:00');
INSERT INTO ArchSession(id, project_id, title, status, events_json, created_at, updated_at)
  VALUES ('a1', 'p1', 'Arch', 'completed', '[]', '2025-03-05 00:00:00', '2025-03-05 00:00:00'),
         ('a2', 'p1', 'Bad', 'failed', 'not json', '2025-03-05 00:00:00', '2025-03-05 00:00:00'),
         ('a3', 'p1', 'Events', 'completed', '[{"kind":"start"}]', '2025-03-05 00:00:00', '2025-03-05 00:00:00');
INSERT INTO Browser(id, project_id) VALUES ('br1', 'p1');
INSERT INTO BrowserHistory(id, browser_id, url, title, visit_count, last_visited_at)
  VALUES ('h1', 'br1', 'https://example.test', 'Example', 3, '2025-03-04 12:00:00');

INSERT INTO CodingTime(id, date, seconds) VALUES ('ct1', '2025-01-02', 90), ('ct2', '2025-01-01', -90),
  ('ct3', '2025-01-03', 89), ('ct4', '1999-12-31', 600), ('ct5', '2025-01-04', 'lots');
INSERT INTO AppSettings(id, worktrees_enabled, speech_language, floating_task_windows_enabled) VALUES ('singleton', 1, 'de', 0);

INSERT INTO Agent(id, registry_id, provider_key, label, disabled, max_turns, fast_mode, permission_profile)
  VALUES ('claude', 'singleton', 'claude', '  ', 0, NULL, 1, 'ask'),
         ('codex', 'singleton', 'codex', 'Codex CLI', 1, 25, 0, 'fullAccess');
INSERT INTO AgentModel(id, agent_id, value, is_active, is_provider_default, catalog_position)
  VALUES ('mc1', 'claude', 'sonnet', 0, 1, 0), ('mc2', 'claude', 'opus', 1, 0, 1),
         ('mx1', 'codex', 'gpt-b', 0, 0, 1), ('mx2', 'codex', 'gpt-a', 0, 0, 1);
INSERT INTO AgentModelReasoningLevel(id, agent_model_id, value, is_active) VALUES ('r1', 'mc2', 'low', 0), ('r2', 'mc2', 'high', 1);
INSERT INTO AgentUsage(agent_id, five_hour_percent, five_hour_reset_at, weekly_percent, status, fetched_at)
  VALUES ('claude', 42, '2025-03-01T05:00:00Z', NULL, 'ok', '2025-03-01 04:00:00');
)";

inline constexpr std::string_view alpha_document = R"({
  "name": "Alpha", "context": "Ship it", "path": "/src/alpha",
  "conversations": [{"title": "Untitled", "created_at": "2025-03-03T00:00:00Z", "updated_at": "2025-03-03T00:00:00Z"}],
  "workspaces": [{
    "title": "Task Board", "description": "", "path": "/src/alpha",
    "created_at": "2025-03-01T14:05:09Z", "updated_at": "2025-03-02T08:00:00Z",
    "tasks": [
      {"group": "First", "title": "First of first", "description": "", "status": "idle", "agent": "claude", "model": "",
       "created_at": "2025-01-05T00:00:00Z", "updated_at": "2025-01-05T00:00:00Z",
       "worktree": {"state": "ready", "integrationState": "not_ready"}},
      {"group": "First", "title": "Second of first", "description": "", "status": "idle", "agent": "claude", "model": "",
       "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
       "worktree": {"baseBranch": "main", "state": "unmanaged", "integrationState": "not_ready"}},
      {"group": "Second", "title": "Early task of later group", "description": "", "status": "running", "agent": "codex",
       "model": "gpt", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"},
      {"group": "Second", "title": "Full worktree", "description": "", "status": "idle", "agent": "claude", "model": "",
       "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
       "worktree": {"branch": " feat ", "path": "/wt", "state": "ready", "baseCommit": "abc",
                    "checkpointCommit": "def", "integrationState": "merged"}}
    ],
    "designs": [{"label": "Sketch", "phase": "explore", "created_at": "2025-03-01T10:00:00Z",
                 "updated_at": "2025-03-01T11:00:00Z",
                 "conversations": [{"title": "Untitled", "messages": [
                   {"role": "user", "content": "Draw it", "tool": null, "created_at": "2025-03-01T10:01:00Z"},
                   {"role": "assistant", "content": "Done", "tool": "draw", "created_at": "2025-03-01T10:02:00Z"}]}]}],
    "visibility_conversations": [{"title": "Why", "created_at": "2025-03-01T09:00:00Z", "updated_at": "2025-03-01T09:30:00Z",
      "messages": [{"role": "user", "content": "Explain", "tool": null, "created_at": "2025-03-01T09:00:01Z"}]}],
    "terminal_history": [{"group": "Dev", "command": "make"}, {"group": "Dev", "command": "make test"}]
  }],
  "architecture_sessions": [
    {"title": "Arch", "status": "completed", "created_at": "2025-03-05T00:00:00Z", "updated_at": "2025-03-05T00:00:00Z"},
    {"title": "Bad", "status": "failed", "created_at": "2025-03-05T00:00:00Z", "updated_at": "2025-03-05T00:00:00Z",
     "events": null},
    {"title": "Events", "status": "completed", "created_at": "2025-03-05T00:00:00Z", "updated_at": "2025-03-05T00:00:00Z",
     "events": [{"kind": "start"}]}
  ],
  "browser_history": [{"url": "https://example.test", "title": "Example", "visit_count": 3,
                       "last_visited_at": "2025-03-04T12:00:00Z"}]
})";

}  // namespace dovrel::testing
