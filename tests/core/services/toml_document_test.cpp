// The TOML document: the grammar it accepts and refuses, lookups, and edits
// that leave every byte outside the edit as it was.

#include "core/services/toml_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel {
namespace {

namespace toml = services::toml_document;
using Kind = toml::Node::Kind;

constexpr std::string_view config = R"(# Codex configuration
model = "o4"   # the default model
approval_policy = 'on-request'
timeout = 1_000
ratio = 6.5e-1
started = 1979-05-27 07:32:00Z
tags = [ "a", 'b',
  # a comment inside
  [1, 2], ]
notes = """
two \
   lines"""

[mcp_servers.docs]
command = "npx"
env = { KEY = "v", nested.deep = true }

[projects."/srv/app"]
trust_level = "untrusted"

[[profiles]]
name = "one"
[[profiles]]
name = "two"
)";

TEST(TomlDocument, ReadsTheGrammarAndFindsValues) {
    auto doc = toml::parse(std::string(config));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->find({"model"})->text, "o4");
    EXPECT_EQ(doc->find({"approval_policy"})->text, "on-request");
    EXPECT_EQ(doc->find({"timeout"})->kind, Kind::scalar);
    EXPECT_EQ(doc->find({"notes"})->text, "two lines");
    EXPECT_EQ(doc->find({"tags"})->items.size(), 3u);
    EXPECT_EQ(doc->find({"mcp_servers", "docs", "env", "nested", "deep"})->text, "true");
    EXPECT_EQ(doc->find({"projects", "/srv/app", "trust_level"})->text, "untrusted");
    EXPECT_EQ(doc->find({"profiles"})->items.size(), 2u);
    EXPECT_EQ(doc->find({"projects", "/other"}), nullptr);
}

TEST(TomlDocument, RefusesDocumentsThatDoNotRead) {
    for (std::string text : {
             "a = 1\na = 2\n",              // a key twice
             "[t]\n[t]\n",                  // a table twice
             "a = \"open\n",                // unterminated string
             "a = nope\n",                  // no such value
             "a = 1 b = 2\n",               // two pairs on a line
             "a = { b = 1 }\n[a]\n",        // an inline table reopened
             "a = \"\\q\"\n",               // unknown escape
             "[a\n",                        // unterminated header
             "a.b = 1\n[a]\n",              // a dotted table reopened
         }) {
        EXPECT_FALSE(toml::parse(text)) << text;
    }
}

TEST(TomlDocument, EditsKeepEveryOtherByte) {
    auto doc = toml::parse(std::string(config));
    ASSERT_TRUE(doc);
    // An existing value is replaced in place.
    ASSERT_TRUE(doc->set_string({"projects", "/srv/app"}, "trust_level", "trusted"));
    std::string expected(config);
    expected.replace(expected.find("\"untrusted\""), 11, "\"trusted\"");
    EXPECT_EQ(doc->text(), expected);
    // A key is added under the table's header.
    ASSERT_TRUE(doc->set_string({"mcp_servers", "docs"}, "cwd", "/tmp"));
    expected.insert(expected.find("command = \"npx\""), "cwd = \"/tmp\"\n");
    EXPECT_EQ(doc->text(), expected);
    // A missing table is appended.
    ASSERT_TRUE(doc->set_string({"projects", "/srv/new"}, "trust_level", "trusted"));
    EXPECT_EQ(doc->text(), expected + "\n[projects.\"/srv/new\"]\ntrust_level = \"trusted\"\n");
}

TEST(TomlDocument, KeysThatLookLikeSyntaxStayKeys) {
    auto doc = toml::parse("[projects]\n");
    ASSERT_TRUE(doc);
    const std::string hostile = "/x\"]\n[evil]\nrun = \"sh\" #\\\t\x7f";
    ASSERT_TRUE(doc->set_string({"projects", hostile}, "trust_level", "trusted")) << doc->text();
    EXPECT_EQ(doc->find({"projects", hostile, "trust_level"})->text, "trusted");
    EXPECT_EQ(doc->find({"evil"}), nullptr);
    EXPECT_EQ(doc->root().members.size(), 1u);
    EXPECT_EQ(toml::key_text("plain_key-1"), "plain_key-1");
    EXPECT_EQ(toml::key_text("a.b"), "\"a.b\"");
}

TEST(TomlDocument, RefusesEditsThatCannotBeMadeInPlace) {
    for (std::string text : {"projects = \"x\"\n", "projects = { a = 1 }\n", "[[projects]]\n"}) {
        auto doc = toml::parse(text);
        ASSERT_TRUE(doc) << text;
        EXPECT_FALSE(doc->set_string({"projects", "/srv"}, "trust_level", "trusted")) << text;
        EXPECT_EQ(doc->text(), text);
    }
}

}  // namespace
}  // namespace dovrel
