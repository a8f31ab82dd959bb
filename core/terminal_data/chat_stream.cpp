#include "core/terminal_data/chat_stream.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dovrel::terminal_data::chat {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string delta_key(const std::string& runtime_id, std::uint64_t first, std::uint64_t last) {
    return runtime_id + '\x1f' + std::to_string(first) + '-' + std::to_string(last);
}

void drop_queued(cs::ChatStreamState& state, const std::string& runtime_id) {
    for (auto& work : state.scheduler.remove_owner(runtime_id)) {
        if (state.queued_keys.erase(work.payload.batch.key) && state.queued_batches > 0) --state.queued_batches;
    }
}

// Reads an unsigned 64-bit member; false when missing or of another type.
bool read_u64(const json::object& o, std::string_view key, std::uint64_t& out, std::string& error) {
    const auto* v = json::find(o, key);
    if (!v) {
        error = "missing field `" + std::string(key) + "`";
        return false;
    }
    if (v->is_uint64()) out = v->as_uint64();
    else if (v->is_int64() && v->as_int64() >= 0) out = static_cast<std::uint64_t>(v->as_int64());
    else {
        error = "invalid type: " + json::describe_unexpected(*v) + ", expected u64 for `" + std::string(key) + "`";
        return false;
    }
    return true;
}

bool read_text(const json::object& o, std::string_view key, std::string& out, std::string& error) {
    const auto* v = json::find(o, key);
    if (!v) {
        error = "missing field `" + std::string(key) + "`";
        return false;
    }
    if (!v->is_string()) {
        error = "invalid type: " + json::describe_unexpected(*v) + ", expected a string for `" + std::string(key) + "`";
        return false;
    }
    out = std::string(v->as_string());
    return true;
}

}  // namespace

// ---------------------------------------------------------------- wire rules

std::expected<std::uint64_t, std::string> parse_chat_runtime_generation(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(std::string("chat runtime generation must be a non-zero decimal u64"));
    }
    if (v == 0 || std::to_string(v) != text) {
        return std::unexpected(std::string("chat runtime generation must be canonical non-zero decimal"));
    }
    return v;
}

std::expected<void, std::string> validate_chat_runtime_id(std::string_view id) {
    if (id.empty() || id.size() > max_chat_runtime_id_bytes || text::is_blank(id)) {
        return std::unexpected(std::string("chat runtime ID is invalid"));
    }
    return {};
}

std::expected<ChatStreamControl, std::string> decode_chat_stream_control(std::string_view json_text) {
    auto fail = [](const std::string& m) { return std::unexpected("invalid chat control JSON: " + m); };
    auto parsed = json::read(json_text, json::ReadOptions{128, json::Duplicates::keep_last});
    if (!parsed) return fail(parsed.error().message());
    if (!parsed->is_object()) return fail("invalid type: " + json::describe_unexpected(*parsed) + ", expected a map");
    const auto& o = parsed->as_object();
    ChatStreamControl c;
    std::string e;
    if (!read_text(o, "type", c.type, e)) return fail(e);
    auto runtime = [&] { return read_text(o, "runtimeId", c.runtime_id, e) && read_text(o, "runtimeGeneration", c.runtime_generation, e); };
    bool ok = true;
    if (c.type == "hello") {
        ok = read_u64(o, "protocolVersion", c.protocol_version, e) && c.protocol_version <= 0xFFFF &&
             read_text(o, "clientAuthToken", c.client_auth_token, e);
        if (ok && c.protocol_version > 0xFFFF) e = "protocolVersion out of range";
    } else if (c.type == "subscribeRegistry" || c.type == "registryResync") {
    } else if (c.type == "registryAck") {
        ok = read_u64(o, "revision", c.revision, e);
    } else if (c.type == "subscribe" || c.type == "unsubscribe") {
        ok = runtime();
    } else if (c.type == "ack") {
        ok = runtime() && read_u64(o, "revision", c.revision, e);
    } else if (c.type == "credit") {
        ok = runtime() && read_u64(o, "bytes", c.bytes, e);
    } else if (c.type == "resync") {
        ok = runtime() && read_u64(o, "lastAppliedRevision", c.last_applied_revision, e) && read_text(o, "reason", c.reason, e);
        if (ok && c.reason != "gap" && c.reason != "validation" && c.reason != "reducer") {
            ok = false;
            e = "unknown variant `" + c.reason + "`, expected one of `gap`, `validation`, `reducer`";
        }
    } else {
        return fail("unknown variant `" + c.type + "`");
    }
    if (!ok) return fail(e);
    return c;
}

