#include "core/terminal/task_env_isolation.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovrel::terminal {
namespace {

TEST(TaskEnvironment, GivesEachTaskAStableBlockAndPrivateFolders) {
    testing::TempDir dir;
    TaskEnvironmentRegistry registry(dir.path());
    auto a = registry.allocate("task-1");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->port_base, first_block_port + ports_per_block * preferred_block("task-1"));
    EXPECT_EQ(preferred_block("task-1"), fnv1a_64("task-1") % 5000);
    EXPECT_EQ(a->port_count, 10);
    // Asking again changes nothing.
    auto again = registry.allocate("task-1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port_base, a->port_base);
    EXPECT_EQ(again->root, a->root);

    struct ::stat st {};
    ASSERT_EQ(::lstat(a->root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto base = std::filesystem::path(a->root).parent_path();
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(base.filename().string().starts_with("dovrel-task-"));
    EXPECT_TRUE(std::filesystem::is_directory(a->root + "/.local/share"));

    // An id that tries to climb out of the base stays inside it.
    auto sneaky = registry.allocate("../../etc");
    ASSERT_TRUE(sneaky);
    EXPECT_EQ(std::filesystem::path(sneaky->root).parent_path(), base);

    auto vars = registry.env_vars("task-1");
    ASSERT_TRUE(vars);
    ASSERT_EQ(vars->size(), 17u);
    auto p = std::to_string(a->port_base);
    EXPECT_EQ((*vars)[0], "PORT=" + p);
    EXPECT_EQ((*vars)[1], "PORT_0=" + p);
    EXPECT_EQ((*vars)[11], "DOVREL_PORT_BASE=" + p);
    EXPECT_EQ((*vars)[12], "DOVREL_PORT_COUNT=10");
    EXPECT_EQ((*vars)[13], "TMPDIR=" + a->root);
    EXPECT_EQ((*vars)[16], "XDG_DATA_HOME=" + a->root + "/.local/share");

    EXPECT_TRUE(registry.cleanup("task-1"));
    EXPECT_FALSE(std::filesystem::exists(a->root));
    EXPECT_FALSE(registry.get("task-1"));
    EXPECT_FALSE(registry.release("task-1"));
}

TEST(TaskEnvironment, RefusesABlockWithAPortInUse) {
    testing::TempDir dir;
    TaskEnvironmentRegistry registry(dir.path());
    std::string id = "busy-task";
    auto port = static_cast<std::uint16_t>(first_block_port + ports_per_block * preferred_block(id) + 2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto refused = registry.allocate(id);
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("port " + std::to_string(port) + " unavailable: ")) << refused.error();
    EXPECT_FALSE(registry.get(id));
    EXPECT_TRUE(registry.allocate(id));
}

}  // namespace
}  // namespace dovrel::terminal
