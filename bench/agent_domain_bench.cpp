// Two costs of the agents domain, each paired repetition by repetition with
// its baseline (the median of the per-pair ratios is reported, with `_min`
// and `_max`).
//
//   runtimeSnapshot  `getRegistryRuntimeSnapshot` through the agents domain
//                    (registry rows plus the runtime facts: availability,
//                    sign-in states, CLI versions, permission profiles) for
//                    2 agents x 50 models x 6 reasoning levels, against
//                    `agents:registrySnapshot` of the same rows through the
//                    db dispatcher. Target: at most 1.5.
//   isLoggedIn       a fresh `isLoggedIn` (answered from the sign-in cache)
//                    as `backend.invoke` on the built daemon's RPC socket,
//                    against `rpc.ping` on the same connection. Target: at
//                    most 1.5. `vs_dispatch` pairs it with `hasAuth` (a
//                    domain command that reads nothing) to show what the
//                    cache adds over the domain dispatch itself.
//   sessionHistory   `readSessionHistory` of an 8 MiB rollout file (user and
//                    agent messages, reasoning, tool calls) against reading
//                    the same file, splitting it into lines and parsing each
//                    with the JSON reader. Target: at most 1.3.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/domains/agent/agent_domain.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "tests/e2e/daemon_fixture.hpp"
#include "tests/support/active_database.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace json = dovrel::json;
namespace e2e = dovrel::e2e;

void must(bool ok) {
    if (!ok) std::abort();
}

std::string catalogue_args(std::string_view agent) {
    json::array models;
    for (int m = 0; m < 50; ++m) {
        json::array levels;
        for (int l = 0; l < 6; ++l) levels.emplace_back(json::object{{"effort", "level-" + std::to_string(l)}, {"description", "d"}});
        models.emplace_back(json::object{{"value", "model-" + std::to_string(m)},
                                         {"label", "Model"},
                                         {"description", "A model"},
                                         {"fullName", "Model full"},
                                         {"reasoningLevels", json::write(levels)},
                                         {"defaultReasoningLevel", "level-2"},
                                         {"isDefault", m == 0}});
    }
    return json::write(json::object{{"agent", json::text_value(agent)}, {"models", std::move(models)}});
}

void BM_RuntimeSnapshotVsRegistrySnapshot(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    dovrel::domains::agent::install_runtime_sections();
    for (auto agent : {"claude", "codex"}) {
        must(dovrel::domains::db::handle_db_command("agents:modelUpsert", catalogue_args(agent)).has_value());
    }
    auto measured = [] {
        return dovrel::bench::timed([] {
            auto r = dovrel::domains::agent::dispatch_agent_command("getRegistryRuntimeSnapshot", "{}");
            benchmark::DoNotOptimize(r);
            return r.has_value();
        });
    };
    auto baseline = [] {
        return dovrel::bench::timed([] {
            auto r = dovrel::domains::db::handle_db_command("agents:registrySnapshot", "{}");
            benchmark::DoNotOptimize(r);
            return r.has_value();
        });
    };
    dovrel::bench::PairedRatio pairs("vs_registry_snapshot");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a snapshot failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "registry_snapshot_us", 1e6);
}
BENCHMARK(BM_RuntimeSnapshotVsRegistrySnapshot)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An 8 MiB rollout of a conversation, in the Codex CLI's layout.
std::string rollout_text() {
    std::string text;
    const std::string words(180, 'w');
    for (int i = 0; text.size() + 600 < 8 * 1024 * 1024; ++i) {
        const std::string ts = "\"timestamp\":\"2026-01-02T03:04:" + std::to_string(i % 60) + ".000Z\"";
        switch (i % 4) {
            case 0:
                text += "{" + ts + R"(,"type":"event_msg","payload":{"type":"user_message","message":")" + words + "\"}}\n";
                break;
            case 1:
                text += "{" + ts + R"(,"type":"event_msg","payload":{"type":"agent_reasoning","text":")" + words + "\"}}\n";
                break;
            case 2:
                text += "{" + ts + R"(,"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":")" +
                        words + "\"}}\n";
                break;
            default:
                text += "{" + ts + R"(,"type":"event_msg","payload":{"type":"agent_message","message":")" + words + "\"}}\n";
        }
    }
    return text;
}