std::expected<std::string, std::string> encode_chat_stream_message(const json::object& message) {
    std::string body = json::write(json::value(message));
    if (body.size() > max_chat_message_bytes) return std::unexpected(std::string("chat stream JSON exceeds payload limit"));
    std::string out;
    out.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += body;
    return out;
}

std::expected<std::vector<ChatStreamControl>, std::string> ChatControlDecoder::feed(std::string_view bytes) {
    buffer_.append(bytes);
    std::vector<ChatStreamControl> out;
    std::size_t at = 0;
    while (buffer_.size() - at >= 4) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer_[at + i]);
        if (n > max_chat_message_bytes) {
            return std::unexpected("chat stream payload exceeds " + std::to_string(max_chat_message_bytes) + " bytes");
        }
        if (buffer_.size() - at - 4 < n) break;
        auto control = decode_chat_stream_control(std::string_view(buffer_).substr(at + 4, n));
        if (!control) return std::unexpected(control.error());
        out.push_back(std::move(*control));
        at += 4 + n;
    }
    buffer_.erase(0, at);
    if (buffer_.size() > max_chat_buffered_bytes) {
        return std::unexpected("chat stream buffered controls exceed " + std::to_string(max_chat_buffered_bytes) + " bytes");
    }
    return out;
}

std::expected<std::optional<std::vector<ChatStreamControl>>, ChatReadFailure> read_chat_stream_controls(
    int fd, ChatControlDecoder& decoder, std::optional<std::chrono::steady_clock::time_point> deadline) {
    char chunk[chat_read_chunk_bytes];
    for (;;) {
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
            timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
            if (left.count() <= 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                return std::unexpected(ChatReadFailure{"handshake timed out", true});
            }
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            return std::unexpected(ChatReadFailure{std::strerror(err), err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT});
        }
        if (n == 0) return std::optional<std::vector<ChatStreamControl>>();
        auto controls = decoder.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        if (!controls) return std::unexpected(ChatReadFailure{controls.error(), false});
        if (!controls->empty()) return std::optional<std::vector<ChatStreamControl>>(std::move(*controls));
    }
}

// ---------------------------------------------------------------- the writer

bool ChatConnectionWriter::try_send(std::string& frame) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= chat_writer_queue_capacity ||
        queued_bytes_.load() + frame.size() > chat_writer_byte_limit) {
        return false;
    }
    queued_bytes_.fetch_add(frame.size());
    queue_.push_back(std::move(frame));
    cv_.notify_one();
    return true;
}

std::optional<std::string> ChatConnectionWriter::next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    return f;
}

void ChatConnectionWriter::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

// ---------------------------------------------------------------- server state

void ChatStreamServer::set_runtime_generation(const std::string& runtime_id, std::uint64_t generation) {
    {
        std::lock_guard lock(shared_->mutex);
        current_generations_[runtime_id] = generation;
    }
    shared_->notify();
}

void ChatStreamServer::set_runtime_index_entry(const std::string& runtime_id, json::object entry) {
    std::lock_guard lock(shared_->mutex);
    if (!runtime_index_.contains(runtime_id) && runtime_index_.size() >= max_registry_entries) return;
    runtime_index_[runtime_id] = std::move(entry);
    ++registry_revision_;
}

std::expected<void, std::string> ChatStreamServer::accept_chat_delta_batch(const ChatDeltaBatchInput& batch,
                                                                           cs::Clock::time_point now) {
    std::expected<void, std::string> r;
    {
        std::lock_guard lock(shared_->mutex);
        r = accept_locked(shared_->state, batch, now);
    }
    shared_->notify();
    return r;
}

