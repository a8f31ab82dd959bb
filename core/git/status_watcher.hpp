#pragma once
// The daemon's git status watcher as its clients see it: whether one runs,
// how it keys repository paths, and the holds other subsystems place on
// repositories it should watch. A watcher implementation installs itself
// with `install_watcher`; until one does, `current_watcher` answers none and
// callers report the watcher unavailable.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::git::status_watcher {

// At most this many repositories are watched at once.
inline constexpr std::size_t repository_limit = 64;

enum class RefreshMode { light, full, full_manual };
// "full" and "branchSwitch" give full, "manual" full with the manual mark,
// any other word light.
RefreshMode refresh_mode_from_word(std::string_view word);

class StatusWatcher {
public:
    virtual ~StatusWatcher() = default;
    // Places `owner_key`'s hold on an external repository; fails with
    // "External Git status repository path is required", "Git status watcher
    // repo limit reached (<n>)" or "Git status repository preparation is
    // unavailable".
    virtual std::expected<void, std::string> register_external_repository(std::int64_t owner_key,
                                                                           std::string_view path) = 0;
    // Drops the hold; the repository stays watched while another holder remains.
    virtual void release_external_repository(std::int64_t owner_key, std::string_view path) = 0;
    // A pending full refresh is never lowered to light.
    virtual void request_refresh(std::string_view path, RefreshMode mode) = 0;
    // Publishes the resident projection and snapshot.
    virtual void publish_resident_snapshot() = 0;
};

std::shared_ptr<StatusWatcher> current_watcher();
void install_watcher(std::shared_ptr<StatusWatcher> watcher);

// Trimmed and lexically normalised, without a trailing separator; none for
// a blank text.
std::optional<std::string> normalize_repository_path(std::string_view path);

}  // namespace dovrel::git::status_watcher
