#include "core/domains/agent/custom_agents.hpp"

#include "base/text.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/db/sql_rows.hpp"
#include "core/files/filesystem_utils.hpp"
#include "core/services/agent_auth.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace dovrel::domains::custom_agents {
namespace {

namespace fs = std::filesystem;
using daemon::domains::internal_error;
using daemon::domains::invalid_args_error;

constexpr std::array<std::string_view, 5> permission_modes = {"default", "acceptEdits", "dontAsk", "bypassPermissions",
                                                              "plan"};
constexpr std::string_view marker_prefix = "<!-- dovrel:agent:";
constexpr std::string_view legacy_marker_prefix = "<!-- tamberlow:agent:";

Error fs_error(std::string_view context, const std::error_code& ec) {
    return internal_error(std::string(context) + ": " + ec.message());
}
Error fs_error(std::string_view context, std::string_view message) {
    return internal_error(std::string(context) + ": " + std::string(message));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

bool has_md_extension(const fs::path& p) { return lower(p.extension().string()) == ".md"; }

std::string path_text(const fs::path& p) { return text::decode_lossy_utf8(p.string()); }

// ------------------------------------------------------------ per-path locks

// Writers of one file (a definition or an AGENTS.md) take the stripe of its
// path; a fixed set of stripes bounds the locks however many paths come.
std::mutex& path_lock(const fs::path& p) {
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(p.string()) % stripes.size()];
}

std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// ------------------------------------------------------------ locations

std::optional<std::string> home_dir() {
    auto home = services::agent_auth::require_home_dir();
    if (!home) return std::nullopt;
    return *home;
}

Result<fs::path> resolve_managed_path(std::string_view text_path) {
    fs::path p(text_path);
    if (!p.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return std::unexpected(fs_error("resolve current directory", ec));
        p = cwd / p;
    }
    fs::path normal("/");
    for (const auto& part : p.relative_path()) {
        if (part == "." || part.empty()) continue;
        if (part == "..") {
            if (normal.has_relative_path()) normal = normal.parent_path();
            continue;
        }
        normal /= part;
    }
    std::error_code ec;
    if (fs::exists(normal, ec)) {
        auto canonical = fs::canonical(normal, ec);
        if (ec) return std::unexpected(fs_error("resolve managed agent path", ec));
        return canonical;
    }
    std::vector<fs::path> tail;
    fs::path ancestor = normal;
    while (!fs::exists(ancestor, ec)) {
        if (!ancestor.has_filename() || !ancestor.has_parent_path() || ancestor.parent_path() == ancestor) {
            return std::unexpected(invalid_args_error("managed agent path has no existing ancestor"));
        }
        tail.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    auto base = fs::canonical(ancestor, ec);
    if (ec) return std::unexpected(fs_error("resolve managed agent path ancestor", ec));
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) base /= *it;
    return base;
}

Result<fs::path> personal_agents_root() {
    auto home = home_dir();
    if (!home) return std::unexpected(invalid_args_error("home directory is unavailable"));
    return resolve_managed_path((fs::path(*home) / ".claude" / "agents").string());
}

bool is_inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

struct ManagedLocation {
    fs::path path;
    fs::path root;
    AgentScope scope;
};

// The project folders whose agents directories may be touched: the
// registered projects' folders and the request's own project path.
std::vector<fs::path> allowed_project_folders(std::optional<std::string_view> project_path) {
    std::vector<fs::path> out;
    auto add = [&](std::string_view raw) {
        if (text::is_blank(raw)) return;
        if (auto resolved = resolve_managed_path(text::trim(raw))) out.push_back(*resolved);
    };
    if (project_path) add(*project_path);
    if (auto pool = services::db_lifecycle::current_database()) {
        if (auto c = pool->get()) {
            constexpr db::RowColumn columns[] = {{"path", db::ColumnKind::text}};
            if (auto rows = db::select_json_rows(**c, "SELECT path FROM Project WHERE deleted_at IS NULL", {}, columns)) {
                for (const auto& row : *rows) {
                    if (const auto* p = json::find(row, "path"); p && p->is_string()) add(p->get_string());
                }
            }
        }
    }
    return out;
}

Result<ManagedLocation> validate_managed_path(std::string_view raw, std::string_view verb, bool refuse_root,
                                              std::optional<std::string_view> project_path) {
    if (text::is_blank(raw) || raw.find('\0') != std::string_view::npos) {
        return std::unexpected(invalid_args_error("managed agent path is required"));
    }
    auto path = resolve_managed_path(raw);
    if (!path) return std::unexpected(path.error());
    auto personal = personal_agents_root();
    if (!personal) return std::unexpected(personal.error());
    auto refuse = [&]() -> Error { return invalid_args_error("refusing to " + std::string(verb) + " root agents directory"); };
    const Error blocked = invalid_args_error("blocked " + std::string(verb) + " for path outside managed agents directories");
    if (is_inside(*path, *personal)) {
        if (refuse_root && *path == *personal) return std::unexpected(refuse());
        return ManagedLocation{*path, *personal, AgentScope::personal};
    }
    fs::path prefix;
    bool found = false;
    fs::path previous;
    for (const auto& part : *path) {
        prefix /= part;
        if (previous == ".claude" && part == "agents") {
            found = true;
            break;
        }
        previous = part;
    }
    if (!found) return std::unexpected(blocked);
    auto root = resolve_managed_path(prefix.string());
    if (!root) return std::unexpected(root.error());
    if (!is_inside(*path, *root)) return std::unexpected(blocked);
    // Only the agents directory of a known project folder is managed.
    const fs::path project = root->parent_path().parent_path();
    const auto allowed = allowed_project_folders(project_path);
    if (std::ranges::find(allowed, project) == allowed.end()) return std::unexpected(blocked);
    if (refuse_root && *path == *root) return std::unexpected(refuse());
    return ManagedLocation{*path, *root, AgentScope::project};
}

std::optional<fs::path> first_definition_in(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::ranges::sort(entries);
    for (const auto& e : entries) {
        std::error_code type_ec;
        if (fs::is_regular_file(e, type_ec) && has_md_extension(e)) return e;
    }
    return std::nullopt;
}

struct Definition {
    fs::path file;
    AgentFrontMatter front;
};

Result<Definition> read_definition(const fs::path& path) {
    std::error_code ec;
    fs::path file;
    if (fs::is_regular_file(path, ec)) {
        if (!has_md_extension(path)) return std::unexpected(invalid_args_error("agent definition must be a markdown file"));
        file = path;
    } else if (!fs::is_directory(path, ec)) {
        return std::unexpected(invalid_args_error("agent definition path does not exist"));
    } else {
        auto found = first_definition_in(path);
        if (!found) return std::unexpected(invalid_args_error("No agent definition file found"));
        file = *found;
    }
    auto content = read_text_file(file);
    if (!content) return std::unexpected(fs_error("read agent definition", "could not read the file"));
    if (!text::is_valid_utf8(*content)) return std::unexpected(fs_error("read agent definition", "stream did not contain valid UTF-8"));
    return Definition{file, parse_front_matter(*content)};
}

std::string fallback_name(const fs::path& file, const fs::path& agent_path) {
    const std::string stem = file.stem().string();
    if (text::is_valid_utf8(stem)) return stem;
    const std::string last = agent_path.filename().string();
    if (text::is_valid_utf8(last)) return last;
    return {};
}

std::string agent_name(const Definition& d, const fs::path& agent_path) {
    if (auto n = d.front.string_value("name"); n && !text::is_blank(*n)) return *n;
    return fallback_name(d.file, agent_path);
}

std::optional<std::string> model_of(const AgentFrontMatter& f) {
    auto m = f.string_value("model");
    if (m && !m->empty()) return m;
    return std::nullopt;
}

json::value optional_text(const std::optional<std::string>& s) { return s ? json::text_value(*s) : json::value(nullptr); }

json::array text_array(const std::vector<std::string>& items) {
    json::array out;
    for (const auto& i : items) out.push_back(json::text_value(i));
    return out;
}

json::array scan_agents_directory(const fs::path& dir, AgentScope scope) {
    struct Entry {
        fs::path path;
        bool is_dir;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        entries.push_back({it->path(), it->is_directory(type_ec) && !it->is_symlink(type_ec)});
    }
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.path.filename().string() < b.path.filename().string();
    });
    json::array out;
    std::vector<std::string> seen;
    for (const auto& e : entries) {
        std::error_code type_ec;
        fs::path file;
        if (fs::is_directory(e.path, type_ec)) {
            auto found = first_definition_in(e.path);
            if (!found) continue;
            file = *found;
        } else {
            if (!has_md_extension(e.path)) continue;
            file = e.path;
        }
        auto content = read_text_file(file);
        if (!content || !text::is_valid_utf8(*content)) continue;
        Definition d{file, parse_front_matter(*content)};
        std::string name = agent_name(d, e.path);
        if (name.empty() || std::ranges::find(seen, name) != seen.end()) continue;
        seen.push_back(name);
        json::object o;
        o.emplace("id", json::text_value(std::string(scope_text(scope)) + "/" + name));
        o.emplace("name", json::text_value(name));
        o.emplace("description", json::text_value(d.front.string_value("description").value_or("")));
        o.emplace("scope", json::text_value(scope_text(scope)));
        o.emplace("model", optional_text(model_of(d.front)));
        o.emplace("dirPath", json::text_value(path_text(e.path)));
        out.push_back(std::move(o));
    }
    return out;
}

