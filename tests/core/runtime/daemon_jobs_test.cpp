#include "core/runtime/daemon_jobs.hpp"

#include "base/uuid.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;
using dovrel::testing::for_each_case;

// Collects the published records, in order.
class Recorder {
public:
    DaemonJobPublisher publisher() {
        return [this](std::string_view channel, std::string payload) {
            auto record = record::from_text<DaemonJobRecord>(payload);
            ASSERT_TRUE(record) << record.error().message << " in " << payload;
            std::function<void(const DaemonJobRecord&)> hook;
            {
                std::lock_guard lock(mutex_);
                EXPECT_EQ(channel, async_job_updated_channel);
                texts_.push_back(payload);
                records_.push_back(*record);
                hook = on_record;
            }
            if (hook) hook(*record);
            changed_.notify_all();
        };
    }

    std::vector<DaemonJobRecord> records_of(const std::string& id) {
        std::lock_guard lock(mutex_);
        std::vector<DaemonJobRecord> out;
        for (const auto& r : records_) {
            if (r.id == id) out.push_back(r);
        }
        return out;
    }

    // Every record of the job once its final record is out.
    std::vector<DaemonJobRecord> wait_final(const std::string& id) {
        std::unique_lock lock(mutex_);
        const bool done = changed_.wait_for(lock, 10s, [&] {
            for (const auto& r : records_) {
                if (r.id == id && r.status != DaemonJobStatus::running) return true;
            }
            return false;
        });
        EXPECT_TRUE(done) << "no final record for " << id;
        std::vector<DaemonJobRecord> out;
        for (const auto& r : records_) {
            if (r.id == id) out.push_back(r);
        }
        return out;
    }

    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    std::function<void(const DaemonJobRecord&)> on_record;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DaemonJobRecord> records_;
    std::vector<std::string> texts_;
};

struct DaemonJobsTest : ::testing::Test {
    Recorder recorder;
    std::atomic<std::uint64_t> now{1000};
    std::unique_ptr<DaemonJobRuntime> jobs;

    DaemonJobsTest() { jobs = make(); }

    std::unique_ptr<DaemonJobRuntime> make(DaemonJobLimits limits = {}, DaemonJobThreadStarter starter = {}) {
        DaemonJobRuntimeConfig config;
        config.publish = recorder.publisher();
        config.limits = limits;
        config.start_thread = std::move(starter);
        config.clock = [this] { return now.fetch_add(1); };
        return std::make_unique<DaemonJobRuntime>(std::move(config));
    }

    std::string start(std::string type, DaemonJobBody body) {
        auto id = jobs->spawn_daemon_job(std::move(type), std::move(body));
        EXPECT_TRUE(id) << (id ? "" : id.error().message);
        return id ? *id : std::string();
    }

    ~DaemonJobsTest() override { EXPECT_TRUE(jobs->wait_idle(10s)); }
};

// Blocks a body until cancelled or released.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool open = false;
    std::atomic<int> entered{0};

    // True when released, false when the stop token fired.
    bool wait(std::stop_token stop) {
        ++entered;
        std::unique_lock lock(mutex);
        return cv.wait(lock, stop, [&] { return open; });
    }
    void wait_entered(int bodies = 1) {
        while (entered.load() < bodies) std::this_thread::sleep_for(1ms);
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST_F(DaemonJobsTest, ReportsRunningRecordsThenTheFinalOne) {
    const auto id = start("git:fetch", [](const JobProgress& progress, std::stop_token) -> DaemonJobResult {
        progress(10, "Fetching from remote");
        progress(100, "Fetch complete");
        return json::value("fetched");
    });
    EXPECT_TRUE(uuid::is_canonical(id));
    EXPECT_EQ(uuid::Uuid::parse(id)->version(), 4);

    const auto records = recorder.wait_final(id);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(recorder.texts()[0],
              R"({"id":")" + id +
                  R"(","type":"git:fetch","status":"running","progress":10,"message":"Fetching from remote",)"
                  R"("createdAt":1000,"updatedAt":1001,"startedAt":1000,"finishedAt":null,"result":null,"error":null,"meta":null})");
    EXPECT_EQ(records[1].progress, 100);
    EXPECT_EQ(records[1].finishedAt, std::nullopt);
    const auto& final = records[2];
    EXPECT_EQ(final.status, DaemonJobStatus::succeeded);
    EXPECT_EQ(final.progress, 100);
    EXPECT_EQ(final.message, std::nullopt);
    EXPECT_EQ(final.result, json::value("fetched"));
    EXPECT_EQ(final.createdAt, final.startedAt);
    EXPECT_EQ(final.finishedAt, final.updatedAt);
    EXPECT_EQ(final.error, std::nullopt);
    EXPECT_TRUE(jobs->wait_idle(10s));
    EXPECT_FALSE(jobs->cancel_daemon_job(id));
}

