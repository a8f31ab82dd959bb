#pragma once
// A migrated database in a temporary directory holding one live chain:
// project p1, workspace w1, task board b1 and group g1 (position 0), plus
// helpers to add groups and tasks and to run SQL.

#include "core/services/db_lifecycle.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dovrel::testing {

class TaskDatabase {
public:
    TaskDatabase() {
        auto opened = services::db_lifecycle::open_database_pool(dir_ / "db.sqlite", std::nullopt);
        if (!opened) ADD_FAILURE() << opened.error().message;
        pool_ = *opened;
        auto migrated = services::db_migrations::run_migrations_and_checks(pool_);
        if (!migrated) ADD_FAILURE() << migrated.error().message;
        exec(R"(INSERT INTO Project (id, name, path) VALUES ('p1', 'One', '/p1');
                INSERT INTO Workspace (id, project_id, title) VALUES ('w1', 'p1', 'Main');
                INSERT INTO Board (id, workspace_id, board_type, title, updated_at)
                  VALUES ('b1', 'w1', 'task', 'Task Board', CURRENT_TIMESTAMP);
                INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('g1', 'b1', 'Todo', 0);)");
    }

    const services::db_lifecycle::DatabasePool& pool() const { return pool_; }
    services::db_lifecycle::PooledConnection connection() const {
        auto c = pool_.get();
        if (!c) {
            ADD_FAILURE() << c.error().message;
            std::abort();
        }
        return std::move(*c);
    }

    void exec(std::string_view sql) const {
        auto c = connection();
        auto ran = c->exec(sql);
        if (!ran) ADD_FAILURE() << ran.error().message << " in " << sql;
    }

    std::string text(std::string_view sql) const {
        auto c = connection();
        auto value = c->query_text(sql);
        if (!value) ADD_FAILURE() << value.error().message << " in " << sql;
        return value.value_or("");
    }
    std::int64_t integer(std::string_view sql) const {
        auto c = connection();
        auto value = c->query_int(sql);
        if (!value) ADD_FAILURE() << value.error().message << " in " << sql;
        return value.value_or(-1);
    }

    void add_group(std::string_view id, std::string_view board = "b1", int position = 1) const {
        exec(fmt::format("INSERT INTO TaskGroup (id, board_id, title, position) VALUES ('{}', '{}', 'G', {})", id, board,
                         position));
    }

    // A task with the given extra columns ("col1, col2", "v1, v2").
    void add_task(std::string_view id, std::string_view group = "g1", int position = 0, std::string_view columns = "",
                  std::string_view values = "") const {
        exec(fmt::format("INSERT INTO Task (id, group_id, title, position{}{}) VALUES ('{}', '{}', 'Task {}', {}{}{})",
                         columns.empty() ? "" : ", ", columns, id, group, id, position, values.empty() ? "" : ", ",
                         values));
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    services::db_lifecycle::DatabasePool pool_;
};

}  // namespace dovrel::testing
