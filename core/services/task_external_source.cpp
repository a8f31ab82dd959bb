#include "core/services/task_external_source.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/sqlite/connection.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace dovrel::services::task_external_source {
namespace {

using tasks::trim_to_option;

constexpr std::string_view log_target = "dovrel_core::services::task_external_source";
constexpr std::string_view github_kind = "github_issue";
constexpr std::string_view linear_kind = "linear_issue";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::string_view> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return std::nullopt;
}

// Parses and normalises: scheme and host in lower case, the scheme's default
// port dropped, "/" for an empty path of a special scheme. Special schemes
// other than file need a host. User information is refused.
std::optional<boost::urls::url> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    try {
        boost::urls::url url(*parsed);
        if (url.has_userinfo()) return std::nullopt;
        const std::string scheme = lower(url.scheme());
        url.set_scheme(scheme);
        const bool special = is_special_scheme(scheme);
        if (special && scheme != "file" && (!url.has_authority() || url.encoded_host().empty())) return std::nullopt;
        if (url.has_authority()) {
            if (url.host_type() == boost::urls::host_type::name) {
                const std::string host = lower(url.encoded_host());
                url.set_encoded_host(boost::urls::pct_string_view(host));
            }
            if (url.has_port()) {
                const auto port = default_port(scheme);
                if (url.port().empty() || (port && url.port() == *port)) url.remove_port();
            }
        }
        if (special && url.encoded_path().empty()) url.set_encoded_path("/");
        return url;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<std::string, std::string> required_text(const std::string& value, std::string_view field) {
    auto trimmed = trim_to_option(std::string_view(value));
    if (!trimmed) return std::unexpected(fmt::format("{} must not be empty", field));
    return std::move(*trimmed);
}

Result<std::optional<std::string>, std::string> optional_url(const std::optional<std::string>& value,
                                                             std::string_view field) {
    auto trimmed = trim_to_option(value);
    if (!trimmed) return std::optional<std::string>();
    auto url = serialize_url(*trimmed);
    if (!url) return std::unexpected(fmt::format("{} must be a valid URL", field));
    return url;
}

std::string_view kind_label(std::string_view kind) {
    if (kind == github_kind) return "GitHub issue";
    if (kind == linear_kind) return "Linear issue";
    return kind;
}

bool is_integer_one(const json::value* v) {
    if (v == nullptr) return false;
    if (v->is_int64()) return v->get_int64() == 1;
    if (v->is_uint64()) return v->get_uint64() == 1;
    return false;
}

std::optional<std::uint64_t> positive_integer(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
    if (v->is_uint64() && v->get_uint64() > 0) return v->get_uint64();
    return std::nullopt;
}

bool has_exact_members(const json::object& o, std::initializer_list<std::string_view> names) {
    if (o.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return json::find(o, n) != nullptr; });
}

Result<void, std::string> apply_github_rules(TaskExternalSource& source) {
    const std::string_view label = kind_label(source.kind);
    json::object& metadata = source.metadata;
    if (!has_exact_members(metadata,
                           {"version", "issueNumber", "repositoryFullName", "repositoryId", "workspaceRepositoryId"})) {
        return std::unexpected(fmt::format("{} metadata has an invalid shape", label));
    }
    if (!is_integer_one(json::find(metadata, "version"))) {
        return std::unexpected(fmt::format("{} metadata requires version 1", label));
    }
    const auto issue_number = positive_integer(json::find(metadata, "issueNumber"));
    if (!issue_number) return std::unexpected(std::string("GitHub issue metadata requires a positive issueNumber"));
    for (std::string_view member : {"repositoryFullName", "repositoryId", "workspaceRepositoryId"}) {
        const json::value* v = json::find(metadata, member);
        if (v == nullptr || !v->is_string() || text::is_blank(std::string_view(v->get_string()))) {
            return std::unexpected(fmt::format("GitHub issue metadata requires {}", member));
        }
        const std::string trimmed(text::trim(std::string_view(v->get_string())));
        metadata[boost::json::string_view(member.data(), member.size())] = json::text_value(trimmed);
    }
    auto from_id = parse_github_issue_url(source.external_id);
    if (!from_id) return std::unexpected(from_id.error());
    if (!source.url) return std::unexpected(std::string("GitHub issue sources require a URL"));
    auto from_url = parse_github_issue_url(*source.url);
    if (!from_url) return std::unexpected(from_url.error());
    if (from_id->url != from_url->url) {
        return std::unexpected(std::string("GitHub issue external id and URL must identify the same issue"));
    }
    if (from_id->repository_full_name != from_url->repository_full_name ||
        from_id->issue_number != from_url->issue_number) {
        return std::unexpected(std::string("GitHub issue URL identities conflict"));
    }
    if (std::string_view(json::find(metadata, "repositoryFullName")->get_string()) != from_url->repository_full_name) {
        return std::unexpected(std::string("GitHub repository metadata does not match the issue URL"));
    }
    if (*issue_number != from_url->issue_number) {
        return std::unexpected(std::string("GitHub issue number metadata does not match the issue URL"));
    }
    source.external_id = from_url->url;
    source.url = from_url->url;
    return {};
}

