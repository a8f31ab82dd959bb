#include "core/runtime/resource_scheduler.hpp"

#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace dovrel::runtime {
namespace {

using testing::for_each_case;
using Scheduler = ResourceScheduler<int>;
using Work = Scheduler::Work;

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

Work work(std::string owner, PriorityClass c, std::uint64_t cost, int payload = 0,
          WorkKind kind = WorkKind::TerminalOutput, ResourceOwnerMetadata metadata = {}) {
    return Work{std::move(owner), std::move(metadata), c, kind, cost, payload};
}

auto always(std::uint64_t budget) {
    return [budget](const Work&) { return budget; };
}

std::vector<std::string> drain_owners(Scheduler& s) {
    std::vector<std::string> served;
    while (auto w = s.select_next(always(unlimited))) served.push_back(w->owner_id);
    return served;
}

// Every cost counter equals the sum over the items it covers.
void expect_counters_consistent(const Scheduler& s) {
    std::array<std::uint64_t, work_kind_count> kind{};
    std::array<std::uint64_t, priority_class_count * work_kind_count> class_kind{};
    std::uint64_t total = 0;
    std::size_t in_queues = 0;
    for (std::size_t c = 0; c < priority_class_count; ++c) in_queues += s.class_queue_length(static_cast<PriorityClass>(c));
    EXPECT_EQ(in_queues, s.owner_count());
    s.for_each_owner([&](const Scheduler::Owner& o) {
        std::uint64_t own = 0;
        for (const auto& w : o.queue) {
            EXPECT_EQ(w.priority_class, o.priority_class);
            own += w.cost;
            kind[static_cast<std::size_t>(w.kind)] += w.cost;
            class_kind[static_cast<std::size_t>(o.priority_class) * work_kind_count + static_cast<std::size_t>(w.kind)] += w.cost;
            total += w.cost;
        }
        EXPECT_EQ(own, o.queued_cost) << o.id;
        EXPECT_FALSE(o.queue.empty()) << o.id;
    });
    EXPECT_EQ(total, s.total_queued_cost());
    for (std::size_t k = 0; k < work_kind_count; ++k) {
        EXPECT_EQ(kind[k], s.queued_cost_of_kind(static_cast<WorkKind>(k)));
        for (std::size_t c = 0; c < priority_class_count; ++c) {
            EXPECT_EQ(class_kind[c * work_kind_count + k],
                      s.queued_cost_of(static_cast<PriorityClass>(c), static_cast<WorkKind>(k)));
        }
    }
}

TEST(ResourceScheduler, ClassifiesOwnersAgainstTheActiveContext) {
    struct Case {
        std::string_view name;
        SchedulerActiveContext context;
        ResourceOwnerMetadata owner;
        PriorityClass expected;
    };
    for_each_case<Case>(
        {
            {"same workspace and focus", {"p", "w", "f"}, {"p", "w", "f"}, PriorityClass::focused},
            {"same workspace, other focus", {"p", "w", "f"}, {"p", "w", "g"}, PriorityClass::currentWorkspace},
            {"same workspace, owner without focus", {"p", "w", "f"}, {"p", "w", {}}, PriorityClass::currentWorkspace},
            {"same workspace, context without focus", {"p", "w", {}}, {"p", "w", "f"}, PriorityClass::currentWorkspace},
            {"same project, other workspace", {"p", "w", "f"}, {"p", "x", "f"}, PriorityClass::currentProject},
            {"same project, owner without workspace", {"p", "w", {}}, {"p", {}, {}}, PriorityClass::currentProject},
            {"other project", {"p", "w", {}}, {"q", "w2", {}}, PriorityClass::background},
            {"workspace equal but project differs", {"p", "w", {}}, {"q", "w", {}}, PriorityClass::currentWorkspace},
            {"no active context", {}, {"p", "w", "f"}, PriorityClass::background},
            {"owner without metadata", {"p", "w", "f"}, {}, PriorityClass::background},
        },
        [](const Case& c) { EXPECT_EQ(classify(c.context, c.owner), c.expected); });
}

TEST(ResourceScheduler, RejectsInvalidOrOversizedWorkWithoutChangingState) {
    ResourceSchedulerConfig config;
    config.work_kind_capacity = 3000000;
    config.global_capacity = 4000000;
    Scheduler s(config);
    const ResourceOwnerMetadata meta{"p", "w", {}};
    ASSERT_TRUE(s.enqueue(work("full", PriorityClass::background, 2097152, 0, WorkKind::TerminalOutput, meta)));
    ASSERT_TRUE(s.enqueue(work("other", PriorityClass::background, 800000, 0, WorkKind::TerminalOutput, meta)));
    ASSERT_TRUE(s.enqueue(work("input", PriorityClass::background, 1000000, 0, WorkKind::TerminalInput, meta)));

    struct Case {
        std::string_view name;
        Work work;
        std::string message;
    };
    for_each_case<Case>(
        {
            {"empty owner", work("", PriorityClass::background, 1), "resource owner ID cannot be empty"},
            {"white space owner", work(" \t\u00a0\u3000", PriorityClass::background, 1),
             "resource owner ID cannot be empty"},
            {"zero cost", work("x", PriorityClass::background, 0), "scheduled work cost must be greater than zero"},
            {"other class", work("full", PriorityClass::focused, 1, 0, WorkKind::TerminalOutput, meta),
             "resource owner metadata changed for full"},
            {"other metadata", work("full", PriorityClass::background, 1, 0, WorkKind::TerminalOutput, {"p", "v", {}}),
             "resource owner metadata changed for full"},
            {"owner capacity", work("full", PriorityClass::background, 1, 0, WorkKind::TerminalOutput, meta),
             "resource owner full queue capacity exceeded: 2097152 + 1 > 2097152"},
            {"owner capacity overflow",
             work("full", PriorityClass::background, unlimited, 0, WorkKind::TerminalOutput, meta),
             "resource owner full queue capacity exceeded: 2097152 + 18446744073709551615 > 2097152"},
            {"work kind capacity", work("new", PriorityClass::background, 102849),
             "TerminalOutput queue capacity exceeded: 2897152 + 102849 > 3000000"},
            {"global capacity", work("new", PriorityClass::background, 102849, 0, WorkKind::Probe),
             "global resource queue capacity exceeded: 3897152 + 102849 > 4000000"},
        },
        [&](const Case& c) {
            auto r = s.enqueue(c.work);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(s.owner_count(), 3u);
            EXPECT_EQ(s.total_queued_cost(), 3897152u);
        });
    expect_counters_consistent(s);

    // Exactly at the limits is accepted.
    EXPECT_TRUE(s.enqueue(work("new", PriorityClass::background, 102848)));
    const auto* full = s.find_owner("full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->queued_cost, 2097152u);
    auto capacity = s.enqueue(work("full", PriorityClass::background, 1, 0, WorkKind::TerminalOutput, meta));
    ASSERT_FALSE(capacity);
    const auto& detail = std::get<rejection::OwnerCapacity>(capacity.error().detail);
    EXPECT_EQ(detail.queued, 2097152u);
    EXPECT_EQ(detail.incoming, 1u);
    EXPECT_EQ(detail.limit, 2097152u);
}

TEST(ResourceScheduler, SharesAClassEquallyBetweenOwnersAndKeepsEachOwnersOrder) {
    Scheduler s;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(s.enqueue(work("a", PriorityClass::background, 4096, i)));
        ASSERT_TRUE(s.enqueue(work("b", PriorityClass::background, 4096, i)));
    }
    std::map<std::string, std::vector<int>> seen;
    std::vector<std::string> order;
    while (auto w = s.select_next(always(unlimited))) {
        seen[w->owner_id].push_back(w->payload);
        order.push_back(w->owner_id);
    }
    EXPECT_EQ(seen["a"], (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(seen["b"], (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Never more than a couple of items of one owner in a row.
    for (std::size_t i = 2; i < order.size(); ++i) {
        EXPECT_FALSE(order[i] == order[i - 1] && order[i] == order[i - 2]) << i;
    }
    EXPECT_EQ(s.owner_count(), 0u);
    expect_counters_consistent(s);
}

TEST(ResourceScheduler, ServesClassesInProportionToTheirQuanta) {
    Scheduler s;
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(s.enqueue(work("focused", PriorityClass::focused, 1024)));
        ASSERT_TRUE(s.enqueue(work("background", PriorityClass::background, 1024)));
    }
    std::map<std::string, std::uint64_t> bytes;
    for (int i = 0; i < 340; ++i) {
        auto w = s.select_next(always(unlimited));
        ASSERT_TRUE(w);
        bytes[w->owner_id] += w->cost;
    }
    // 65536 : 4096 per visit period.
    ASSERT_GT(bytes["background"], 0u);
    const double ratio = static_cast<double>(bytes["focused"]) / static_cast<double>(bytes["background"]);
    EXPECT_NEAR(ratio, 16.0, 1.5);
}

TEST(ResourceScheduler, ServesAnItemLargerThanTheCapOnceTheAllowanceIsFull) {
    Scheduler s;
    ASSERT_TRUE(s.enqueue(work("big", PriorityClass::focused, 300000, 1)));
    ASSERT_TRUE(s.enqueue(work("big", PriorityClass::focused, 1, 2)));
    // Each visit of "focused" adds a quantum (65536) to the owner's allowance
    // up to the cap of 262144; the fourth visit of the call fills it.
    auto served = s.select_next(always(unlimited));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->payload, 1);
    EXPECT_EQ(s.find_owner("big")->deficit, 0u);
    EXPECT_EQ(s.class_deficit(PriorityClass::focused), 0u);

    // Held back by its budget, it never gets there.
    Scheduler held;
    ASSERT_TRUE(held.enqueue(work("big", PriorityClass::focused, 300000)));
    EXPECT_FALSE(held.select_next(always(299999)));
    EXPECT_EQ(held.find_owner("big")->deficit, 0u);
}

TEST(ResourceScheduler, ServesMaintenanceOnlyAfterVisitingEveryOtherClass) {
    Scheduler s;
    ASSERT_TRUE(s.enqueue(work("m", PriorityClass::maintenance, 10)));
    const auto cursor = s.cursor();
    auto w = s.select_next(always(unlimited));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->owner_id, "m");
    EXPECT_EQ(s.cursor(), cursor);  // 16 visits of classes 0..3 bring it back round

    // Work in any of the other classes goes first.
    ASSERT_TRUE(s.enqueue(work("m", PriorityClass::maintenance, 10)));
    ASSERT_TRUE(s.enqueue(work("b", PriorityClass::background, 10)));
    EXPECT_EQ(drain_owners(s), (std::vector<std::string>{"b", "m"}));
}

TEST(ResourceScheduler, WorkHeldBackByItsBudgetLeavesEveryAllowanceAsItWas) {
    Scheduler s;
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::focused, 100)));
    ASSERT_TRUE(s.enqueue(work("b", PriorityClass::currentProject, 100)));
    ASSERT_TRUE(s.enqueue(work("m", PriorityClass::maintenance, 100)));
    // Build up some state first: serve one item, leaving allowances behind.
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::focused, 100)));
    ASSERT_TRUE(s.select_next(always(unlimited)));

    auto snapshot = [&] {
        std::vector<std::uint64_t> v;
        for (std::size_t c = 0; c < priority_class_count; ++c) {
            v.push_back(s.class_deficit(static_cast<PriorityClass>(c)));
            v.push_back(s.granted(static_cast<PriorityClass>(c)));
        }
        v.push_back(static_cast<std::uint64_t>(s.cursor()));
        for (auto id : {"a", "b", "m"}) v.push_back(s.find_owner(id)->deficit);
        return v;
    };
    const auto before = snapshot();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.select_next(always(0)));
    EXPECT_EQ(snapshot(), before);

    // A budget that covers one owner lets the round keep what it gained.
    auto only_b = [](const Work& w) { return w.owner_id == "b" ? unlimited : 0; };
    auto w = s.select_next(only_b);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->owner_id, "b");
}

