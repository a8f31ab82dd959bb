#pragma once
// Owners for the chat, exploration and design stores:
//   project P1 with workspace W1 (board B1) and workspace W2;
//   exploration E1 of W1 with threads X1 and X2; visualizer thread V1;
//   design D1 of W1 with documents DOC1 (live) and DOC2 (deleted).

#include <string_view>

namespace dovrel::testing {

inline constexpr std::string_view conversation_seed_sql = R"(
INSERT INTO Project (id, name, path) VALUES ('P1', 'Alpha', '/p1');
INSERT INTO Workspace (id, project_id, title) VALUES ('W1', 'P1', 'Main'), ('W2', 'P1', 'Side');
INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('B1', 'W1', 'task', 'Board', '2024-01-01 00:00:00');
INSERT INTO SystemExploration (id, workspace_id) VALUES ('E1', 'W1');
INSERT INTO ExplorationThread (id, exploration_id, updated_at) VALUES
  ('X1', 'E1', '2024-01-01 00:00:00'), ('X2', 'E1', '2024-01-01 00:00:00');
INSERT INTO VisualizerThread (id, document_id, project_id) VALUES ('V1', 'doc', 'P1');
INSERT INTO Design (id, workspace_id, project_id) VALUES ('D1', 'W1', 'P1');
INSERT INTO DesignDocument (id, design_id, doc_id, notes_html, canvas_snapshot, phase, deleted_at) VALUES
  ('DOC1', 'D1', 'd1', '<p>notes</p>', 'snap', 'explore', NULL),
  ('DOC2', 'D1', 'd2', '', '', 'explore', '2024-01-01 00:00:00');
)";

}  // namespace dovrel::testing