TEST_F(DaemonJobsTest, TurnsFailuresAndAbnormalEndsIntoFailedRecords) {
    struct Case {
        std::string_view name;
        std::function<DaemonJobResult()> end;
        std::string error;
    };
    for_each_case<Case>(
        {
            {"failure text", [] { return DaemonJobResult(std::unexpected(std::string("remote rejected"))); },
             "remote rejected"},
            {"exception", []() -> DaemonJobResult { throw std::runtime_error("boom"); }, "Async job panicked: boom"},
            {"thrown text", []() -> DaemonJobResult { throw "index out of bounds"; },
             "Async job panicked: index out of bounds"},
            {"thrown string", []() -> DaemonJobResult { throw std::string("owned"); }, "Async job panicked: owned"},
            {"anything else", []() -> DaemonJobResult { throw 42; }, "Async job panicked: unknown panic"},
        },
        [&](const Case& c) {
            const auto id = start("agentFn:enrichTask", [end = c.end](const JobProgress& progress, std::stop_token) {
                progress(60, "Halfway");
                return end();
            });
            const auto records = recorder.wait_final(id);
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[1].status, DaemonJobStatus::failed);
            EXPECT_EQ(records[1].progress, 0);
            EXPECT_EQ(records[1].message, std::nullopt);
            EXPECT_EQ(records[1].error, c.error);
            EXPECT_TRUE(records[1].result.is_null());
        });
}

TEST_F(DaemonJobsTest, CancellingAWaitingJobEndsItCancelled) {
    Gate gate;
    const auto id = start("git:pull", [&](const JobProgress& progress, std::stop_token stop) -> DaemonJobResult {
        progress(10, "Pulling from remote");
        if (!gate.wait(stop)) return std::unexpected(std::string(job_cancelled_message));
        return json::value("pulled");
    });
    gate.wait_entered();
    EXPECT_EQ(jobs->cancel_daemon_job(id), true);
    EXPECT_EQ(jobs->cancel_daemon_job(id), true);  // while it winds down, or already gone
    const auto records = recorder.wait_final(id);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].status, DaemonJobStatus::cancelled);
    EXPECT_EQ(records[1].message, "Cancelled");
    EXPECT_EQ(records[1].error, std::nullopt);
    EXPECT_EQ(records[1].progress, 0);

    ASSERT_TRUE(jobs->wait_idle(10s));
    auto gone = jobs->cancel_daemon_job(id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, DaemonJobErrorKind::not_found);
    EXPECT_EQ(gone.error().message, "no active job with id: " + id);
}

TEST_F(DaemonJobsTest, ACancelThatCameTooLateDoesNotReplaceTheRealOutcome) {
    // The body ignores the request and completes its work.
    Gate gate;
    const auto done = start("git:stashPush", [&](const JobProgress&, std::stop_token) -> DaemonJobResult {
        ++gate.entered;
        std::unique_lock lock(gate.mutex);
        gate.cv.wait(lock, [&] { return gate.open; });
        return json::value(nullptr);
    });
    gate.wait_entered();
    ASSERT_EQ(jobs->cancel_daemon_job(done), true);
    gate.release();
    EXPECT_EQ(recorder.wait_final(done).back().status, DaemonJobStatus::succeeded);

    // A cancel between the final record and the job's removal is accepted
    // and changes nothing.
    std::string late;
    std::optional<std::expected<bool, DaemonJobError>> answer;
    recorder.on_record = [&](const DaemonJobRecord& r) {
        if (r.id == late && r.status != DaemonJobStatus::running) answer = jobs->cancel_daemon_job(r.id);
    };
    std::latch go{1};
    late = start("git:fetch", [&](const JobProgress&, std::stop_token) -> DaemonJobResult {
        go.wait();
        return std::unexpected(std::string("fatal: could not read from remote"));
    });
    go.count_down();
    const auto records = recorder.wait_final(late);
    EXPECT_EQ(records.back().status, DaemonJobStatus::failed);
    EXPECT_EQ(records.back().error, "fatal: could not read from remote");
    ASSERT_TRUE(jobs->wait_idle(10s));
    recorder.on_record = nullptr;
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, true);
}