Result<fs::path> codex_agents_file(const ManagedLocation& location) {
    if (location.scope == AgentScope::project) {
        const fs::path project = location.root.parent_path().parent_path();
        if (location.root.parent_path() == location.root || project == location.root.parent_path()) {
            return std::unexpected(invalid_args_error("project agents root has no project directory"));
        }
        return project / "AGENTS.md";
    }
    auto home = home_dir();
    if (!home) return std::unexpected(invalid_args_error("home directory is unavailable"));
    return fs::path(*home) / ".codex" / "AGENTS.md";
}

// ------------------------------------------------------------ argument records

// A member of an argument record given as an object (by name) or as an
// array (by position).
const json::value* member(const json::value& args, std::string_view name, std::size_t index) {
    if (const auto* o = args.if_object()) return json::find(*o, name);
    if (const auto* a = args.if_array()) return index < a->size() ? &(*a)[index] : nullptr;
    return nullptr;
}

Error missing(std::string_view name) { return invalid_args_error("missing field `" + std::string(name) + "`"); }
Error wrong_type(std::string_view name, const json::value& v, std::string_view expected) {
    return invalid_args_error("invalid type: " + json::describe_unexpected(v) + ", expected " + std::string(expected) +
                              " for `" + std::string(name) + "`");
}

