#include "core/domains/workspace_warmup/workspace_warmup.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/project_rows.hpp"
#include "core/runtime/event_emitter.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace dovrel::domains::workspace_warmup {

namespace {

namespace dbl = services::db_lifecycle;

constexpr std::string_view identity_changed_message =
    "Active database identity changed before persistence; discard the stale result";

constexpr std::string_view candidate_query =
    "SELECT p.id AS project_id, w.id AS workspace_id, CASE WHEN julianday(access.last_accessed) <= julianday('now') "
    "AND (julianday(w.last_accessed) IS NULL OR julianday(access.last_accessed) > julianday(w.last_accessed)) THEN "
    "access.last_accessed ELSE w.last_accessed END AS workspace_last_accessed, p.last_accessed AS "
    "project_last_accessed, w.created_at AS workspace_created_at FROM Workspace w JOIN Project p ON p.id = "
    "w.project_id LEFT JOIN NavigatorWorkspaceAccess access ON access.workspace_id = w.id AND access.project_id = "
    "p.id WHERE w.deleted_at IS NULL AND w.deletion_state IS NULL AND p.archived = 0 AND p.deleted_at IS NULL AND "
    "p.deletion_state IS NULL";

constexpr std::string_view access_ages_query =
    "SELECT a.resource_id, c.elapsed_seconds - a.app_seconds FROM RestorationAccess a JOIN RestorationAppClock c ON "
    "c.id = 1 WHERE a.scope = 'workspace'";

json::value text(std::string_view s) { return json::text_value(s); }
json::value optional_text(const std::optional<std::string>& s) { return s ? text(*s) : json::value(nullptr); }

// ------------------------------------------------------------ timestamps

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
        v = v * 10 + (s[k] - '0');
    }
    return v;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ------------------------------------------------------------ database identity

// The run's database is still the active one: an error text when not.
std::optional<std::string> identity_failure(const WarmupRun& run) {
    auto config = dbl::active_database_config();
    if (!config || !dbl::current_database()) return std::string(dbl::not_initialized_message);
    if (!(*config == run.identity)) return std::string(identity_changed_message);
    return std::nullopt;
}

// ------------------------------------------------------------ db reads

std::string string_member(const json::value& v, std::string_view key) {
    const auto* m = json::find(v, key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

struct Selection {
    std::vector<WarmupCandidate> candidates;
    std::map<std::string, std::int64_t, std::less<>> ages;
};

std::expected<Selection, std::string> select_candidates(const WarmupRun& run) {
    auto c = run.pool.get();
    if (!c) return std::unexpected(c.error().message);
    auto& connection = **c;
    auto tx = connection.transaction(sqlite::TransactionKind::deferred);
    if (!tx) return std::unexpected(tx.error().message);
    Selection s;
    {
        auto ages = connection.prepare(access_ages_query);
        if (!ages) return std::unexpected(ages.error().message);
        for (;;) {
            auto row = ages->step();
            if (!row) return std::unexpected(row.error().message);
            if (!*row) break;
            s.ages[ages->column_text(0)] = ages->column_int(1);
        }
    }
    {
        auto rows = connection.prepare(candidate_query);
        if (!rows) return std::unexpected(rows.error().message);
        for (;;) {
            auto row = rows->step();
            if (!row) return std::unexpected(row.error().message);
            if (!*row) break;
            s.candidates.push_back(WarmupCandidate{
                .project_id = rows->column_text(0),
                .workspace_id = rows->column_text(1),
                .workspace_last_accessed = parse_warmup_timestamp(rows->column_text(2)),
                .project_last_accessed = parse_warmup_timestamp(rows->column_text(3)),
                .workspace_created = parse_warmup_timestamp(rows->column_text(4)),
            });
        }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error().message);
    return s;
}

// Newest first, none last.
int newer_first(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    if (a == b) return 0;
    if (!a) return 1;
    if (!b) return -1;
    return *a > *b ? -1 : 1;
}

// (workspace id -> environment id) of the project's routes.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> project_routes(sqlite::Connection& c,
                                                                                           std::string_view project) {
    auto statement =
        c.prepare_cached("SELECT workspace_id, environment_id FROM WorkspaceEnvironmentRoute WHERE project_id = ?1");
    if (!statement) return std::unexpected(statement.error().message);
    sqlite::Statement& st = **statement;
    if (auto bound = st.bind_text(1, project); !bound) return std::unexpected(bound.error().message);
    std::map<std::string, std::string, std::less<>> routes;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        routes.emplace(st.column_text(0), st.column_text(1));
    }
    return routes;
}

