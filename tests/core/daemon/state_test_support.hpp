#pragma once
// Shared pieces of the daemon state tests: a migrated database in a
// temporary directory, a capture of the structured log, an environment
// table and a daemon state with a chosen actor set.

#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/services/db_lifecycle.hpp"
#include "tests/e2e/daemon_fixture.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::daemon::testing {

namespace db = services::db_lifecycle;

// A fresh database with the whole schema; plain unless a key is given.
class MigratedDatabase {
public:
    explicit MigratedDatabase(std::optional<std::string> key_hex = std::nullopt);
    const std::filesystem::path& path() const { return path_; }
    const db::DatabasePool& pool() const { return pool_; }
    db::PooledConnection connection() const;
    // Runs SQL that must succeed.
    void exec(std::string_view sql) const;
    std::int64_t count(std::string_view sql) const;
    std::string text(std::string_view sql) const;

private:
    e2e::TempDir dir_;
    std::filesystem::path path_;
    db::DatabasePool pool_;
};

// Everything logged at debug level and above while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;

private:
    e2e::TempDir dir_;
};

// A lookup over a fixed table.
EnvLookup env_from(std::map<std::string, std::string> vars);

// A default (or secondary) daemon state whose actors are `actors` (no
// threads unless the set brings its own).
DaemonState make_state(DaemonActorSet actors = {}, DaemonRole role = DaemonRole::default_role);

}  // namespace dovrel::daemon::testing
