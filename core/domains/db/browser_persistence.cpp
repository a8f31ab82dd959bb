#include "core/domains/db/browser_persistence.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/runtime/event_emitter.hpp"

#include <algorithm>
#include <vector>

namespace dovrel::domains::db {

using services::db_lifecycle::DatabasePool;

std::vector<BrowserTabInput> browser_tab_inputs(const BrowserTabsSnapshot& snapshot) {
    std::vector<BrowserTabInput> inputs;
    inputs.reserve(snapshot.tabs.size());
    for (const BrowserSessionTab& tab : snapshot.tabs) {
        BrowserTabInput input{.url = tab.url.empty() ? std::string("about:blank") : tab.url,
                              .title = tab.title.value_or(""),
                              .position = tab.position,
                              .isActive = tab.is_active,
                              .zoomLevel = tab.zoom_level,
                              .devtoolsMode = tab.devtools_mode,
                              .scrollX = tab.scroll_x,
                              .scrollY = tab.scroll_y};
        if (snapshot.active_tab_id && *snapshot.active_tab_id == tab.id) {
            if (snapshot.current_url) input.url = *snapshot.current_url;
            if (snapshot.current_title) input.title = *snapshot.current_title;
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

BrowserPersistence::BrowserPersistence() : BrowserPersistence(Options{}) {}

BrowserPersistence::BrowserPersistence(Options options) : options_(std::move(options)) {}

BrowserPersistence::~BrowserPersistence() {
    if (worker_.joinable()) {
        worker_.request_stop();
        {
            std::lock_guard lock(jobs_mutex_);
        }
        jobs_changed_.notify_all();
        worker_.join();
    }
}

std::expected<void, std::string> BrowserPersistence::record_tabs(const Key& key, BrowserTabsSnapshot snapshot) {
    if (snapshot.tabs.size() > options_.max_snapshot_tabs) {
        return std::unexpected("browser tab snapshot holds more than " + std::to_string(options_.max_snapshot_tabs) +
                               " tabs");
    }
    if (auto started = ensure_worker(); !started) return started;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(tabs_mutex_);
        auto it = tabs_.find(key);
        if (it == tabs_.end()) {
            if (tabs_.size() >= options_.max_keys) {
                return std::unexpected("too many browser sessions with pending tabs (limit " +
                                       std::to_string(options_.max_keys) + ")");
            }
            it = tabs_.emplace(key, TabEntry{}).first;
        }
        it->second.pending = std::move(snapshot);
        generation = ++it->second.generation;
    }
    schedule(JobKind::tabs, key, generation, options_.tab_delay);
    return {};
}

std::expected<void, std::string> BrowserPersistence::record_visit(const Key& key, BrowserVisit visit) {
    if (auto started = ensure_worker(); !started) return started;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(visits_mutex_);
        auto it = visits_.find(key);
        if (it == visits_.end()) {
            if (visits_.size() >= options_.max_keys) {
                return std::unexpected("too many browser sessions with pending visits (limit " +
                                       std::to_string(options_.max_keys) + ")");
            }
            it = visits_.emplace(key, VisitEntry{}).first;
        }
        it->second.pending = std::move(visit);
        generation = ++it->second.generation;
    }
    schedule(JobKind::visit, key, generation, options_.visit_delay);
    return {};
}

Result<void, services::db_lifecycle::DbError> BrowserPersistence::flush_tabs(const Key& key) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(tabs_mutex_);
        auto it = tabs_.find(key);
        if (it == tabs_.end()) return {};
        generation = ++it->second.generation;
    }
    return commit_pending_tabs(key, generation);
}

void BrowserPersistence::forget(const Key& key) {
    {
        std::lock_guard lock(tabs_mutex_);
        tabs_.erase(key);
    }
    {
        std::lock_guard lock(visits_mutex_);
        visits_.erase(key);
    }
    std::lock_guard lock(jobs_mutex_);
    jobs_.erase({JobKind::tabs, key});
    jobs_.erase({JobKind::visit, key});
}

