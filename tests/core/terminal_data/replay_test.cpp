#include "core/terminal_data/permits.hpp"
#include "core/terminal_data/replay.hpp"
#include "core/terminal_data/server.hpp"

#include <gtest/gtest.h>

namespace dovrel::terminal_data {
namespace {

TEST(TerminalBytePermits, SessionAndTotalLimits) {
    auto pool = *BytePermitPool::create(33'554'432, 1'048'576);
    auto held = pool->acquire("a", 1'048'000);
    ASSERT_TRUE(held);
    EXPECT_EQ(pool->acquire("a", 1000).error(), PermitRefusal::session_limit);
    auto rest = pool->acquire("a", 576);
    EXPECT_TRUE(rest);

    std::vector<BytePermit> full;
    for (int i = 0; i < 31; ++i) full.push_back(*pool->acquire("s" + std::to_string(i), 1'048'576));
    EXPECT_EQ(pool->used(), 33'554'432u);
    EXPECT_EQ(pool->acquire("newcomer", 1).error(), PermitRefusal::total_limit);
    full.clear();
    EXPECT_EQ(pool->used(), 1'048'576u);

    EXPECT_EQ(BytePermitPool::create(10, 11).error(), "terminal byte budget session limit 11 exceeds total limit 10");
    EXPECT_TRUE(BytePermitPool::create(10, 10));
}

TEST(TerminalBytePermits, SplitPermitsAndOneNoticePerRelease) {
    auto pool = *BytePermitPool::create(1000, 1000);
    std::vector<std::string> notices;
    pool->install_released_notifier([&](const std::string& s) { notices.push_back(s); });
    auto p = *pool->acquire("s", 100);
    auto head = p.split(40);
    EXPECT_EQ(head.bytes(), 40u);
    EXPECT_EQ(p.bytes(), 60u);
    head.release();
    EXPECT_TRUE(notices.empty());
    p.release();
    ASSERT_EQ(notices, std::vector<std::string>{"s"});
    // Dropped to zero again before the server took the first notice: no second one.
    { auto q = *pool->acquire("s", 5); }
    EXPECT_EQ(notices.size(), 1u);
    pool->take_released("s");
    { auto q = *pool->acquire("s", 5); }
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(pool->used(), 0u);
}

TEST(TerminalReplayBudget, ReservationsProtectOtherSessions) {
    auto b = *ReplayBudget::create(1000, 300);
    ASSERT_TRUE(b.register_session("a"));
    ASSERT_TRUE(b.register_session("b"));
    EXPECT_FALSE(*b.register_session("a"));
    EXPECT_TRUE(b.reserve("a", 500));
    auto r = b.reserve("a", 300);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "ReservedForOtherSessions { requested: 300, available: 200, reserved_for_others: 300 }");
    EXPECT_EQ(b.shortfall(r.error(), "a"), 100u);
    auto third = b.register_session("c");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().debug(), "ReservationCapacity { active_sessions: 3, reserved_per_session: 300, total_limit: 1000 }");
    EXPECT_TRUE(b.reserve("b", 500));  // its own reservation first, then free space
    EXPECT_EQ(b.used(), 1000u);
    EXPECT_EQ(b.deficit(), 0u);
    EXPECT_EQ(b.reserve("b", 1).error().debug(), "ByteLimit { current: 1000, incoming: 1, limit: 1000 }");
    EXPECT_EQ(b.release("b", 501).error().debug(), "ReleaseExceedsUsage { session_id: \"b\", requested: 501, used: 500 }");
    EXPECT_TRUE(b.release("b", 500));
    EXPECT_EQ(b.deficit(), 300u);
    b.unregister_session("a");
    EXPECT_EQ(b.used(), 0u);
    EXPECT_EQ(b.deficit(), 300u);
    EXPECT_EQ(ReplayBudget::create(10, 11).error().debug(), "InvalidConfiguration { total_limit: 10, reserved_per_session: 11 }");
}

