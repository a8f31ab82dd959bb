#include "core/services/projects.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace dovrel::services::projects {

ProjectEnvironment default_project_environment(std::string_view path, const std::optional<std::string>& ssh_host,
                                               const std::optional<std::string>& ssh_user, std::int32_t ssh_port) {
    std::string_view host = ssh_host ? text::trim(*ssh_host) : std::string_view{};
    std::string_view user = ssh_user ? text::trim(*ssh_user) : std::string_view{};
    if (!host.empty() && !user.empty()) {
        std::string config = "{\"host\":";
        json::write_string(config, host);
        config += ",\"user\":";
        json::write_string(config, user);
        config += ",\"port\":";
        config += std::to_string(ssh_port);
        config += '}';
        return {"ssh", std::string(user) + "@" + std::string(host), std::move(config)};
    }
    if (path.find(":\\") != std::string_view::npos || path.find(":/") != std::string_view::npos) {
        return {"local-windows", "Windows", "{}"};
    }
    return {"local-unix", "macOS", "{}"};
}

ProjectEnvironment derive_project_environment(std::string_view path, std::string_view ssh_host,
                                              std::string_view ssh_user, std::int32_t ssh_port) {
    std::string_view host = text::trim(ssh_host);
    std::string_view user = text::trim(ssh_user);
    if (!host.empty()) {
        std::string config = "{\"host\":";
        json::write_string(config, host);
        config += ",\"port\":";
        config += std::to_string(ssh_port);
        config += ",\"user\":";
        json::write_string(config, user);
        config += '}';
        std::string display = user.empty() ? std::string(host) : std::string(user) + "@" + std::string(host);
        return {"ssh", std::move(display), std::move(config)};
    }
    if (path.find(":\\") != std::string_view::npos || path.find(":/") != std::string_view::npos) {
        return {"local-windows", "Windows", "{}"};
    }
    return {"local-unix", "macOS", "{}"};
}

}  // namespace dovrel::services::projects
