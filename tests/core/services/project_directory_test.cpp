// The project folder normaliser and the derived project environment.

#include "core/services/project_directory.hpp"
#include "core/services/projects.hpp"

#include "tests/support/cases.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace dovrel {
namespace {

namespace pd = services::project_directory;

// Sets HOME for the test and restores it afterwards.
class ScopedHome {
public:
    explicit ScopedHome(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) {
            ::setenv("HOME", value, 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(ProjectDirectory, NormalisesLocalFoldersAndRefusesTheRest) {
    testing::TempDir home("dovrel-home");
    ScopedHome scoped(home.path().c_str());
    const std::string h = home.path().string();
    struct Case {
        std::string_view name;
        std::string folder;
        std::optional<std::string> kind;
        std::string expected;  // the folder, or the message
        bool ok;
    };
    testing::for_each_case<Case>(
        {
            {"absolute", "/srv/app", std::nullopt, "/srv/app", true},
            {"trimmed", "  /srv/app \n", std::nullopt, "/srv/app", true},
            {"home", "~", std::nullopt, h, true},
            {"under home", "~/code/app", std::nullopt, h + "/code/app", true},
            {"other user's home is not expanded", "~bob/x", std::nullopt, std::string(pd::full_local_path_message),
             false},
            {"file url", "file:///srv/my%20app", std::nullopt, "/srv/my app", true},
            {"file url on localhost", "file://localhost/srv/a", std::nullopt, "/srv/a", true},
            {"file url of another host", "file://server/share", std::nullopt, std::string(pd::full_local_path_message),
             false},
            {"wsl share", "//wsl$/Ubuntu/home/dev/app", std::string("wsl"), "/home/dev/app", true},
            {"wsl.localhost share with backslashes", "\\\\wsl.localhost\\Debian\\srv", std::nullopt, "/srv", true},
            {"windows folder in a wsl project", "C:\\work", std::string("wsl"),
             std::string(pd::wsl_linux_path_message), false},
            {"relative", "code/app", std::nullopt, std::string(pd::full_local_path_message), false},
            {"empty", "", std::nullopt, std::string(pd::full_local_path_message), false},
            {"windows folder locally", "C:\\work", std::nullopt, std::string(pd::full_local_path_message), false},
            {"ssh unchanged", "  relative/x ", std::string("ssh"), "  relative/x ", true},
        },
        [](const Case& c) {
            auto folder = pd::normalize_project_folder(c.folder, c.kind, std::nullopt);
            ASSERT_EQ(folder.has_value(), c.ok) << (folder ? *folder : folder.error().message);
            EXPECT_EQ(folder ? *folder : folder.error().message, c.expected);
        });
}

TEST(ProjectDirectory, HomeComesFromThePasswordDatabaseWithoutHOME) {
    ScopedHome scoped(nullptr);
    auto folder = pd::normalize_project_folder("~/x", std::nullopt, std::nullopt);
    // The test user has a password entry with a home folder.
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_TRUE(folder->starts_with("/"));
    EXPECT_TRUE(folder->ends_with("/x"));
}

TEST(ProjectEnvironment, DerivesKindNameAndConfiguration) {
    using services::projects::default_project_environment;
    using services::projects::ProjectEnvironment;
    EXPECT_EQ(default_project_environment("/p", std::string(" host "), std::string(" me "), 2200),
              (ProjectEnvironment{"ssh", "me@host", R"({"host":"host","user":"me","port":2200})"}));
    EXPECT_EQ(default_project_environment("/p", std::string("host"), std::nullopt, 22),
              (ProjectEnvironment{"local-unix", "macOS", "{}"}));
    EXPECT_EQ(default_project_environment("D:/w", std::nullopt, std::nullopt, 22),
              (ProjectEnvironment{"local-windows", "Windows", "{}"}));
    EXPECT_EQ(default_project_environment("x:\\w", std::nullopt, std::nullopt, 22),
              (ProjectEnvironment{"local-windows", "Windows", "{}"}));
}

}  // namespace
}  // namespace dovrel
