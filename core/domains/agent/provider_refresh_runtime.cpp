#include "core/domains/agent/provider_refresh_runtime.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/domains/active_database.hpp"
#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/agent/agent_sign_in.hpp"
#include "core/domains/agent/provider_refresh.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/services/agent_auth.hpp"
#include "core/services/agent_cli_version.hpp"
#include "core/services/agent_permission_capability_runtime.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace dovrel::domains::agent::provider_refresh_runtime {

namespace {

using daemon::domains::DomainCommandError;
using daemon::domains::internal_error;
using daemon::domains::invalid_args_error;
using daemon::domains::invalid_state_error;
namespace dbl = services::db_lifecycle;
namespace projection = services::agent_registry_runtime_projection;
using Context = dbl::ActiveDatabaseConfig;

constexpr std::array<std::string_view, 3> scope_names = {"provider", "allProviders", "modelsRetry"};
constexpr std::array<std::string_view, 6> source_names = {"authChange", "settings", "statusBar",
                                                          "modelRetry", "defaultAgentChange", "onboarding"};

std::string expected_list(auto names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::string unknown_variant(std::string_view got, auto names) {
    return "unknown variant `" + std::string(got) + "`, expected one of " + expected_list(names);
}

// ------------------------------------------------------------ owned threads

// The threads of running operations and their pipelines; finished ones are
// joined when the next one starts, the rest when the process ends.
class OperationThreads {
public:
    std::expected<void, std::string> spawn(std::string name, std::function<void()> body, std::size_t limit) {
        std::lock_guard lock(mutex_);
        reap_locked();
        if (workers_.size() >= limit) return std::unexpected(std::string("too many provider refreshes are running"));
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto t = thread::spawn(std::move(name), [body = std::move(body), done](std::stop_token) {
            body();
            done->store(true);
        });
        if (!t) return std::unexpected("failed to start provider refresh: " + t.error().message());
        workers_.push_back({std::move(*t), done});
        return {};
    }
    ~OperationThreads() {
        std::lock_guard lock(mutex_);
        workers_.clear();
    }

private:
    struct Worker {
        thread::Thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked() {
        workers_.remove_if([](Worker& w) { return w.done->load(); });
    }
    std::mutex mutex_;
    std::list<Worker> workers_;  // guarded by mutex_
};

OperationThreads& operation_threads() {
    static OperationThreads threads;
    return threads;
}

// Runs the bodies on threads of their own and waits for all of them. A body
// that cannot get a thread runs on the caller's.
void run_concurrently(std::string_view name, std::vector<std::function<void()>> bodies) {
    std::vector<thread::Thread> running;
    for (auto& body : bodies) {
        auto t = thread::spawn(std::string(name), [&body](std::stop_token) { body(); });
        if (t) running.push_back(std::move(*t));
        else body();
    }
    for (auto& t : running) t.join();
}

// ------------------------------------------------------------ operations

struct OperationKey {
    ScopeKind kind;
    std::string provider;
    std::string path;
    std::optional<std::string> id;
    std::uint64_t generation;
    ProviderRefreshSource source;
    auto operator<=>(const OperationKey&) const = default;
};

struct Operation {
    std::string operation_id;
    std::string accepted_at;
};

std::mutex operations_mutex;
std::map<OperationKey, Operation> operations;  // guarded by operations_mutex
std::uint64_t sequence = 0;                    // guarded by operations_mutex

std::mutex hook_mutex;
std::function<void(std::string_view)> pipeline_hook;  // guarded by hook_mutex

// Removes the operation's key when it still carries this operation's id.
class OperationRegistration {
public:
    OperationRegistration(OperationKey key, std::string id) : key_(std::move(key)), id_(std::move(id)) {}
    ~OperationRegistration() {
        std::lock_guard lock(operations_mutex);
        auto it = operations.find(key_);
        if (it != operations.end() && it->second.operation_id == id_) operations.erase(it);
    }
    OperationRegistration(const OperationRegistration&) = delete;
    OperationRegistration& operator=(const OperationRegistration&) = delete;

private:
    OperationKey key_;
    std::string id_;
};

std::string now_text() { return time::rfc3339_utc(std::chrono::system_clock::now()); }

std::string_view resource_state_name(int s) {
    static constexpr std::array<std::string_view, 6> names = {"idle", "running", "succeeded", "failed", "skipped", "cancelled"};
    return names[static_cast<std::size_t>(s)];
}

std::string_view trigger_name(Trigger t) {
    static constexpr std::array<std::string_view, 4> names = {"manual", "startup", "cron", "retry"};
    return names[static_cast<std::size_t>(t)];
}

struct Status {
    int state = 0;
    std::optional<std::string> code;
    std::optional<std::string> error;
};

json::value record_json(const std::string& operation_id, std::optional<Trigger> trigger, std::string_view state,
                        const std::optional<std::string>& started_at, const std::optional<std::string>& completed_at,
                        const std::array<Status, 4>& statuses) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json::text_value(*s) : json::value(nullptr); };
    json::object resources;
    static constexpr std::array<std::string_view, 4> names = {"availability", "models", "permissions", "usage"};
    for (std::size_t i = 0; i < 4; ++i) {
        resources.emplace(names[i], json::object{{"state", json::text_value(resource_state_name(statuses[i].state))},
                                                 {"code", opt(statuses[i].code)},
                                                 {"error", opt(statuses[i].error)}});
    }
    return json::object{{"operationId", json::text_value(operation_id)},
                        {"trigger", trigger ? json::text_value(trigger_name(*trigger)) : json::value(nullptr)},
                        {"state", json::text_value(state)},
                        {"startedAt", opt(started_at)},
                        {"completedAt", opt(completed_at)},
                        {"resources", std::move(resources)}};
}

std::expected<void, std::string> store_refresh_record(const Context& context, const std::string& provider,
                                                      json::value record) {
    auto active = dbl::active_database_config();
    if (!active) return std::unexpected(std::string(dbl::not_initialized_message));
    if (active->generation != context.generation || active->path != context.path || active->label != context.label ||
        !dbl::current_database()) {
        return std::unexpected(std::string(provider_refresh::identity_changed_message));
    }
    projection::record_refresh(context.generation, provider, std::move(record));
    return {};
}

std::expected<void, std::string> publish(const Context& context) { return projection::publish_runtime_snapshot(context); }

std::expected<void, std::string> store_and_publish(const Context& context, const std::string& provider, json::value record) {
    if (auto stored = store_refresh_record(context, provider, std::move(record)); !stored) return stored;
    return publish(context);
}

struct RegistryAgent {
    std::string provider;
    bool available = false;
    bool disabled = false;
};

std::expected<std::vector<RegistryAgent>, std::string> load_registry_agents(const Context& context) {
    if (auto same = db::check_active_identity(context); !same) return std::unexpected(same.error());
    auto pool = dbl::current_database();
    if (!pool) return std::unexpected("failed to read agent registry: " + std::string(dbl::not_initialized_message));
    auto c = pool->get();
    if (!c) return std::unexpected("failed to read agent registry: " + c.error().message);
    auto entries = db::agent_registry_list_with_models(**c);
    if (!entries) return std::unexpected("failed to read agent registry: " + entries.error().message);
    std::vector<RegistryAgent> out;
    for (const auto& e : *entries) out.push_back({e.agent.provider_key, e.agent.available, e.agent.disabled});
    return out;
}

struct VersionCheck {
    bool run = false;
    bool probe_installed = false;
    bool force = false;
};

struct ProviderInput {
    Context context;
    std::string provider;
    std::string operation_id;
    Trigger trigger = Trigger::Manual;
    std::array<bool, 4> requested{};  // by Resource
    ResourceOutcome availability;
    VersionCheck version;
};

std::expected<void, std::string> refresh_provider(const ProviderInput& in) {
    {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = pipeline_hook;
        }
        if (hook) hook(in.provider);
    }
    std::vector<Resource> running;
    for (std::size_t i = 0; i < 4; ++i) {
        if (in.requested[i]) running.push_back(static_cast<Resource>(i));
    }
    const std::string started_at = now_text();
    auto record = running_refresh_record(in.operation_id, in.trigger, running, started_at);
    if (in.availability.kind == ResourceOutcome::Kind::Succeeded) {
        record.as_object()["resources"].as_object()["availability"].as_object()["state"] = "succeeded";
    }
    if (auto stored = store_and_publish(in.context, in.provider, std::move(record)); !stored) return stored;

