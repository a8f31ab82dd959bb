#include "core/services/background_job_capacity.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace dovrel::services::background_job_capacity {
namespace {

using dovrel::testing::for_each_case;

CapacityInputs inputs(std::optional<std::uint64_t> processors, std::map<std::string, std::string> env = {}) {
    return CapacityInputs{processors, [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
                              auto it = env.find(std::string(name));
                              if (it == env.end()) return std::nullopt;
                              return it->second;
                          }};
}

std::uint64_t lane(const BackgroundCapacityPolicy& p, BackgroundLane l) { return p.lane_limit(l); }
std::uint64_t permits(const BackgroundCapacityPolicy& p, BackgroundResource r) { return *p.resource_limit(r); }

TEST(BackgroundCapacityPolicy, FollowsTheProcessorCount) {
    struct Case {
        std::string_view name;
        std::optional<std::uint64_t> processors;
        std::uint64_t global, critical_local, local, network, task_restore_prepare, task_restore;
    };
    for_each_case<Case>(
        {
            {"one processor", 1, 4, 1, 1, 2, 1, 1},
            {"four processors", 4, 7, 2, 3, 3, 2, 2},
            {"eight processors", 8, 12, 3, 7, 3, 2, 2},
            {"many processors", 64, 12, 3, 12, 3, 2, 2},
            {"unknown count counts as four", std::nullopt, 7, 2, 3, 3, 2, 2},
        },
        [](const Case& c) {
            auto computed = compute_background_capacity_policy(inputs(c.processors));
            const auto& p = computed.policy;
            EXPECT_EQ(p.global_concurrency, c.global);
            EXPECT_EQ(p.queue_limit, 128u);
            EXPECT_EQ(lane(p, BackgroundLane::critical_local), c.critical_local);
            EXPECT_EQ(lane(p, BackgroundLane::local_background), c.local);
            EXPECT_EQ(lane(p, BackgroundLane::network_background), c.network);
            EXPECT_EQ(lane(p, BackgroundLane::task_restore), c.task_restore);
            EXPECT_EQ(permits(p, BackgroundResource::db), 2u);
            EXPECT_EQ(permits(p, BackgroundResource::git_process), 4u);
            EXPECT_EQ(permits(p, BackgroundResource::network), 3u);
            EXPECT_EQ(permits(p, BackgroundResource::pty_start), 2u);
            EXPECT_EQ(permits(p, BackgroundResource::task_restore_prepare), c.task_restore_prepare);
            EXPECT_TRUE(computed.invalid_overrides.empty());
            EXPECT_FALSE(p.resource_limiter);
        });
}

TEST(BackgroundCapacityPolicy, ReadsOverridesStrictly) {
    struct Case {
        std::string_view name;
        std::optional<std::string> raw;
        std::optional<std::uint64_t> value;
        std::optional<std::string> listed;
    };
    const std::string var(queue_limit_variable);
    for_each_case<Case>(
        {
            {"unset", std::nullopt, std::nullopt, std::nullopt},
            {"spaces around", "  500 \t", 500, std::nullopt},
            {"plus sign", "+7", 7, std::nullopt},
            {"zero", "0", std::nullopt, var + "=0"},
            {"negative", " -3 ", std::nullopt, var + "=-3"},
            {"letters", "lots", std::nullopt, var + "=lots"},
            {"empty", "", std::nullopt, var + "="},
            {"only a sign", "+", std::nullopt, var + "=+"},
            {"past 64 bits", "18446744073709551616", std::nullopt, var + "=18446744073709551616"},
            {"not UTF-8 is ignored silently", std::string("\xff\xfe"), std::nullopt, std::nullopt},
        },
        [&](const Case& c) {
            std::vector<std::string> invalid;
            auto value = read_capacity_override(
                queue_limit_variable, invalid,
                [&](std::string_view) -> std::optional<std::string> { return c.raw; });
            EXPECT_EQ(value, c.value);
            if (c.listed) {
                ASSERT_EQ(invalid.size(), 1u);
                EXPECT_EQ(invalid[0], *c.listed);
            } else {
                EXPECT_TRUE(invalid.empty());
            }
        });
}

TEST(BackgroundCapacityPolicy, OverridesReplaceOnlyTheirOwnValue) {
    auto computed = compute_background_capacity_policy(inputs(
        8, {{"TB_BACKGROUND_GLOBAL_CONCURRENCY", "40"}, {"TB_BACKGROUND_DB_PERMITS", "10"},
            {"TB_BACKGROUND_QUEUE_LIMIT", "0"}, {"TB_BACKGROUND_PTY_START_PERMITS", "x"}}));
    const auto& p = computed.policy;
    EXPECT_EQ(p.global_concurrency, 40u);  // no upper bound on an override
    EXPECT_EQ(lane(p, BackgroundLane::local_background), 7u);
    EXPECT_EQ(lane(p, BackgroundLane::network_background), 3u);
    EXPECT_EQ(permits(p, BackgroundResource::db), 10u);
    EXPECT_EQ(permits(p, BackgroundResource::task_restore_prepare), 2u);  // still bounded by ptyStart
    EXPECT_EQ(p.queue_limit, 128u);
    EXPECT_EQ(computed.invalid_overrides,
              (std::vector<std::string>{"TB_BACKGROUND_QUEUE_LIMIT=0", "TB_BACKGROUND_PTY_START_PERMITS=x"}));

    const auto& global = computed.explanations.at("globalConcurrency");
    EXPECT_EQ(global.value, 40u);
    EXPECT_EQ(global.bounded_by, "override");
    EXPECT_EQ(json::write_sorted(global.inputs),
              R"({"availableParallelism":8,"configuredMaxGlobal":12,"configuredMinGlobal":4,)"
              R"("foregroundCpuReserve":1,"threadBudget":15})");
    EXPECT_EQ(computed.explanations.at("dbPermits").bounded_by, "override");
    EXPECT_EQ(computed.explanations.at("taskRestorePreparePermits").bounded_by, "restore_prepare_budget");
    const auto& lane_explained = computed.explanations.at("taskRestoreLane");
    EXPECT_EQ(lane_explained.bounded_by, "restore_lane_budget");
    EXPECT_EQ(json::write_sorted(lane_explained.inputs),
              R"({"criticalLocal":3,"globalConcurrency":40,"ptyStartPermits":2,"taskRestorePreparePermits":2})");
}

TEST(BackgroundCapacityPolicy, ExplainsTheRulesWithoutOverrides) {
    auto computed = compute_background_capacity_policy(inputs(1));
    std::string text;
    for (const auto& [key, e] : computed.explanations) text += key + ":" + json::write_sorted(e.to_json()) + "\n";
    EXPECT_EQ(text,
              "dbPermits:{\"boundedBy\":\"db_pool_budget\",\"inputs\":{\"dbPoolSize\":4,\"foregroundDbReserve\":2},"
              "\"value\":2}\n"
              "globalConcurrency:{\"boundedBy\":\"thread_budget\",\"inputs\":{\"availableParallelism\":1,"
              "\"configuredMaxGlobal\":12,\"configuredMinGlobal\":4,\"foregroundCpuReserve\":1,\"threadBudget\":2},"
              "\"value\":4}\n"
              "taskRestoreLane:{\"boundedBy\":\"restore_lane_budget\",\"inputs\":{\"criticalLocal\":1,"
              "\"globalConcurrency\":4,\"ptyStartPermits\":2,\"taskRestorePreparePermits\":1},\"value\":1}\n"
              "taskRestorePreparePermits:{\"boundedBy\":\"restore_prepare_budget\",\"inputs\":{"
              "\"cpuBackgroundBudget\":1,\"dbPermits\":2,\"maxChildProcesses\":12,\"ptyStartPermits\":2},"
              "\"value\":1}\n");
}

TEST(BackgroundCapacityPolicy, CountsOnlyTheProcessorsTheAffinityMaskAllows) {
    std::optional<std::uint64_t> seen;
    auto t = thread::spawn("affinity-probe", [&](std::stop_token) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (::sched_setaffinity(0, sizeof(one), &one) == 0) seen = available_parallelism();
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen, 1u);
    EXPECT_GE(available_parallelism().value_or(0), 1u);
}

TEST(BackgroundCapacityPolicy, TheDaemonPolicyIsComputedAndLoggedOnce) {
    // Once per process: a repeated run of this test has nothing left to see.
    static bool ran = false;
    if (std::exchange(ran, true)) GTEST_SKIP() << "the policy was computed by an earlier repetition";
    auto path = std::filesystem::temp_directory_path() / ("capacity-log-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(path);
    log::Config config;
    config.files.push_back(log::FileOutput{path, 16u << 20, log::Level::info});
    log::configure(config);

    auto first = compute_background_capacity_policy();
    auto second = compute_background_capacity_policy();
    log::flush();
    log::configure(log::Config{});

    EXPECT_EQ(first.policy.global_concurrency, second.policy.global_concurrency);
    std::ifstream in(path);
    std::string line;
    int events = 0;
    while (std::getline(in, line)) {
        auto v = json::read(line);
        ASSERT_TRUE(v) << line;
        if (json::write(*json::find(*v, "message")) != "\"background job capacity policy computed\"") continue;
        ++events;
        EXPECT_EQ(json::write(*json::find(*v, "target")), "\"background.capacity_policy\"");
        EXPECT_EQ(json::write(*json::find(*v, "level")), "\"info\"");
        const auto* fields = json::find(*v, "fields");
        ASSERT_TRUE(fields);
        for (auto key : {"global_concurrency", "queue_limit", "lane_limits", "resource_limits", "explanations",
                         "invalid_overrides"}) {
            EXPECT_TRUE(json::find(*fields, key)) << key;
        }
        EXPECT_EQ(json::write_sorted(*json::find(*fields, "lane_limits")),
                  json::write_sorted(capacity_policy_log_fields(first)["lane_limits"]));
        EXPECT_EQ(json::write(*json::find(*json::find(*fields, "resource_limits"), "taskRestorePrepare")),
                  std::to_string(*first.policy.resource_limit(BackgroundResource::task_restore_prepare)));
    }
    EXPECT_EQ(events, 1);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace dovrel::services::background_job_capacity
