#pragma once
// Markdown of a version 3 exploration artifact (the exported page renders
// it to HTML; the exploration server renders converted version 4 payloads
// with it). Pure; cannot fail.

#include "core/services/exploration_mcp_server/types_v3.hpp"

#include <string>

namespace dovrel::domains::db {

// The kind's body (tables, Mermaid flowchart of a code map, trace steps,
// ...), then the artifact's "Sources:" line, trailing white space removed,
// after the trimmed context and an empty line when the context is not empty.
std::string render_artifact_markdown(const services::exploration_mcp_server::ArtifactPayloadV3& payload);

}  // namespace dovrel::domains::db
