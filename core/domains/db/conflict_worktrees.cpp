#include "core/domains/db/conflict_worktrees.hpp"

#include "core/domains/db/settings_args.hpp"

namespace dovrel::domains::db {
namespace {

namespace args_ = settings_args;
namespace pr = services::pr_conflicts;
using services::db_lifecycle::DatabasePool;

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::text_value(*text) : json::value(nullptr);
}

}  // namespace

json::value conflict_worktree_json(const pr::ConflictWorktreeRow& row) {
    json::object o;
    o.reserve(15);
    o["id"] = json::text_value(row.id);
    o["projectId"] = json::text_value(row.project_id);
    o["prNumber"] = row.pr_number;
    o["worktreePath"] = json::text_value(row.worktree_path);
    o["tmpBranch"] = optional_text(row.tmp_branch);
    o["headRef"] = json::text_value(row.head_ref);
    o["baseRef"] = json::text_value(row.base_ref);
    o["status"] = json::text_value(row.status);
    o["createdAt"] = json::text_value(row.created_at);
    o["updatedAt"] = json::text_value(row.updated_at);
    o["sourceHeadOid"] = optional_text(row.source_head_oid);
    o["sourceBaseOid"] = optional_text(row.source_base_oid);
    o["initialResolutionFingerprint"] = optional_text(row.initial_resolution_fingerprint);
    o["hasUserActivity"] = row.has_user_activity;
    o["successorId"] = optional_text(row.successor_id);
    return o;
}

ConflictWorktreeReply conflict_worktree_upsert(const json::value& args, const DatabasePool& database) {
    pr::ConflictWorktreeTarget target;
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto pr_number = args_::required_integer(args, "prNumber");
    if (!pr_number) return std::unexpected(std::move(pr_number.error()));
    auto path = args_::required_text(args, "worktreePath");
    if (!path) return std::unexpected(std::move(path.error()));
    target.tmp_branch = args_::optional_text(args, "tmpBranch");
    auto head_ref = args_::required_text(args, "headRef");
    if (!head_ref) return std::unexpected(std::move(head_ref.error()));
    auto base_ref = args_::required_text(args, "baseRef");
    if (!base_ref) return std::unexpected(std::move(base_ref.error()));
    target.project_id = std::move(*project_id);
    target.pr_number = static_cast<std::int32_t>(*pr_number);  // its low 32 bits
    target.worktree_path = std::move(*path);
    target.head_ref = std::move(*head_ref);
    target.base_ref = std::move(*base_ref);
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto row = pr::upsert_conflict_worktree(**c, target);
    if (!row) return args_::fail(row.error());
    return conflict_worktree_json(*row);
}

ConflictWorktreeReply conflict_worktree_find_active(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto pr_number = args_::required_integer(args, "prNumber");
    if (!pr_number) return std::unexpected(std::move(pr_number.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto row = pr::find_active_conflict_worktree(**c, *project_id, static_cast<std::int32_t>(*pr_number));
    if (!row) return args_::fail(row.error());
    return *row ? conflict_worktree_json(**row) : json::value(nullptr);
}

ConflictWorktreeReply conflict_worktree_complete(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto done = pr::complete_conflict_worktree(**c, *id); !done) return args_::fail(done.error());
    return nullptr;
}

ConflictWorktreeReply conflict_worktree_delete(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto removed = pr::delete_conflict_worktree_record(**c, *id); !removed) return args_::fail(removed.error());
    return nullptr;
}

ConflictWorktreeReply conflict_worktree_find_all_active(const DatabasePool& database) {
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto rows = pr::find_all_active_conflict_worktrees(**c);
    if (!rows) return args_::fail(rows.error());
    json::array out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(conflict_worktree_json(row));
    return out;
}

}  // namespace dovrel::domains::db