// The project's live task boards (id, workspace id), accessed last first.
struct BoardRef {
    std::string id;
    std::string workspace_id;
};
std::expected<std::vector<BoardRef>, std::string> project_task_boards(sqlite::Connection& c,
                                                                     std::string_view project) {
    auto statement = c.prepare_cached(
        "SELECT b.id, b.workspace_id FROM Workspace w JOIN Board b ON b.workspace_id = w.id WHERE w.project_id = ?1 "
        "AND w.deleted_at IS NULL AND b.board_type = 'task' AND b.deleted_at IS NULL ORDER BY b.last_accessed DESC, "
        "b.created_at ASC");
    if (!statement) return std::unexpected(statement.error().message);
    sqlite::Statement& st = **statement;
    if (auto bound = st.bind_text(1, project); !bound) return std::unexpected(bound.error().message);
    std::vector<BoardRef> boards;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        boards.push_back({st.column_text(0), st.column_text(1)});
    }
    return boards;
}

void publish_failure(const WarmupRun& run, std::string message, const std::string* project = nullptr,
                     const std::string* workspace = nullptr) {
    json::object e{{"type", "failed"}, {"runId", text(run.run_id)}, {"message", text(message)}};
    if (project) e["projectId"] = text(*project);
    if (workspace) e["workspaceId"] = text(*workspace);
    publish_warmup_event(run, std::move(e));
}

// ------------------------------------------------------------ runs

// The running warm-ups, each on an owned thread; finished ones are joined
// when the next run starts and every one when the process ends.
class Runner {
public:
    ~Runner() {
        std::list<Entry> running;
        {
            std::lock_guard lock(mutex_);
            running.swap(runs_);
        }
        for (auto& r : running) r.thread.request_stop();
    }

    std::expected<void, std::string> start(WarmupRun run) {
        std::lock_guard lock(mutex_);
        runs_.remove_if([](const Entry& e) { return e.done->load(); });
        if (runs_.size() >= max_running_warmups) return std::unexpected(std::string(too_many_runs_message));
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto thread = thread::spawn("workspace-warmup", [this, run = std::move(run), done](std::stop_token stop) {
            run_workspace_warmup(run, stop);
            {
                std::lock_guard lock(mutex_);
                done->store(true);
            }
            cv_.notify_all();
        });
        if (!thread) return std::unexpected("failed to start workspace warm-up: " + thread.error().message());
        runs_.push_back(Entry{std::move(*thread), std::move(done)});
        return {};
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] {
            return std::ranges::all_of(runs_, [](const Entry& e) { return e.done->load(); });
        });
    }

private:
    struct Entry {
        thread::Thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Entry> runs_;
};

Runner& runner() {
    static Runner r;
    return r;
}

}  // namespace

std::optional<std::int64_t> parse_warmup_timestamp(std::string_view raw) {
    const std::string_view s = text::trim(raw);
    if (s.size() < 19) return std::nullopt;
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2), mi = digits(s, 14, 2),
         se = digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    std::int64_t seconds = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                           *h * 3600 + *mi * 60 + *se;
    const char sep = s[10];
    if (sep == ' ' && s.size() == 19) return seconds;
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        std::size_t begin = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == begin) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;
    if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) return seconds;
    if ((s[at] == '+' || s[at] == '-') && at + 6 == s.size() && s[at + 3] == ':') {
        auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        const std::int64_t offset = *oh * 3600 + *om * 60;
        return s[at] == '+' ? seconds - offset : seconds + offset;
    }
    return std::nullopt;
}