TEST(TerminalReplaySession, EvictsOnlyThroughTheLowestCheckpoint) {
    ReplaySession s(8'388'608);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.push(std::string(10, 'x')), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(s.retained_storage(), 5u * 138);
    s.consumers[1] = {3, 2};
    s.consumers[2] = {5, 4};
    EXPECT_EQ(s.evictable_through(), 2u);
    EXPECT_EQ(s.evict_front(s.evictable_through(), UINT64_MAX), 2u * 138);
    EXPECT_EQ(s.evicted_through(), 2u);
    EXPECT_EQ(s.next_after(0), nullptr);  // gone
    EXPECT_EQ(s.next_after(2)->sequence, 3u);
    EXPECT_FALSE(s.holds_after(1));
    EXPECT_TRUE(s.holds_after(2));
    EXPECT_EQ(s.range_bytes(2, 5), 30u);
    s.consumers.clear();  // no consumers: only the retention floor
    EXPECT_EQ(s.evictable_through(), 0u);
    EXPECT_EQ(s.evict_front(s.evictable_through(), UINT64_MAX), 0u);
}

TEST(TerminalDataServerConfig, ChecksInOrderWithExactTexts) {
    struct Case {
        ServerConfig config;
        std::optional<std::string> error;
    };
    auto with = [](auto change) {
        ServerConfig c;
        change(c);
        return c;
    };
    const std::vector<Case> cases = {
        {ServerConfig{}, std::nullopt},
        {with([](auto& c) { c.replay_total_limit = 0; }), "terminal replay total byte limit must be greater than zero"},
        {with([](auto& c) { c.replay_session_storage_limit = 0; }), "terminal replay session byte limit must be greater than zero"},
        {with([](auto& c) { c.replay_session_storage_limit = 128; }),
         "terminal replay session storage byte limit 128 cannot admit a one-byte payload; minimum is 129"},
        {with([](auto& c) { c.replay_session_storage_limit = 129; }), std::nullopt},
        {with([](auto& c) { c.replay_total_limit = c.replay_session_storage_limit = 1000; c.replay_reserved_per_session = 0; }), std::nullopt},
        {with([](auto& c) { c.replay_total_limit = 999; c.replay_session_storage_limit = 1000; }),
         "replay session limit 1000 exceeds total limit 999"},
        {with([](auto& c) { c.writer_queue_frame_capacity = 0; }), "terminal writer queue frame capacity must be greater than zero"},
        {with([](auto& c) { c.writer_queue_byte_limit = 286; }),
         "terminal writer queue byte limit 286 cannot admit a one-byte payload for a legal session ID; minimum is 287"},
        {with([](auto& c) { c.writer_queue_byte_limit = 287; }), std::nullopt},
        {with([](auto& c) { c.input_budget_per_session = c.input_budget_total + 1; }),
         "terminal byte budget session limit 8388609 exceeds total limit 8388608"},
        {with([](auto& c) { c.replay_total_limit = c.replay_session_storage_limit = 1000; c.replay_reserved_per_session = 1001; }),
         "InvalidConfiguration { total_limit: 1000, reserved_per_session: 1001 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_config(c.config), c.error);
}

TEST(TerminalDataServerConfig, BatchLimitAndSchedulerBudgets) {
    ServerConfig c;
    EXPECT_EQ(batch_limit(c, 36), 65'536u);
    c.replay_session_storage_limit = 1000;
    EXPECT_EQ(batch_limit(c, 36), 872u);
    c.writer_queue_byte_limit = 287;
    EXPECT_EQ(batch_limit(c, 256), 1u);
    auto s = scheduler_config_for(ServerConfig{});
    EXPECT_EQ(s.owner_capacity, 4'194'304u - 128);
    EXPECT_EQ(s.work_kind_capacity, 8'388'608u - 128);
    EXPECT_EQ(s.global_capacity, 2 * (8'388'608u - 128));
}

}  // namespace
}  // namespace dovrel::terminal_data