std::expected<void, std::string> ChatStreamServer::accept_locked(cs::ChatStreamState& state,
                                                                 const ChatDeltaBatchInput& batch,
                                                                 cs::Clock::time_point now) {
    const std::string& rid = batch.runtime_id;
    auto current = current_generations_.find(rid);
    if (current == current_generations_.end()) return std::unexpected("chat delta runtime generation is absent: " + rid);
    if (auto v = validate_chat_runtime_id(rid); !v) return std::unexpected(v.error());
    if (batch.protocol_version != chat_protocol_version) return std::unexpected(std::string("chat batch protocol version mismatch"));
    if (batch.deltas.empty()) return std::unexpected(std::string("chat batch must contain deltas"));
    if (batch.deltas.front().second.revision != batch.first_revision || batch.deltas.back().second.revision != batch.last_revision) {
        return std::unexpected(std::string("chat batch revision bounds do not match deltas"));
    }
    for (std::size_t i = 0; i < batch.deltas.size(); ++i) {
        if (batch.deltas[i].first != rid) return std::unexpected(std::string("chat batch contains non-contiguous runtime deltas"));
        if (i == 0) continue;
        const auto previous = batch.deltas[i - 1].second.revision;
        if (previous == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string("chat batch revision overflow"));
        if (batch.deltas[i].second.revision != previous + 1) {
            return std::unexpected(std::string("chat batch contains non-contiguous runtime deltas"));
        }
    }
    if (!uuid::Uuid::parse(daemon_instance_id_)) return std::unexpected(std::string("chat delta daemon instance ID is invalid"));
    if (auto last = last_stored_revision_.find(rid); last != last_stored_revision_.end()) {
        if (last->second == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string("chat delivery revision overflow"));
        if (batch.first_revision != last->second + 1) {
            ++counters_.refused_batches;
            return std::unexpected("chat runtime " + rid + " expected delivery revision " + std::to_string(last->second + 1) +
                                   ", received " + std::to_string(batch.first_revision));
        }
    }
    json::array deltas;
    for (const auto& [id, d] : batch.deltas) {
        auto payload = json::read(d.payload);
        deltas.push_back(payload ? std::move(*payload) : json::text_value(d.payload));
    }
    json::object message;
    message["type"] = "deltaBatch";
    message["protocolVersion"] = chat_protocol_version;
    message["daemonInstanceId"] = json::text_value(daemon_instance_id_);
    message["runtimeId"] = json::text_value(rid);
    message["runtimeGeneration"] = json::text_value(std::to_string(current->second));
    message["projectId"] = batch.project_id ? json::text_value(*batch.project_id) : json::value(nullptr);
    message["workspaceId"] = batch.workspace_id ? json::text_value(*batch.workspace_id) : json::value(nullptr);
    message["firstRevision"] = batch.first_revision;
    message["lastRevision"] = batch.last_revision;
    message["deltas"] = std::move(deltas);
    auto frame = encode_chat_stream_message(message);
    if (!frame) {
        return std::unexpected("chat delta wire payload exceeds stream limit: " + std::to_string(json::write(json::value(message)).size()) +
                               " > " + std::to_string(max_chat_message_bytes));
    }
    const std::uint64_t size = frame->size();
    if (replay_batch_count_ >= max_replay_batches) {
        ++counters_.refused_batches;
        return std::unexpected(std::string("chat replay global batch capacity exceeded"));
    }
    if (less(max_replay_bytes, replay_bytes_) < size) {
        ++counters_.refused_batches;
        return std::unexpected(std::string("chat replay global byte capacity exceeded"));
    }
    if (less(max_replay_runtime_bytes, replay_bytes_by_runtime_[rid]) < size) {
        if (replay_bytes_by_runtime_[rid] == 0) replay_bytes_by_runtime_.erase(rid);
        ++counters_.refused_batches;
        return std::unexpected("chat replay runtime byte capacity exceeded: " + rid);
    }
    cs::ChatDeltaBatch stored;
    stored.runtime_id = rid;
    stored.key = delta_key(rid, batch.first_revision, batch.last_revision);
    stored.owner.project_id = batch.project_id;
    stored.owner.workspace_id = batch.workspace_id;
    stored.first_revision = batch.first_revision;
    stored.last_revision = batch.last_revision;
    stored.frame = std::move(*frame);
    if (auto sub = state.subscriptions.find(rid); sub != state.subscriptions.end() && sub->second.active) {
        if (auto queued = cs::enqueue_chat_delta(state, stored, now); !queued) {
            if (replay_bytes_by_runtime_[rid] == 0) replay_bytes_by_runtime_.erase(rid);
            return std::unexpected(std::string("chat delta delivery was refused by the scheduler"));
        }
    }
    state.retained[rid].push_back(std::move(stored));
    ++replay_batch_count_;
    replay_bytes_ += size;
    replay_bytes_by_runtime_[rid] += size;
    last_stored_revision_[rid] = batch.last_revision;
    return {};
}

