// Round trips to the daemon's state actors. A session registry request
// (`service_ext_track_cwd`: post the body, run it on the registry's thread,
// wait for the reply) is paired, batch by batch, with the backend event
// actor's round trip of the same shape (`remove_conn` of a connection with
// no subscriptions), the daemon's reference request/reply actor.
// `vs_backend_event_actor` is the median of the per-pair ratios (with _min
// and _max; target within 1.2); `backend_event_ns` the baseline's median
// time per call. A second case measures the task runtime actor's request
// path (`read_environment_task_recovery_context`) against the same baseline.

#include "bench/paired.hpp"
#include "core/daemon/backend_event_actor.hpp"
#include "core/daemon/session_registry_actor.hpp"
#include "core/daemon/task_runtime_actor.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

namespace daemon = dovrel::daemon;
constexpr int batch = 200;

void BM_SessionRegistryTrackCwd(benchmark::State& state) {
    auto events = daemon::start_backend_event_actor("bench");
    auto registry = daemon::start_session_registry_actor();
    if (!events || !registry || !registry->service_ext_add("s1", "/work").value_or(false)) {
        state.SkipWithError("actors did not start");
        return;
    }
    bool toggle = false;
    dovrel::bench::run_batched_pairs(
        state, "vs_backend_event_actor", "backend_event_ns", batch,
        [&] {
            if (!events->remove_conn(7)) std::abort();
        },
        [&] {
            toggle = !toggle;
            if (!registry->service_ext_track_cwd("s1", toggle ? "/work/a" : "/work/b")) std::abort();
        });
}
BENCHMARK(BM_SessionRegistryTrackCwd)->Iterations(60)->UseManualTime();

void BM_TaskRuntimeRecoveryContext(benchmark::State& state) {
    auto events = daemon::start_backend_event_actor("bench");
    auto actor = daemon::start_task_runtime_actor();
    if (!events || !actor) {
        state.SkipWithError("actors did not start");
        return;
    }
    dovrel::bench::run_batched_pairs(
        state, "vs_backend_event_actor", "backend_event_ns", batch,
        [&] {
            if (!events->remove_conn(7)) std::abort();
        },
        [&] {
            if (!daemon::read_environment_task_recovery_context(actor->handle)) std::abort();
        });
}
BENCHMARK(BM_TaskRuntimeRecoveryContext)->Iterations(60)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
