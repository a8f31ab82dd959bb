#include "core/terminal_data/mobile_stream.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"

#include <chrono>

namespace dovrel::terminal_data {

namespace {

constexpr auto lane_submit_wait = std::chrono::seconds(30);

}  // namespace

// The inbound lane: frames admitted by bytes and count, handed to the
// server in order by the lane's thread.
struct MobileLane {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<Frame, std::uint64_t>> frames;  // frame and the bytes it holds
    std::uint64_t bytes = 0;
    bool closed = false;
    thread::Thread thread;

    bool try_push(Frame frame, std::uint64_t size) {
        std::lock_guard lock(mutex);
        if (closed || frames.size() >= mobile_lane_frame_capacity || bytes + size > mobile_lane_byte_limit) return false;
        bytes += size;
        frames.emplace_back(std::move(frame), size);
        cv.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        cv.notify_all();
    }
};

struct MobileStream {
    std::string connection_id;
    std::uint64_t data_connection_id = 0;
    std::set<std::string> owned_sessions;
    std::string lifecycle_subscriber_id;
    std::shared_ptr<WriterQueue> writer;
    thread::Thread writer_thread;
    std::shared_ptr<MobileLane> lane;
};

struct MobileTerminalStreams::Inner : std::enable_shared_from_this<Inner> {
    std::shared_ptr<TerminalDataServer> server_;
    MobileGatewayLookup lookup_;
    Submit submit_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MobileStream>> streams_;
    std::uint64_t next_id_ = mobile_connection_id_base;

    std::expected<void, std::string> open_mobile_terminal_stream(const std::string& connection_id,
                                                                 const std::string& session_id,
                                                                 const std::string& lifecycle_subscriber_id);
    std::expected<void, std::string> handle_mobile_binary_message(const std::string& connection_id, std::string_view bytes);
    void fail_mobile_terminal_stream(const std::string& connection_id, const std::shared_ptr<MobileLane>& lane, std::string message);
    std::shared_ptr<MobileStream> take_locked(const std::string& connection_id);
    void end(std::shared_ptr<MobileStream> stream);
};

MobileTerminalStreams::MobileTerminalStreams(std::shared_ptr<TerminalDataServer> server, MobileGatewayLookup lookup,
                                             Submit submit)
    : inner_(std::make_shared<Inner>()) {
    inner_->server_ = std::move(server);
    inner_->lookup_ = std::move(lookup);
    inner_->submit_ = std::move(submit);
    if (!inner_->submit_) {
        inner_->submit_ = [server = inner_->server_](std::uint64_t id, Frame frame) {
            return server->submit_client_frame(id, std::move(frame), std::chrono::steady_clock::now() + lane_submit_wait);
        };
    }
}

MobileTerminalStreams::~MobileTerminalStreams() {
    std::map<std::string, std::shared_ptr<MobileStream>> all;
    {
        std::lock_guard lock(inner_->mutex_);
        all.swap(inner_->streams_);
    }
    for (auto& [id, stream] : all) inner_->end(std::move(stream));
}

std::expected<void, std::string> MobileTerminalStreams::open_mobile_terminal_stream(
    const std::string& connection_id, const std::string& session_id, const std::string& lifecycle_subscriber_id) {
    return inner_->open_mobile_terminal_stream(connection_id, session_id, lifecycle_subscriber_id);
}

std::expected<void, std::string> MobileTerminalStreams::handle_mobile_binary_message(const std::string& connection_id,
                                                                                     std::string_view bytes) {
    return inner_->handle_mobile_binary_message(connection_id, bytes);
}

void MobileTerminalStreams::close_mobile_terminal_stream(const std::string& connection_id) {
    std::shared_ptr<MobileStream> stream;
    {
        std::lock_guard lock(inner_->mutex_);
        stream = inner_->take_locked(connection_id);
    }
    inner_->end(std::move(stream));
}

bool MobileTerminalStreams::has_stream(const std::string& connection_id) const {
    std::lock_guard lock(inner_->mutex_);
    return inner_->streams_.contains(connection_id);
}

std::expected<void, std::string> MobileTerminalStreams::Inner::open_mobile_terminal_stream(
    const std::string& connection_id, const std::string& session_id, const std::string& lifecycle_subscriber_id) {
    if (connection_id.empty()) return std::unexpected(std::string("mobile terminal connection ID is required"));
    if (session_id.empty()) return std::unexpected(std::string("mobile terminal session ID is required"));
    if (lifecycle_subscriber_id.empty()) return std::unexpected(std::string("terminal lifecycle subscriber ID is required"));
    auto gateway = lookup_ ? lookup_(connection_id) : nullptr;
    if (!gateway) return std::unexpected(std::string("mobile_gateway_connection_not_registered"));

    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(connection_id); it != streams_.end()) {
        it->second->owned_sessions.insert(session_id);
        return {};
    }
    auto stream = std::make_shared<MobileStream>();
    stream->connection_id = connection_id;
    stream->data_connection_id = next_id_++;
    stream->owned_sessions.insert(session_id);
    stream->lifecycle_subscriber_id = lifecycle_subscriber_id;
    const auto& config = server_->config();
    stream->writer = std::make_shared<WriterQueue>(config.writer_queue_frame_capacity, config.writer_queue_byte_limit);
    stream->lane = std::make_shared<MobileLane>();