std::string type_error(const json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_unexpected(v), expected);
}

Result<std::string, std::string> decode_string(const json::value& v) {
    if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
    return std::string(v.get_string());
}

Result<std::optional<std::string>, std::string> decode_optional_string(const json::value* v) {
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
    return std::optional<std::string>(std::string(v->get_string()));
}

void warn(std::string_view message, std::string_view task_id) {
    log::event(log::Level::warn, log_target, message, {{"task_id", json::text_value(task_id)}});
}

std::string ids_json(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::write_string(out, ids[i]);
    }
    out.push_back(']');
    return out;
}

DbResult<std::unordered_map<std::string, std::uint64_t>> count_by_id(sqlite::Connection& connection,
                                                                    std::string_view sql,
                                                                    const std::vector<std::string>& task_ids) {
    std::unordered_map<std::string, std::uint64_t> counts;
    if (task_ids.empty()) return counts;
    // Every task list runs both counts: the statements stay prepared.
    auto statement = connection.prepare_cached(sql);
    if (!statement) return std::unexpected(DbError::from_statement(statement.error()));
    if (auto bound = (*statement)->bind_text(1, ids_json(task_ids)); !bound) {
        return std::unexpected(DbError::from_statement(bound.error()));
    }
    while (true) {
        auto stepped = (*statement)->step();
        if (!stepped) return std::unexpected(DbError::from_statement(stepped.error()));
        if (!*stepped) break;
        counts[(*statement)->column_text(0)] = static_cast<std::uint64_t>((*statement)->column_int(1));
    }
    return counts;
}

// The ids travel as one JSON array bound to ?1, so a batch of any length is
// one statement with one parameter.
constexpr std::string_view queued_prompts_sql =
    "SELECT q.task_id, COUNT(*) FROM TaskPromptQueueItem q INNER JOIN Task t ON t.id = q.task_id "
    "WHERE q.task_id IN (SELECT value FROM json_each(?1)) "
    "AND ((t.active_agent_session_id IS NOT NULL AND q.task_agent_session_id = t.active_agent_session_id) "
    "OR (q.task_agent_session_id IS NULL AND t.task_phase = 'execution')) "
    "GROUP BY q.task_id";

constexpr std::string_view live_children_sql =
    "SELECT d.parent_task_id, COUNT(*) FROM TaskDelegation d INNER JOIN Task t ON t.id = d.child_task_id "
    "WHERE d.parent_task_id IN (SELECT value FROM json_each(?1)) AND t.deleted_at IS NULL "
    "GROUP BY d.parent_task_id";

}  // namespace

TaskExternalSourceColumns default_external_source_columns() { return TaskExternalSourceColumns{}; }

std::optional<std::string> serialize_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return std::string(url->buffer());
}

Result<GitHubIssueUrlIdentity, std::string> parse_github_issue_url(std::string_view text) {
    auto url = parse_url(text::trim(text));
    if (!url) return std::unexpected(std::string("GitHub issue identity must be a valid URL"));
    if (url->scheme() != "http" && url->scheme() != "https") {
        return std::unexpected(std::string("GitHub issue URLs must use HTTP or HTTPS"));
    }
    url->remove_query();
    url->remove_fragment();
    std::string path(url->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    try {
        url->set_encoded_path(boost::urls::pct_string_view(path));
    } catch (const std::exception&) {
        return std::unexpected(std::string("GitHub issue identity must be a valid URL"));
    }
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::vector<std::string_view> segments;
    while (true) {
        const auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.size() != 4 || segments[0].empty() || segments[1].empty() || segments[2] != "issues") {
        return std::unexpected(std::string("GitHub issue URL must use /owner/repository/issues/number"));
    }
    std::uint64_t number = 0;
    const std::string_view digits = segments[3];
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || number == 0) {
        return std::unexpected(std::string("GitHub issue URL requires a positive issue number"));
    }
    return GitHubIssueUrlIdentity{.url = std::string(url->buffer()),
                                  .repository_full_name = fmt::format("{}/{}", segments[0], segments[1]),
                                  .issue_number = number};
}

