// The `db` dispatcher's frame: the order and texts of its refusals, how
// arms and handlers receive their requests, the follow-up work after a
// success only, pool-pressure sampling, and the active database accessors.

#include "core/domains/db/dispatcher.hpp"

#include "core/domains/active_database.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/domain_handler.hpp"
#include "core/domains/db/pool_pressure.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"
#include "core/services/palette_runtime.hpp"
#include "core/services/resource_deletion.hpp"
#include "tests/support/active_database.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::ActiveTestDatabase;
using dovrel::testing::for_each_case;
namespace deletion = services::resource_deletion;
namespace palette = services::palette_runtime;
namespace projection = services::agent_registry_runtime_projection;

std::string failure(const DbResult& r) {
    EXPECT_FALSE(r.has_value()) << (r ? json::write(*r) : "");
    return r ? std::string() : r.error();
}

// An arm collection that answers {"method": <method>, "args": <args>}.
DbArmCollection echo_arms() {
    return [](std::string_view method, const json::value& args, const DatabasePool& database) -> DbResult {
        EXPECT_TRUE(static_cast<bool>(database));
        return json::object{{"method", json::text_value(method)}, {"args", args}};
    };
}

DbArmCollection failing_arms(std::string message) {
    return [message](std::string_view, const json::value&, const DatabasePool&) -> DbResult {
        return std::unexpected(message);
    };
}

DbCollectionHandler echo_handler() {
    return [](std::string_view method, std::string_view args_text, const DatabasePool&) -> DbResult {
        return json::object{{"method", json::text_value(method)}, {"text", json::text_value(args_text)}};
    };
}

TEST(DbDispatch, RefusesInTheFrameOrderWithoutADatabase) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string want;
    };
    for_each_case<Case>(
        {
            {"no colon", "projects", "invalid db command format: projects"},
            {"empty", "", "invalid db command format: "},
            {"navigator before the table", "navigator:listProjects",
             "navigator commands require default controller aggregation"},
            {"empty collection", ":findAll", "unknown db domain: "},
            {"collection case", "Projects:findAll", "unknown db domain: Projects"},
            {"empty method", "projects:", "unclassified db command: projects:"},
            {"method case", "projects:FindAll", "unclassified db command: projects:FindAll"},
            {"method of another collection", "projects:listBoards", "unclassified db command: projects:listBoards"},
            {"registry mutation needs the configuration first", "agents:registryUpsert",
             "Active database configuration is unavailable — open the active database first"},
            {"classified, no database", "projects:findAll",
             "Database not initialized — open the active database first"},
            {"registry read, no database", "agents:registryList",
             "Database not initialized — open the active database first"},
        },
        [](const Case& c) { EXPECT_EQ(failure(handle_db_command(c.command, "{}")), c.want); });
}

TEST(DbDispatch, ServesArmsAndHandlersAndSaysWhatIsNotBuilt) {
    ActiveTestDatabase db;
    ScopedDbCollectionOverride exploration("exploration", echo_arms());
    ScopedDbCollectionOverride tasks("tasks", echo_handler());
    ScopedDbCollectionOverride boards("boards", std::nullopt);

    // Split at the first colon: the method keeps its own.
    auto r = handle_db_command("exploration:sections:list", R"({"threadId":"t","n":[1,2]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::write(*r), R"({"method":"sections:list","args":{"threadId":"t","n":[1,2]}})");

    // Arm collections get decoded arguments; a text that is not JSON is framed.
    const auto empty = failure(handle_db_command("exploration:sections:list", ""));
    EXPECT_TRUE(empty.starts_with("__IPC_ERR__")) << empty;
    EXPECT_TRUE(handle_db_command("exploration:sections:list", " null ").has_value());

    // Handler collections get the text as sent, decoded or not.
    r = handle_db_command("tasks:findOne", "not json");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::write(*r), R"({"method":"findOne","text":"not json"})");

    // A classified method of a collection without a server.
    EXPECT_EQ(failure(handle_db_command("boards:listBoards", "{}")), "db command is not built yet: boards:listBoards");
    // Methods outside the table never reach the collection.
    EXPECT_EQ(failure(handle_db_command("tasks:dropEverything", "{}")), "unclassified db command: tasks:dropEverything");
    // The frame never rewrites an arm's message.
    ScopedDbCollectionOverride projects("projects", failing_arms("missing required field: id"));
    EXPECT_EQ(failure(handle_db_command("projects:findOne", "{}")), "missing required field: id");
}