    const bool wants_models = in.requested[1];
    const bool wants_usage = in.requested[3];
    std::optional<services::agent_auth::AuthCheckResult> probe;
    if (wants_models || wants_usage) probe = services::agent_auth_runtime::get_provider_auth_status(in.provider, true);

    auto gate = [&](Resource r) -> std::optional<ResourceOutcome> {
        if (!*probe) return failed_outcome(r, "loginProbe", probe->error());
        if (!**probe) return skipped_outcome(r, "notLoggedIn", "Provider is not logged in.");
        return std::nullopt;
    };
    ResourceOutcome models = not_requested_outcome(Resource::Models);
    ResourceOutcome permissions = not_requested_outcome(Resource::Permissions);
    ResourceOutcome usage = not_requested_outcome(Resource::Usage);

    std::vector<std::function<void()>> branches;
    if (wants_models) {
        branches.push_back([&] {
            if (auto gated = gate(Resource::Models)) {
                models = *gated;
                return;
            }
            try {
                auto found = provider_refresh::discover_provider_models(in.provider, in.context, false);
                models = found ? succeeded_outcome(Resource::Models)
                               : failed_outcome(Resource::Models, "models", found.error().message);
            } catch (const std::exception& e) {
                models = failed_outcome(Resource::Models, "modelsTask", e.what());
            } catch (...) {
                models = failed_outcome(Resource::Models, "modelsTask", "task panicked");
            }
        });
    }
    if (in.requested[2]) {
        branches.push_back([&] {
            namespace caps = services::agent_permission_capability_runtime;
            auto got = caps::daemon_runtime().get_permission_capabilities(in.provider, true);
            if (!got) {
                permissions = failed_outcome(Resource::Permissions, "permissionProbe", got.error());
                return;
            }
            if (auto same = db::check_active_identity(in.context); !same) {
                permissions = failed_outcome(Resource::Permissions, "permissionPersistence", same.error());
                return;
            }
            projection::record_permission_profiles(in.context.generation, in.provider, caps::capabilities_json(*got));
            permissions = succeeded_outcome(Resource::Permissions);
        });
    }
    if (wants_usage) {
        branches.push_back([&] {
            if (in.provider != "claude" && in.provider != "codex") {
                usage = skipped_outcome(Resource::Usage, "notSupported", "Provider does not expose subscription usage.");
                return;
            }
            if (auto gated = gate(Resource::Usage)) {
                usage = *gated;
                return;
            }
            try {
                auto fetched = provider_refresh::refresh_provider_usage(in.provider);
                usage = fetched ? succeeded_outcome(Resource::Usage)
                                : failed_outcome(Resource::Usage, "usage", fetched.error().message);
            } catch (const std::exception& e) {
                usage = failed_outcome(Resource::Usage, "usageTask", e.what());
            } catch (...) {
                usage = failed_outcome(Resource::Usage, "usageTask", "task panicked");
            }
        });
    }
    if (in.version.run) {
        branches.push_back([&] {
            auto status = services::agent_cli_version::daemon_runtime().check_cli_version(
                in.provider, in.version.probe_installed, in.version.force);
            if (status) (void)publish(in.context);
        });
    }
    run_concurrently("provider-refresh-branch", std::move(branches));

