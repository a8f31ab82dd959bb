#pragma once
// The artifact sets of exploration and visualizer threads: each artifact
// anchored to the event and block of the conversation that produced it,
// one per type, event and block. The desktop reads a thread's set, replaces
// it whole or clears it, under `threads` (explorationArtifactsList, ...) and
// under the kind's own collection (`exploration` / `visualizer`
// threadArtifacts:list, :replace, :clear).
//
// A replacement decodes the whole set first (records of
// NewExplorationThreadArtifact / NewVisualizerThreadArtifact, each stored
// with the id and thread id it states), then deletes the thread's rows and
// inserts the records in one transaction: on a failing insert the previous
// set stays whole. Its reply is the thread's list after the write.

#include "core/db_bridge/design/rows.hpp"

#include <string_view>

namespace dovrel::domains::db {

enum class ThreadArtifactKind { exploration, visualizer };

// Ordered by event index, block index, then updated_at.
Stored<json::array> thread_artifacts_list(const DatabasePool& pool, ThreadArtifactKind kind, std::string_view thread_id);
Stored<json::array> thread_artifacts_replace(const DatabasePool& pool, ThreadArtifactKind kind,
                                             std::string_view thread_id, std::string_view artifacts_json);
Stored<void> thread_artifacts_clear(const DatabasePool& pool, ThreadArtifactKind kind, std::string_view thread_id);

inline Stored<json::array> exploration_thread_artifacts_list_json(const DatabasePool& pool, std::string_view thread_id) {
    return thread_artifacts_list(pool, ThreadArtifactKind::exploration, thread_id);
}
inline Stored<json::array> visualizer_thread_artifacts_list_json(const DatabasePool& pool, std::string_view thread_id) {
    return thread_artifacts_list(pool, ThreadArtifactKind::visualizer, thread_id);
}
inline Stored<json::array> exploration_thread_artifacts_replace(const DatabasePool& pool, std::string_view thread_id,
                                                                std::string_view artifacts_json) {
    return thread_artifacts_replace(pool, ThreadArtifactKind::exploration, thread_id, artifacts_json);
}
inline Stored<json::array> visualizer_thread_artifacts_replace(const DatabasePool& pool, std::string_view thread_id,
                                                               std::string_view artifacts_json) {
    return thread_artifacts_replace(pool, ThreadArtifactKind::visualizer, thread_id, artifacts_json);
}
inline Stored<void> exploration_thread_artifacts_clear(const DatabasePool& pool, std::string_view thread_id) {
    return thread_artifacts_clear(pool, ThreadArtifactKind::exploration, thread_id);
}
inline Stored<void> visualizer_thread_artifacts_clear(const DatabasePool& pool, std::string_view thread_id) {
    return thread_artifacts_clear(pool, ThreadArtifactKind::visualizer, thread_id);
}

}  // namespace dovrel::domains::db
