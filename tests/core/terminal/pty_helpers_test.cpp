#include "core/shared/pty_helpers.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <thread>

namespace dovrel::shared::pty_helpers {
namespace {

using namespace std::chrono_literals;

TEST(PtyReader, DeliversTheDataThenOneEndAndStops) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    PtyReadChannel channel;
    std::thread reader([&] { pty_reader_loop(master, channel); });
    ASSERT_EQ(::write(slave, "hello", 5), 5);
    ::close(slave);  // the child side is gone: EIO on Linux
    std::string data;
    int ends = 0;
    while (auto e = channel.receive(2s)) {
        if (auto* d = std::get_if<PtyData>(&*e)) data += d->bytes;
        else ++ends;
    }
    reader.join();
    ::close(master);
    EXPECT_EQ(data, "hello");
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(channel.sender_closed());
}

TEST(PtyReader, StopsWhenTheReceiverIsGone) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    PtyReadChannel channel(1);
    channel.close_receiver();
    std::thread reader([&] { pty_reader_loop(master, channel); });
    ASSERT_EQ(::write(slave, "x", 1), 1);
    reader.join();  // ends after its next read
    ::close(slave);
    ::close(master);
}

TEST(PromptPatterns, RecogniseAgentPrompts) {
    EXPECT_TRUE(std::regex_search("Do you TRUST   this\nfolder?", trust_folder_pattern()));
    EXPECT_TRUE(std::regex_search("press enter to Confirm", enter_to_confirm_pattern()));
    EXPECT_TRUE(std::regex_search("Try \"fix the tests\"", try_hint_pattern()));
    EXPECT_FALSE(std::regex_search("try \"x\"", try_hint_pattern()));
    std::smatch m;
    std::string version = "claude 2.41.7";
    ASSERT_TRUE(std::regex_search(version, m, version_number_pattern()));
    EXPECT_EQ(m.str(), "2.41");
}

}  // namespace
}  // namespace dovrel::shared::pty_helpers