    auto finished = finish_refresh_record(in.operation_id, in.trigger, started_at,
                                          {in.availability, models, permissions, usage});
    return store_and_publish(in.context, in.provider, std::move(finished));
}

void refresh_queued_provider(const Context& context, const std::string& provider, const std::string& operation_id,
                             Trigger trigger, std::array<bool, 4> requested, VersionCheck version) {
    if (auto stored = store_and_publish(context, provider, queued_refresh_record(operation_id, trigger)); !stored) {
        log::warn("provider refresh stopped", {{"provider", json::text_value(provider)}, {"error", json::text_value(stored.error())}});
        return;
    }
    ProviderInput in{context, provider, operation_id, trigger, requested,
                     not_requested_outcome(Resource::Availability), version};
    if (auto done = refresh_provider(in); !done) {
        log::warn("provider refresh stopped", {{"provider", json::text_value(provider)}, {"error", json::text_value(done.error())}});
    }
}

std::vector<ResourceOutcome> unavailable_outcomes(ResourceOutcome availability, std::string_view code,
                                                  std::optional<std::string> message) {
    std::vector<ResourceOutcome> out{std::move(availability)};
    for (auto r : {Resource::Models, Resource::Permissions, Resource::Usage}) {
        out.push_back(code == "notRequested" ? not_requested_outcome(r) : skipped_outcome(r, std::string(code), message));
    }
    return out;
}