Result<std::optional<NormalizedTaskExternalSource>, std::string> normalize_external_source(
    const std::optional<TaskExternalSource>& given, const std::optional<std::string>& linear_issue_id,
    const std::optional<std::string>& linear_issue_identifier, const std::optional<std::string>& linear_issue_url) {
    using Out = std::optional<NormalizedTaskExternalSource>;

    // 1. The legacy identity.
    const auto legacy_id = trim_to_option(linear_issue_id);
    const auto legacy_identifier = trim_to_option(linear_issue_identifier);
    auto legacy_url = optional_url(linear_issue_url, "Linear issue URL");
    if (!legacy_url) return std::unexpected(legacy_url.error());
    if (!legacy_id && (legacy_identifier || *legacy_url)) {
        return std::unexpected(std::string("Linear issue identity requires an id"));
    }

    TaskExternalSource source;
    if (!given) {
        // 2. Built from the legacy identity alone.
        if (!legacy_id) return Out();
        source.kind = std::string(linear_kind);
        source.external_id = *legacy_id;
        source.label = legacy_identifier.value_or(*legacy_id);
        source.url = *legacy_url;
        source.metadata = json::object{{"version", 1}};
    } else {
        // 3. The given source's texts.
        auto kind = required_text(given->kind, "external source kind");
        if (!kind) return std::unexpected(kind.error());
        auto external_id = required_text(given->external_id, "external source id");
        if (!external_id) return std::unexpected(external_id.error());
        auto label = required_text(given->label, "external source label");
        if (!label) return std::unexpected(label.error());
        auto url = optional_url(given->url, "external source URL");
        if (!url) return std::unexpected(url.error());
        source = TaskExternalSource{.kind = std::move(*kind),
                                    .external_id = std::move(*external_id),
                                    .label = std::move(*label),
                                    .url = std::move(*url),
                                    .metadata = given->metadata};

        // 4. Kind rules.
        if (source.kind == github_kind) {
            if (auto ok = apply_github_rules(source); !ok) return std::unexpected(ok.error());
        } else if (source.kind == linear_kind) {
            const std::string_view label_text = kind_label(source.kind);
            if (!has_exact_members(source.metadata, {"version"})) {
                return std::unexpected(fmt::format("{} metadata has an invalid shape", label_text));
            }
            if (!is_integer_one(json::find(source.metadata, "version"))) {
                return std::unexpected(fmt::format("{} metadata requires version 1", label_text));
            }
        }

        // 5. Agreement with the legacy identity.
        if (legacy_id) {
            if (source.kind != linear_kind) {
                return std::unexpected(std::string("legacy Linear identity conflicts with the external task source"));
            }
            if (*legacy_id != source.external_id) {
                return std::unexpected(std::string("generic and legacy Linear ids conflict"));
            }
            if (legacy_identifier && *legacy_identifier != source.label) {
                return std::unexpected(std::string("generic and legacy Linear identifiers conflict"));
            }
            if (*legacy_url && (!source.url || **legacy_url != *source.url)) {
                return std::unexpected(std::string("generic and legacy Linear URLs conflict"));
            }
        }
    }

    // 6. Columns.
    TaskExternalSourceColumns columns;
    columns.metadata_json = json::write_sorted(json::value(source.metadata));
    columns.kind = source.kind;
    columns.id = source.external_id;
    columns.label = source.label;
    columns.url = source.url;
    if (source.kind == linear_kind) {
        columns.linear_issue_id = source.external_id;
        columns.linear_issue_identifier = source.label;
        columns.linear_issue_url = source.url;
    }
    return Out(NormalizedTaskExternalSource{.source = std::move(source), .columns = std::move(columns)});
}