void BM_SessionHistoryVsJsonLines(benchmark::State& state) {
    dovrel::testing::ActiveTestDatabase db;
    dovrel::bench::ScratchDir dir("dovrel-history-bench");
    constexpr std::string_view thread = "0190a5b2-7c3d-4e5f-8a9b-0c1d2e3f4a5b";
    const auto day = dir.path() / "sessions/2026/01/02";
    std::filesystem::create_directories(day);
    const auto file = day / ("rollout-2026-01-02T03-04-05-" + std::string(thread) + ".jsonl");
    std::ofstream(file, std::ios::binary) << rollout_text();
    ::setenv("CODEX_HOME", dir.path().c_str(), 1);
    const std::string args = "{\"threadId\":\"" + std::string(thread) + "\"}";
    auto measured = [&] {
        return dovrel::bench::timed([&] {
            auto r = dovrel::domains::agent::dispatch_agent_command("readSessionHistory", args);
            benchmark::DoNotOptimize(r);
            return r.has_value() && r->size() > 1000;
        });
    };
    auto baseline = [&] {
        return dovrel::bench::timed([&] {
            std::ifstream in(file, std::ios::binary);
            std::string line;
            std::size_t parsed = 0;
            while (std::getline(in, line)) parsed += json::read(line).has_value();
            benchmark::DoNotOptimize(parsed);
            return parsed > 1000;
        });
    };
    dovrel::bench::PairedRatio pairs("vs_json_lines");
    for (auto _ : state) {
        auto pair = pairs.run(baseline, measured);
        if (!pair) {
            state.SkipWithError("a read failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "json_lines_ms", 1e3);
    ::unsetenv("CODEX_HOME");
}
BENCHMARK(BM_SessionHistoryVsJsonLines)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ over the daemon's socket

struct RunningDaemon {
    std::unique_ptr<dovrel::bench::ScratchDir> dir;
    std::unique_ptr<e2e::Daemon> daemon;
};

std::filesystem::path build_dir() {
    if (const char* d = std::getenv("DOVREL_BUILD_DIR")) return d;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Lives until the program ends. Signed in without running a CLI: an API key
// and a completed onboarding record in a private home directory.
RunningDaemon* daemon_instance() {
    static RunningDaemon* running = [] {
        auto* r = new RunningDaemon;
        r->dir = std::make_unique<dovrel::bench::ScratchDir>("dovrel-agent-bench");
        const auto home = r->dir->path() / "home";
        std::filesystem::create_directories(home);
        std::ofstream(home / ".claude.json") << R"({"hasCompletedOnboarding": true})";
        r->daemon = std::make_unique<e2e::Daemon>(r->dir->path() / "ns");
        e2e::DaemonOptions options;
        options.executable = build_dir() / "bin" / "dovrel-core-daemon";
        options.env["HOME"] = home.string();
        options.env["ANTHROPIC_API_KEY"] = "bench";
        options.env["CLAUDE_CONFIG_DIR"] = "";
        const bool started = *r->dir && std::filesystem::exists(options.executable) && r->daemon->start(options);
        if (started) dovrel::bench::track_child(r->daemon->pid());
        if (!started || !r->daemon->wait_ready()) {
            delete r;
            return static_cast<RunningDaemon*>(nullptr);
        }
        return r;
    }();
    return running;
}

json::value invoke_request(std::uint64_t id, std::string_view command, const std::string& token) {
    return json::object{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "backend.invoke"},
                        {"params", json::object{{"clientAuthToken", json::text_value(token)},
                                                {"domain", "agent"},
                                                {"command", json::text_value(command)},
                                                {"args", json::object{{"agent", "claude"}}}}}};
}

void BM_FreshIsLoggedInOverTheSocket(benchmark::State& state) {
    auto* running = daemon_instance();
    if (!running) {
        state.SkipWithError("the daemon executable is not built or did not start");
        return;
    }
    e2e::NdjsonClient client;
    if (!client.connect(running->daemon->socket("rpc"))) {
        state.SkipWithError("connect");
        return;
    }
    const auto& token = running->daemon->client_token();
    std::uint64_t id = 0;
    auto call = [&](std::string_view command) {
        return dovrel::bench::timed([&] {
            auto reply = command.empty()
                             ? client.call(json::object{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "rpc.ping"}},
                                           std::chrono::seconds(10))
                             : client.call(invoke_request(++id, command, token), std::chrono::seconds(10));
            return reply && json::find(*reply, "result") && (command.empty() || reply->at("result") == true);
        });
    };
    // The first answer runs the check; every later one is fresh.
    if (!call("isLoggedIn")) {
        state.SkipWithError("isLoggedIn failed");
        return;
    }
    dovrel::bench::PairedRatio vs_ping("vs_ping");
    dovrel::bench::PairedRatio vs_dispatch("vs_dispatch");
    for (auto _ : state) {
        auto pair = vs_ping.run([&] { return call(""); }, [&] { return call("isLoggedIn"); });
        auto floor = vs_dispatch.run([&] { return call("hasAuth"); }, [&] { return call("isLoggedIn"); });
        if (!pair || !floor) {
            state.SkipWithError("a request went unanswered");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    vs_ping.report(state, "ping_us", 1e6);
    vs_dispatch.report(state, "has_auth_us", 1e6);
}
BENCHMARK(BM_FreshIsLoggedInOverTheSocket)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

DOVREL_BENCHMARK_MAIN()
