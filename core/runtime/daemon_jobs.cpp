#include "core/runtime/daemon_jobs.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

#include <boost/json/string_view.hpp>

#include <array>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace dovrel::runtime {

namespace {

boost::json::value text(std::string_view s) { return boost::json::string_view(s.data(), s.size()); }

// The cancel state of an ordinary job: who came first, the body's end or a
// cancel request, decides whether a failure is reported as "cancelled".
struct OrdinaryCancel {
    static constexpr int running = 0;
    static constexpr int cancel_requested = 1;
    static constexpr int finished = 2;

    std::stop_source source;
    std::atomic<int> state{running};
};

using CancelHandle = std::variant<std::shared_ptr<OrdinaryCancel>, CooperativeCancelFlag>;

struct Entry {
    CancelHandle cancel;
    std::string type;
    std::string kind;
};

struct Services {
    DaemonJobPublisher publish;
    std::function<std::uint64_t()> clock;
};

void publish_record(const Services& services, const DaemonJobRecord& record) {
    if (!services.publish) return;
    try {
        services.publish(async_job_updated_channel, record::to_text(record));
    } catch (const std::exception& e) {
        log::warn("failed to publish a daemon job record",
                  {{"job_id", text(record.id)}, {"job_type", text(record.type)}, {"error", text(e.what())}});
    } catch (...) {
        log::warn("failed to publish a daemon job record", {{"job_id", text(record.id)}, {"job_type", text(record.type)}});
    }
}

std::string panic_text(std::exception_ptr error) {
    std::string out(job_panicked_prefix);
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        out += e.what();
    } catch (const char* s) {
        out += s ? s : job_unknown_panic.data();
    } catch (const std::string& s) {
        out += s;
    } catch (...) {
        out += job_unknown_panic;
    }
    return out;
}

struct Outcome {
    DaemonJobStatus status = DaemonJobStatus::failed;
    json::value result;
    std::string error;
};

void cancel_handle(const CancelHandle& handle, bool& accepted) {
    if (const auto* ordinary = std::get_if<std::shared_ptr<OrdinaryCancel>>(&handle)) {
        int expected = OrdinaryCancel::running;
        if ((*ordinary)->state.compare_exchange_strong(expected, OrdinaryCancel::cancel_requested)) {
            (*ordinary)->source.request_stop();
        }
        accepted = true;
        return;
    }
    const auto& flag = std::get<CooperativeCancelFlag>(handle);
    std::uint8_t expected = cooperative_running;
    flag->compare_exchange_strong(expected, cooperative_cancel_requested);
    accepted = flag->load() == cooperative_cancel_requested;
}

}  // namespace

// ------------------------------------------------------------ progress

struct DaemonJobProgress::State {
    std::string id;
    std::string type;
    std::uint64_t created_at = 0;
    std::shared_ptr<const Services> services;
    std::mutex mutex;  // orders this job's records; held while one is published
    bool finished = false;

    DaemonJobRecord base() const {
        DaemonJobRecord record;
        record.id = id;
        record.type = type;
        record.createdAt = created_at;
        record.startedAt = created_at;
        record.result = nullptr;
        record.meta = nullptr;
        return record;
    }

    // Publishes the final record; nothing is published after it.
    void finish(const Outcome& outcome) {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        DaemonJobRecord record = base();
        const std::uint64_t now = services->clock();
        record.updatedAt = now;
        record.finishedAt = now;
        record.status = outcome.status;
        switch (outcome.status) {
            case DaemonJobStatus::succeeded:
                record.progress = 100;
                record.result = job_carries_tool_output(type) ? redact_credentials(outcome.result) : outcome.result;
                break;
            case DaemonJobStatus::failed:
                record.error = job_carries_tool_output(type) ? redact_credentials(outcome.error) : outcome.error;
                break;
            case DaemonJobStatus::cancelled: record.message = std::string(job_cancelled_message); break;
            case DaemonJobStatus::running: break;
        }
        publish_record(*services, record);
    }
};

void DaemonJobProgress::report(std::uint8_t progress, std::string_view message, json::value meta) const {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    DaemonJobRecord record = state_->base();
    record.status = DaemonJobStatus::running;
    record.progress = progress;
    record.message = std::string(message);
    record.updatedAt = state_->services->clock();
    record.meta = std::move(meta);
    publish_record(*state_->services, record);
}

const std::string& DaemonJobProgress::job_id() const { return state_->id; }
const std::string& DaemonJobProgress::job_type() const { return state_->type; }
std::uint64_t DaemonJobProgress::created_at() const { return state_->created_at; }

// ------------------------------------------------------------ runtime