Result<TaskExternalSource, std::string> decode_external_source(const json::value& value) {
    TaskExternalSource source;
    const json::value *kind = nullptr, *external_id = nullptr, *label = nullptr, *url = nullptr, *metadata = nullptr;
    if (value.is_array()) {
        const json::array& a = value.as_array();
        if (a.size() != 5) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct TaskExternalSource with 5 elements", a.size()));
        }
        kind = &a[0], external_id = &a[1], label = &a[2], url = &a[3], metadata = &a[4];
    } else if (value.is_object()) {
        const json::object& o = value.as_object();
        kind = json::find(o, "kind");
        external_id = json::find(o, "externalId");
        label = json::find(o, "label");
        url = json::find(o, "url");
        metadata = json::find(o, "metadata");
        if (kind == nullptr) return std::unexpected(std::string("missing field `kind`"));
        if (external_id == nullptr) return std::unexpected(std::string("missing field `externalId`"));
        if (label == nullptr) return std::unexpected(std::string("missing field `label`"));
        if (metadata == nullptr) return std::unexpected(std::string("missing field `metadata`"));
    } else {
        return std::unexpected(type_error(value, "struct TaskExternalSource"));
    }
    auto k = decode_string(*kind);
    if (!k) return std::unexpected(k.error());
    auto e = decode_string(*external_id);
    if (!e) return std::unexpected(e.error());
    auto l = decode_string(*label);
    if (!l) return std::unexpected(l.error());
    auto u = decode_optional_string(url);
    if (!u) return std::unexpected(u.error());
    if (!metadata->is_object()) return std::unexpected(type_error(*metadata, "a map"));
    source.kind = std::move(*k);
    source.external_id = std::move(*e);
    source.label = std::move(*l);
    source.url = std::move(*u);
    source.metadata = metadata->as_object();
    return source;
}

std::optional<TaskExternalSource> project_task_external_source(std::string_view task_id,
                                                               const StoredExternalSourceColumns& c) {
    auto project_url = [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
        auto trimmed = trim_to_option(stored);
        if (!trimmed) return std::nullopt;
        auto url = serialize_url(*trimmed);
        if (!url) warn("task external source URL is invalid; projecting it as null", task_id);
        return url;
    };

    if (!*c.kind && !*c.id && !*c.label) {
        auto id = trim_to_option(*c.linear_issue_id);
        if (!id) return std::nullopt;
        TaskExternalSource source;
        source.kind = std::string(linear_kind);
        source.label = trim_to_option(*c.linear_issue_identifier).value_or(*id);
        source.external_id = std::move(*id);
        source.url = project_url(*c.linear_issue_url);
        source.metadata = json::object{{"version", 1}};
        return source;
    }
    auto kind = trim_to_option(*c.kind);
    auto id = trim_to_option(*c.id);
    auto label = trim_to_option(*c.label);
    if (!kind || !id || !label) {
        warn("task external source identity is incomplete; omitting source projection", task_id);
        return std::nullopt;
    }
    TaskExternalSource source;
    source.kind = std::move(*kind);
    source.external_id = std::move(*id);
    source.label = std::move(*label);
    source.url = project_url(*c.url);
    auto metadata = json::read(*c.metadata_json);
    if (metadata && metadata->is_object()) {
        source.metadata = std::move(metadata->as_object());
    } else {
        warn("task external source metadata is malformed; projecting empty metadata", task_id);
    }
    return source;
}

DbResult<std::unordered_map<std::string, std::uint64_t>> count_queued_prompts(sqlite::Connection& connection,
                                                                             const std::vector<std::string>& task_ids) {
    return count_by_id(connection, queued_prompts_sql, task_ids);
}

DbResult<std::unordered_map<std::string, std::uint64_t>> count_live_child_tasks(
    sqlite::Connection& connection, const std::vector<std::string>& task_ids) {
    return count_by_id(connection, live_children_sql, task_ids);
}

DbResult<std::vector<tasks::Task>> hydrate_task_records(sqlite::Connection& connection,
                                                        std::vector<tasks::TaskRow> rows) {
    std::vector<tasks::Task> records;
    if (rows.empty()) return records;
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.id);
    const auto queued = DOVREL_TRY(count_queued_prompts(connection, ids));
    const auto children = DOVREL_TRY(count_live_child_tasks(connection, ids));
    records.reserve(rows.size());
    for (auto& row : rows) {
        auto source = project_task_external_source(
            row.id, StoredExternalSourceColumns{&row.external_source_kind, &row.external_source_id,
                                                &row.external_source_label, &row.external_source_url,
                                                &row.external_source_metadata_json, &row.linear_issue_id,
                                                &row.linear_issue_identifier, &row.linear_issue_url});
        tasks::Task task = tasks::task_from_row(std::move(row));
        if (auto it = queued.find(task.id); it != queued.end()) task.prompt_queue_count = it->second;
        if (auto it = children.find(task.id); it != children.end()) task.child_task_count = it->second;
        task.external_source = std::move(source);
        records.push_back(std::move(task));
    }
    return records;
}

DbResult<tasks::Task> hydrate_task_external_source(sqlite::Connection& connection, const tasks::TaskRow& row) {
    auto records = DOVREL_TRY(hydrate_task_records(connection, std::vector<tasks::TaskRow>{row}));
    return std::move(records.front());
}

}  // namespace dovrel::services::task_external_source