TEST_F(DaemonJobsTest, CooperativeJobsWatchTheirFlagAndKeepTheirResult) {
    CooperativeCancelFlag seen;
    std::latch started{1};
    auto id = jobs->spawn_cooperative_daemon_job(
        "github:cloneImportRepository",
        [&](const DaemonJobProgress& progress, CooperativeCancelFlag flag) -> DaemonJobResult {
            progress.report(5, "Cloning", json::object{{"phase", "clone"}});
            seen = flag;
            started.count_down();
            while (flag->load() != cooperative_cancel_requested) std::this_thread::sleep_for(1ms);
            return std::unexpected(std::string("Import cancelled"));
        });
    ASSERT_TRUE(id);
    started.wait();
    auto mismatch = jobs->cancel_daemon_job(*id, "git:fetch");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "job type 'github:cloneImportRepository' did not match expected 'git:fetch'");
    EXPECT_EQ(jobs->cancel_daemon_job(*id, "github:cloneImportRepository"), true);
    const auto records = recorder.wait_final(*id);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].meta, (json::value(json::object{{"phase", "clone"}})));
    EXPECT_EQ(records[1].status, DaemonJobStatus::failed);
    EXPECT_EQ(records[1].error, "Import cancelled");

    // A flag the body moved to a state of its own refuses cancellation.
    std::latch hold{1};
    std::latch parked{1};
    auto busy = jobs->spawn_cooperative_daemon_job(
        "github:cloneImportRepository", [&](const DaemonJobProgress&, CooperativeCancelFlag flag) -> DaemonJobResult {
            flag->store(7);
            parked.count_down();
            hold.wait();
            return json::value(true);
        });
    ASSERT_TRUE(busy);
    parked.wait();
    EXPECT_EQ(jobs->cancel_daemon_job(*busy), false);
    hold.count_down();
    EXPECT_EQ(recorder.wait_final(*busy).back().status, DaemonJobStatus::succeeded);
}

TEST_F(DaemonJobsTest, RefusesStartsPastTheRunningCaps) {
    jobs = make(DaemonJobLimits{2, 1});
    Gate gate;
    auto blocked = [&](const JobProgress&, std::stop_token stop) -> DaemonJobResult {
        gate.wait(stop);
        return json::value(nullptr);
    };
    const auto first = start("github:prList", blocked);
    auto same_kind = jobs->spawn_daemon_job("github:issueList", blocked);
    ASSERT_FALSE(same_kind);
    EXPECT_EQ(same_kind.error().kind, DaemonJobErrorKind::busy);
    EXPECT_EQ(same_kind.error().message, "Daemon busy: too many github:command jobs are running (limit 1)");
    const auto second = start("git:fetch", blocked);
    auto overall = jobs->spawn_daemon_job("git:pull", blocked);
    ASSERT_FALSE(overall);
    EXPECT_EQ(overall.error().message, "Daemon busy: too many daemon jobs are running (limit 2)");
    EXPECT_EQ(jobs->running_jobs(), 2u);

    gate.release();
    recorder.wait_final(first);
    recorder.wait_final(second);
    ASSERT_TRUE(jobs->wait_idle(10s));
    start("github:issueList", [](const JobProgress&, std::stop_token) { return DaemonJobResult(json::value(1)); });
}

