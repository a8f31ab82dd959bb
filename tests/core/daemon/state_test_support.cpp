#include "tests/core/daemon/state_test_support.hpp"

#include "base/log.hpp"
#include "core/services/db_migrations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace dovrel::daemon::testing {

MigratedDatabase::MigratedDatabase(std::optional<std::string> key_hex) : path_(dir_.path() / "state.db") {
    auto pool = db::open_database_pool(path_, std::move(key_hex));
    if (!pool) ADD_FAILURE() << pool.error().message;
    pool_ = std::move(*pool);
    if (auto migrated = services::db_migrations::run_migrations_and_checks(pool_); !migrated) {
        ADD_FAILURE() << migrated.error().message;
    }
}

db::PooledConnection MigratedDatabase::connection() const {
    auto c = pool_.get();
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
}

void MigratedDatabase::exec(std::string_view sql) const {
    auto c = connection();
    auto done = c->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

std::int64_t MigratedDatabase::count(std::string_view sql) const {
    auto c = connection();
    auto n = c->query_int(sql);
    if (!n) ADD_FAILURE() << n.error().message << "\n" << sql;
    return n.value_or(-1);
}

std::string MigratedDatabase::text(std::string_view sql) const {
    auto c = connection();
    auto t = c->query_text(sql);
    if (!t) ADD_FAILURE() << t.error().message << "\n" << sql;
    return t.value_or("");
}

LogCapture::LogCapture() {
    log::Config config;
    config.files.push_back(log::FileOutput{dir_.path() / "log.jsonl", 16u << 20, log::Level::debug});
    log::configure(config);
}

LogCapture::~LogCapture() { log::configure(log::Config{}); }

std::string LogCapture::text() const {
    log::flush();
    std::ifstream in(dir_.path() / "log.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

EnvLookup env_from(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

DaemonState make_state(DaemonActorSet actors, DaemonRole role) {
    auto state = std::make_shared<DaemonRuntimeState>();
    state->role = role;
    state->daemon_instance_id = "test-daemon";
    state->provide_actor_set(std::move(actors));
    return state;
}

}  // namespace dovrel::daemon::testing
