#pragma once
// The owner of a terminal or process that runs in an environment, as it
// travels in JSON between the desktop, the daemon and its secondary
// daemons: {"kind": "project", projectId}, {"kind": "workspace",
// workspaceId, workspaceRepoBindingId, repositoryId} or {"kind":
// "integrated-preview", workstreamConfigId, repositoryId}. Members of other
// variants are ignored when read.

#include "base/record.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace dovrel::services::environment_terminals {

struct ProjectOwner {
    static constexpr std::string_view tag_value = "project";
    std::string projectId;
    friend bool operator==(const ProjectOwner&, const ProjectOwner&) = default;
};
DOVREL_RECORD(ProjectOwner, (projectId), .closed = false, .positional = true, .named = false)

struct WorkspaceOwner {
    static constexpr std::string_view tag_value = "workspace";
    std::string workspaceId;
    std::string workspaceRepoBindingId;
    std::string repositoryId;
    friend bool operator==(const WorkspaceOwner&, const WorkspaceOwner&) = default;
};
DOVREL_RECORD(WorkspaceOwner, (workspaceId, workspaceRepoBindingId, repositoryId), .closed = false, .positional = true,
              .named = false)

struct IntegratedPreviewOwner {
    static constexpr std::string_view tag_value = "integrated-preview";
    std::string workstreamConfigId;
    std::string repositoryId;
    friend bool operator==(const IntegratedPreviewOwner&, const IntegratedPreviewOwner&) = default;
};
DOVREL_RECORD(IntegratedPreviewOwner, (workstreamConfigId, repositoryId), .closed = false, .positional = true,
              .named = false)

struct EnvironmentExecutionOwner {
    static constexpr std::string_view schema_name = "EnvironmentExecutionOwner";
    static constexpr record::UnionKind kind = record::UnionKind::one_of;
    static constexpr std::string_view tag_field = "kind";
    std::variant<ProjectOwner, WorkspaceOwner, IntegratedPreviewOwner> value;
    friend bool operator==(const EnvironmentExecutionOwner&, const EnvironmentExecutionOwner&) = default;
};

}  // namespace dovrel::services::environment_terminals