std::expected<WorkspaceWarmupStartInput, std::string> decode_start_input(const json::value& params) {
    WorkspaceWarmupStartInput in;
    const json::value* fields[3] = {nullptr, nullptr, nullptr};
    if (params.is_object()) {
        fields[0] = json::find(params, "activeProjectId");
        fields[1] = json::find(params, "activeWorkspaceId");
        fields[2] = json::find(params, "includeArchived");
    } else if (params.is_array()) {
        const auto& a = params.get_array();
        if (a.size() > 3) {
            return std::unexpected("invalid length " + std::to_string(a.size()) +
                                   ", expected struct WorkspaceWarmupStartInput with 3 elements");
        }
        for (std::size_t k = 0; k < a.size(); ++k) fields[k] = &a[k];
    } else {
        return std::unexpected("invalid type: " + json::describe_unexpected(params) +
                               ", expected struct WorkspaceWarmupStartInput");
    }
    for (int k = 0; k < 2; ++k) {
        const auto* f = fields[k];
        if (!f || f->is_null()) continue;
        if (!f->is_string()) return std::unexpected("invalid type: " + json::describe_unexpected(*f) + ", expected a string");
        (k == 0 ? in.activeProjectId : in.activeWorkspaceId) = std::string(f->get_string());
    }
    if (fields[2] && !fields[2]->is_null()) {
        if (!fields[2]->is_bool()) {
            return std::unexpected("invalid type: " + json::describe_unexpected(*fields[2]) + ", expected a boolean");
        }
        in.includeArchived = fields[2]->get_bool();
    }
    return in;
}

