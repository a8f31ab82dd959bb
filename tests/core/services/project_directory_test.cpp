// The project folder normaliser and the derived project environment.

#include "core/services/project_directory.hpp"
#include "core/services/projects.hpp"

#include "tests/support/cases.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(ProjectDirectory, ValidatesFoldersForEachEnvironment) {
    testing::TempDir home("dovrel-home");
    ScopedHome scoped(home.path().c_str());
    std::filesystem::create_directories(home.path() / "code");
    const std::string h = std::filesystem::canonical(home.path()).string();
    {
        std::ofstream file(home.path() / "notes.txt");
        file << "x";
    }
    std::filesystem::create_directories(home.path() / "mnt" / "data");
    std::filesystem::create_symlink(home.path() / "code", home.path() / "link");
    const std::optional<std::string> unix_kind = "local-unix";
    const std::optional<std::string> wsl = "wsl";
    const std::optional<std::string> windows = "local-windows";
    struct Case {
        std::string_view name;
        std::string folder;
        std::optional<std::string> kind;
        std::string expected;  // the folder, or the message
        bool ok;
    };
    testing::for_each_case<Case>(
        {
            {"ssh as given", "  rel/x ", std::string("ssh"), "  rel/x ", true},
            {"blank", "  ", unix_kind, "", true},
            {"home", "~", std::nullopt, h, true},
            {"under home, missing", "~/nope", unix_kind, std::string(pd::missing_folder_message), false},
            {"symbolic link resolved", h + "/link/../code", unix_kind, h + "/code", true},
            {"relative", "code", unix_kind, std::string(pd::full_local_path_message), false},
            {"unix with //", "//server/x", unix_kind, std::string(pd::unix_folder_message), false},
            {"wsl drive", "/mnt/c", wsl, std::string(pd::wsl_windows_drive_message), false},
            {"wsl drive folder", "/MNT/D/work", wsl, std::string(pd::wsl_windows_drive_message), false},
            {"wsl share", "//wsl.localhost/x", wsl, std::string(pd::wsl_linux_path_message), false},
            {"wsl long mount name", h + "/mnt/data", wsl, h + "/mnt/data", true},
            {"windows wsl share", "//wsl$/Ubuntu/x", windows, std::string(pd::windows_wsl_folder_message), false},
            {"windows slash path", "/srv", windows, std::string(pd::windows_folder_message), false},
            {"unknown kind", "/srv", std::string("plan9"), std::string(pd::unsupported_environment_message), false},
            {"file", h + "/notes.txt", unix_kind, std::string(pd::not_a_folder_message), false},
        },
        [](const Case& c) {
            auto folder = pd::validate_project_directory(c.folder, c.kind);
            ASSERT_EQ(folder.has_value(), c.ok) << (folder ? *folder : folder.error().message);
            EXPECT_EQ(folder ? *folder : folder.error().message, c.expected);
        });
}

TEST(ProjectDirectory, FolderErrorsFollowTheSystemError) {
    struct Case {
        std::string_view name;
        int canonical_error;
        int open_error;
        std::string_view expected;
    };
    testing::for_each_case<Case>(
        {
            {"missing", ENOENT, 0, pd::missing_folder_message},
            {"permission", EACCES, 0, pd::folder_permission_message},
            {"not permitted", EPERM, 0, pd::folder_permission_message},
            {"other", ELOOP, 0, pd::folder_unavailable_message},
            {"unlistable", 0, EACCES, pd::folder_permission_message},
        },
        [](const Case& c) {
            pd::FolderProbe probe{
                .canonicalize = [&](const std::string& path, std::string& out) {
                    out = path;
                    return c.canonical_error;
                },
                .inspect = [](const std::string&, bool& is_directory) {
                    is_directory = true;
                    return 0;
                },
                .open_directory = [&](const std::string&) { return c.open_error; },
            };
            auto folder = pd::validate_project_directory("/srv/app", std::nullopt, probe);
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error().message, c.expected);
        });
}

TEST(ProjectDirectory, DerivedEnvironmentNeedsOnlyAHost) {
    namespace pr = services::projects;
    EXPECT_EQ(pr::derive_project_environment("/srv", "  box  ", "", 2200),
              (pr::ProjectEnvironment{"ssh", "box", R"({"host":"box","port":2200,"user":""})"}));
    EXPECT_EQ(pr::derive_project_environment("/srv", "box", " dev ", 22),
              (pr::ProjectEnvironment{"ssh", "dev@box", R"({"host":"box","port":22,"user":"dev"})"}));
    EXPECT_EQ(pr::derive_project_environment("C:\\work", "", "", 22),
              (pr::ProjectEnvironment{"local-windows", "Windows", "{}"}));
    EXPECT_EQ(pr::derive_project_environment("/srv", " ", "dev", 22),
              (pr::ProjectEnvironment{"local-unix", "macOS", "{}"}));
}

}  // namespace
}  // namespace dovrel