Result<void, services::db_lifecycle::DbError> BrowserPersistence::commit_pending_tabs(const Key& key,
                                                                                      std::uint64_t generation) {
    std::vector<BrowserTabInput> inputs;
    {
        std::lock_guard lock(tabs_mutex_);
        auto it = tabs_.find(key);
        if (it == tabs_.end() || it->second.generation != generation || !it->second.pending) return {};
        inputs = browser_tab_inputs(*it->second.pending);
        if (it->second.committed && *it->second.committed == inputs) return {};
    }
    auto database = pool();
    Result<void, services::db_lifecycle::DbError> written =
        database ? browser_tabs_replace_commit(*database, key.first, key.second, inputs)
                 : Result<void, services::db_lifecycle::DbError>(std::unexpect, database.error());
    {
        std::lock_guard lock(tabs_mutex_);
        auto it = tabs_.find(key);
        if (written) {
            ++tab_writes_;
            if (it != tabs_.end()) it->second.committed = std::move(inputs);
        } else if (it != tabs_.end()) {
            it->second.committed.reset();
        }
    }
    if (!written) return written;
    publish(key, "tabs");
    return {};
}

Result<void, services::db_lifecycle::DbError> BrowserPersistence::commit_pending_visit(const Key& key,
                                                                                       std::uint64_t generation) {
    BrowserVisit visit;
    {
        std::lock_guard lock(visits_mutex_);
        auto it = visits_.find(key);
        if (it == visits_.end() || it->second.generation != generation || !it->second.pending) return {};
        visit = *it->second.pending;
        if (it->second.committed_url == visit.url) return {};
        it->second.committed_url = visit.url;
    }
    auto database = pool();
    Result<void, services::db_lifecycle::DbError> written;
    if (!database) {
        written = std::unexpected(database.error());
    } else if (auto stored = browser_history_add_commit(*database, key.first, visit.url, visit.title, visit.favicon);
               !stored) {
        written = std::unexpected(stored.error());
    }
    {
        std::lock_guard lock(visits_mutex_);
        if (written) {
            ++visit_writes_;
        } else if (auto it = visits_.find(key); it != visits_.end() && it->second.committed_url == visit.url) {
            it->second.committed_url.reset();
        }
    }
    if (!written) return written;
    publish(key, "history");
    return {};
}

std::uint64_t BrowserPersistence::tab_writes() const {
    std::lock_guard lock(tabs_mutex_);
    return tab_writes_;
}

std::uint64_t BrowserPersistence::visit_writes() const {
    std::lock_guard lock(visits_mutex_);
    return visit_writes_;
}

void BrowserPersistence::schedule(JobKind kind, const Key& key, std::uint64_t generation,
                                  std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(jobs_mutex_);
        // A job still waiting for the key would find an older generation and
        // do nothing: the newer one takes its place.
        jobs_[{kind, key}] = Job{std::chrono::steady_clock::now() + delay, generation};
    }
    jobs_changed_.notify_all();
}

std::expected<void, std::string> BrowserPersistence::ensure_worker() {
    std::lock_guard lock(jobs_mutex_);
    if (worker_.joinable()) return {};
    auto started = thread::spawn("browser-persist", [this](std::stop_token stop) { run(stop); });
    if (!started) return std::unexpected("cannot start the browser persistence thread: " + started.error().message());
    worker_ = std::move(*started);
    return {};
}

void BrowserPersistence::run(std::stop_token stop) {
    std::unique_lock lock(jobs_mutex_);
    while (!stop.stop_requested()) {
        if (jobs_.empty()) {
            jobs_changed_.wait(lock, stop, [&] { return !jobs_.empty(); });
            continue;
        }
        auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        const auto due = next->second.due;
        if (std::chrono::steady_clock::now() < due) {
            jobs_changed_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        const auto [kind, key] = next->first;
        const std::uint64_t generation = next->second.generation;
        jobs_.erase(next);
        lock.unlock();
        auto committed = kind == JobKind::tabs ? commit_pending_tabs(key, generation)
                                               : commit_pending_visit(key, generation);
        if (!committed) {
            log::warn("browser state commit failed",
                      {{"kind", json::value(kind == JobKind::tabs ? "tabs" : "history")},
                       {"error", json::value(committed.error().message)}});
        }
        lock.lock();
    }
}

Result<DatabasePool, services::db_lifecycle::DbError> BrowserPersistence::pool() const {
    auto database = options_.pool ? options_.pool() : std::nullopt;
    if (!database) {
        return std::unexpected(services::db_lifecycle::DbError::connection_error(
            std::string(services::db_lifecycle::not_initialized_message)));
    }
    return std::move(*database);
}

void BrowserPersistence::publish(const Key& key, std::string_view kind) {
    runtime::event_emitter::emit(std::string(browser_persistence_channel),
                                 json::write(json::object{{"projectId", json::text_value(key.first)},
                                                          {"workspaceId", json::text_value(key.second)},
                                                          {"kind", json::text_value(kind)}}));
}

BrowserPersistence& browser_persistence() {
    static BrowserPersistence instance;
    return instance;
}

}  // namespace dovrel::domains::db
