#pragma once
// A new project's environment columns, derived from its folder and SSH
// fields when the desktop does not name them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::projects {

struct ProjectEnvironment {
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
    friend bool operator==(const ProjectEnvironment&, const ProjectEnvironment&) = default;
};

// Trimmed host and user both non-empty: "ssh", "<user>@<host>",
// {"host":…,"user":…,"port":…}. Else a path holding ":\" or ":/":
// "local-windows", "Windows", "{}". Else "local-unix", "macOS", "{}".
ProjectEnvironment default_project_environment(std::string_view path, const std::optional<std::string>& ssh_host,
                                               const std::optional<std::string>& ssh_user, std::int32_t ssh_port);

// A project's environment from its folder and SSH fields: "ssh" once the
// trimmed host is set (display "<user>@<host>", or the host alone without a
// user; configuration {"host","port","user"}), else "local-windows" for a
// Windows drive path, else "local-unix".
ProjectEnvironment derive_project_environment(std::string_view path, std::string_view ssh_host,
                                              std::string_view ssh_user, std::int32_t ssh_port);

}  // namespace dovrel::services::projects