void ChatStreamServer::release_acknowledged_locked(cs::ChatStreamState& state, const std::string& runtime_id,
                                                   std::uint64_t revision) {
    auto it = state.retained.find(runtime_id);
    if (it == state.retained.end()) return;
    auto& queue = it->second;
    while (!queue.empty() && queue.front().last_revision <= revision) {
        const std::uint64_t size = queue.front().frame.size();
        --replay_batch_count_;
        replay_bytes_ = less(replay_bytes_, size);
        auto& runtime_bytes = replay_bytes_by_runtime_[runtime_id];
        runtime_bytes = less(runtime_bytes, size);
        if (runtime_bytes == 0) replay_bytes_by_runtime_.erase(runtime_id);
        queue.pop_front();
    }
    if (queue.empty()) state.retained.erase(it);
}

std::expected<void, std::string> ChatStreamServer::schedule_baseline_locked(cs::ChatStreamState& state,
                                                                            const std::string& runtime_id,
                                                                            std::uint64_t generation, std::uint8_t kind,
                                                                            std::optional<std::uint64_t> after) {
    auto current = current_generations_.find(runtime_id);
    auto subscribed = subscribed_generations_.find(runtime_id);
    if (!validate_chat_runtime_id(runtime_id) || current == current_generations_.end() || current->second != generation ||
        subscribed == subscribed_generations_.end() || subscribed->second != generation) {
        return std::unexpected("cannot schedule a baseline for stale runtime generation " + runtime_id + ":" +
                               std::to_string(generation));
    }
    auto existing = baseline_requests_.find(runtime_id);
    if (existing == baseline_requests_.end() && baseline_requests_.size() >= max_pending_baselines) {
        return std::unexpected("chat runtime pending baselines exceed " + std::to_string(max_pending_baselines) + " entries");
    }
    if (existing != baseline_requests_.end() && existing->second.generation == generation && existing->second.kind == kind &&
        state.pending_baselines.contains(runtime_id)) {
        if (after) existing->second.after = existing->second.after ? std::max(*existing->second.after, *after) : *after;
        return {};
    }
    baseline_requests_[runtime_id] = BaselineRequest{generation, kind, after};
    cs::PendingBaseline pending;
    pending.subscription_generation = generation;
    pending.order = baseline_sequence_ = saturating_add(baseline_sequence_, 1);
    state.pending_baselines[runtime_id] = std::move(pending);
    return {};
}

std::expected<void, std::string> ChatStreamServer::check_generation_locked(const std::string& runtime_id,
                                                                           std::string_view text,
                                                                           std::uint64_t& generation) const {
    auto g = parse_chat_runtime_generation(text);
    if (!g) return std::unexpected(g.error());
    generation = *g;
    auto current = current_generations_.find(runtime_id);
    auto subscribed = subscribed_generations_.find(runtime_id);
    if (current == current_generations_.end() || current->second != *g || subscribed == subscribed_generations_.end() ||
        subscribed->second != *g) {
        return std::unexpected("chat runtime subscription generation is stale: " + runtime_id + ":" + std::string(text));
    }
    return {};
}