struct DaemonJobRuntime::Core {
    std::shared_ptr<const Services> services;
    DaemonJobLimits limits;
    DaemonJobThreadStarter start_thread;
    std::chrono::milliseconds shutdown_grace{0};

    mutable std::mutex mutex;  // guards entries and kind_counts; never held while a body runs or a record is published
    mutable std::condition_variable idle;
    std::map<std::string, Entry, std::less<>> entries;
    std::map<std::string, std::size_t, std::less<>> kind_counts;

    void withdraw(const std::string& id) {
        {
            std::lock_guard lock(mutex);
            auto it = entries.find(id);
            if (it == entries.end()) return;
            if (auto count = kind_counts.find(it->second.kind); count != kind_counts.end() && --count->second == 0) {
                kind_counts.erase(count);
            }
            entries.erase(it);
        }
        idle.notify_all();
    }
};

namespace {

std::expected<void, std::error_code> start_detached(std::string name, std::function<void()> body) {
    auto started = thread::spawn(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
    if (!started) return std::unexpected(started.error());
    started->detach();
    return {};
}

struct Registered {
    std::string id;
    std::shared_ptr<DaemonJobProgress::State> progress;
};

std::expected<Registered, DaemonJobError> register_job(const std::shared_ptr<DaemonJobRuntime::Core>& core,
                                                       const std::string& type, CancelHandle cancel) {
    std::string kind = daemon_job_kind_key(type);
    const std::uint64_t created_at = core->services->clock();
    std::string id;
    {
        std::lock_guard lock(core->mutex);
        if (core->entries.size() >= core->limits.max_running) {
            return std::unexpected(DaemonJobError{
                DaemonJobErrorKind::busy, "Daemon busy: too many daemon jobs are running (limit " +
                                              std::to_string(core->limits.max_running) + ")"});
        }
        auto count = core->kind_counts.find(kind);
        if (count != core->kind_counts.end() && count->second >= core->limits.max_running_per_kind) {
            return std::unexpected(DaemonJobError{DaemonJobErrorKind::busy,
                                                  "Daemon busy: too many " + kind + " jobs are running (limit " +
                                                      std::to_string(core->limits.max_running_per_kind) + ")"});
        }
        do {
            id = uuid::v4();
        } while (core->entries.contains(id));
        ++core->kind_counts[kind];
        core->entries.emplace(id, Entry{std::move(cancel), type, std::move(kind)});
    }
    auto progress = std::make_shared<DaemonJobProgress::State>();
    progress->id = id;
    progress->type = type;
    progress->created_at = created_at;
    progress->services = core->services;
    return Registered{std::move(id), std::move(progress)};
}

// Starts the runner; on failure the job is withdrawn and ends "failed", so
// nobody waits for it.
std::expected<std::string, DaemonJobError> launch(const std::shared_ptr<DaemonJobRuntime::Core>& core,
                                                  Registered job, std::function<void()> runner) {
    auto started = core->start_thread("daemon-job-" + job.progress->type, std::move(runner));
    if (started) return job.id;
    const std::string message = std::string(job_spawn_failed_prefix) + started.error().message();
    log::error("failed to start a daemon job", {{"job_id", text(job.id)},
                                                {"job_type", text(job.progress->type)},
                                                {"error", text(message)}});
    core->withdraw(job.id);
    job.progress->finish(Outcome{DaemonJobStatus::failed, nullptr, message});
    return std::unexpected(DaemonJobError{DaemonJobErrorKind::spawn_failed, message});
}

}  // namespace

DaemonJobRuntime::DaemonJobRuntime(DaemonJobRuntimeConfig config) : core_(std::make_shared<Core>()) {
    auto services = std::make_shared<Services>();
    services->publish = std::move(config.publish);
    services->clock = config.clock ? std::move(config.clock) : std::function<std::uint64_t()>(&time::unix_ms_now);
    core_->services = std::move(services);
    core_->limits = config.limits;
    core_->start_thread = config.start_thread ? std::move(config.start_thread) : DaemonJobThreadStarter(&start_detached);
    core_->shutdown_grace = config.shutdown_grace;
}

DaemonJobRuntime::~DaemonJobRuntime() {
    std::vector<CancelHandle> handles;
    {
        std::lock_guard lock(core_->mutex);
        for (const auto& [id, entry] : core_->entries) handles.push_back(entry.cancel);
    }
    for (const auto& handle : handles) {
        bool accepted = false;
        cancel_handle(handle, accepted);
    }
    if (!wait_idle(core_->shutdown_grace)) {
        // Their threads keep what they use alive and end on their own.
        log::warn("daemon jobs still running at shutdown", {{"count", running_jobs()}});
    }
}

std::expected<std::string, DaemonJobError> DaemonJobRuntime::spawn_daemon_job(std::string job_type,
                                                                               DaemonJobBody body) {
    auto cancel = std::make_shared<OrdinaryCancel>();
    auto job = register_job(core_, job_type, cancel);
    if (!job) return std::unexpected(std::move(job.error()));
    auto shared_body = std::make_shared<DaemonJobBody>(std::move(body));
    auto runner = [core = core_, progress = job->progress, cancel, shared_body] {
        Outcome outcome;
        try {
            const JobProgress adapter{DaemonJobProgress(progress)};
            DaemonJobResult result = (*shared_body)(adapter, cancel->source.get_token());
            int state = OrdinaryCancel::running;
            const bool ended_first = cancel->state.compare_exchange_strong(state, OrdinaryCancel::finished);
            if (result) {
                // Work that completed is reported as done, cancel or not.
                outcome = Outcome{DaemonJobStatus::succeeded, std::move(*result), {}};
            } else if (!ended_first) {
                outcome = Outcome{DaemonJobStatus::cancelled, nullptr, {}};
            } else {
                outcome = Outcome{DaemonJobStatus::failed, nullptr, std::move(result.error())};
            }
        } catch (...) {
            cancel->state.store(OrdinaryCancel::finished);
            outcome = Outcome{DaemonJobStatus::failed, nullptr, panic_text(std::current_exception())};
        }
        *shared_body = DaemonJobBody();  // release what the body holds (a mutation guard) before the final record
        progress->finish(outcome);
        core->withdraw(progress->id);
    };
    return launch(core_, std::move(*job), std::move(runner));
}

std::expected<std::string, DaemonJobError> DaemonJobRuntime::spawn_cooperative_daemon_job(
    std::string job_type, CooperativeDaemonJobBody body) {
    auto flag = std::make_shared<std::atomic<std::uint8_t>>(cooperative_running);
    auto job = register_job(core_, job_type, flag);
    if (!job) return std::unexpected(std::move(job.error()));
    auto shared_body = std::make_shared<CooperativeDaemonJobBody>(std::move(body));
    auto runner = [core = core_, progress = job->progress, flag, shared_body] {
        Outcome outcome;
        try {
            DaemonJobResult result = (*shared_body)(DaemonJobProgress(progress), flag);
            if (result) outcome = Outcome{DaemonJobStatus::succeeded, std::move(*result), {}};
            else outcome = Outcome{DaemonJobStatus::failed, nullptr, std::move(result.error())};
        } catch (...) {
            outcome = Outcome{DaemonJobStatus::failed, nullptr, panic_text(std::current_exception())};
        }
        *shared_body = CooperativeDaemonJobBody();
        progress->finish(outcome);
        core->withdraw(progress->id);
    };
    return launch(core_, std::move(*job), std::move(runner));
}

std::expected<bool, DaemonJobError> DaemonJobRuntime::cancel_daemon_job(std::string_view job_id,
                                                                        std::optional<std::string_view> expected_type) {
    CancelHandle handle;
    {
        std::lock_guard lock(core_->mutex);
        auto it = core_->entries.find(job_id);
        if (it == core_->entries.end()) {
            return std::unexpected(
                DaemonJobError{DaemonJobErrorKind::not_found, std::string(no_active_job_prefix) + std::string(job_id)});
        }
        if (expected_type && *expected_type != it->second.type) {
            return std::unexpected(DaemonJobError{DaemonJobErrorKind::type_mismatch,
                                                  "job type '" + it->second.type + "' did not match expected '" +
                                                      std::string(*expected_type) + "'"});
        }
        handle = it->second.cancel;
    }
    // Outside the lock: stop callbacks of the body run inside request_stop.
    bool accepted = false;
    cancel_handle(handle, accepted);
    return accepted;
}

std::size_t DaemonJobRuntime::running_jobs() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
}