void refresh_all_providers(const Context& context, const std::string& operation_id, VersionCheck version) {
    auto agents = load_registry_agents(context);
    if (!agents) return;
    std::vector<std::string> listed;
    for (const auto& a : *agents) {
        if (!a.disabled) listed.push_back(a.provider);
    }
    if (listed.empty()) {
        (void)publish(context);
        return;
    }
    for (const auto& p : listed) {
        if (!store_refresh_record(context, p, queued_refresh_record(operation_id, Trigger::Manual))) return;
    }
    if (!publish(context)) return;
    const std::string started_at = now_text();
    for (const auto& p : listed) {
        if (!store_refresh_record(context, p, running_refresh_record(operation_id, Trigger::Manual, {Resource::Availability}, started_at))) {
            return;
        }
    }
    if (!publish(context)) return;

    auto scanned = refresh_cli_availability();
    std::expected<std::vector<RegistryAgent>, std::string> reloaded =
        scanned ? load_registry_agents(context) : std::unexpected(scanned.error());
    if (!reloaded) {
        for (const auto& p : listed) {
            auto record = finish_refresh_record(
                operation_id, Trigger::Manual, std::nullopt,
                unavailable_outcomes(failed_outcome(Resource::Availability, "availability", reloaded.error()),
                                     "notRequested", std::nullopt));
            if (!store_refresh_record(context, p, std::move(record))) return;
        }
        (void)publish(context);
        return;
    }
    std::vector<std::string> pipeline;
    for (const auto& a : *reloaded) {
        const bool in_scope = std::find(listed.begin(), listed.end(), a.provider) != listed.end();
        if ((!a.available || a.disabled) && in_scope) {
            auto record = finish_refresh_record(operation_id, Trigger::Manual, std::nullopt,
                                                unavailable_outcomes(succeeded_outcome(Resource::Availability),
                                                                     "providerUnavailable", "Provider CLI is unavailable."));
            if (!store_refresh_record(context, a.provider, std::move(record))) return;
        } else if (a.available && !a.disabled) {
            pipeline.push_back(a.provider);
        }
    }
    if (!publish(context)) return;
    std::vector<std::function<void()>> runs;
    for (const auto& p : pipeline) {
        runs.push_back([&, p] {
            ProviderInput in{context, p, operation_id, Trigger::Manual, {false, true, true, true},
                             succeeded_outcome(Resource::Availability), version};
            if (auto done = refresh_provider(in); !done) {
                log::warn("provider refresh stopped", {{"provider", json::text_value(p)}, {"error", json::text_value(done.error())}});
            }
        });
    }
    // At most `max_concurrent_pipelines` providers at a time, so that a
    // large registry does not start a thread per agent at once.
    for (std::size_t start = 0; start < runs.size(); start += max_concurrent_pipelines) {
        const auto end = std::min(runs.size(), start + max_concurrent_pipelines);
        run_concurrently("provider-refresh-pipeline",
                         std::vector<std::function<void()>>(runs.begin() + static_cast<std::ptrdiff_t>(start),
                                                            runs.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

void refresh_scope(const ProviderRefreshScope& scope, ProviderRefreshSource source, const std::string& operation_id,
                   const Context& context) {
    const bool version_source = source == ProviderRefreshSource::Settings || source == ProviderRefreshSource::StatusBar;
    switch (scope.kind) {
        case ScopeKind::Provider:
            refresh_queued_provider(context, scope.provider, operation_id, Trigger::Manual, {false, true, true, true},
                                    VersionCheck{version_source, true, true});
            return;
        case ScopeKind::ModelsRetry:
            refresh_queued_provider(context, scope.provider, operation_id, Trigger::Retry, {false, true, false, false}, {});
            return;
        case ScopeKind::AllProviders:
            refresh_all_providers(context, operation_id, VersionCheck{version_source, false, true});
            return;
    }
}

void run_refresh_operation(const OperationKey& key, const ProviderRefreshScope& scope, ProviderRefreshSource source,
                           const std::string& operation_id, const Context& context) {
    OperationRegistration registration(key, operation_id);
    try {
        refresh_scope(scope, source, operation_id, context);
        return;
    } catch (const std::exception& e) {
        log::error("provider refresh panicked", {{"operation_id", json::text_value(operation_id)}, {"error", json::text_value(e.what())}});
    } catch (...) {
        log::error("provider refresh panicked", {{"operation_id", json::text_value(operation_id)}});
    }
    std::vector<std::string> providers;
    if (scope.kind == ScopeKind::AllProviders) {
        if (auto agents = load_registry_agents(context)) {
            for (const auto& a : *agents) {
                if (!a.disabled) providers.push_back(a.provider);
            }
        }
    } else {
        providers.push_back(scope.provider);
    }
    const auto outcomes = unavailable_outcomes(
        ResourceOutcome{Resource::Availability, ResourceOutcome::Kind::Failed, "operationPanicked",
                        std::string(panicked_message)},
        "notRequested", std::nullopt);
    for (const auto& p : providers) {
        if (!store_refresh_record(context, p, finish_refresh_record(operation_id, Trigger::Manual, std::nullopt, outcomes))) {
            return;
        }
    }
    (void)publish(context);
}

}  // namespace

// ------------------------------------------------------------ outcomes

ResourceOutcome succeeded_outcome(Resource r) { return {r, ResourceOutcome::Kind::Succeeded, "", std::nullopt}; }
ResourceOutcome not_requested_outcome(Resource r) { return {r, ResourceOutcome::Kind::Skipped, "notRequested", std::nullopt}; }
ResourceOutcome skipped_outcome(Resource r, std::string code, std::optional<std::string> message) {
    return {r, ResourceOutcome::Kind::Skipped, std::move(code), std::move(message)};
}
ResourceOutcome failed_outcome(Resource r, std::string_view operation, std::string message) {
    return {r, ResourceOutcome::Kind::Failed, std::string(operation) + "RefreshFailed", std::move(message)};
}

json::value queued_refresh_record(const std::string& operation_id, Trigger trigger) {
    return record_json(operation_id, trigger, "queued", std::nullopt, std::nullopt, {});
}

json::value running_refresh_record(const std::string& operation_id, Trigger trigger, const std::vector<Resource>& running,
                                   const std::string& started_at) {
    std::array<Status, 4> statuses{};
    for (auto r : running) statuses[static_cast<std::size_t>(r)].state = 1;
    return record_json(operation_id, trigger, "running", started_at, std::nullopt, statuses);
}

json::value finish_refresh_record(const std::string& operation_id, std::optional<Trigger> trigger,
                                  const std::optional<std::string>& started_at,
                                  const std::vector<ResourceOutcome>& outcomes) {
    std::array<Status, 4> statuses{};
    std::array<int, 4> counted{};  // 0 nothing, 1 success, 2 failure, 3 cancellation
    for (const auto& o : outcomes) {
        auto i = static_cast<std::size_t>(o.resource);
        Status s;
        switch (o.kind) {
            case ResourceOutcome::Kind::Succeeded:
                s.state = 2;
                counted[i] = 1;
                break;
            case ResourceOutcome::Kind::Failed:
                s.state = 3;
                s.code = projection::sanitize_status_text(o.code);
                s.error = projection::sanitize_status_text(o.message.value_or(""));
                counted[i] = 2;
                break;
            case ResourceOutcome::Kind::Skipped:
            case ResourceOutcome::Kind::Cancelled:
                s.state = o.kind == ResourceOutcome::Kind::Skipped ? 4 : 5;
                s.code = projection::sanitize_status_text(o.code);
                if (o.message) s.error = projection::sanitize_status_text(*o.message);
                counted[i] = o.kind == ResourceOutcome::Kind::Skipped ? 0 : 3;
                break;
        }
        statuses[i] = std::move(s);
    }
    int successes = 0, failures = 0, cancellations = 0;
    for (int c : counted) {
        successes += c == 1;
        failures += c == 2;
        cancellations += c == 3;
    }
    std::string_view state;
    if (failures > 0) state = successes == 0 && cancellations == 0 ? "failed" : "partial";
    else if (cancellations > 0) state = successes > 0 ? "partial" : "cancelled";
    else state = successes > 0 ? "succeeded" : "failed";
    return record_json(operation_id, trigger, state, started_at, now_text(), statuses);
}

// ------------------------------------------------------------ decoding

std::expected<ProviderRefreshScope, std::string> deserialize_refresh_scope(const json::value& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + json::describe_unexpected(v) + ", expected internally tagged enum ProviderRefreshScope");
    const auto* kind = json::find(v, "kind");
    if (kind == nullptr) return std::unexpected(std::string("missing field `kind`"));
    if (!kind->is_string()) return std::unexpected("invalid type: " + json::describe_unexpected(*kind) + ", expected variant identifier");
    const std::string_view name(kind->as_string());
    ProviderRefreshScope scope;
    if (name == "allProviders") return scope;
    if (name == "provider") scope.kind = ScopeKind::Provider;
    else if (name == "modelsRetry") scope.kind = ScopeKind::ModelsRetry;
    else return std::unexpected(unknown_variant(name, scope_names));
    const auto* provider = json::find(v, "provider");
    if (provider == nullptr) return std::unexpected(std::string("missing field `provider`"));
    if (!provider->is_string()) return std::unexpected("invalid type: " + json::describe_unexpected(*provider) + ", expected a string");
    scope.provider = std::string(provider->as_string());
    return scope;
}

std::expected<ProviderRefreshSource, std::string> deserialize_refresh_source(const json::value& v) {
    auto by_name = [](std::string_view name) -> std::expected<ProviderRefreshSource, std::string> {
        for (std::size_t i = 0; i < source_names.size(); ++i) {
            if (source_names[i] == name) return static_cast<ProviderRefreshSource>(i);
        }
        return std::unexpected(unknown_variant(name, source_names));
    };
    if (v.is_string()) return by_name(std::string_view(v.as_string()));
    if (const auto* o = v.if_object()) {
        if (o->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        const auto& [name, value] = *o->begin();
        auto source = by_name(std::string_view(name));
        if (!source) return source;
        if (!value.is_null()) return std::unexpected("invalid type: " + json::describe_unexpected(value) + ", expected unit");
        return source;
    }
    return std::unexpected("invalid type: " + json::describe_unexpected(v) + ", expected string or map");
}

std::expected<ProviderRefreshIntent, std::string> deserialize_refresh_intent(const json::value& v) {
    const json::value* scope = nullptr;
    const json::value* source = nullptr;
    if (const auto* a = v.if_array()) {
        if (a->size() != 2) {
            return std::unexpected("invalid length " + std::to_string(a->size()) +
                                   ", expected struct ProviderRefreshIntent with 2 elements");
        }
        scope = &(*a)[0];
        source = &(*a)[1];
    } else if (const auto* o = v.if_object()) {
        scope = json::find(*o, "scope");
        source = json::find(*o, "source");
        if (scope == nullptr) return std::unexpected(std::string("missing field `scope`"));
        if (source == nullptr) return std::unexpected(std::string("missing field `source`"));
    } else {
        return std::unexpected("invalid type: " + json::describe_unexpected(v) + ", expected struct ProviderRefreshIntent");
    }
    auto decoded_scope = deserialize_refresh_scope(*scope);
    if (!decoded_scope) return std::unexpected(decoded_scope.error());
    auto decoded_source = deserialize_refresh_source(*source);
    if (!decoded_source) return std::unexpected(decoded_source.error());
    return ProviderRefreshIntent{std::move(*decoded_scope), *decoded_source};
}

// ------------------------------------------------------------ requests

std::expected<ProviderRefreshAcceptance, DomainCommandError> request_provider_refresh(const ProviderRefreshScope& scope_in,
                                                                                      ProviderRefreshSource source) {
    auto config = active_database_config();
    if (!config) return std::unexpected(config.error());
    ProviderRefreshScope scope = scope_in;
    if (scope.kind != ScopeKind::AllProviders) {
        scope.provider = std::string(text::trim(scope.provider));
        if (scope.provider.empty()) return std::unexpected(invalid_args_error("provider cannot be empty"));
        if (auto same = db::check_active_identity(*config); !same) {
            return std::unexpected(invalid_state_error(std::string(provider_refresh::identity_changed_message)));
        }
        auto pool = dbl::current_database();
        if (!pool) return std::unexpected(internal_error("failed to validate provider: " + std::string(dbl::not_initialized_message)));
        auto c = pool->get();
        if (!c) return std::unexpected(internal_error("failed to validate provider: " + c.error().message));
        auto entry = db::agent_registry_get_with_models(**c, scope.provider);
        if (!entry) return std::unexpected(internal_error("failed to validate provider: " + entry.error().message));
        if (!*entry) return std::unexpected(invalid_args_error("unknown provider: " + scope.provider));
        if ((*entry)->agent.disabled) return std::unexpected(invalid_args_error("provider is disabled: " + scope.provider));
        if (!(*entry)->agent.available) return std::unexpected(invalid_args_error("provider is unavailable: " + scope.provider));
    }
    OperationKey key{scope.kind, scope.provider, config->path.string(), config->label, config->generation, source};
    std::unique_lock lock(operations_mutex);
    if (auto it = operations.find(key); it != operations.end()) {
        return ProviderRefreshAcceptance{it->second.operation_id, it->second.accepted_at, true};
    }
    if (operations.size() >= max_running_operations) {
        return std::unexpected(internal_error("too many provider refreshes are running"));
    }
    const std::uint64_t number = sequence++;
    Operation op{"provider-refresh-" + std::to_string(config->generation) + "-" + std::to_string(number), now_text()};
    operations.emplace(key, op);
    lock.unlock();
    const Context context = *config;
    auto spawned = operation_threads().spawn(
        "provider-refresh",
        [key, scope, source, id = op.operation_id, context] { run_refresh_operation(key, scope, source, id, context); },
        max_running_operations);
    if (!spawned) {
        std::lock_guard relock(operations_mutex);
        operations.erase(key);
        return std::unexpected(internal_error(spawned.error()));
    }
    return ProviderRefreshAcceptance{op.operation_id, op.accepted_at, false};
}

json::value acceptance_json(const ProviderRefreshAcceptance& a) {
    return json::object{{"operationId", json::text_value(a.operation_id)},
                        {"acceptedAt", json::text_value(a.accepted_at)},
                        {"joinedExisting", a.joined_existing}};
}

void set_pipeline_hook(std::function<void(std::string_view provider)> hook) {
    std::lock_guard lock(hook_mutex);
    pipeline_hook = std::move(hook);
}

void install_refresh_after_sign_in() {
    set_refresh_after_sign_in([](std::string_view provider) -> std::expected<void, std::string> {
        auto accepted = request_provider_refresh({ScopeKind::Provider, std::string(provider)}, ProviderRefreshSource::AuthChange);
        if (!accepted) return std::unexpected(accepted.error().message);
        return {};
    });
}

}  // namespace dovrel::domains::agent::provider_refresh_runtime