Result<std::string> required_text(const json::value& args, std::string_view name, std::size_t index) {
    const auto* v = member(args, name, index);
    if (!v) return std::unexpected(missing(name));
    if (!v->is_string()) return std::unexpected(wrong_type(name, *v, "a string"));
    return std::string(v->get_string());
}

Result<std::optional<std::string>> optional_text_arg(const json::value& args, std::string_view name, std::size_t index) {
    const auto* v = member(args, name, index);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(wrong_type(name, *v, "a string"));
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::vector<std::string>> text_list(const json::value& args, std::string_view name, std::size_t index) {
    const auto* v = member(args, name, index);
    if (!v) return std::unexpected(missing(name));
    if (!v->is_array()) return std::unexpected(wrong_type(name, *v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return std::unexpected(wrong_type(name, item, "a string"));
        out.emplace_back(item.get_string());
    }
    return out;
}

Result<AgentConfig> decode_config(const json::value& v) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(wrong_type("config", v, "struct AgentConfig"));
    AgentConfig c;
    auto id = required_text(v, "id", 0);
    if (!id) return std::unexpected(id.error());
    c.id = *id;
    auto scope = required_text(v, "scope", 1);
    if (!scope) return std::unexpected(scope.error());
    if (*scope == "personal") c.scope = AgentScope::personal;
    else if (*scope == "project") c.scope = AgentScope::project;
    else return std::unexpected(invalid_args_error("unknown variant `" + *scope + "`, expected `personal` or `project`"));
    for (auto [field, name, index] : {std::tuple{&c.dir_path, "dirPath", 2}, std::tuple{&c.name, "name", 3},
                                      std::tuple{&c.description, "description", 4}}) {
        auto t = required_text(v, name, static_cast<std::size_t>(index));
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    auto model = optional_text_arg(v, "model", 5);
    if (!model) return std::unexpected(model.error());
    c.model = std::move(*model);
    auto tools = text_list(v, "tools", 6);
    if (!tools) return std::unexpected(tools.error());
    c.tools = std::move(*tools);
    auto denied = text_list(v, "disallowedTools", 7);
    if (!denied) return std::unexpected(denied.error());
    c.disallowed_tools = std::move(*denied);
    if (const auto* mode = member(v, "permissionMode", 8); mode && !mode->is_null()) {
        std::string name;
        if (mode->is_string()) name = std::string(mode->get_string());
        else if (mode->is_object() && mode->get_object().size() == 1) name = std::string(mode->get_object().begin()->key());
        if (std::ranges::find(permission_modes, name) == permission_modes.end()) {
            return std::unexpected(invalid_args_error("unknown variant `" + name +
                                                      "`, expected one of `default`, `acceptEdits`, `dontAsk`, "
                                                      "`bypassPermissions`, `plan`"));
        }
        c.permission_mode = name;
    }
    // The body of a written config is optional.
    auto body = optional_text_arg(v, "body", 9);
    if (!body) return std::unexpected(body.error());
    c.body = body->value_or("");
    return c;
}

// ------------------------------------------------------------ commands

Result<std::string> list_all(const json::value& args) {
    auto project = optional_text_arg(args, "projectPath", 0);
    if (!project) return std::unexpected(project.error());
    auto personal = personal_agents_root();
    if (!personal) return std::unexpected(personal.error());
    json::array all = scan_agents_directory(*personal, AgentScope::personal);
    if (*project && !text::is_blank(**project)) {
        auto resolved = resolve_managed_path(text::trim(**project));
        if (!resolved) return std::unexpected(resolved.error());
        for (auto& e : scan_agents_directory(*resolved / ".claude" / "agents", AgentScope::project)) all.push_back(std::move(e));
    }
    std::vector<json::value> sorted(all.begin(), all.end());
    std::ranges::stable_sort(sorted, [](const json::value& a, const json::value& b) {
        return std::string_view(a.at("name").get_string()) < std::string_view(b.at("name").get_string());
    });
    return json::write(json::array(sorted.begin(), sorted.end()));
}

Result<std::string> read_one(const json::value& args) {
    auto dir = required_text(args, "dirPath", 0);
    if (!dir) return std::unexpected(dir.error());
    auto location = validate_managed_path(*dir, "read", false, std::nullopt);
    if (!location) return std::unexpected(location.error());
    auto d = read_definition(location->path);
    if (!d) return std::unexpected(d.error());
    const std::string name = agent_name(*d, location->path);
    json::object o;
    o.emplace("id", json::text_value(std::string(scope_text(location->scope)) + "/" + name));
    o.emplace("scope", json::text_value(scope_text(location->scope)));
    o.emplace("dirPath", json::text_value(path_text(location->path)));
    o.emplace("name", json::text_value(name));
    o.emplace("description", json::text_value(d->front.string_value("description").value_or("")));
    o.emplace("model", optional_text(model_of(d->front)));
    o.emplace("tools", text_array(d->front.list_value("tools")));
    o.emplace("disallowedTools", text_array(d->front.list_value("disallowedTools")));
    std::optional<std::string> mode = d->front.string_value("permissionMode");
    if (mode) mode = std::string(text::trim(*mode));
    if (mode && std::ranges::find(permission_modes, *mode) == permission_modes.end()) mode.reset();
    o.emplace("permissionMode", optional_text(mode));
    o.emplace("body", json::text_value(d->front.body));
    return json::write(o);
}

std::expected<void, std::string> create_parent(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Rewrites AGENTS.md with `change` under the file's lock; failures are the
// caller's to ignore.
void update_mirror(const fs::path& file, const std::function<std::optional<std::string>(const std::string&)>& change) {
    std::lock_guard lock(path_lock(file));
    const std::string existing = read_text_file(file).value_or("");
    auto next = change(existing);
    if (!next) return;
    if (next->empty()) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return;
    }
    if (!create_parent(file)) return;
    (void)files::filesystem_utils::write_file_atomically(file, *next);
}

Result<std::string> write_one(const json::value& args) {
    const auto* config_value = member(args, "config", 0);
    if (!config_value) return std::unexpected(missing("config"));
    auto config = decode_config(*config_value);
    if (!config) return std::unexpected(config.error());
    auto project = optional_text_arg(args, "projectPath", 1);
    if (!project) return std::unexpected(project.error());

    const std::string name(text::trim(config->name));
    if (name.empty()) return std::unexpected(invalid_args_error("Agent name is required"));
    if (name.size() > max_agent_name_bytes) return std::unexpected(invalid_args_error("Agent name is too long"));
    if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string::npos ||
        name.find("-->") != std::string::npos) {
        return std::unexpected(invalid_args_error("Agent name contains invalid characters"));
    }
    fs::path target;
    if (!text::is_blank(config->dir_path)) {
        target = config->dir_path;
    } else if (config->scope == AgentScope::project) {
        if (!*project || text::is_blank(**project)) {
            return std::unexpected(invalid_args_error("Project path is required for project-scoped agents"));
        }
        auto resolved = resolve_managed_path(text::trim(**project));
        if (!resolved) return std::unexpected(resolved.error());
        target = *resolved / ".claude" / "agents" / (name + ".md");
    } else {
        auto personal = personal_agents_root();
        if (!personal) return std::unexpected(personal.error());
        target = *personal / (name + ".md");
    }
    const std::optional<std::string_view> project_view =
        *project ? std::optional<std::string_view>(**project) : std::nullopt;
    auto location = validate_managed_path(target.string(), "write", true, project_view);
    if (!location) return std::unexpected(location.error());
    if (location->scope != config->scope) {
        return std::unexpected(invalid_args_error("agent scope does not match its managed path"));
    }
    const std::string content = definition_content(*config, name);
    const fs::path file = has_md_extension(location->path) ? location->path : location->path / (name + ".md");
    if (!file.has_parent_path()) return std::unexpected(invalid_args_error("agent definition path has no parent"));
    if (auto made = create_parent(file); !made) return std::unexpected(fs_error("create agent definition directory", made.error()));
    {
        std::lock_guard lock(path_lock(file));
        if (auto written = files::filesystem_utils::write_file_atomically(file, content); !written) {
            return std::unexpected(fs_error("write agent definition", written.error()));
        }
    }
    if (auto mirror = codex_agents_file(*location)) {
        update_mirror(*mirror, [&](const std::string& existing) -> std::optional<std::string> {
            return mirror_section_added(existing, name, config->description, config->body);
        });
    }
    return std::string("null");
}

Result<std::string> delete_one(const json::value& args) {
    auto dir = required_text(args, "dirPath", 0);
    if (!dir) return std::unexpected(dir.error());
    auto project = optional_text_arg(args, "projectPath", 1);
    if (!project) return std::unexpected(project.error());
    const std::optional<std::string_view> project_view =
        *project ? std::optional<std::string_view>(**project) : std::nullopt;
    auto location = validate_managed_path(*dir, "delete", true, project_view);
    if (!location) return std::unexpected(location.error());
    std::optional<std::string> name;
    if (auto d = read_definition(location->path)) {
        if (auto n = agent_name(*d, location->path); !n.empty()) name = std::move(n);
    }
    std::error_code ec;
    const auto status = fs::symlink_status(location->path, ec);
    if (ec && status.type() != fs::file_type::not_found) return std::unexpected(fs_error("inspect agent definition path", ec));
    if (status.type() == fs::file_type::directory) {
        fs::remove_all(location->path, ec);
        if (ec) return std::unexpected(fs_error("delete agent definition directory", ec));
    } else if (status.type() != fs::file_type::not_found) {
        std::lock_guard lock(path_lock(location->path));
        fs::remove(location->path, ec);
        if (ec) return std::unexpected(fs_error("delete agent definition file", ec));
    }
    if (name) {
        if (auto mirror = codex_agents_file(*location)) {
            update_mirror(*mirror, [&](const std::string& existing) { return mirror_section_removed(existing, *name); });
        }
    }
    return std::string("null");
}

// The first marker pair of `name` present in order: the current one, then
// the older one. [begin, end of end marker).
std::optional<std::pair<std::size_t, std::size_t>> find_section(std::string_view text, std::string_view name) {
    for (auto prefix : {marker_prefix, legacy_marker_prefix}) {
        const std::string begin = std::string(prefix) + std::string(name) + ":begin -->";
        const std::string end = std::string(prefix) + std::string(name) + ":end -->";
        const auto b = text.find(begin);
        const auto e = text.find(end);
        if (b != std::string_view::npos && e != std::string_view::npos && b < e) return std::pair{b, e + end.size()};
    }
    return std::nullopt;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == '\f' ||
                          s.back() == '\v')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// ------------------------------------------------------------ file format

std::optional<std::string> AgentFrontMatter::string_value(std::string_view key) const {
    auto it = fields.find(std::string(key));
    if (it == fields.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}

std::vector<std::string> AgentFrontMatter::list_value(std::string_view key) const {
    auto it = fields.find(std::string(key));
    if (it == fields.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) return {};
    return std::get<std::vector<std::string>>(it->second);
}

std::string unquote_value(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
        std::string out;
        const std::string_view inner = t.substr(1, t.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            out += inner[i];
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
        }
        return out;
    }
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        auto decoded = json::read(t);
        if (decoded && decoded->is_string()) return std::string(decoded->get_string());
        return std::string(t.substr(1, t.size() - 2));
    }
    return std::string(t);
}