bool DaemonJobRuntime::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->idle.wait_for(lock, timeout, [&] { return core_->entries.empty(); });
}

json::value job_started_reply(std::string_view job_id) { return json::object{{"jobId", text(job_id)}}; }

std::string daemon_job_kind_key(std::string_view job_type) {
    if (job_type.starts_with(job_kinds::workspace_environment_run.job_type)) return "workspace-env";
    if (job_type.starts_with(job_kinds::github_command.job_type) &&
        job_type != job_kinds::github_clone_import_repository.job_type) {
        return "github:command";
    }
    return std::string(job_type);
}

// ------------------------------------------------------------ redaction

namespace {

constexpr std::string_view redacted = "[REDACTED]";

bool is_token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool istarts_with(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.size() - at >= prefix.size() && iequals(text.substr(at, prefix.size()), prefix);
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
           std::isspace(static_cast<unsigned char>(c));
}

constexpr std::array<std::string_view, 7> token_prefixes{"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-"};
constexpr std::array<std::string_view, 3> authorization_schemes{"bearer ", "token ", "basic "};
constexpr std::size_t min_token_body = 16;

}  // namespace

std::string redact_credentials(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        // scheme://userinfo@host: the user information goes when it holds a
        // password, or always for http(s), where a bare user is a token.
        if (in[i] == ':' && in.substr(i).starts_with("://")) {
            std::size_t scheme_start = i;
            while (scheme_start > 0 && is_scheme_char(in[scheme_start - 1])) --scheme_start;
            const std::string_view scheme = in.substr(scheme_start, i - scheme_start);
            std::size_t end = i + 3;
            while (end < in.size() && !ends_authority(in[end])) ++end;
            const std::string_view authority = in.substr(i + 3, end - i - 3);
            const auto at = authority.rfind('@');
            if (!scheme.empty() && at != std::string_view::npos && at > 0) {
                const std::string_view user_info = authority.substr(0, at);
                const bool web = iequals(scheme, "http") || iequals(scheme, "https");
                if (web || user_info.find(':') != std::string_view::npos) {
                    out.append("://");
                    out.append(redacted);
                    i += 3 + at;  // continue at '@'
                    continue;
                }
            }
        }
        const bool boundary = i == 0 || !is_token_char(in[i - 1]);
        if (boundary) {
            bool replaced = false;
            for (auto prefix : token_prefixes) {
                if (!in.substr(i).starts_with(prefix)) continue;
                std::size_t end = i + prefix.size();
                while (end < in.size() && is_token_char(in[end])) ++end;
                if (end - i - prefix.size() >= min_token_body) {
                    out.append(redacted);
                    i = end;
                    replaced = true;
                }
                break;
            }
            if (replaced) continue;
            if (istarts_with(in, i, "authorization:")) {
                std::size_t j = i + 14;
                while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
                for (auto scheme : authorization_schemes) {
                    if (!istarts_with(in, j, scheme)) continue;
                    std::size_t value = j + scheme.size();
                    std::size_t end = value;
                    while (end < in.size() && !std::isspace(static_cast<unsigned char>(in[end])) && in[end] != '"' &&
                           in[end] != '\'') {
                        ++end;
                    }
                    if (end > value) {
                        out.append(in.substr(i, value - i));
                        out.append(redacted);
                        i = end;
                        replaced = true;
                    }
                    break;
                }
                if (replaced) continue;
            }
        }
        out.push_back(in[i]);
        ++i;
    }
    return out;
}

