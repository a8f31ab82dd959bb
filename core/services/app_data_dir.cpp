#include "core/services/app_data_dir.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace dovrel::services::auth_runtime {

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
    auto variable = [](const char* name) -> std::string_view {
        const char* v = std::getenv(name);
        return v ? text::trim(v) : std::string_view();
    };
    // Relative values are ignored, as the base directory rules ask.
    if (auto xdg = variable("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
        return std::filesystem::path(xdg) / app_data_dir_name;
    }
    if (auto home = variable("HOME"); !home.empty() && home.front() == '/') {
        return std::filesystem::path(home) / ".local" / "share" / app_data_dir_name;
    }
    return std::unexpected(std::string(app_data_dir_unresolved));
}

}  // namespace dovrel::services::auth_runtime
