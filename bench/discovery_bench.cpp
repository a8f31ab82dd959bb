// The repository discovery walk against `find ROOT -maxdepth 5 -type d`
// over the same tree of folders (fan-out 10, depth 5: 111,110 folders below
// the root, a repository every hundred folders of the third level), limits
// 100000 folders and depth 12, interleaved repetition by repetition.
//
// Reports the median of the per-pair ratios (walk / find) as `vs_find`, with
// its minimum and maximum. Target: 1.5.

#include "bench/leftovers.hpp"
#include "bench/paired.hpp"
#include "core/git/discovery.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

namespace discovery = dovrel::git::discovery;

constexpr int fan_out = 10;
constexpr int depth = 5;

bool build_tree(const std::string& dir, int level, int& made) {
    if (level == depth) return true;
    for (int i = 0; i < fan_out; ++i) {
        std::string child = dir + "/d" + std::to_string(i);
        if (::mkdir(child.c_str(), 0755) != 0) return false;
        ++made;
        if (level == 2 && i == 0) {
            // Every hundredth folder of the third level is a repository.
            if (::mkdir((child + "/.git").c_str(), 0755) != 0) return false;
            int fd = ::open((child + "/.git/HEAD").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            (void)!::write(fd, "ref: refs/heads/main\n", 21);
            ::close(fd);
        }
        if (!build_tree(child, level + 1, made)) return false;
    }
    return true;
}

bool run_find(const std::string& root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "find";
    std::string maxdepth = "-maxdepth";
    std::string five = "5";
    std::string type = "-type";
    std::string d = "d";
    std::string root_arg = root;
    char* argv[] = {program.data(), root_arg.data(), maxdepth.data(), five.data(), type.data(), d.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DiscoveryWalk(benchmark::State& state) {
    dovrel::bench::ScratchDir dir("dovrel-discoveryb");
    const std::string root = (dir / "tree").string();
    int made = 0;
    if (::mkdir(root.c_str(), 0755) != 0 || !build_tree(root, 0, made)) {
        state.SkipWithError("could not build the folder tree");
        return;
    }
    discovery::RepositoryDiscoveryLimits limits;
    limits.max_entered_directories = 100000;
    limits.max_depth = 12;
    // One pass of each first, so both start from a warm cache.
    (void)discovery::discover_git_repositories(root, limits);
    (void)run_find(root);

    dovrel::bench::PairedRatio pairs("vs_find");
    std::size_t roots = 0;
    for (auto _ : state) {
        auto pair = pairs.run([&] { return dovrel::bench::timed([&] { return run_find(root); }); },
                              [&] {
                                  return dovrel::bench::timed([&] {
                                      auto found = discovery::discover_git_repositories(root, limits);
                                      roots = found.roots.size();
                                      return found.entered_directory_count == limits.max_entered_directories;
                                  });
                              });
        if (!pair) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(pair->measured);
    }
    pairs.report(state, "find_ms", 1e3);
    state.counters["folders"] = static_cast<double>(made);
    state.counters["roots"] = static_cast<double>(roots);
}

}  // namespace

BENCHMARK(BM_DiscoveryWalk)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

DOVREL_BENCHMARK_MAIN()