std::expected<void, std::string> ChatStreamServer::build_registry_snapshot_locked(cs::ChatStreamState& state) {
    if (!state.writer || !state.writer->writer) return std::unexpected(std::string("chat stream registry requires an active writer"));
    if (runtime_index_.size() > max_registry_entries) {
        return std::unexpected("chat runtime registry exceeds " + std::to_string(max_registry_entries) + " entries");
    }
    std::size_t total = 0;
    for (const auto& [id, entry] : runtime_index_) {  // map order: byte order of the ids
        const auto size = json::write(json::value(entry)).size();
        if (size > max_registry_entry_bytes) {
            return std::unexpected("chat runtime index entry exceeds " + std::to_string(max_registry_entry_bytes) + " bytes");
        }
        total += size;
    }
    if (total + runtime_index_.size() + 1 > max_registry_bytes) {
        return std::unexpected("chat runtime registry exceeds " + std::to_string(max_registry_bytes) + " bytes");
    }
    const std::string snapshot_id = uuid::v4();
    auto chunk_message = [&](const json::array& runtimes, std::uint64_t index, std::uint64_t count) {
        json::object m;
        m["type"] = "registrySnapshot";
        m["daemonInstanceId"] = json::text_value(daemon_instance_id_);
        m["snapshotId"] = json::text_value(snapshot_id);
        m["chunkIndex"] = index;
        m["chunkCount"] = count;
        m["throughRevision"] = registry_revision_;
        m["runtimes"] = runtimes;
        return m;
    };
    std::vector<json::array> chunks(1);
    for (const auto& [id, entry] : runtime_index_) {
        chunks.back().push_back(entry);
        if (json::write(json::value(chunk_message(chunks.back(), 4095, 4096))).size() + 4 <= max_registry_chunk_bytes) continue;
        chunks.back().pop_back();
        if (chunks.back().empty()) return std::unexpected(std::string("chat runtime registry entry cannot fit one snapshot chunk"));
        chunks.emplace_back().push_back(entry);
        if (json::write(json::value(chunk_message(chunks.back(), 4095, 4096))).size() + 4 > max_registry_chunk_bytes) {
            return std::unexpected(std::string("chat runtime registry entry cannot fit one snapshot chunk"));
        }
    }
    std::deque<std::string> encoded;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto frame = encode_chat_stream_message(chunk_message(chunks[i], i, chunks.size()));
        if (!frame) return std::unexpected("failed to encode chat runtime registry snapshot: " + frame.error());
        if (frame->size() > max_registry_chunk_bytes) {
            return std::unexpected("chat runtime registry snapshot chunk exceeds " + std::to_string(max_registry_chunk_bytes) + " bytes");
        }
        encoded.push_back(std::move(*frame));
    }
    state.registry_subscription_writer = state.writer->generation;
    registry_acknowledged_ = 0;
    state.registry_chunks = std::move(encoded);
    return {};
}

void ChatStreamServer::reset_connection_state_locked(cs::ChatStreamState& state) {
    state.registry_subscription_writer.reset();
    state.registry_chunks.clear();
    registry_acknowledged_ = 0;
    for (const auto& [rid, sub] : state.subscriptions) drop_queued(state, rid);
    state.subscriptions.clear();
    acknowledged_.clear();
    subscribed_generations_.clear();
    state.pending_baselines.clear();
    baseline_requests_.clear();
}

bool ChatStreamServer::active_locked(std::uint64_t generation) const {
    const auto& writer = shared_->state.writer;
    return active_generation_ == generation && writer && writer->writer && writer->generation == generation;
}

std::uint64_t ChatStreamServer::next_connection_generation() {
    std::lock_guard lock(shared_->mutex);
    connection_counter_ = saturating_add(connection_counter_, 1);
    return connection_counter_;
}

bool ChatStreamServer::activate(std::uint64_t generation, std::shared_ptr<ChatConnectionWriter> writer) {
    std::shared_ptr<cs::ChatStreamWriter> previous;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping.load() || (active_generation_ && *active_generation_ >= generation)) return false;
        active_generation_ = generation;
        reset_connection_state_locked(shared_->state);
        if (shared_->state.writer) previous = shared_->state.writer->writer;
        shared_->state.writer = cs::AttachedWriter{generation, std::move(writer)};
        shared_->connection_credit.store(chat_writer_byte_limit);
        if (counters_.activations++ > 0) ++counters_.reconnections;
    }
    if (auto* w = dynamic_cast<ChatConnectionWriter*>(previous.get())) w->close();
    shared_->notify();
    publish();
    return true;
}

void ChatStreamServer::deactivate(std::uint64_t generation) {
    std::shared_ptr<cs::ChatStreamWriter> previous;
    {
        std::lock_guard lock(shared_->mutex);
        if (active_generation_ != generation) return;
        active_generation_.reset();
        if (shared_->state.writer) previous = shared_->state.writer->writer;
        shared_->state.writer.reset();
        reset_connection_state_locked(shared_->state);
    }
    if (auto* w = dynamic_cast<ChatConnectionWriter*>(previous.get())) w->close();
    shared_->notify();
    publish();
}

void ChatStreamServer::count_handshake(bool ok, bool timed_out) {
    {
        std::lock_guard lock(shared_->mutex);
        if (ok) ++counters_.handshakes;
        else if (timed_out) ++counters_.handshake_timeouts;
        else ++counters_.handshake_failures;
    }
    publish();
}

