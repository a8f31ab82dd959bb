#pragma once
// Deferred commits of the browser session runtime: tab snapshots and visits
// recorded while the user browses are written in the background, bursts
// coalesced.
//
//   tabs    a recorded snapshot becomes the key's pending one and is
//           committed `tab_delay` (500 ms) later unless a newer snapshot
//           came meanwhile; a snapshot equal to the last committed one
//           writes nothing. `flush_tabs` commits the pending one at once.
//   visits  the pending visit is committed `visit_delay` (1 s) later; a
//           visit to the url committed last for the key writes nothing.
//
// A key is (project id, workspace id). Each of the two maps has its own
// mutex, never held during database work. A failed commit clears the key's
// last committed value, so that the next attempt writes again; a successful
// one publishes "browserSessionRuntime:persistence" ({projectId,
// workspaceId, kind: "tabs" | "history"}).
//
// One named worker thread per instance runs the due commits; it starts with
// the first record and is joined when the instance is dropped. Keys per map
// and tabs per snapshot are bounded; a record past a bound is refused.

#include "base/thread.hpp"
#include "core/domains/db/browser.hpp"
#include "core/services/db_lifecycle.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovrel::domains::db {

// One tab as the session runtime sees it.
struct BrowserSessionTab {
    std::string id;
    std::string url;
    std::optional<std::string> title;
    std::int32_t position = 0;
    bool is_active = false;
    std::int32_t zoom_level = 0;
    std::string devtools_mode;
    std::int32_t scroll_x = 0;
    std::int32_t scroll_y = 0;
};

struct BrowserTabsSnapshot {
    std::vector<BrowserSessionTab> tabs;
    std::optional<std::string> active_tab_id;
    // What the active tab shows now, when the runtime knows it.
    std::optional<std::string> current_url;
    std::optional<std::string> current_title;
};

struct BrowserVisit {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> favicon;
};

// The tab inputs a snapshot commits, in its order: an empty url is
// "about:blank"; the active tab takes the current url and title when given;
// a missing title is empty.
std::vector<BrowserTabInput> browser_tab_inputs(const BrowserTabsSnapshot& snapshot);

inline constexpr std::string_view browser_persistence_channel = "browserSessionRuntime:persistence";

class BrowserPersistence {
public:
    using PoolSource = std::function<std::optional<services::db_lifecycle::DatabasePool>()>;
    struct Options {
        std::chrono::milliseconds tab_delay{500};
        std::chrono::milliseconds visit_delay{1000};
        std::size_t max_keys = 1024;            // per map
        std::size_t max_snapshot_tabs = 256;    // per recorded snapshot
        PoolSource pool = &services::db_lifecycle::current_database;
    };
    using Key = std::pair<std::string, std::string>;  // project id, workspace id

    BrowserPersistence();
    explicit BrowserPersistence(Options options);
    ~BrowserPersistence();
    BrowserPersistence(const BrowserPersistence&) = delete;
    BrowserPersistence& operator=(const BrowserPersistence&) = delete;

    std::expected<void, std::string> record_tabs(const Key& key, BrowserTabsSnapshot snapshot);
    std::expected<void, std::string> record_visit(const Key& key, BrowserVisit visit);
    // Commits the key's pending snapshot now; a commit still waiting finds
    // a newer generation and does nothing.
    Result<void, services::db_lifecycle::DbError> flush_tabs(const Key& key);
    // Drops the key's entries (the runtime closed its session).
    void forget(const Key& key);

    // Commit the pending snapshot / visit when `generation` is still the
    // key's current one (the bodies of the deferred jobs).
    Result<void, services::db_lifecycle::DbError> commit_pending_tabs(const Key& key, std::uint64_t generation);
    Result<void, services::db_lifecycle::DbError> commit_pending_visit(const Key& key, std::uint64_t generation);

    // Successful database writes so far (tests and health).
    std::uint64_t tab_writes() const;
    std::uint64_t visit_writes() const;

private:
    struct TabEntry {
        std::optional<BrowserTabsSnapshot> pending;
        std::uint64_t generation = 0;
        std::optional<std::vector<BrowserTabInput>> committed;
    };
    struct VisitEntry {
        std::optional<BrowserVisit> pending;
        std::uint64_t generation = 0;
        std::optional<std::string> committed_url;
    };
    enum class JobKind { tabs, visit };
    struct Job {
        std::chrono::steady_clock::time_point due;
        std::uint64_t generation = 0;
    };

    void schedule(JobKind kind, const Key& key, std::uint64_t generation, std::chrono::milliseconds delay);
    std::expected<void, std::string> ensure_worker();
    void run(std::stop_token stop);
    Result<services::db_lifecycle::DatabasePool, services::db_lifecycle::DbError> pool() const;
    static void publish(const Key& key, std::string_view kind);

    Options options_;

    mutable std::mutex tabs_mutex_;
    std::map<Key, TabEntry> tabs_;
    std::uint64_t tab_writes_ = 0;

    mutable std::mutex visits_mutex_;
    std::map<Key, VisitEntry> visits_;
    std::uint64_t visit_writes_ = 0;

    std::mutex jobs_mutex_;
    std::condition_variable_any jobs_changed_;
    std::map<std::pair<JobKind, Key>, Job> jobs_;
    thread::Thread worker_;
};

// The process-wide instance the browser session runtime uses.
BrowserPersistence& browser_persistence();

}  // namespace dovrel::domains::db
