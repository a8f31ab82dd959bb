#include "core/domains/agent/provider_refresh.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/agent/provider_refresh_sources.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace dovrel::domains::agent::provider_refresh {

namespace {

namespace dbl = services::db_lifecycle;
namespace projection = services::agent_registry_runtime_projection;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// ------------------------------------------------------------ in-flight runs

struct RefreshKey {
    std::string provider;
    std::string path;
    std::optional<std::string> id;
    std::uint64_t generation = 0;
    std::uint8_t kind = 0;
    auto operator<=>(const RefreshKey&) const = default;
};

RefreshKey key_of(std::string_view provider, const RefreshContext& context, std::uint8_t kind) {
    return {std::string(provider), context.path.string(), context.label, context.generation, kind};
}

struct InFlightEntry {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<void, ProviderRefreshFailure>> result;  // guarded by mutex
};

std::mutex in_flight_mutex;
std::map<RefreshKey, std::shared_ptr<InFlightEntry>> in_flight;  // guarded by in_flight_mutex
std::atomic<std::size_t> joined_waiters{0};

// Removes the run's key (when it still maps to its entry) and fills the
// entry on every exit of the run, a thrown one included.
class InFlightRun {
public:
    InFlightRun(RefreshKey key, std::shared_ptr<InFlightEntry> entry, ProviderRefreshFailure unfinished)
        : key_(std::move(key)), entry_(std::move(entry)), result_(std::unexpected(std::move(unfinished))) {}
    ~InFlightRun() {
        {
            std::lock_guard lock(in_flight_mutex);
            auto it = in_flight.find(key_);
            if (it != in_flight.end() && it->second == entry_) in_flight.erase(it);
        }
        std::lock_guard lock(entry_->mutex);
        entry_->result = result_;
        entry_->done.notify_all();
    }
    InFlightRun(const InFlightRun&) = delete;
    InFlightRun& operator=(const InFlightRun&) = delete;
    void finish(std::expected<void, ProviderRefreshFailure> result) { result_ = std::move(result); }

private:
    RefreshKey key_;
    std::shared_ptr<InFlightEntry> entry_;
    std::expected<void, ProviderRefreshFailure> result_;
};

// Runs `work` unless an equal run is going on, whose result is then waited
// for and answered (joined). Success: whether it joined.
template <class Work>
std::expected<bool, ProviderRefreshFailure> run_merged(const RefreshKey& key, Work&& work) {
    std::unique_lock lock(in_flight_mutex);
    if (auto it = in_flight.find(key); it != in_flight.end()) {
        auto entry = it->second;
        lock.unlock();
        std::unique_lock wait(entry->mutex);
        ++joined_waiters;
        entry->done.wait(wait, [&] { return entry->result.has_value(); });
        --joined_waiters;
        if (!*entry->result) return std::unexpected(entry->result->error());
        return true;
    }
    if (in_flight.size() >= max_in_flight_refreshes) {
        return std::unexpected(failure(key.provider, key.kind, "too many provider refreshes are running"));
    }
    auto fresh = std::make_shared<InFlightEntry>();
    in_flight.emplace(key, fresh);
    lock.unlock();  // nothing is held while the work runs
    InFlightRun run(key, fresh, failure(key.provider, key.kind, "Provider refresh panicked: unknown panic"));
    std::expected<void, ProviderRefreshFailure> result;
    try {
        result = work();
    } catch (...) {
        result = std::unexpected(panic_failure(key.provider, key.kind, std::current_exception()));
    }
    run.finish(result);
    if (!result) return std::unexpected(std::move(result).error());
    return false;
}

// ------------------------------------------------------------ discovery state

struct StateKey {
    std::string path;
    std::optional<std::string> id;
    std::string provider;
    std::uint8_t kind = 0;
    std::uint64_t generation = 0;
    auto operator<=>(const StateKey&) const = default;
};

std::mutex state_mutex;
std::condition_variable state_changed;
std::map<StateKey, std::uint8_t> states;  // guarded by state_mutex

StateKey state_key(const RefreshContext& context, std::string_view provider, std::uint8_t kind) {
    return {context.path.string(), context.label, trimmed(provider), kind, context.generation};
}

// ------------------------------------------------------------ database steps

struct StepError {
    std::string code;
    std::string message;
    std::string text() const { return code + ": " + message; }
};

// Runs `body` on a connection of the active database while it is the one
// of `context`: checked before the connection is taken and again after.
template <class Body>
std::expected<void, StepError> on_current_database(const RefreshContext& context, Body&& body) {
    auto check = [&]() -> std::expected<void, StepError> {
        auto active = dbl::active_database_config();
        if (!active || active->generation != context.generation || active->path != context.path ||
            active->label != context.label) {
            return std::unexpected(StepError{"invalid_state", std::string(identity_changed_message)});
        }
        return {};
    };
    if (auto same = check(); !same) return same;
    auto pool = dbl::current_database();
    if (!pool) return std::unexpected(StepError{"invalid_state", std::string(dbl::not_initialized_message)});
    if (auto same = check(); !same) return same;
    auto c = pool->get();
    if (!c) return std::unexpected(StepError{"internal", "Failed to get DB connection: " + c.error().message});
    if (auto same = check(); !same) return same;
    return body(**c);
}

std::string with_contention_context(std::string_view context, const std::string& text) {
    if (text.starts_with(contention_prefix)) return text;
    std::string message = std::string(context) + ": " + text;
    if (db_bridge::is_database_contention_error(message)) message = std::string(contention_prefix) + message;
    return message;
}

ProviderRefreshFailure models_persist_failure(const std::string& provider, const StepError& error) {
    auto out = failure(provider, models_kind, with_contention_context("Failed to persist provider models", error.text()));
    out.retryable = db_bridge::is_database_contention_error(out.message);
    return out;
}

ProviderRefreshFailure usage_persist_failure(const std::string& provider, const std::string& text) {
    return failure(provider, usage_kind, "Failed to persist provider usage: " + text);
}

void emit(std::string_view channel, const json::object& payload) {
    runtime::event_emitter::emitter().emit({std::string(channel), json::write(payload)});
}

void republish_runtime_snapshot(const RefreshContext& context) {
    if (auto published = projection::publish_runtime_snapshot(context); !published) {
        log::event(log::Level::warn, "agent_discovery", "failed to publish agent runtime snapshot",
                   {{"error", json::text_value(published.error())}});
    }
}

// ------------------------------------------------------------ sources

std::mutex sources_mutex;
std::map<std::string, ModelsSource, std::less<>> models_sources;  // guarded by sources_mutex
std::map<std::string, UsageSource, std::less<>> usage_sources;    // guarded by sources_mutex

std::expected<std::vector<DiscoveredModel>, ProviderRefreshFailure> fetch_models(const std::string& provider) {
    ModelsSource source;
    {
        std::lock_guard lock(sources_mutex);
        if (auto it = models_sources.find(provider); it != models_sources.end()) source = it->second;
    }
    if (source) return source();
    if (provider == "codex") return sources::list_codex_models();
    if (provider == "claude") return sources::list_claude_models();
    return std::unexpected(failure(provider, models_kind, "Model discovery not implemented for: " + provider));
}

std::expected<ProviderUsageRecord, ProviderRefreshFailure> fetch_usage(const std::string& provider) {
    UsageSource source;
    {
        std::lock_guard lock(sources_mutex);
        if (auto it = usage_sources.find(provider); it != usage_sources.end()) source = it->second;
    }
    if (source) return source();
    if (provider == "codex") return sources::fetch_codex_usage();
    if (provider == "claude") return sources::fetch_claude_usage();
    return std::unexpected(failure(provider, usage_kind, "Unknown agent: " + provider));
}

std::atomic<std::uint64_t> usage_sequence{1};

}  // namespace