void ChatStreamServer::count_failed_control() {
    {
        std::lock_guard lock(shared_->mutex);
        ++counters_.failed_controls;
    }
    publish();
}

ChatStreamCounters ChatStreamServer::counters() const {
    std::lock_guard lock(shared_->mutex);
    return counters_;
}

void ChatStreamServer::set_observer(std::function<void(const View&)> observer) {
    {
        std::lock_guard lock(observer_mutex_);
        observer_ = std::move(observer);
    }
    publish();
}

void ChatStreamServer::publish() {
    View v;
    {
        std::lock_guard lock(shared_->mutex);
        v.counters = counters_;
        v.active = active_generation_.has_value();
        v.subscribed_runtimes = shared_->state.subscriptions.size();
        v.replay_batches = replay_batch_count_;
        v.replay_bytes = replay_bytes_;
        v.registry_entries = runtime_index_.size();
        v.registry_revision = registry_revision_;
        if (shared_->state.writer && shared_->state.writer->writer) {
            v.writer_queued_bytes = shared_->state.writer->writer->bytes_in_flight();
        }
    }
    std::lock_guard lock(observer_mutex_);
    if (observer_) observer_(v);
}

std::expected<void, std::string> ChatStreamServer::handle_control(std::uint64_t generation, const ChatStreamControl& c) {
    std::expected<void, std::string> r;
    {
        std::lock_guard lock(shared_->mutex);
        auto& state = shared_->state;
        if (!active_locked(generation)) return std::unexpected(std::string(connection_replaced_text));
        const std::string& rid = c.runtime_id;
        std::uint64_t gen = 0;
        if (c.type == "hello") {
            r = std::unexpected(std::string("chat stream hello may only be sent once"));
        } else if (c.type == "subscribeRegistry" || c.type == "registryResync") {
            r = build_registry_snapshot_locked(state);
        } else if (c.type == "registryAck") {
            if (state.registry_subscription_writer != generation) {
                r = std::unexpected(std::string("chat runtime registry is not subscribed"));
            } else if (c.revision > registry_revision_) {
                r = std::unexpected("chat runtime registry acknowledgement " + std::to_string(c.revision) + " exceeds revision " +
                                    std::to_string(registry_revision_));
            } else {
                registry_acknowledged_ = std::max(registry_acknowledged_, c.revision);
            }
        } else if (c.type == "subscribe") {
            auto g = parse_chat_runtime_generation(c.runtime_generation);
            if (!g) return std::unexpected(g.error());
            if (auto v = validate_chat_runtime_id(rid); !v) return std::unexpected(v.error());
            auto current = current_generations_.find(rid);
            if (current == current_generations_.end() || current->second != *g) {
                return std::unexpected("chat runtime generation is stale or absent: " + rid + ":" + c.runtime_generation);
            }
            std::uint64_t credit = 0;
            if (auto old = state.subscriptions.find(rid); old != state.subscriptions.end()) credit = old->second.credit;
            drop_queued(state, rid);
            state.subscriptions[rid] = cs::ChatSubscription{*g, credit, 0, false};
            acknowledged_[rid] = {};
            subscribed_generations_[rid] = *g;
            auto identity = baseline_identities_.find(rid);
            const bool reconnected = identity != baseline_identities_.end() && identity->second.first == *g &&
                                     identity->second.second != generation;
            baseline_identities_[rid] = {*g, generation};
            r = schedule_baseline_locked(state, rid, *g, reconnected ? 4 : 0, std::nullopt);
        } else if (c.type == "unsubscribe") {
            r = check_generation_locked(rid, c.runtime_generation, gen);
            if (r) {
                drop_queued(state, rid);
                state.subscriptions.erase(rid);
                acknowledged_.erase(rid);
                subscribed_generations_.erase(rid);
                baseline_identities_.erase(rid);
                state.pending_baselines.erase(rid);
                baseline_requests_.erase(rid);
            }
        } else if (c.type == "ack") {
            r = check_generation_locked(rid, c.runtime_generation, gen);
            auto sub = state.subscriptions.find(rid);
            if (r && sub == state.subscriptions.end()) r = std::unexpected("chat runtime is not subscribed: " + rid);
            if (r && c.revision > acknowledged_[rid].revision) {
                if (c.revision > sub->second.delivered_revision) {
                    r = std::unexpected("chat runtime " + rid + " cannot acknowledge undelivered revision " + std::to_string(c.revision));
                } else {
                    bool boundary = false;
                    if (auto held = state.retained.find(rid); held != state.retained.end()) {
                        for (const auto& b : held->second) boundary = boundary || b.last_revision == c.revision;
                    }
                    if (!boundary) {
                        r = std::unexpected("chat runtime " + rid + " acknowledgement " + std::to_string(c.revision) +
                                            " is not a batch boundary");
                    } else {
                        acknowledged_[rid].revision = c.revision;
                        release_acknowledged_locked(state, rid, c.revision);
                    }
                }
            }
        } else if (c.type == "credit") {
            r = check_generation_locked(rid, c.runtime_generation, gen);
            auto sub = state.subscriptions.find(rid);
            if (r && c.bytes == 0) r = std::unexpected(std::string("chat stream credit must be positive"));
            else if (r && sub == state.subscriptions.end()) r = std::unexpected("chat runtime is not subscribed: " + rid);
            else if (r && sub->second.credit > std::numeric_limits<std::uint64_t>::max() - c.bytes) {
                r = std::unexpected(std::string("chat stream credit overflow"));
            } else if (r) {
                sub->second.credit += c.bytes;
            }
        } else if (c.type == "resync") {
            r = check_generation_locked(rid, c.runtime_generation, gen);
            if (r) r = schedule_baseline_locked(state, rid, gen, 1, c.last_applied_revision);
        }
    }
    shared_->notify();
    return r;
}