TEST(ResourceScheduler, ReclassifyResortsOwnersAndRebuildsTheClassCounters) {
    Scheduler s;
    const ResourceOwnerMetadata w1{"p", "w1", {}}, w2{"p", "w2", {}}, other{"q", "w3", {}};
    ASSERT_TRUE(s.enqueue(work("one", PriorityClass::background, 10, 1, WorkKind::ChatDelta, w1)));
    ASSERT_TRUE(s.enqueue(work("one", PriorityClass::background, 20, 2, WorkKind::Probe, w1)));
    ASSERT_TRUE(s.enqueue(work("two", PriorityClass::background, 30, 3, WorkKind::ChatDelta, w2)));
    ASSERT_TRUE(s.enqueue(work("far", PriorityClass::background, 40, 4, WorkKind::ChatDelta, other)));
    ASSERT_TRUE(s.enqueue(work("keep", PriorityClass::maintenance, 50, 5, WorkKind::ChatDelta, w1)));
    ASSERT_TRUE(s.select_next(always(0)) == std::nullopt);
    ASSERT_TRUE(s.enqueue(work("one", PriorityClass::background, 5, 6, WorkKind::ChatDelta, w1)));
    (void)s.select_next([](const Work& w) { return w.owner_id == "far" ? unlimited : 0; });

    s.reclassify_work({"p", "w1", {}});
    EXPECT_EQ(s.active_context().workspace_id, "w1");
    EXPECT_EQ(s.find_owner("one")->priority_class, PriorityClass::currentWorkspace);
    EXPECT_EQ(s.find_owner("two")->priority_class, PriorityClass::currentProject);
    EXPECT_EQ(s.find_owner("keep")->priority_class, PriorityClass::maintenance);
    s.for_each_owner([](const Scheduler::Owner& o) { EXPECT_EQ(o.deficit, 0u) << o.id; });
    EXPECT_EQ(s.cursor(), PriorityClass::focused);
    expect_counters_consistent(s);

    std::vector<int> one;
    for (const auto& w : s.find_owner("one")->queue) one.push_back(w.payload);
    EXPECT_EQ(one, (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(s.queued_cost_of(PriorityClass::currentWorkspace, WorkKind::ChatDelta), 15u);
    EXPECT_EQ(s.queued_cost_of(PriorityClass::currentWorkspace, WorkKind::Probe), 20u);
    EXPECT_EQ(s.queued_cost_of(PriorityClass::background, WorkKind::ChatDelta), 0u);

    // The owners now need work of their new class.
    auto conflict = s.enqueue(work("one", PriorityClass::background, 1, 0, WorkKind::ChatDelta, w1));
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(conflict.error().is<rejection::OwnerMetadataConflict>());
}

TEST(ResourceScheduler, RemoveOwnerReturnsItsItemsAndClearsAnEmptiedClass) {
    Scheduler s;
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::focused, 10, 1)));
    ASSERT_TRUE(s.enqueue(work("b", PriorityClass::background, 10, 2)));
    ASSERT_TRUE(s.enqueue(work("c", PriorityClass::background, 10, 3)));
    ASSERT_TRUE(s.enqueue(work("d", PriorityClass::background, 10, 4)));
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::focused, 10, 5)));
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::focused, 10, 6)));
    ASSERT_TRUE(s.select_next(always(unlimited)));  // grants "focused"
    ASSERT_TRUE(s.granted(PriorityClass::focused));
    ASSERT_GT(s.class_deficit(PriorityClass::focused), 0u);

    auto items = s.remove_owner("a");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].payload, 5);
    EXPECT_EQ(items[1].payload, 6);
    EXPECT_EQ(s.class_deficit(PriorityClass::focused), 0u);
    EXPECT_FALSE(s.granted(PriorityClass::focused));
    EXPECT_TRUE(s.remove_owner("a").empty());

    EXPECT_EQ(s.remove_owner("c").size(), 1u);
    EXPECT_EQ(s.class_queue(PriorityClass::background), (std::vector<std::string>{"b", "d"}));
    expect_counters_consistent(s);
    EXPECT_EQ(drain_owners(s), (std::vector<std::string>{"b", "d"}));
}