namespace {

void publish_warmup_text(const WarmupRun& run, std::string payload) {
    if (identity_failure(run)) return;
    runtime::event_emitter::emit(std::string(event_channel), std::move(payload));
}

// The "workspaceList" event, written directly: each workspace object with
// its `environmentId` (the environment of its route, else the local one)
// appended, without rebuilding 50 objects of 40 members to add one.
std::string workspace_list_event(const WarmupRun& run, std::string_view project_id, const json::array& list,
                                 const std::map<std::string, std::string, std::less<>>& routes) {
    std::string out = R"({"type":"workspaceList","runId":)";
    json::write_string(out, run.run_id);
    out += R"(,"environmentId":"local-native","projectId":)";
    json::write_string(out, project_id);
    out += R"(,"workspaces":[)";
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (k > 0) out += ',';
        const auto& w = list[k];
        json::write(out, w);
        if (!w.is_object()) continue;
        out.pop_back();  // the closing brace
        if (!w.get_object().empty()) out += ',';
        out += R"("environmentId":)";
        auto route = routes.find(string_member(w, "id"));
        json::write_string(out, route == routes.end() ? std::string_view("local-native") : std::string_view(route->second));
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace

void publish_warmup_event(const WarmupRun& run, const json::object& payload) {
    // The order of keys inside an event carries no meaning.
    publish_warmup_text(run, json::write(payload));
}

std::expected<std::pair<std::int64_t, std::int64_t>, std::string> warm_recent_workspaces(const WarmupRun& run,
                                                                                          std::stop_token stop) {
    auto selection = select_candidates(run);
    if (!selection) return std::unexpected("failed to select recent workspace warmup: " + selection.error());
    std::vector<WarmupCandidate> kept;
    for (auto& c : selection->candidates) {
        auto age = selection->ages.find(c.workspace_id);
        if (!c.workspace_last_accessed || age == selection->ages.end()) continue;
        if (age->second < 0 || age->second > recency_window_seconds) continue;
        kept.push_back(std::move(c));
    }
    std::ranges::stable_sort(kept, [](const WarmupCandidate& a, const WarmupCandidate& b) {
        if (int o = newer_first(a.workspace_last_accessed, b.workspace_last_accessed)) return o < 0;
        if (int o = newer_first(a.project_last_accessed, b.project_last_accessed)) return o < 0;
        if (a.workspace_created != b.workspace_created) {
            if (!a.workspace_created) return false;
            if (!b.workspace_created) return true;
            return *a.workspace_created < *b.workspace_created;
        }
        if (a.project_id != b.project_id) return a.project_id < b.project_id;
        return a.workspace_id < b.workspace_id;
    });
    // Rank of (project, workspace): the position of its first candidate.
    // Per project, the rank of each recent workspace: the position of its
    // first candidate; a project's own rank is its first candidate's.
    using Ranks = std::map<std::string, std::size_t, std::less<>>;
    std::map<std::string, Ranks, std::less<>> rank;
    Ranks project_rank;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        rank[kept[k].project_id].try_emplace(kept[k].workspace_id, k);
        project_rank.try_emplace(kept[k].project_id, k);
    }
    const Ranks no_ranks;

    json::array projects;
    {
        auto c = run.pool.get();
        if (!c) return std::unexpected("failed to list projects for workspace warmup: " + c.error().message);
        auto rows = db::list_projects(**c, run.include_archived);
        if (!rows) return std::unexpected("failed to list projects for workspace warmup: " + rows.error().message);
        projects = db::encode_project_list(*rows);
    }
    std::vector<const json::value*> order;
    for (const auto& p : projects) order.push_back(&p);
    auto project_position = [&](const json::value* p) {
        auto it = project_rank.find(string_member(*p, "id"));
        return it == project_rank.end() ? kept.size() : it->second;
    };
    std::ranges::stable_sort(order, [&](auto* a, auto* b) { return project_position(a) < project_position(b); });
    if (run.active_project_id) {
        auto active = std::ranges::find_if(order, [&](auto* p) { return string_member(*p, "id") == *run.active_project_id; });
        if (active != order.end()) std::rotate(order.begin(), active, active + 1);
    }

    std::int64_t project_count = 0, workspace_count = 0;
    for (const json::value* project : order) {
        if (stop.stop_requested()) break;
        if (auto changed = identity_failure(run)) return std::unexpected(*changed);
        const std::string project_id = string_member(*project, "id");
        ++project_count;
        publish_warmup_event(run, json::object{{"type", "project"}, {"runId", text(run.run_id)}, {"project", *project}});

        // One pooled connection serves the project's reads.
        auto connection = run.pool.get();
        if (!connection) {
            publish_failure(run, connection.error().message, &project_id);
            continue;
        }
        auto routes = project_routes(**connection, project_id);
        if (!routes) {
            publish_failure(run, routes.error(), &project_id);
            continue;
        }
        auto workspaces = db_bridge::workspaces::list_project_workspaces_with_counts(**connection, project_id);
        if (!workspaces) {
            publish_failure(run, "failed to list workspaces for project " + project_id + ": " + workspaces.error().message,
                            &project_id);
            continue;
        }
        json::array list = db_bridge::workspaces::workspace_list_to_json_value(*workspaces);
        publish_warmup_text(run, workspace_list_event(run, project_id, list, *routes));
        auto boards = project_task_boards(**connection, project_id);
        if (!boards) {
            publish_failure(run, "failed to list boards for project " + project_id + ": " + boards.error(), &project_id);
            continue;
        }

        auto ranked = rank.find(project_id);
        const Ranks& ranks = ranked == rank.end() ? no_ranks : ranked->second;
        struct Item {
            std::size_t index;
            std::size_t rank;
        };
        std::vector<Item> items;
        const std::size_t last = kept.size() + 1;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const auto* member = json::find(list[k], "id");
            const std::string_view id = member && member->is_string() ? std::string_view(member->get_string()) : "";
            std::size_t r = last;
            if (run.active_workspace_id && id == *run.active_workspace_id) {
                r = 0;
            } else if (auto it = ranks.find(id); it != ranks.end()) {
                r = 1 + it->second;
            }
            items.push_back({k, r});
        }
        std::ranges::stable_sort(items, [](const Item& a, const Item& b) { return a.rank < b.rank; });

        for (const Item& item : items) {
            if (stop.stop_requested()) break;
            const json::value& workspace = list[item.index];
            const std::string workspace_id = string_member(workspace, "id");
            const bool active = run.active_project_id == project_id && run.active_workspace_id == workspace_id;
            if (!active && !ranks.contains(workspace_id)) continue;
            if (auto route = routes->find(workspace_id); route != routes->end() && route->second != "local-native") continue;
            auto board = std::ranges::find_if(
                *boards, [&](const BoardRef& b) { return b.workspace_id == workspace_id || b.id == workspace_id; });
            if (board == boards->end()) {
                publish_failure(run, "backing board not found for workspace " + workspace_id + " in project " + project_id,
                                &project_id, &workspace_id);
                continue;
            }
            const std::string& board_id = board->id;
            auto loaded = db::load_board_tree(**connection, board_id);
            if (!loaded) {
                publish_failure(run, "failed to load backing board " + board_id + ": " + loaded.error().message,
                                &project_id, &workspace_id);
                continue;
            }
            if (!*loaded) {
                publish_failure(run, "backing board " + board_id + " not found for workspace " + workspace_id,
                                &project_id, &workspace_id);
                continue;
            }
            json::object tree = db::encode_board_detail(std::move(**loaded));
            json::object detail = workspace.get_object();
            detail["environmentId"] = "local-native";
            detail["board"] = std::move(tree["board"]);
            detail["groups"] = std::move(tree["groups"]);
            publish_warmup_event(run, json::object{{"type", "workspace"},
                                                   {"runId", text(run.run_id)},
                                                   {"environmentId", "local-native"},
                                                   {"projectId", text(project_id)},
                                                   {"workspaceId", text(workspace_id)},
                                                   {"isDefaultForProject", item.index == 0},
                                                   {"eligibleForAutomaticRestore", true},
                                                   {"workspace", std::move(detail)}});
            ++workspace_count;
        }
    }
    return std::pair{project_count, workspace_count};
}