json::value redact_credentials(const json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            return text(redact_credentials(std::string_view(s.data(), s.size())));
        }
        case boost::json::kind::array: {
            json::array out;
            out.reserve(value.get_array().size());
            for (const auto& item : value.get_array()) out.push_back(redact_credentials(item));
            return out;
        }
        case boost::json::kind::object: {
            json::object out;
            out.reserve(value.get_object().size());
            for (const auto& member : value.get_object()) out[member.key()] = redact_credentials(member.value());
            return out;
        }
        default: return value;
    }
}

bool job_carries_tool_output(std::string_view job_type) {
    return job_type.starts_with("git:") || job_type.starts_with(job_kinds::github_command.job_type);
}

// ------------------------------------------------------------ kinds

namespace {

constexpr std::array<const DaemonJobKind*, 18> all_kinds{
    &job_kinds::git_fetch,
    &job_kinds::git_pull,
    &job_kinds::git_create_branch,
    &job_kinds::git_switch_branch,
    &job_kinds::git_stash_push,
    &job_kinds::git_stash_pop,
    &job_kinds::git_stash_apply,
    &job_kinds::git_stash_drop,
    &job_kinds::git_show_commit_stat,
    &job_kinds::git_discover_repos,
    &job_kinds::git_generate_commit_message,
    &job_kinds::github_command,
    &job_kinds::github_clone_import_repository,
    &job_kinds::agent_fn_enrich_task,
    &job_kinds::agent_fn_draft_assist,
    &job_kinds::worktree_prune,
    &job_kinds::workspace_worktree_reconcile_project,
    &job_kinds::workspace_environment_run,
};

}  // namespace

std::span<const DaemonJobKind* const> daemon_job_kinds() { return all_kinds; }

