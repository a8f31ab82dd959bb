#include "core/domains/db/thread_artifacts.hpp"

#include "base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::domains::db {

// The replacement records of the two kinds: the same keys, named apart so
// that a decoding failure names the kind.
#define DOVREL_NEW_THREAD_ARTIFACT(Name)                                                              \
    struct Name {                                                                                   \
        std::string id;                                                                             \
        std::string thread_id;                                                                      \
        std::string artifact_type;                                                                  \
        std::optional<std::string> title;                                                           \
        std::string content;                                                                        \
        std::optional<std::string> structured_json;                                                 \
        std::int32_t event_index = 0;                                                               \
        std::int32_t block_index = 0;                                                               \
    };                                                                                              \
    DOVREL_RECORD(Name, (id, thread_id, artifact_type, title, content, structured_json, event_index, block_index), \
                  .closed = false)

DOVREL_NEW_THREAD_ARTIFACT(NewExplorationThreadArtifact)
DOVREL_NEW_THREAD_ARTIFACT(NewVisualizerThreadArtifact)
#undef DOVREL_NEW_THREAD_ARTIFACT

namespace {

struct Tables {
    std::string list;
    std::string insert;
    std::string clear;
};

const Tables& tables(ThreadArtifactKind kind) {
    auto make = [](std::string_view table) {
        const std::string t(table);
        return Tables{
            "SELECT id, thread_id, artifact_type, title, content, structured_json, event_index, block_index, "
            "created_at, updated_at FROM " + t +
                " WHERE thread_id = ?1 ORDER BY event_index ASC, block_index ASC, updated_at ASC",
            "INSERT INTO " + t +
                " (id, thread_id, artifact_type, title, content, structured_json, event_index, block_index) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            "DELETE FROM " + t + " WHERE thread_id = ?1",
        };
    };
    static const Tables exploration = make("ExplorationThreadArtifact");
    static const Tables visualizer = make("VisualizerThreadArtifact");
    return kind == ThreadArtifactKind::exploration ? exploration : visualizer;
}

template <class Record>
Stored<std::vector<NewExplorationThreadArtifact>> decode(std::string_view text) {
    auto decoded = record::from_text<std::vector<Record>>(text, {.duplicates = json::Duplicates::reject});
    if (!decoded) return std::unexpected(framed(decoded.error().message));
    std::vector<NewExplorationThreadArtifact> out;
    out.reserve(decoded->size());
    for (auto& r : *decoded) {
        out.push_back({std::move(r.id), std::move(r.thread_id), std::move(r.artifact_type), std::move(r.title),
                       std::move(r.content), std::move(r.structured_json), r.event_index, r.block_index});
    }
    return out;
}

}  // namespace

Stored<json::array> thread_artifacts_list(const DatabasePool& pool, ThreadArtifactKind kind, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return select_rows(**c, tables(kind).list, {thread_id});
}

Stored<json::array> thread_artifacts_replace(const DatabasePool& pool, ThreadArtifactKind kind,
                                             std::string_view thread_id, std::string_view artifacts_json) {
    auto records = kind == ThreadArtifactKind::exploration ? decode<NewExplorationThreadArtifact>(artifacts_json)
                                                           : decode<NewVisualizerThreadArtifact>(artifacts_json);
    if (!records) return std::unexpected(std::move(records.error()));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    sqlite::Connection& connection = **c;
    const Tables& t = tables(kind);
    return in_transaction(connection, [&]() -> Stored<json::array> {
        if (auto cleared = execute(connection, t.clear, {thread_id}); !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
        auto insert = connection.prepare(t.insert);
        if (!insert) return std::unexpected(framed(insert.error()));
        for (const auto& r : *records) {
            auto bound = bind_params(*insert, {r.id, r.thread_id, r.artifact_type, optional_param(r.title), r.content,
                                               optional_param(r.structured_json), std::int64_t{r.event_index},
                                               std::int64_t{r.block_index}});
            if (!bound) return std::unexpected(framed(bound.error()));
            if (auto ran = insert->run(); !ran) return std::unexpected(framed(ran.error()));
            if (auto reset = insert->reset(); !reset) return std::unexpected(framed(reset.error()));
        }
        return select_rows(connection, t.list, {thread_id});
    });
}

Stored<void> thread_artifacts_clear(const DatabasePool& pool, ThreadArtifactKind kind, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    if (auto cleared = execute(**c, tables(kind).clear, {thread_id}); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    return {};
}

}  // namespace dovrel::domains::db
