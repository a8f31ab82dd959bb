// Custom agents: the definition format and the AGENTS.md mirror byte for
// byte, and the four commands against a private home and project folders,
// with the confinement of the paths the desktop sends.

#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/agent/custom_agents.hpp"
#include "tests/support/cases.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dovrel::domains::custom_agents {
namespace {

namespace fs = std::filesystem;
using dovrel::testing::ScopedEnv;
using dovrel::testing::TempDir;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string answer(std::string_view command, const json::value& args) {
    auto r = agent::dispatch_agent_command(command, json::write(args));
    return r ? *r : "error: " + r.error().message;
}

json::object config(std::string name, std::string scope = "personal", std::string dir = "") {
    return json::object{{"id", "x"},
                        {"scope", json::text_value(scope)},
                        {"dirPath", json::text_value(dir)},
                        {"name", json::text_value(name)},
                        {"description", "Reviews O'Neil's code"},
                        {"model", " sonnet "},
                        {"tools", json::array{"Read", "Grep"}},
                        {"disallowedTools", json::array()},
                        {"permissionMode", "plan"},
                        {"body", "Be terse.\n\n"}};
}

TEST(AgentDefinitionFormat, WrittenBytesAndReadBack) {
    AgentConfig c;
    c.description = "O'Neil";
    c.model = " opus ";
    c.tools = {"Read", "it's"};
    c.disallowed_tools = {"Bash"};
    c.permission_mode = "acceptEdits";
    c.body = "Line one\r\n\n";
    const std::string content = definition_content(c, "rev");
    EXPECT_EQ(content,
              "---\nname: 'rev'\ndescription: 'O''Neil'\nmodel: 'opus'\ntools:\n  - 'Read'\n  - 'it''s'\n"
              "disallowedTools:\n  - 'Bash'\npermissionMode: 'acceptEdits'\n---\n\nLine one\n");
    AgentConfig bare;
    EXPECT_EQ(definition_content(bare, "a"), "---\nname: 'a'\ndescription: ''\n---\n\n\n");

    auto f = parse_front_matter(content);
    EXPECT_EQ(f.string_value("description"), "O'Neil");
    EXPECT_EQ(f.list_value("tools"), (std::vector<std::string>{"Read", "it's"}));
    EXPECT_EQ(f.body, "Line one\n");

    struct Case {
        std::string_view name;
        std::string content;
        std::string key;
        std::variant<std::string, std::vector<std::string>, std::monostate> expected;
        std::string body;
    };
    using L = std::vector<std::string>;
    testing::for_each_case<Case>(
        {
            {"blank lines before", "\n\n---\nname: a\n---\nbody", "name", std::string("a"), "body"},
            {"text first: all body", "x\n---\nname: a\n---\n", "name", std::monostate{}, "x\n---\nname: a\n---\n"},
            {"empty block is body", "---\n---\nbody", "name", std::monostate{}, "---\n---\nbody"},
            {"json escapes", "---\nd: \"a\\nb\"\n---\n", "d", std::string("a\nb"), ""},
            {"lone quote", "---\nd: '\n---\n", "d", std::string("'"), ""},
            {"unindented items", "---\ntools:\n- a\n---\n", "tools", L{}, ""},
            {"inline list", "---\ntools: [a, 'b']\n---\n", "tools", L{"a", "b"}, ""},
            {"comma text is no list", "---\ntools: a, b\n---\n", "tools", std::string("a, b"), ""},
            {"later key wins", "---\nname: a\nname: b\n---\n", "name", std::string("b"), ""},
            {"crlf", "---\r\nname: a\r\n---\r\nx\r\n", "name", std::string("a"), "x\n"},
            {"one blank line after the block", "---\nname: a\n---\n\n\nx", "name", std::string("a"), "\nx"},
        },
        [](const Case& c) {
            auto f = parse_front_matter(c.content);
            EXPECT_EQ(f.body, c.body);
            if (auto* s = std::get_if<std::string>(&c.expected)) EXPECT_EQ(f.string_value(c.key), *s);
            else if (auto* l = std::get_if<L>(&c.expected)) EXPECT_EQ(f.list_value(c.key), *l);
            else EXPECT_TRUE(f.fields.empty());
        });
}

TEST(AgentDefinitionFormat, MirrorSectionUpdates) {
    const std::string once = mirror_section_added("", "rev", "Reviews", "Be terse.\n");
    EXPECT_EQ(once, "<!-- dovrel:agent:rev:begin -->\n## Agent: rev\n> Reviews\n\nBe terse.\n\n\n<!-- dovrel:agent:rev:end -->\n");
    EXPECT_EQ(mirror_section_added("", "a", "", ""), "<!-- dovrel:agent:a:begin -->\n## Agent: a\n<!-- dovrel:agent:a:end -->\n");
    // Saving twice keeps one section, its blank runs collapsed.
    const std::string twice = mirror_section_added("# Mine  \n\n" + once, "rev", "Reviews", "Be terse.\n");
    EXPECT_EQ(twice, "# Mine  \n\n<!-- dovrel:agent:rev:begin -->\n## Agent: rev\n> Reviews\n\nBe terse.\n\n<!-- dovrel:agent:rev:end -->\n");
    EXPECT_EQ(mirror_section_added("# Mine \n\n\n", "a", "", ""),
              "# Mine\n\n<!-- dovrel:agent:a:begin -->\n## Agent: a\n<!-- dovrel:agent:a:end -->\n");
    const std::string legacy = "top\n<!-- tamberlow:agent:a:begin -->\nold\n<!-- tamberlow:agent:a:end -->\n";
    EXPECT_EQ(mirror_section_added(legacy, "a", "", ""), "top\n<!-- dovrel:agent:a:begin -->\n## Agent: a\n<!-- dovrel:agent:a:end -->\n");

    EXPECT_EQ(mirror_section_removed(once, "rev"), "");
    EXPECT_EQ(mirror_section_removed("top\n" + once, "rev"), "top\n");
    EXPECT_EQ(mirror_section_removed(once, "other"), std::nullopt);
}

class CustomAgentsTest : public ::testing::Test {
protected:
    fs::path home() const { return dir_ / "home"; }
    fs::path project() const { return dir_ / "proj"; }
    fs::path personal_root() const { return home() / ".claude/agents"; }