TEST_F(DaemonJobsTest, AThreadThatCannotStartEndsTheJobFailed) {
    jobs = make({}, [](std::string, std::function<void()>) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    auto id = jobs->spawn_daemon_job("git:fetch", [](const JobProgress&, std::stop_token) {
        return DaemonJobResult(json::value(nullptr));
    });
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, DaemonJobErrorKind::spawn_failed);
    EXPECT_TRUE(id.error().message.starts_with("failed to spawn thread: ")) << id.error().message;
    EXPECT_EQ(jobs->running_jobs(), 0u);
    const auto texts = recorder.texts();
    ASSERT_EQ(texts.size(), 1u);
    auto record = record::from_text<DaemonJobRecord>(texts[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, DaemonJobStatus::failed);
    EXPECT_EQ(record->error, id.error().message);
}

TEST_F(DaemonJobsTest, RedactsCredentialsInGitAndGithubOutcomesOnly) {
    const std::string leak = "fatal: unable to access 'https://x-access-token:ghs_abcdefghijklmnopqrstuvwxyz0123@github.com/o/r.git/'";
    const std::string clean = "fatal: unable to access 'https://[REDACTED]@github.com/o/r.git/'";
    auto failing = [&](const JobProgress&, std::stop_token) { return DaemonJobResult(std::unexpected(leak)); };
    EXPECT_EQ(recorder.wait_final(start("git:fetch", failing)).back().error, clean);
    const auto github = start("github:prView", [&](const JobProgress&, std::stop_token) {
        return DaemonJobResult(json::object{{"url", leak}, {"n", 1}});
    });
    EXPECT_EQ(recorder.wait_final(github).back().result, (json::value(json::object{{"url", clean}, {"n", 1}})));
    EXPECT_EQ(recorder.wait_final(start("agentFn:enrichTask", failing)).back().error, leak);
}

TEST(DaemonJobRedaction, ReplacesCredentialsAndKeepsEverythingElse) {
    struct Case {
        std::string_view name;
        std::string in;
        std::string out;
    };
    for_each_case<Case>(
        {
            {"user and password", "remote: https://alice:s3cret@example.com/repo", "remote: https://[REDACTED]@example.com/repo"},
            {"token as user", "http://ghp_0123456789abcdef0123@host/x", "http://[REDACTED]@host/x"},
            {"ssh user kept", "ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
            {"scp form kept", "git@github.com:o/r.git", "git@github.com:o/r.git"},
            {"plain url kept", "https://github.com/o/r/pull/1?a=b@c", "https://github.com/o/r/pull/1?a=b@c"},
            {"bare token", "token ghp_0123456789abcdefABCDEF0123456789abcd used", "token [REDACTED] used"},
            {"fine-grained token", "GH_TOKEN=github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "GH_TOKEN=[REDACTED]"},
            {"short lookalike kept", "ghp_short and myghp_0123456789abcdef0123", "ghp_short and myghp_0123456789abcdef0123"},
            {"authorization header", "> Authorization: Bearer abc.def.ghi\n", "> Authorization: Bearer [REDACTED]\n"},
            {"authorization token", "authorization: token 12345 rest", "authorization: token [REDACTED] rest"},
            {"two urls", "https://a:b@x https://c:d@y", "https://[REDACTED]@x https://[REDACTED]@y"},
            {"no credentials", "Already up to date.", "Already up to date."},
        },
        [](const Case& c) { EXPECT_EQ(redact_credentials(c.in), c.out); });
}

TEST(DaemonJobKinds, MapCommandsToJobTypes) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::optional<std::string> type;
        bool cooperative;
    };
    for_each_case<Case>(
        {
            {"command job", "prListAsync:start", "github:prList", false},
            {"repository import", "cloneImportRepositoryAsync:start", "github:cloneImportRepository", true},
            {"not asynchronous", "prList", std::nullopt, false},
            {"suffix only", "Async:start", std::nullopt, false},
        },
        [](const Case& c) {
            auto start = github_job_for_command(c.command);
            ASSERT_EQ(start.has_value(), c.type.has_value());
            if (start) {
                EXPECT_EQ(start->job_type, *c.type);
                EXPECT_EQ(start->cooperative, c.cooperative);
            }
        });
    EXPECT_EQ(daemon_job_kinds().size(), 18u);
    EXPECT_EQ(find_daemon_job_kind("git", "stashDropAsync:start"), &job_kinds::git_stash_drop);
    EXPECT_EQ(find_daemon_job_kind("worktree", "reconcileProjectAsync:start"),
              &job_kinds::workspace_worktree_reconcile_project);
    EXPECT_EQ(find_daemon_job_kind("github", "cloneImportRepositoryAsync:start"),
              &job_kinds::github_clone_import_repository);
    EXPECT_EQ(find_daemon_job_kind("github", "anyAsync:start"), &job_kinds::github_command);
    EXPECT_EQ(find_daemon_job_kind("git", "fetch"), nullptr);
    EXPECT_EQ(workspace_environment_job_type("run-1"), "workspace-env:run-1");
    EXPECT_EQ(daemon_job_kind_key("workspace-env:run-1"), "workspace-env");
    EXPECT_EQ(daemon_job_kind_key("github:cloneImportRepository"), "github:cloneImportRepository");

    EXPECT_EQ(pull_completion_message("complete"), "Pull complete");
    EXPECT_EQ(pull_completion_message("up_to_date"), "Already up to date");
    EXPECT_EQ(pull_completion_message("diverged"), "Pull needs attention");

    EXPECT_TRUE(branch_job_requests_status_refresh(job_kinds::git_create_branch, std::nullopt, "blocked_needs_confirmation"));
    EXPECT_TRUE(branch_job_requests_status_refresh(job_kinds::git_create_branch, true, "blocked_needs_confirmation"));
    EXPECT_FALSE(branch_job_requests_status_refresh(job_kinds::git_create_branch, false, "blocked_needs_confirmation"));
    EXPECT_TRUE(branch_job_requests_status_refresh(job_kinds::git_switch_branch, false, "blocked_needs_confirmation"));
    EXPECT_FALSE(branch_job_requests_status_refresh(job_kinds::git_switch_branch, std::nullopt, "switched"));
    EXPECT_EQ(json::write(branch_outcome_json({"created", std::nullopt, 2})),
              R"({"outcome":"created","currentBranch":null,"changeCount":2})");
}

TEST_F(DaemonJobsTest, GitBodiesReportStartThenFailOnABusyRepository) {
    auto busy_guard = [](std::string_view label) -> std::expected<GitMutationGuard, std::string> {
        EXPECT_EQ(label, "fetch");
        return std::unexpected(std::string("another git action is running on this repository"));
    };
    const auto id = start("git:fetch", git_job_body(job_kinds::git_fetch, busy_guard, [](std::stop_token) {
        ADD_FAILURE() << "ran without the guard";
        return std::expected<GitJobCompletion, std::string>(GitJobCompletion{"Fetch complete", nullptr});
    }));
    const auto records = recorder.wait_final(id);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Fetching from remote");
    EXPECT_EQ(records[0].progress, 10);
    EXPECT_EQ(records[1].error, "another git action is running on this repository");

    // The guard is held through the operation and released with the body.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto guard = [released](std::string_view) -> std::expected<GitMutationGuard, std::string> {
        return GitMutationGuard(new int(0), [released](void* p) {
            delete static_cast<int*>(p);
            released->store(true);
        });
    };
    const auto stash = start("git:stashPop", git_job_body(job_kinds::git_stash_pop, guard, [released](std::stop_token) {
        EXPECT_FALSE(released->load());
        return std::expected<GitJobCompletion, std::string>(GitJobCompletion{"Stash popped", nullptr});
    }));
    const auto stash_records = recorder.wait_final(stash);
    ASSERT_EQ(stash_records.size(), 3u);
    EXPECT_EQ(stash_records[1].message, "Stash popped");
    EXPECT_TRUE(stash_records[2].result.is_null());
    EXPECT_TRUE(released->load());
}