std::string yaml_single_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

std::string collapse_blank_lines(std::string text) {
    for (std::size_t at; (at = text.find("\n\n\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

AgentFrontMatter parse_front_matter(std::string_view content) {
    AgentFrontMatter out;
    std::string normal;
    normal.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        normal += content[i];
    }
    std::string_view rest = normal;
    const auto start = rest.find_first_not_of(" \t\n\r\f\v");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    if (!rest.starts_with("---")) {
        out.body = std::string(content);
        return out;
    }
    rest.remove_prefix(3);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) {
        out.body = std::string(content);
        return out;
    }
    const std::string_view block = rest.substr(0, close);
    std::string_view body = rest.substr(close + 4);
    if (body.starts_with('\n')) body.remove_prefix(1);
    // The writer puts one blank line between the block and the body; read
    // back, it is no part of the body (else each save would add one).
    if (body.starts_with('\n')) body.remove_prefix(1);
    out.body = std::string(body);

    std::optional<std::string> pending;
    std::vector<std::string> items;
    auto store_pending = [&] {
        if (pending) out.fields[*pending] = std::move(items);
        pending.reset();
        items.clear();
    };
    std::size_t pos = 0;
    while (pos <= block.size()) {
        auto nl = block.find('\n', pos);
        if (nl == std::string_view::npos) nl = block.size();
        const std::string_view raw = block.substr(pos, nl - pos);
        pos = nl + 1;
        const std::string_view line = text::trim(raw);
        if (pending && !raw.empty() && (raw.front() == ' ' || raw.front() == '\t') && line.starts_with('-')) {
            const std::string_view item = text::trim(line.substr(1));
            if (!item.empty()) items.push_back(unquote_value(item));
            continue;
        }
        store_pending();
        if (line.empty() || line.starts_with('#')) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(text::trim(line.substr(0, colon)));
        const std::string_view value = text::trim(line.substr(colon + 1));
        if (value.empty()) {
            pending = std::move(key);
        } else if (value.front() == '[' && value.back() == ']' && value.size() >= 2) {
            std::vector<std::string> list;
            const std::string_view inner = value.substr(1, value.size() - 2);
            if (!text::is_blank(inner)) {
                std::size_t p = 0;
                while (true) {
                    const auto comma = inner.find(',', p);
                    list.push_back(unquote_value(inner.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p)));
                    if (comma == std::string_view::npos) break;
                    p = comma + 1;
                }
            }
            out.fields[key] = std::move(list);
        } else {
            out.fields[key] = unquote_value(value);
        }
    }
    store_pending();
    return out;
}

std::string_view scope_text(AgentScope scope) { return scope == AgentScope::personal ? "personal" : "project"; }

std::string definition_content(const AgentConfig& c, std::string_view name) {
    std::vector<std::string> lines;
    lines.push_back("name: " + yaml_single_quote(name));
    lines.push_back("description: " + yaml_single_quote(c.description));
    if (c.model && !text::is_blank(*c.model)) lines.push_back("model: " + yaml_single_quote(text::trim(*c.model)));
    for (auto [key, list] : {std::pair{"tools", &c.tools}, std::pair{"disallowedTools", &c.disallowed_tools}}) {
        if (list->empty()) continue;
        lines.push_back(std::string(key) + ":");
        for (const auto& item : *list) lines.push_back("  - " + yaml_single_quote(item));
    }
    if (c.permission_mode) lines.push_back("permissionMode: " + yaml_single_quote(*c.permission_mode));
    std::string out = "---\n";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    std::string_view body = c.body;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
    out += "\n---\n\n";
    out += body;
    out += '\n';
    return out;
}

std::string mirror_section_added(std::string_view existing, std::string_view name, std::string_view description,
                                 std::string_view body) {
    std::string section = std::string(marker_prefix) + std::string(name) + ":begin -->\n## Agent: " + std::string(name);
    if (!description.empty()) section += "\n> " + std::string(description) + "\n";
    if (!body.empty()) section += "\n" + std::string(body) + "\n";
    section += "\n" + std::string(marker_prefix) + std::string(name) + ":end -->";
    if (auto found = find_section(existing, name)) {
        return collapse_blank_lines(std::string(existing.substr(0, found->first)) + section +
                                    std::string(existing.substr(found->second)));
    }
    if (text::is_blank(existing)) return section + "\n";
    return std::string(trim_end(existing)) + "\n\n" + section + "\n";
}

std::optional<std::string> mirror_section_removed(std::string_view existing, std::string_view name) {
    auto found = find_section(existing, name);
    if (!found) return std::nullopt;
    const std::string rest = std::string(existing.substr(0, found->first)) + std::string(existing.substr(found->second));
    const std::string_view trimmed = text::trim(rest);
    if (trimmed.empty()) return std::string();
    return std::string(trimmed) + "\n";
}

Result<std::string> handle(std::string_view command, const json::value& args) {
    if (command == "customAgentsListAll") return list_all(args);
    if (command == "customAgentsRead") return read_one(args);
    if (command == "customAgentsWrite") return write_one(args);
    if (command == "customAgentsDelete") return delete_one(args);
    return std::unexpected(invalid_args_error("unknown custom agents command: " + std::string(command)));
}

}  // namespace dovrel::domains::custom_agents
