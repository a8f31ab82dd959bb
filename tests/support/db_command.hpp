#pragma once
// Runs `db` commands through the dispatcher against a seeded test database
// (tests of the collections).
//
//   DbCommandFixture f(seed_sql);
//   json::value rows = f.ok("threads:messagePairsList", {{"threadId", "T"}, {"domain", "x"}});
//   std::string error = f.fail("threads:sidechatGet", {});

#include "base/json.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/support/active_database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dovrel::testing {

class DbCommandFixture : public ::testing::Test {
protected:
    void seed(std::string_view sql) {
        auto c = db_.pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->last_error_message();
    }
    json::value ok(std::string_view command, const json::value& args) {
        auto r = domains::db::handle_db_command(command, json::write(args));
        EXPECT_TRUE(r) << command << " " << json::write(args) << ": " << (r ? "" : r.error());
        return r.value_or(json::value("failed"));
    }
    std::string fail(std::string_view command, const json::value& args) {
        auto r = domains::db::handle_db_command(command, json::write(args));
        EXPECT_FALSE(r) << command << " " << json::write(args) << " succeeded: " << (r ? json::write(*r) : "");
        return r ? std::string() : r.error();
    }
    std::int64_t count(std::string_view sql) {
        auto c = db_.pool().get();
        return c ? (*c)->query_int(sql).value_or(-1) : -1;
    }
    std::string text(std::string_view sql) {
        auto c = db_.pool().get();
        return c ? (*c)->query_text(sql).value_or("<none>") : "<no connection>";
    }
    void exec(std::string_view sql) {
        auto c = db_.pool().get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec(sql)) << (*c)->last_error_message();
    }
    // The keys of an object, in stored order, joined with ",".
    static std::string keys(const json::value& v) {
        std::string out;
        for (const auto& m : v.as_object()) {
            if (!out.empty()) out += ',';
            out.append(m.key().data(), m.key().size());
        }
        return out;
    }

    ActiveTestDatabase db_;
};

}  // namespace dovrel::testing