TEST_F(DaemonJobsTest, GithubCommandBodiesParseTheCommandsOutput) {
    struct Case {
        std::string_view name;
        std::string output;
        DaemonJobStatus status;
        std::size_t records;
    };
    for_each_case<Case>({{"json output", R"({"items":[1,2]})", DaemonJobStatus::succeeded, 3},
                         {"not json", "gh: Not Found", DaemonJobStatus::failed, 2}},
                        [&](const Case& c) {
                            const auto id = start("github:prList", github_command_job_body([out = c.output](std::stop_token) {
                                                      return std::expected<std::string, std::string>(out);
                                                  }));
                            const auto records = recorder.wait_final(id);
                            ASSERT_EQ(records.size(), c.records);
                            EXPECT_EQ(records[0].message, "Running GitHub command");
                            EXPECT_EQ(records.back().status, c.status);
                            if (c.status == DaemonJobStatus::succeeded) {
                                EXPECT_EQ(records[1].message, "GitHub command completed");
                                EXPECT_EQ(records.back().result, json::read(c.output).value());
                            } else {
                                EXPECT_EQ(records.back().error, json::read(c.output).error().message());
                            }
                        });
}

TEST_F(DaemonJobsTest, TaskEnrichmentReturnsTitleAndDescriptionOrItsUserMessage) {
    const auto ok = start("agentFn:enrichTask", enrich_task_job_body([](std::stop_token) {
        return std::expected<TaskEnrichment, TaskEnrichmentError>(TaskEnrichment{"Fix login", "Handle expiry"});
    }));
    const auto records = recorder.wait_final(ok);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "Preparing task enrichment");
    EXPECT_EQ(records[1].message, "Task enriched");
    EXPECT_EQ(json::write(records[2].result), R"({"title":"Fix login","description":"Handle expiry"})");

    const auto busy = start("agentFn:enrichTask", enrich_task_job_body([](std::stop_token) {
        return std::expected<TaskEnrichment, TaskEnrichmentError>(std::unexpected(TaskEnrichmentError{true, "x"}));
    }));
    EXPECT_EQ(recorder.wait_final(busy).back().error, "Task enrichment is temporarily busy.");
}

TEST_F(DaemonJobsTest, DestroyingTheRuntimeCancelsRunningJobs) {
    Gate gate;
    const auto id = start("git:fetch", [&](const JobProgress&, std::stop_token stop) -> DaemonJobResult {
        if (!gate.wait(stop)) return std::unexpected(std::string("Cancelled"));
        return json::value(nullptr);
    });
    gate.wait_entered();
    jobs.reset();
    EXPECT_EQ(recorder.records_of(id).back().status, DaemonJobStatus::cancelled);
    jobs = make();
}

}  // namespace
}  // namespace dovrel::runtime
