#pragma once
// A small task tree with inbox notifications, for the task inbox tests:
//   Alpha (P1): Main (W1, T2 open there) with T1 (two occurrences) and T2;
//               Side (W2) with T3; a group being deleted with T6.
//   Beta (P2):  B main (W3) with T4 (and a notification of another kind).
//   Gone (P3, archived): T5.
// Listed newest first: T1/s2, T4, T3, T2, T1/s1.

#include <string_view>

namespace dovrel::testing {

inline constexpr std::string_view task_inbox_seed_sql = R"(
INSERT INTO Project (id, name, path, archived) VALUES
  ('P1', 'Alpha', '/p1', 0), ('P2', 'Beta', '/p2', 0), ('P3', 'Gone', '/p3', 1);
INSERT INTO Workspace (id, project_id, title, open_task_ids) VALUES
  ('W1', 'P1', 'Main', '["T2"]'), ('W2', 'P1', 'Side', NULL), ('W3', 'P2', 'B main', '[]'), ('W4', 'P3', 'Old', NULL);
INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES
  ('B1', 'W1', 'task', 'b1', '2024-01-01 00:00:00'), ('B2', 'W2', 'task', 'b2', '2024-01-01 00:00:00'),
  ('B3', 'W3', 'task', 'b3', '2024-01-01 00:00:00'), ('B4', 'W4', 'task', 'b4', '2024-01-01 00:00:00');
INSERT INTO TaskGroup (id, board_id, title, position, deletion_state) VALUES
  ('G1', 'B1', 'g1', 0, NULL), ('G2', 'B2', 'g2', 0, NULL), ('G3', 'B3', 'g3', 0, NULL),
  ('G4', 'B4', 'g4', 0, NULL), ('G5', 'B1', 'g5', 1, 'deleting');
INSERT INTO Task (id, group_id, title, position, agent_status, agent_id, agent_model, updated_at) VALUES
  ('T1', 'G1', 'First', 0, ' waiting ', 'claude', 'opus', '2024-02-01 10:00:00'),
  ('T2', 'G1', 'Second', 1, 'needs_input', 'codex', '', '2024-02-01 10:00:00'),
  ('T3', 'G2', 'Third', 0, 'spawning', 'claude', '', '2024-02-01 10:00:00'),
  ('T4', 'G3', 'Fourth', 0, 'needs_input', 'claude', '', '2024-02-01 10:00:00'),
  ('T5', 'G4', 'Archived', 0, 'needs_input', 'claude', '', '2024-02-01 10:00:00'),
  ('T6', 'G5', 'Deleting', 0, 'needs_input', 'claude', '', '2024-02-01 10:00:00');
INSERT INTO TaskInboxNotification (task_id, inbox_kind, status_updated_at, created_at) VALUES
  ('T1', 'needsInput', 's1', '2024-03-01 00:00:01.000'),
  ('T2', 'needsInput', 's1', '2024-03-01 00:00:02.000'),
  ('T3', 'needsInput', 's1', '2024-03-01 00:00:03.000'),
  ('T4', 'needsInput', 's1', '2024-03-01 00:00:04.000'),
  ('T1', 'needsInput', 's2', '2024-03-01 00:00:05.000'),
  ('T5', 'needsInput', 's1', '2024-03-01 00:00:06.000'),
  ('T6', 'needsInput', 's1', '2024-03-01 00:00:07.000'),
  ('T4', 'reviewReady', 's9', '2024-03-01 00:00:08.000');
)";

}  // namespace dovrel::testing