    TempDir dir_;
    ScopedEnv h_{"HOME", (dir_ / "home").string()};
};

TEST_F(CustomAgentsTest, SaveListReadDelete) {
    fs::create_directories(home());
    EXPECT_EQ(answer("customAgentsListAll", json::object{}), "[]");
    EXPECT_EQ(answer("customAgentsWrite", json::object{{"config", config("  reviewer ")}}), "null");
    const auto file = personal_root() / "reviewer.md";
    EXPECT_EQ(read_text(file),
              "---\nname: 'reviewer'\ndescription: 'Reviews O''Neil''s code'\nmodel: 'sonnet'\ntools:\n  - 'Read'\n"
              "  - 'Grep'\npermissionMode: 'plan'\n---\n\nBe terse.\n");
    const std::string mirror = read_text(home() / ".codex/AGENTS.md");
    EXPECT_TRUE(mirror.starts_with("<!-- dovrel:agent:reviewer:begin -->\n")) << mirror;

    // The same agent in a project: listed after the personal one.
    fs::create_directories(project());
    EXPECT_EQ(answer("customAgentsWrite",
                     json::object{{"config", config("reviewer", "project")}, {"projectPath", project().string() + " "}}),
              "null");
    EXPECT_TRUE(fs::exists(project() / ".claude/agents/reviewer.md"));
    EXPECT_TRUE(fs::exists(project() / "AGENTS.md"));
    auto listed = json::read(answer("customAgentsListAll", json::object{{"projectPath", project().string()}})).value();
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(listed.at(0).at("id"), "personal/reviewer");
    EXPECT_EQ(listed.at(1).at("id"), "project/reviewer");
    EXPECT_EQ(listed.at(0).at("model"), "sonnet");

    auto read = json::read(answer("customAgentsRead", json::object{{"dirPath", personal_root().string()}})).value();
    EXPECT_EQ(json::write(read),
              "{\"id\":\"personal/reviewer\",\"scope\":\"personal\",\"dirPath\":\"" + fs::canonical(personal_root()).string() +
                  "\",\"name\":\"reviewer\",\"description\":\"Reviews O'Neil's code\",\"model\":\"sonnet\","
                  "\"tools\":[\"Read\",\"Grep\"],\"disallowedTools\":[],\"permissionMode\":\"plan\",\"body\":\"Be terse.\\n\"}");

    // A save through dirPath rewrites that file, whatever the new name.
    EXPECT_EQ(answer("customAgentsWrite", json::object{{"config", config("critic", "personal", file.string())}}), "null");
    EXPECT_TRUE(read_text(file).starts_with("---\nname: 'critic'\n"));

    EXPECT_EQ(answer("customAgentsDelete", json::object{{"dirPath", file.string()}}), "null");
    EXPECT_FALSE(fs::exists(file));
    // The reviewer section stays (the file named it critic), critic's is gone.
    EXPECT_EQ(read_text(home() / ".codex/AGENTS.md"), mirror);
    EXPECT_EQ(answer("customAgentsDelete", json::object{{"dirPath", file.string()}}), "null");
    EXPECT_EQ(answer("customAgentsWrite", json::object{{"config", config("solo")}}), "null");
    fs::remove(home() / ".codex/AGENTS.md");
    EXPECT_EQ(answer("customAgentsWrite", json::object{{"config", config("solo")}}), "null");
    EXPECT_EQ(answer("customAgentsDelete", json::object{{"dirPath", (personal_root() / "solo.md").string()}}), "null");
    EXPECT_FALSE(fs::exists(home() / ".codex/AGENTS.md"));
}

TEST_F(CustomAgentsTest, RefusalsAndConfinement) {
    fs::create_directories(personal_root());
    fs::create_directories(dir_ / "elsewhere/.claude/agents");
    fs::create_directories(home() / ".ssh");
    fs::create_directory_symlink(home() / ".ssh", personal_root() / "link");
    const std::string other = (dir_ / "elsewhere/.claude/agents").string();
    struct Case {
        std::string_view name;
        std::string command;
        json::value args;
        std::string expected;
    };
    testing::for_each_case<Case>(
        {
            {"128-byte name", "customAgentsWrite", json::object{{"config", config(std::string(128, 'n'))}}, "null"},
            {"129-byte name", "customAgentsWrite", json::object{{"config", config(std::string(129, 'n'))}},
             "error: Agent name is too long"},
            {"blank name", "customAgentsWrite", json::object{{"config", config("  ")}}, "error: Agent name is required"},
            {"marker text", "customAgentsWrite", json::object{{"config", config("a-->b")}},
             "error: Agent name contains invalid characters"},
            {"dotdot", "customAgentsWrite", json::object{{"config", config("..")}},
             "error: Agent name contains invalid characters"},
            {"project without path", "customAgentsWrite", json::object{{"config", config("a", "project")}},
             "error: Project path is required for project-scoped agents"},
            {"scope mismatch", "customAgentsWrite",
             json::object{{"config", config("a", "personal", other + "/a.md")}, {"projectPath", (dir_ / "elsewhere").string()}},
             "error: agent scope does not match its managed path"},
            {"unregistered project", "customAgentsWrite", json::object{{"config", config("a", "project", other + "/a.md")}},
             "error: blocked write for path outside managed agents directories"},
            {"unregistered project delete", "customAgentsDelete", json::object{{"dirPath", other}},
             "error: blocked delete for path outside managed agents directories"},
            {"escape by dotdot", "customAgentsRead",
             json::object{{"dirPath", (personal_root() / "../../.ssh/id").string()}},
             "error: blocked read for path outside managed agents directories"},
            {"escape by link", "customAgentsRead", json::object{{"dirPath", (personal_root() / "link/id").string()}},
             "error: blocked read for path outside managed agents directories"},
            {"root write", "customAgentsDelete", json::object{{"dirPath", personal_root().string()}},
             "error: refusing to delete root agents directory"},
            {"empty path", "customAgentsRead", json::object{{"dirPath", " "}}, "error: managed agent path is required"},
            {"missing member", "customAgentsRead", json::object{}, "error: missing field `dirPath`"},
            {"array form", "customAgentsRead", json::array{(personal_root() / "none.md").string()},
             "error: agent definition path does not exist"},
            {"not markdown", "customAgentsRead", json::object{{"dirPath", (personal_root() / "x.txt").string()}},
             "error: agent definition path does not exist"},
        },
        [](const Case& c) { EXPECT_EQ(answer(c.command, c.args), c.expected); });
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere/.claude/agents/a.md"));
    EXPECT_EQ(fs::directory_iterator(home() / ".ssh"), fs::directory_iterator());
}

}  // namespace
}  // namespace dovrel::domains::custom_agents