TEST(DbDispatch, RegistrationFollowsTheTable) {
    EXPECT_FALSE(register_db_arm_collection("nothing", echo_arms()));
    auto wrong = register_db_arm_collection("tasks", echo_arms());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "db collection tasks is served by a handler");
    EXPECT_FALSE(register_db_collection_handler("projects", echo_handler()));
    EXPECT_EQ(unknown_method_error("tasks", "foo"), "unknown tasks method: foo");
    EXPECT_EQ(missing_field_error("taskId"), "missing required field: taskId");
}

TEST(DbDispatch, FollowUpsRunAfterSuccessOnly) {
    ActiveTestDatabase db;
    std::atomic<int> published{0};
    std::optional<ActiveDatabaseConfig> seen;
    projection::set_runtime_snapshot_publisher([&](const ActiveDatabaseConfig& config) -> std::expected<void, std::string> {
        seen = config;
        ++published;
        return {};
    });
    std::atomic<int> rebuilt{0};
    palette::ScopedSnapshotRebuilder rebuilder(
        [&](const DatabasePool&, const ActiveDatabaseConfig&) -> std::expected<void, std::string> {
            ++rebuilt;
            return {};
        });
    std::atomic<int> swept{0};
    deletion::set_recovery_sweep([&]() -> std::expected<void, std::string> {
        ++swept;
        return {};
    });

    struct Case {
        std::string_view name;
        std::string_view collection;
        std::string_view method;
        bool succeed;
        int sweeps;
        int refreshes;
        int publishes;
    };
    for_each_case<Case>(
        {
            {"destructive success", "projects", "remove", true, 1, 1, 0},
            {"destructive failure", "projects", "remove", false, 0, 0, 0},
            {"palette write", "projects", "update", true, 0, 1, 0},
            {"palette read", "projects", "findAll", true, 0, 0, 0},
            {"write outside the palette collections", "boards", "createBoard", true, 0, 0, 0},
            {"palette's own write", "palette", "recordSelection", true, 0, 0, 0},
            {"retry job", "resourceDeletion", "retryJob", true, 1, 1, 0},
            {"registry mutation", "agents", "configSetDefault", true, 0, 0, 1},
            {"registry mutation failed", "agents", "modelUpsert", false, 0, 0, 0},
            {"registry read", "agents", "registryList", true, 0, 0, 0},
        },
        [&](const Case& c) {
            ScopedDbCollectionOverride server(c.collection,
                                              c.succeed ? echo_arms() : failing_arms("no such row"));
            const auto sweeps_before = deletion::sweep_counters();
            const auto refresh_before = palette::refresh_counters();
            const int published_before = published;
            std::string command(c.collection);
            command.append(":").append(c.method);
            EXPECT_EQ(handle_db_command(command, "{}").has_value(), c.succeed);
            deletion::wait_for_sweeps_idle();
            palette::wait_for_refresh_idle();
            const auto sweeps_after = deletion::sweep_counters();
            EXPECT_EQ(sweeps_after.requested - sweeps_before.requested, static_cast<std::uint64_t>(c.sweeps));
            EXPECT_EQ(sweeps_after.passes_run - sweeps_before.passes_run, static_cast<std::uint64_t>(c.sweeps));
            EXPECT_EQ(palette::refresh_counters().requested - refresh_before.requested,
                      static_cast<std::uint64_t>(c.refreshes));
            EXPECT_EQ(published - published_before, c.publishes);
        });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->path, db.path());
    EXPECT_EQ(seen->generation, services::db_lifecycle::database_generation());
    EXPECT_GE(rebuilt.load(), 1);
    EXPECT_EQ(swept.load(), 2);

    // A failing republication does not fail the request.
    projection::set_runtime_snapshot_publisher(
        [](const ActiveDatabaseConfig&) -> std::expected<void, std::string> { return std::unexpected("gone"); });
    ScopedDbCollectionOverride agents("agents", echo_arms());
    EXPECT_TRUE(handle_db_command("agents:registryUpsert", "{}").has_value());
    projection::set_runtime_snapshot_publisher(nullptr);
    deletion::set_recovery_sweep(nullptr);
}