void run_workspace_warmup(const WarmupRun& run, std::stop_token stop) {
    publish_warmup_event(run, json::object{{"type", "started"},
                                           {"runId", text(run.run_id)},
                                           {"activeProjectId", optional_text(run.active_project_id)},
                                           {"activeWorkspaceId", optional_text(run.active_workspace_id)}});
    auto counts = warm_recent_workspaces(run, stop);
    if (stop.stop_requested()) return;
    if (!counts) {
        publish_failure(run, counts.error());
        return;
    }
    publish_warmup_event(run, json::object{{"type", "completed"},
                                           {"runId", text(run.run_id)},
                                           {"projectCount", counts->first},
                                           {"workspaceCount", counts->second}});
}

daemon::CommandReply start_workspace_warmup(std::string params_text) {
    auto fail = [](std::string message) { return std::unexpected(daemon::DomainHandlerError{std::move(message)}); };
    auto params = json::read(params_text);
    if (!params) return fail(params.error().message());
    auto input = decode_start_input(*params);
    if (!input) return fail(input.error());
    auto config = dbl::active_database_config();
    if (!config) return fail(std::string(active_config_unavailable_message));
    auto pool = dbl::current_database();
    if (!pool) return fail(std::string(dbl::not_initialized_message));
    if (auto now = dbl::active_database_config(); !now || !(*now == *config)) {
        return fail(std::string(identity_changed_message));
    }
    WarmupRun run;
    run.run_id = uuid::v4();
    run.active_project_id = input->activeProjectId;
    run.active_workspace_id = input->activeWorkspaceId;
    run.include_archived = input->includeArchived.value_or(false);
    run.pool = std::move(*pool);
    run.identity = *config;
    std::string id = run.run_id;
    if (auto started = runner().start(std::move(run)); !started) {
        log::warn("workspace warm-up not started", {{"error", json::value(started.error())}});
        return fail(started.error());
    }
    return json::write_sorted(json::object{{"runId", text(id)}, {"started", true}});
}

void wait_for_warmups() { runner().wait_idle(); }

}  // namespace dovrel::domains::workspace_warmup