// ---- the scheduler's port

std::expected<void, std::string> ChatStreamServer::publish_delta_batch(cs::ChatStreamState& state, const std::string& runtime_id,
                                                                       std::vector<cs::ChatRuntimeDelta> deltas,
                                                                       cs::Clock::time_point now) {
    if (deltas.empty()) return {};
    ChatDeltaBatchInput batch;
    batch.runtime_id = runtime_id;
    batch.first_revision = deltas.front().revision;
    batch.last_revision = deltas.back().revision;
    for (auto& d : deltas) batch.deltas.emplace_back(runtime_id, std::move(d));
    return accept_locked(state, batch, now);
}

void ChatStreamServer::mark_runtime_for_resync(cs::ChatStreamState& state, const std::string& runtime_id, cs::ResyncReason) {
    auto subscribed = subscribed_generations_.find(runtime_id);
    if (subscribed == subscribed_generations_.end()) return;
    if (auto r = schedule_baseline_locked(state, runtime_id, subscribed->second, 1, std::nullopt); !r) {
        log::warn("chat runtime could not be marked for a baseline",
                  {{"runtime_id", json::text_value(runtime_id)}, {"error", json::text_value(r.error())}});
    }
}

std::expected<std::string, std::string> ChatStreamServer::encode_baseline(const cs::ChatRuntimeBaseline& baseline) {
    auto snapshot = json::read(baseline.snapshot);
    if (!snapshot) return std::unexpected(snapshot.error().message());
    json::object m;
    m["type"] = "runtimeSnapshot";
    m["daemonInstanceId"] = json::text_value(daemon_instance_id_);
    m["runtimeId"] = json::text_value(baseline.runtime_id);
    m["runtimeGeneration"] = json::text_value(std::to_string(baseline.stream_generation));
    m["revision"] = baseline.revision;
    m["reason"] = "baseline";
    m["snapshot"] = std::move(*snapshot);
    return encode_chat_stream_message(m);
}

std::uint64_t ChatStreamServer::replay_batches() const {
    std::lock_guard lock(shared_->mutex);
    return replay_batch_count_;
}

std::uint64_t ChatStreamServer::replay_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return replay_bytes_;
}

std::optional<std::uint8_t> ChatStreamServer::pending_baseline_kind(const std::string& runtime_id) const {
    std::lock_guard lock(shared_->mutex);
    auto it = baseline_requests_.find(runtime_id);
    if (it == baseline_requests_.end() || !shared_->state.pending_baselines.contains(runtime_id)) return std::nullopt;
    return it->second.kind;
}

std::optional<std::uint64_t> ChatStreamServer::pending_baseline_after(const std::string& runtime_id) const {
    std::lock_guard lock(shared_->mutex);
    auto it = baseline_requests_.find(runtime_id);
    if (it == baseline_requests_.end()) return std::nullopt;
    return it->second.after;
}

}  // namespace dovrel::terminal_data::chat