TEST(ResourceScheduler, RoundWrapResetsEveryRoundStamp) {
    Scheduler s;
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::background, 10)));
    s.set_round(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_FALSE(s.select_next(always(0)));
    EXPECT_EQ(s.find_owner("a")->round_stamp, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(s.select_next(always(0)));
    EXPECT_EQ(s.round(), 1u);
    EXPECT_EQ(s.find_owner("a")->round_stamp, 1u);
    EXPECT_TRUE(s.select_next(always(unlimited)));
}

TEST(ResourceScheduler, RequeueFrontKeepsTheOwnersOrder) {
    Scheduler s;
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::background, 10, 1)));
    ASSERT_TRUE(s.enqueue(work("a", PriorityClass::background, 10, 2)));
    auto first = s.select_next(always(unlimited));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->payload, 1);
    ASSERT_TRUE(s.requeue_front(std::move(*first)));
    std::vector<int> order;
    while (auto w = s.select_next(always(unlimited))) order.push_back(w->payload);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Random operations keep every counter equal to the sum of what it covers.
TEST(ResourceScheduler, CountersStayConsistentUnderRandomOperations) {
    std::mt19937_64 rng(42);
    ResourceSchedulerConfig config;
    config.owner_capacity = 5000;
    config.work_kind_capacity = 30000;
    config.global_capacity = 60000;
    Scheduler s(config);
    const std::vector<ResourceOwnerMetadata> metas{{"p", "w1", "f"}, {"p", "w2", {}}, {"q", "w3", {}}, {}};
    const std::vector<SchedulerActiveContext> contexts{{"p", "w1", "f"}, {"p", "w2", {}}, {}, {"q", "w3", {}}};
    std::map<std::string, std::vector<int>> expected_order;  // per owner, payloads in queue order
    int next_payload = 0;
    for (int step = 0; step < 4000; ++step) {
        const auto op = rng() % 10;
        const std::string owner = "o" + std::to_string(rng() % 12);
        if (op < 5) {
            const auto& meta = metas[std::hash<std::string>{}(owner) % metas.size()];
            const auto existing = s.find_owner(owner);
            PriorityClass c = existing ? existing->priority_class
                                       : (rng() % 8 == 0 ? PriorityClass::maintenance
                                                         : classify(s.active_context(), meta));
            const int payload = next_payload++;
            auto kind = static_cast<WorkKind>(rng() % work_kind_count);
            if (s.enqueue(work(owner, c, 1 + rng() % 900, payload, kind, meta))) expected_order[owner].push_back(payload);
        } else if (op < 8) {
            const std::uint64_t budget = rng() % 3 == 0 ? 0 : rng() % 1000;
            if (auto w = s.select_next(always(budget))) {
                auto& q = expected_order[w->owner_id];
                ASSERT_FALSE(q.empty());
                EXPECT_EQ(q.front(), w->payload);
                EXPECT_LE(w->cost, budget);
                q.erase(q.begin());
            }
        } else if (op == 8) {
            auto items = s.remove_owner(owner);
            auto& q = expected_order[owner];
            ASSERT_EQ(items.size(), q.size());
            for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].payload, q[i]);
            q.clear();
        } else {
            s.reclassify_work(contexts[rng() % contexts.size()]);
        }
        if (step % 50 == 0) expect_counters_consistent(s);
    }
    expect_counters_consistent(s);
}

TEST(ResourceScheduler, NamesClassesAndKinds) {
    EXPECT_EQ(priority_class_name(PriorityClass::currentWorkspace), "currentWorkspace");
    EXPECT_EQ(priority_class_name(PriorityClass::maintenance), "maintenance");
    EXPECT_EQ(work_kind_display_name(WorkKind::ChatDelta), "ChatDelta");
    EXPECT_EQ(work_kind_key_name(WorkKind::ChatDelta), "chatDelta");
    EXPECT_EQ(work_kind_key_name(WorkKind::Diagnostic), "diagnostic");
}

}  // namespace
}  // namespace dovrel::runtime