TEST(DbDispatch, ManyDestructiveCommandsKeepTheSweepThreadsBounded) {
    ActiveTestDatabase db;
    std::atomic<int> running{0}, most{0}, passes{0};
    deletion::set_recovery_sweep([&]() -> std::expected<void, std::string> {
        const int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++passes;
        return {};
    });
    ScopedDbCollectionOverride tasks("tasks", echo_handler());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(handle_db_command("tasks:delete", "{}"));
    deletion::wait_for_sweeps_idle();
    EXPECT_LE(most.load(), static_cast<int>(deletion::max_sweep_threads));
    // The last command's sweep ran after it, whatever was coalesced.
    EXPECT_GE(passes.load(), 1);
    deletion::set_recovery_sweep(nullptr);
}

TEST(DbDispatch, PaletteRefreshesCoalesce) {
    ActiveTestDatabase db;
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    palette::ScopedSnapshotRebuilder rebuilder(
        [&](const DatabasePool&, const ActiveDatabaseConfig&) -> std::expected<void, std::string> {
            ++runs;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
    ScopedDbCollectionOverride terminals("terminals", echo_handler());
    const auto before = palette::refresh_counters();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(handle_db_command("terminals:upsertPinned", "{}"));
    release = true;
    palette::wait_for_refresh_idle();
    const auto after = palette::refresh_counters();
    EXPECT_EQ(after.requested - before.requested, 20u);
    // The first run, and one more for everything that came while it ran.
    EXPECT_LE(after.runs - before.runs, 2u);
    EXPECT_GE(after.runs - before.runs, 1u);
}

// A test's own rebuilder lasts for its scope; the refreshes after it reach
// the one installed before (the palette's, in the daemon) again.
TEST(DbDispatch, ASwappedInRebuilderGivesBackThePreviousOne) {
    ActiveTestDatabase db;
    std::atomic<int> outer{0}, inner{0};
    ScopedDbCollectionOverride terminals("terminals", echo_handler());
    palette::ScopedSnapshotRebuilder installed(
        [&](const DatabasePool&, const ActiveDatabaseConfig&) -> std::expected<void, std::string> {
            ++outer;
            return {};
        });
    {
        palette::ScopedSnapshotRebuilder swapped(
            [&](const DatabasePool&, const ActiveDatabaseConfig&) -> std::expected<void, std::string> {
                ++inner;
                return {};
            });
        ASSERT_TRUE(handle_db_command("terminals:upsertPinned", "{}"));
        palette::wait_for_refresh_idle();
    }
    ASSERT_TRUE(handle_db_command("terminals:upsertPinned", "{}"));
    palette::wait_for_refresh_idle();
    EXPECT_EQ(inner.load(), 1);
    EXPECT_EQ(outer.load(), 1);
}

TEST(DbDispatch, SamplesPoolPressureTwicePerClassifiedRequest) {
    ActiveTestDatabase db;
    reset_pool_pressure();
    // Off: nothing is recorded.
    ScopedDbCollectionOverride projects("projects", echo_arms());
    ASSERT_TRUE(handle_db_command("projects:findAll", "{}"));
    EXPECT_TRUE(pool_pressure_snapshot().by_label.empty());

    set_pool_pressure_recording_enabled(true);
    ASSERT_TRUE(handle_db_command("projects:findAll", "{}"));
    {
        ScopedDbCollectionOverride failing("projects", failing_arms("boom"));
        ASSERT_FALSE(handle_db_command("projects:update", "{}"));
    }
    auto record = pool_pressure_snapshot();
    ASSERT_EQ(record.by_label.size(), 2u);
    const DbCommandDiagnosticsLabel read{"projects", "findAll", false};
    const DbCommandDiagnosticsLabel write{"projects", "update", true};
    ASSERT_TRUE(record.by_label.contains(read));
    ASSERT_TRUE(record.by_label.contains(write));  // sampled after a failure too
    EXPECT_TRUE(record.first_sample_ms.has_value());
    EXPECT_GE(record.last_sample_ms, *record.first_sample_ms);
    EXPECT_GE(record.overall.connections_high_water.value_or(0), 1u);
    EXPECT_TRUE(record.overall.idle_low_water.has_value());

    // Past 64 labels the overflow aggregate takes the samples.
    reset_pool_pressure();
    for (std::uint32_t i = 0; i < 65; ++i) {
        record_pool_pressure_sample({"c", "m" + std::to_string(i), false}, 10 + i, 5);
    }
    record_pool_pressure_sample({"c", "m0", false}, 3, 1);
    record = pool_pressure_snapshot();
    EXPECT_EQ(record.by_label.size(), max_pool_pressure_labels);
    EXPECT_EQ(record.overflow.connections_high_water, 74u);
    EXPECT_EQ((record.by_label[{"c", "m0", false}]), (PoolAggregate{10u, 1u}));
    EXPECT_EQ(record.overall, (PoolAggregate{74u, 1u}));
    set_pool_pressure_recording_enabled(false);
    reset_pool_pressure();
}

TEST(DbDomainHandler, ForwardsAndTellsTheAppRuntimeOfANewDefaultAgent) {
    ActiveTestDatabase db;
    int told = 0;
    DbDomainHandler handler([&] { ++told; });
    auto call = [&](std::string_view domain, std::string_view command) {
        return handler.handle({}, {}, daemon::DomainHandlerRequest{std::string(domain), std::string(command), "{}"});
    };
    {
        ScopedDbCollectionOverride agents("agents", echo_arms());
        auto r = call("db", "agents:configSetDefault");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(json::write(*r), R"({"method":"configSetDefault","args":{}})");
        EXPECT_EQ(told, 1);
        ASSERT_TRUE(call("database", "agents:registryUpsert"));
        EXPECT_EQ(told, 1);
    }
    {
        ScopedDbCollectionOverride agents("agents", failing_arms("no such agent"));
        EXPECT_EQ(failure(call("db", "agents:configSetDefault")), "no such agent");
        EXPECT_EQ(told, 1);
    }
    EXPECT_TRUE(sets_default_agent("agents", "configSetDefault"));
    EXPECT_FALSE(sets_default_agent("db", "configSetDefault"));
    EXPECT_FALSE(sets_default_agent("db", "agents:configGet"));
}

TEST(ActiveDatabase, SlotAndConfigurationFollowTheInstalledDatabase) {
    auto missing = require_active_database();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "invalid_state");
    auto no_config = active_database_config();
    ASSERT_FALSE(no_config);
    EXPECT_EQ(no_config.error().code, "invalid_state");
    EXPECT_EQ(no_config.error().message.size(), 79u);

    std::optional<DatabasePool> kept;
    {
        ActiveTestDatabase db;
        auto pool = require_active_database();
        ASSERT_TRUE(pool);
        EXPECT_TRUE(*pool == db.pool());
        auto config = active_database_config();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->path, db.path());
        EXPECT_EQ(config->generation, services::db_lifecycle::database_generation());
        EXPECT_FALSE(config->label.has_value());
        kept = *pool;
    }
    // Emptied on close; the holder's handle still works.
    EXPECT_FALSE(require_active_database());
    EXPECT_FALSE(active_database_config());
    auto c = kept->get();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->query_int("SELECT 1").value_or(0), 1);
}

TEST(DbTime, ConvertsStoredTimesToIso) {
    struct Case {
        std::string_view name;
        std::string_view in;
        std::string_view want;
    };
    for_each_case<Case>({{"stored", "2024-05-01 12:30:00", "2024-05-01T12:30:00Z"},
                         {"already iso", "2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
                         {"date only", "2024-05-01", "2024-05-01Z"},
                         {"first space only", "a b c", "aTb cZ"}},
                        [](const Case& c) { EXPECT_EQ(sqlite_datetime_to_iso(c.in), c.want); });
    EXPECT_FALSE(sqlite_datetime_to_iso(std::optional<std::string>()).has_value());
    const auto now = now_sql_datetime();
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[10], ' ');
    EXPECT_EQ(now.find('T'), std::string::npos);
}

}  // namespace
}  // namespace dovrel::domains::db
