#pragma once
// A TOML document read for lookups and edited as text, so that everything a
// person wrote (comments, spacing, order, quoting) stays byte for byte
// outside the places an edit touches. Used for the agent CLIs' TOML
// configuration files.
//
//   auto doc = toml_document::parse(text);              // the whole TOML 1.0 grammar is checked
//   const auto* level = doc->find({"projects", "/srv/app", "trust_level"});
//   doc->set_string({"projects", "/srv/app"}, "trust_level", "trusted");  // edits doc->text()
//
// Values are kept as a tree of tables, arrays, strings and other scalars
// (numbers, booleans and date-times keep only their source text). Edits
// replace a value in place, add a key under a table's header line, or append
// a new table at the end; they never reformat. After an edit the new text is
// parsed again, so an edit can never leave a document that does not read.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::toml_document {

struct Node {
    enum class Kind { table, array, string, scalar };
    Kind kind = Kind::table;
    std::string text;  // string: its value; scalar: its source text
    std::map<std::string, std::unique_ptr<Node>, std::less<>> members;  // table
    std::vector<std::unique_ptr<Node>> items;                            // array
    // How a table came to be: a `[header]` line, an inline `{ }` value, an
    // array of tables `[[header]]` element, or implicitly (a dotted key or a
    // header below it).
    enum class Origin { implicit, header, inline_value, dotted, array_element };
    Origin origin = Origin::implicit;
    bool array_of_tables = false;      // array: made by `[[header]]`
    std::size_t header_end = 0;        // header table: offset just past its header line
    std::size_t value_begin = 0;       // value of a key: its source span
    std::size_t value_end = 0;
};

class Document {
public:
    const std::string& text() const { return text_; }
    const Node& root() const { return *root_; }
    // The node at a key path, or null.
    const Node* find(std::initializer_list<std::string_view> path) const;
    const Node* find(const std::vector<std::string>& path) const;

    // Sets `key` of the table at `table_path` to a basic string: replaces an
    // existing value, adds the key under the table's header, or appends a
    // new `[table]` with the key. Fails (the document unchanged) when the
    // path crosses a value that is not a table, or the table was written in
    // a form that cannot take another key in place (inline or dotted).
    std::expected<void, std::string> set_string(const std::vector<std::string>& table_path, std::string_view key,
                                                 std::string_view value);

private:
    friend std::expected<Document, std::string> parse(std::string text);
    std::string text_;
    std::unique_ptr<Node> root_;
};

// Reads a whole document; the failure names the reason and the line.
std::expected<Document, std::string> parse(std::string text);

// A key as TOML text: bare when it is made of A-Z a-z 0-9 _ -, otherwise a
// basic string with every quote, backslash and control character escaped.
std::string key_text(std::string_view key);
// A basic string literal with the escapes above.
std::string basic_string(std::string_view value);

}  // namespace dovrel::services::toml_document