ProviderRefreshFailure failure(std::string provider, std::uint8_t kind, std::string message,
                               std::optional<std::chrono::duration<double>> retry_after) {
    return {std::move(provider), std::move(message), kind, retry_after, false};
}

ProviderRefreshFailure panic_failure(std::string provider, std::uint8_t kind, const std::exception_ptr& payload) {
    std::string text = "unknown panic";
    try {
        if (payload) std::rethrow_exception(payload);
    } catch (const char* s) {
        text = s;
    } catch (const std::string& s) {
        text = s;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    return failure(std::move(provider), kind, "Provider refresh panicked: " + text);
}

void set_discovery_state(const RefreshContext& context, std::string_view provider, std::uint8_t kind,
                         std::uint8_t state) {
    const StateKey key = state_key(context, provider, kind);
    std::lock_guard lock(state_mutex);
    std::erase_if(states, [&](const auto& e) {
        const auto& k = e.first;
        return k.path == key.path && k.id == key.id && k.provider == key.provider && k.kind == key.kind &&
               k.generation < key.generation;
    });
    if (states.size() >= max_discovery_states && !states.contains(key)) {
        log::warn("discovery state dropped: too many providers tracked", {{"provider", json::text_value(key.provider)}});
    } else {
        states[key] = state;
    }
    state_changed.notify_all();
}

std::uint8_t discovery_state(const RefreshContext& context, std::string_view provider, std::uint8_t kind) {
    std::lock_guard lock(state_mutex);
    auto it = states.find(state_key(context, provider, kind));
    return it == states.end() ? 0 : it->second;
}

std::uint8_t wait_while_running(const RefreshContext& context, std::string_view provider, std::uint8_t kind,
                                std::chrono::milliseconds limit) {
    const StateKey key = state_key(context, provider, kind);
    std::unique_lock lock(state_mutex);
    auto current = [&] {
        auto it = states.find(key);
        return it == states.end() ? std::uint8_t{0} : it->second;
    };
    // An unknown state (the persisted one said running) waits for the
    // discovery to record its end.
    state_changed.wait_for(lock, limit, [&] { return current() >= 2; });
    return current();
}

std::size_t waiting_on_running_refreshes() { return joined_waiters.load(); }

bool refresh_context_is_current(const RefreshContext& context) {
    auto active = dbl::active_database_config();
    return active && active->generation == context.generation && active->path == context.path &&
           active->label == context.label && dbl::current_database().has_value();
}

void set_models_source(std::string_view provider, ModelsSource source) {
    std::lock_guard lock(sources_mutex);
    if (source) models_sources.insert_or_assign(std::string(provider), std::move(source));
    else if (auto it = models_sources.find(provider); it != models_sources.end()) models_sources.erase(it);
}

void set_usage_source(std::string_view provider, UsageSource source) {
    std::lock_guard lock(sources_mutex);
    if (source) usage_sources.insert_or_assign(std::string(provider), std::move(source));
    else if (auto it = usage_sources.find(provider); it != usage_sources.end()) usage_sources.erase(it);
}

// ------------------------------------------------------------ model discovery

DiscoveryResult discover_provider_models(std::string_view provider_text, const RefreshContext& context, bool defer) {
    const std::string provider = trimmed(provider_text);
    return run_merged(key_of(provider, context, models_kind), [&]() -> std::expected<void, ProviderRefreshFailure> {
        auto set_status = [&](sqlite::Connection& c, std::string_view status,
                              const std::optional<std::string>& error) -> std::expected<void, StepError> {
            if (auto r = db::set_models_discovery_status(c, provider, status, error); !r) {
                return std::unexpected(
                    StepError{"internal", "sqlite registry_set_models_discovery_status failed: " + r.error().message});
            }
            return {};
        };
        auto finish_failed = [&](ProviderRefreshFailure f) -> std::expected<void, ProviderRefreshFailure> {
            if (defer && f.retryable) return std::unexpected(std::move(f));
            if (!refresh_context_is_current(context)) return std::unexpected(std::move(f));
            auto recorded = on_current_database(
                context, [&](sqlite::Connection& c) { return set_status(c, "failed", f.message); });
            if (recorded) {
                set_discovery_state(context, provider, 1, 3);
                republish_runtime_snapshot(context);
            }
            emit(models_refresh_failed_channel,
                 json::object{{"agent", json::text_value(provider)}, {"error", json::text_value(f.message)}});
            if (!recorded) return std::unexpected(models_persist_failure(provider, recorded.error()));
            return std::unexpected(std::move(f));
        };

        if (auto running = on_current_database(
                context, [&](sqlite::Connection& c) { return set_status(c, "running", std::nullopt); });
            !running) {
            return finish_failed(models_persist_failure(provider, running.error()));
        }
        set_discovery_state(context, provider, 1, 1);
        emit(models_refresh_started_channel, json::object{{"agent", json::text_value(provider)}});

        auto models = fetch_models(provider);
        if (!models) return finish_failed(std::move(models).error());
        if (models->empty()) return finish_failed(failure(provider, models_kind, std::string(no_models_message)));

        auto stored = on_current_database(context, [&](sqlite::Connection& c) -> std::expected<void, StepError> {
            auto done = dbl::with_transaction(c, [&](sqlite::Connection& tx) -> db::DbQuery<void> {
                if (auto synced = db::sync_agent_model_catalog(tx, provider, *models); !synced) return synced;
                return db::set_models_discovery_status(tx, provider, "success", std::nullopt);
            });
            if (!done) {
                return std::unexpected(StepError{
                    "internal", with_contention_context("sqlite model refresh transaction failed", done.error().message)});
            }
            return {};
        });
        if (!stored) return finish_failed(models_persist_failure(provider, stored.error()));

        set_discovery_state(context, provider, 1, 2);
        if (refresh_context_is_current(context)) {
            republish_runtime_snapshot(context);
            emit(models_discovered_channel, json::object{{"agent", json::text_value(provider)}});
        }
        return {};
    });
}

DiscoveryResult refresh_provider_models(std::string_view provider_text) {
    const std::string provider = trimmed(provider_text);
    if (provider.empty()) return std::unexpected(failure(provider, models_kind, std::string(empty_provider_message)));
    auto config = dbl::active_database_config();
    if (!config) {
        return std::unexpected(
            models_persist_failure(provider, StepError{"invalid_state", std::string(dbl::not_initialized_message)}));
    }
    return discover_provider_models(provider, *config, false);
}

// ------------------------------------------------------------ usage

json::value usage_percent_json(std::optional<double> percent) {
    if (!percent || !std::isfinite(*percent)) return nullptr;
    return static_cast<double>(static_cast<float>(*percent));
}

json::object usage_extras(std::string_view provider) {
    json::object o;
    if (provider == "claude") {
        for (auto k : {"extraUsagePercent", "extraUsageSpent", "extraUsageLimit"}) o.emplace(k, nullptr);
        for (auto k : {"todayMessages", "todayTokens", "todaySessions", "todayToolCalls", "totalMessages", "totalSessions"}) {
            o.emplace(k, 0);
        }
    } else if (provider == "codex") {
        o.emplace("tokenUsage", nullptr);
        o.emplace("contextWindow", nullptr);
    }
    return o;
}

std::uint64_t fetched_at_ms(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ') return 0;
    auto parsed = time::parse_rfc3339(std::string(text) + "Z");
    if (!parsed) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::object stored_usage_json(std::string_view provider, const db::AgentUsageRow& row, bool stored_extras_win) {
    auto parsed = json::read(row.extra_json);
    const json::object* extra = parsed && parsed->is_object() ? &parsed->as_object() : nullptr;
    json::object fixed;
    fixed.emplace("fiveHourPercent", usage_percent_json(row.five_hour_percent));
    fixed.emplace("fiveHourResetAt", row.five_hour_reset_at ? json::text_value(*row.five_hour_reset_at) : json::value(nullptr));
    fixed.emplace("weeklyPercent", usage_percent_json(row.weekly_percent));
    fixed.emplace("weeklyResetAt", row.weekly_reset_at ? json::text_value(*row.weekly_reset_at) : json::value(nullptr));
    fixed.emplace("status", json::text_value(row.status));
    fixed.emplace("error", row.error ? json::text_value(*row.error) : json::value(nullptr));
    fixed.emplace("fetchedAt", fetched_at_ms(row.fetched_at));
    if (stored_extras_win) {
        json::object out = std::move(fixed);
        for (auto& [k, v] : usage_extras(provider)) out.insert_or_assign(k, v);
        if (extra) {
            for (const auto& [k, v] : *extra) out.insert_or_assign(k, v);
        }
        return out;
    }
    json::object out = extra ? *extra : json::object{};
    for (auto& [k, v] : usage_extras(provider)) {
        if (!out.contains(k)) out.emplace(k, v);
    }
    for (auto& [k, v] : fixed) out.insert_or_assign(k, v);
    return out;
}

json::object empty_usage_json(std::string_view provider) {
    json::object out{{"fiveHourPercent", nullptr}, {"fiveHourResetAt", nullptr}, {"weeklyPercent", nullptr},
                     {"weeklyResetAt", nullptr},   {"status", "idle"},         {"error", nullptr},
                     {"fetchedAt", 0}};
    for (auto& [k, v] : usage_extras(provider)) out.insert_or_assign(k, v);
    return out;
}

std::expected<std::optional<db::AgentUsageRow>, std::string> read_provider_usage(sqlite::Connection& c,
                                                                                 std::string_view agent) {
    auto row = db::agent_registry_get(c, agent);
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::optional<db::AgentUsageRow>();
    auto usage = db::get_agent_usage(c, (*row)->id);
    if (!usage) return std::unexpected(usage.error().message);
    return std::move(*usage);
}

namespace {

json::object usage_event_payload(const std::string& provider, const std::string& operation_id, std::uint64_t generation) {
    return json::object{{"agent", json::text_value(provider)},
                        {"operationId", json::text_value(operation_id)},
                        {"databaseGeneration", generation}};
}

void publish_usage_updated(const RefreshContext& context, const std::string& provider, const std::string& operation_id) {
    auto payload = usage_event_payload(provider, operation_id, context.generation);
    (void)on_current_database(context, [&](sqlite::Connection& c) -> std::expected<void, StepError> {
        auto row = read_provider_usage(c, provider);
        if (row && *row) payload.emplace("usage", stored_usage_json(provider, **row, false));
        return {};
    });
    emit(usage_updated_channel, payload);
    republish_runtime_snapshot(context);
}

}  // namespace

UsageResult refresh_provider_usage(std::string_view provider_text) {
    const std::string provider = trimmed(provider_text);
    if (provider.empty()) return std::unexpected(failure(provider, usage_kind, std::string(empty_provider_message)));
    auto config = dbl::active_database_config();
    if (!config) return std::unexpected(usage_persist_failure(provider, std::string(dbl::not_initialized_message)));
    const RefreshContext context = *config;
    auto merged = run_merged(key_of(provider, context, usage_kind), [&]() -> std::expected<void, ProviderRefreshFailure> {
        const std::string operation_id =
            "usage-" + std::to_string(context.generation) + "-" + std::to_string(usage_sequence.fetch_add(1));
        emit(usage_refresh_started_channel, usage_event_payload(provider, operation_id, context.generation));

        std::expected<ProviderUsageRecord, ProviderRefreshFailure> fetched;
        try {
            fetched = fetch_usage(provider);
        } catch (...) {
            fetched = std::unexpected(panic_failure(provider, usage_kind, std::current_exception()));
        }
        std::optional<ProviderRefreshFailure> failed;
        if (fetched) {
            auto stored = on_current_database(context, [&](sqlite::Connection& c) -> std::expected<void, StepError> {
                db::UsageInput input;
                input.extra_json = fetched->extra_json;
                input.five_hour_percent = fetched->five_hour_percent;
                input.five_hour_reset_at = fetched->five_hour_reset_at;
                input.weekly_percent = fetched->weekly_percent;
                input.weekly_reset_at = fetched->weekly_reset_at;
                input.status = "success";
                input.error = std::nullopt;
                if (auto r = db::upsert_agent_usage(c, provider, input); !r) {
                    return std::unexpected(StepError{"internal", "sqlite usage_upsert failed: " + r.error().message});
                }
                return {};
            });
            if (stored) {
                publish_usage_updated(context, provider, operation_id);
                return {};
            }
            failed = usage_persist_failure(provider, stored.error().text());
        } else {
            failed = std::move(fetched).error();
        }
        auto recorded = on_current_database(context, [&](sqlite::Connection& c) -> std::expected<void, StepError> {
            if (auto r = db::set_agent_usage_status(c, provider, "failed", failed->message); !r) {
                return std::unexpected(StepError{"internal", "sqlite usage_set_status failed: " + r.error().message});
            }
            return {};
        });
        if (recorded) {
            publish_usage_updated(context, provider, operation_id);
            return std::unexpected(std::move(*failed));
        }
        emit(usage_refresh_failed_channel, usage_event_payload(provider, operation_id, context.generation));
        return std::unexpected(usage_persist_failure(provider, recorded.error().text()));
    });
    if (!merged) return std::unexpected(std::move(merged).error());
    return {};
}

}  // namespace dovrel::domains::agent::provider_refresh