const DaemonJobKind* find_daemon_job_kind(std::string_view domain, std::string_view command) {
    if (domain == job_kinds::github_command.domain) {
        auto start = github_job_for_command(command);
        if (!start) return nullptr;
        return start->cooperative ? &job_kinds::github_clone_import_repository : &job_kinds::github_command;
    }
    for (const DaemonJobKind* kind : all_kinds) {
        if (kind->domain == domain && !kind->command.empty() && kind->command == command) return kind;
    }
    return nullptr;
}

std::optional<GithubJobStart> github_job_for_command(std::string_view command) {
    if (command == job_kinds::github_clone_import_repository.command) {
        return GithubJobStart{std::string(job_kinds::github_clone_import_repository.job_type), true};
    }
    if (!command.ends_with(job_kinds::async_start_suffix) || command.size() == job_kinds::async_start_suffix.size()) {
        return std::nullopt;
    }
    std::string type(job_kinds::github_command.job_type);
    type += command.substr(0, command.size() - job_kinds::async_start_suffix.size());
    return GithubJobStart{std::move(type), false};
}

std::string workspace_environment_job_type(std::string_view run_id) {
    return std::string(job_kinds::workspace_environment_run.job_type) + std::string(run_id);
}

DaemonJobBody git_job_body(const DaemonJobKind& kind, AcquireGitMutationGuard acquire_guard, GitJobOperation operation) {
    return [kind, acquire_guard = std::move(acquire_guard), operation = std::move(operation)](
               const JobProgress& progress, std::stop_token stop) mutable -> DaemonJobResult {
        progress(kind.start_progress, kind.start_message);
        if (stop.stop_requested()) return std::unexpected(std::string(job_cancelled_message));
        GitMutationGuard guard;
        if (!kind.mutation_label.empty()) {
            if (!acquire_guard) return std::unexpected(std::string("no repository mutation guard is available"));
            auto taken = acquire_guard(kind.mutation_label);
            if (!taken) return std::unexpected(std::move(taken.error()));
            guard = std::move(*taken);
        }
        auto completion = operation(stop);
        if (!completion) return std::unexpected(std::move(completion.error()));
        progress(100, completion->message);
        return std::move(completion->result);
    };
}

std::string_view pull_completion_message(std::string_view phase) {
    if (phase == "complete") return job_kinds::git_pull.completion_message;
    if (phase == "up_to_date") return job_kinds::pull_up_to_date_message;
    return job_kinds::pull_needs_attention_message;
}

json::value branch_outcome_json(const BranchOutcome& outcome) {
    json::object o;
    o["outcome"] = text(outcome.outcome);
    if (outcome.current_branch) o["currentBranch"] = text(*outcome.current_branch);
    else o["currentBranch"] = nullptr;
    o["changeCount"] = outcome.change_count;
    return o;
}

bool branch_job_requests_status_refresh(const DaemonJobKind& kind, std::optional<bool> checkout,
                                        std::string_view outcome) {
    if (outcome != branch_blocked_needs_confirmation) return false;
    if (kind.job_type == job_kinds::git_create_branch.job_type) return checkout.value_or(true);
    return kind.job_type == job_kinds::git_switch_branch.job_type;
}

DaemonJobBody github_command_job_body(GithubCommandRunner run) {
    return [run = std::move(run)](const JobProgress& progress, std::stop_token stop) mutable -> DaemonJobResult {
        const auto& kind = job_kinds::github_command;
        progress(kind.start_progress, kind.start_message);
        if (stop.stop_requested()) return std::unexpected(std::string(job_kinds::github_job_cancelled));
        auto output = run(stop);
        if (!output) return std::unexpected(std::move(output.error()));
        if (stop.stop_requested()) return std::unexpected(std::string(job_kinds::github_job_cancelled));
        auto parsed = json::read(*output);
        if (!parsed) return std::unexpected(parsed.error().message());
        progress(100, kind.completion_message);
        return std::move(*parsed);
    };
}

DaemonJobBody enrich_task_job_body(TaskEnricher enrich) {
    return [enrich = std::move(enrich)](const JobProgress& progress, std::stop_token stop) mutable -> DaemonJobResult {
        const auto& kind = job_kinds::agent_fn_enrich_task;
        progress(kind.start_progress, kind.start_message);
        auto enriched = enrich(stop);
        if (!enriched) {
            return std::unexpected(enriched.error().busy ? std::string(job_kinds::enrich_task_busy)
                                                         : std::move(enriched.error().user_message));
        }
        progress(100, kind.completion_message);
        return json::object{{"title", text(enriched->title)}, {"description", text(enriched->description)}};
    };
}

}  // namespace dovrel::runtime