    auto writer = stream->writer;
    auto w = thread::spawn("mobile-terminal-writer-" + connection_id, [writer, gateway](std::stop_token) {
        while (auto frame = writer->next()) {
            const auto size = frame->size();
            if (!gateway->send_binary(std::move(*frame))) break;
            writer->frame_written(size);
        }
        writer->close();
    });
    if (!w) return std::unexpected("failed to spawn thread: " + w.error().message());
    stream->writer_thread = std::move(*w);

    auto lane = stream->lane;
    const std::uint64_t data_id = stream->data_connection_id;
    // The lane's thread holds the shared state, not this object: a torn-down
    // lane whose submission still waits ends on its own.
    std::weak_ptr<Inner> weak = weak_from_this();
    auto submit = submit_;
    auto l = thread::spawn("mobile-terminal-lane", [weak, submit, lane, data_id, connection_id](std::stop_token) {
        for (;;) {
            std::pair<Frame, std::uint64_t> item;
            {
                std::unique_lock lock(lane->mutex);
                lane->cv.wait(lock, [&] { return lane->closed || !lane->frames.empty(); });
                if (lane->closed) return;
                item = std::move(lane->frames.front());
                lane->frames.pop_front();
            }
            auto r = submit(data_id, std::move(item.first));
            {
                std::lock_guard lock(lane->mutex);
                lane->bytes -= item.second;
            }
            if (!r) {
                if (auto inner = weak.lock()) inner->fail_mobile_terminal_stream(connection_id, lane, r.error());
                return;
            }
        }
    });
    if (!l) {
        stream->writer->close();
        return std::unexpected("failed to spawn thread: " + l.error().message());
    }
    stream->lane->thread = std::move(*l);
    server_->register_external_connection(stream->data_connection_id, stream->writer);
    streams_[connection_id] = std::move(stream);
    return {};
}

std::expected<void, std::string> MobileTerminalStreams::Inner::handle_mobile_binary_message(
    const std::string& connection_id, std::string_view bytes) {
    auto decoded = decode_frame(bytes);
    if (!decoded) return std::unexpected("invalid mobile TBTD frame: " + decoded.error().display());
    if (decoded->consumed != bytes.size()) {
        return std::unexpected(std::string("mobile TBTD WebSocket messages must contain exactly one frame"));
    }
    const FrameType type = decoded->frame.frame_type;
    if (type == FrameType::Output || type == FrameType::ReplayComplete || type == FrameType::Backpressure ||
        type == FrameType::Error) {
        return std::unexpected("invalid mobile TBTD frame direction: " + std::string(frame_type_name(type)));
    }
    std::shared_ptr<MobileLane> lane;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(connection_id);
        if (it == streams_.end()) return std::unexpected("mobile terminal connection is not active: " + connection_id);
        if (!it->second->owned_sessions.contains(decoded->frame.session_id)) {
            return std::unexpected("terminal session " + decoded->frame.session_id + " is not owned by mobile connection " +
                                   connection_id);
        }
        lane = it->second->lane;
    }
    if (!lane) return std::unexpected(std::string("mobile terminal connection is not active"));
    if (!lane->try_push(std::move(decoded->frame), bytes.size())) {
        fail_mobile_terminal_stream(connection_id, lane, std::string(mobile_busy_text));
    }
    return {};
}

void MobileTerminalStreams::Inner::fail_mobile_terminal_stream(const std::string& connection_id,
                                                               const std::shared_ptr<MobileLane>& lane, std::string message) {
    std::shared_ptr<MobileStream> stream;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(connection_id);
        // A stale teardown (from a lane the connection no longer has) changes nothing.
        if (it == streams_.end() || it->second->lane != lane) return;
        stream = take_locked(connection_id);
    }
    log::warn("mobile terminal stream torn down",
              {{"connection_id", json::text_value(connection_id)}, {"message", json::text_value(message)}});
    if (auto gateway = lookup_ ? lookup_(connection_id) : nullptr) {
        json::object params{{"code", json::text_value(mobile_stream_unavailable_code)}, {"message", json::text_value(message)}};
        (void)gateway->send_notification(mobile_stream_error_method, json::value(std::move(params)));
    }
    end(std::move(stream));
}

std::shared_ptr<MobileStream> MobileTerminalStreams::Inner::take_locked(const std::string& connection_id) {
    auto it = streams_.find(connection_id);
    if (it == streams_.end()) return nullptr;
    auto stream = std::move(it->second);
    streams_.erase(it);
    return stream;
}

// Unregisters the data connection and stops the stream's threads. The lane's
// thread is not joined: it may be inside a submission that waits for the
// server's request queue (at most 30 s), and overload must not block the
// gateway's reader; it ends by itself once that submission returns.
void MobileTerminalStreams::Inner::end(std::shared_ptr<MobileStream> stream) {
    if (!stream) return;
    server_->remove_external_connection(stream->data_connection_id);
    stream->writer->close();
    stream->lane->close();
    if (stream->writer_thread.joinable()) stream->writer_thread.join();
    if (stream->lane->thread.joinable()) stream->lane->thread.detach();
}

}  // namespace dovrel::terminal_data
