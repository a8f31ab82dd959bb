#pragma once
// A fingerprint of a worktree's state: its HEAD commit, its staged and
// unstaged changes and its untracked files, so that a later capture tells
// whether anything changed in between.
//
// Every git run happens in the worktree with GIT_OPTIONAL_LOCKS=0 and
// without GIT_INDEX_FILE or GIT_WORK_TREE, an empty standard input, and a
// time limit of its own after which its process group is killed. The
// commands run one after another on the calling thread; callers that must
// not block run `capture_workspace_state` on a worker of their own.
//
//   auto state = task_workspace_state::capture_workspace_state(worktree);
//   if (state && state->digest != recorded) ...  // the worktree changed

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_workspace_state {

// The limit of one git run; past it: "git command timed out".
inline constexpr std::chrono::milliseconds git_run_timeout{60'000};

struct WorkspaceStateCapture {
    std::string digest;  // SHA-256, 64 lowercase hexadecimal characters
    std::string head;    // HEAD's object id, trimmed
};

std::expected<WorkspaceStateCapture, std::string> capture_workspace_state(std::filesystem::path worktree);

// Runs git with `args` in `directory`; its complete standard output, or the
// error text of a failed run.
std::expected<std::string, std::string> run_git_output(const std::filesystem::path& directory,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout = git_run_timeout);

// The error text of a git run that exited unsuccessfully.
std::string git_failure_text(std::string_view stderr_bytes);

}  // namespace dovrel::services::task_workspace_state
