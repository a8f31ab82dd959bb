#include "core/services/task_workspace_state.hpp"

#include "base/text.hpp"
#include "core/git/git_command.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace dovrel::services::task_workspace_state {

namespace {

constexpr std::string_view spawn_prefix = "Failed to spawn git: ";
constexpr std::string_view head_context = "workspace HEAD";

// A running SHA-256 that takes labelled fields: each adds the label's and
// the value's lengths as 64-bit big-endian numbers, each before its bytes.
class LabelledDigest {
public:
    LabelledDigest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (ctx_) ok_ = EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    }

    void add(std::string_view label, std::string_view value) {
        add_length(label.size());
        update(label);
        add_length(value.size());
        update(value);
    }

    std::expected<std::string, std::string> finish() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != 32) {
            return std::unexpected(std::string("failed to compute the workspace digest"));
        }
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        text.reserve(64);
        for (unsigned i = 0; i < size; ++i) {
            text += hex[out[i] >> 4];
            text += hex[out[i] & 0x0f];
        }
        return text;
    }

private:
    void add_length(std::uint64_t n) {
        std::array<char, 8> bytes{};
        for (int i = 7; i >= 0; --i) {
            bytes[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
            n >>= 8;
        }
        update(std::string_view(bytes.data(), bytes.size()));
    }
    void update(std::string_view bytes) {
        if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    bool ok_ = false;
};

}  // namespace

std::string git_failure_text(std::string_view stderr_bytes) {
    std::string text(text::trim(text::decode_lossy_utf8(stderr_bytes)));
    if (text.empty()) return "git command failed without an error message";
    return text;
}

std::expected<std::string, std::string> run_git_output(const std::filesystem::path& directory,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout) {
    git::GitRunOptions options;
    options.timeout = timeout;
    options.environment_overrides = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_INDEX_FILE", std::nullopt},
                                     {"GIT_WORK_TREE", std::nullopt}};
    auto ran = git::run_git_command(std::nullopt, directory, args, options);
    if (!ran) {
        const auto& error = ran.error();
        if (error.kind == git::GitRunErrorKind::timed_out) return std::unexpected(std::string("git command timed out"));
        if (error.message.starts_with(spawn_prefix)) {
            return std::unexpected("failed to start git: " + error.message.substr(spawn_prefix.size()));
        }
        return std::unexpected(error.message);
    }
    if (ran->exit_code != 0) return std::unexpected(git_failure_text(ran->stderr_bytes));
    return std::move(ran->stdout_bytes);
}

std::expected<WorkspaceStateCapture, std::string> capture_workspace_state(std::filesystem::path worktree) {
    auto head_output = run_git_output(worktree, {"rev-parse", "--verify", "HEAD"});
    if (!head_output) return std::unexpected(std::move(head_output).error());
    if (!text::is_valid_utf8(*head_output)) {
        return std::unexpected(std::string(head_context) + " was not valid UTF-8: invalid UTF-8 sequence");
    }
    std::string head(text::trim(*head_output));
    if (head.empty()) return std::unexpected("Git returned an empty " + std::string(head_context));

    auto staged = run_git_output(worktree, {"diff", "--binary", "--cached", "--no-ext-diff", "--full-index"});
    if (!staged) return std::unexpected(std::move(staged).error());
    auto dirty = run_git_output(worktree, {"diff", "--binary", "--no-ext-diff", "--full-index"});
    if (!dirty) return std::unexpected(std::move(dirty).error());
    auto listed = run_git_output(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!listed) return std::unexpected(std::move(listed).error());

    std::vector<std::string> untracked;
    std::string_view rest(*listed);
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        auto piece = rest.substr(0, nul);
        if (!piece.empty()) untracked.emplace_back(piece);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    std::sort(untracked.begin(), untracked.end());

    LabelledDigest digest;
    digest.add("head", *head_output);
    digest.add("staged", *staged);
    digest.add("dirty", *dirty);
    for (const auto& path : untracked) {
        auto blob = run_git_output(worktree, {"hash-object", "--path=" + path, "--", path});
        if (!blob) return std::unexpected(std::move(blob).error());
        digest.add("untracked-path", path);
        digest.add("untracked-blob", *blob);
    }
    auto text = digest.finish();
    if (!text) return std::unexpected(std::move(text).error());
    return WorkspaceStateCapture{std::move(*text), std::move(head)};
}

}  // namespace dovrel::services::task_workspace_state
