#pragma once
// A speech service for tests: a WebSocket server on 127.0.0.1 (one IO
// thread) that records the upgrade request and every frame it receives,
// sends the Text frames the test queues, can stop reading (so Pings go
// unanswered once the frame in flight has arrived) and can close.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::testing {

class FakeSpeechServer {
    using tcp = boost::asio::ip::tcp;
    using Ws = boost::beast::websocket::stream<tcp::socket>;

public:
    struct Frame {
        bool binary = false;
        std::string bytes;
    };

    FakeSpeechServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeSpeechServer() {
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            if (ws_) boost::beast::get_lowest_layer(*ws_).close(ignored);
        });
        work_.reset();
        thread_.join();
    }

    std::string url(std::string_view path = "/v1/stream?x=1") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    unsigned short port() const { return port_; }

    void send_text(std::string text) {
        boost::asio::post(io_, [this, text = std::move(text)]() mutable {
            outbox_.push_back(std::move(text));
            write_next();
        });
    }
    // No read is issued after the one in flight.
    void go_silent() {
        std::lock_guard lock(mutex_);
        silent_ = true;
    }
    void close() {
        boost::asio::post(io_, [this] {
            if (!ws_) return;
            ws_->async_close(boost::beast::websocket::close_code::going_away, [](boost::system::error_code) {});
        });
    }

    bool wait_frames(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }
    bool wait_connections(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return connections_ >= n; });
    }
    bool wait_closed_by_client(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return client_closed_; });
    }
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::map<std::string, std::string> headers() {
        std::lock_guard lock(mutex_);
        return headers_;
    }
    std::string target() {
        std::lock_guard lock(mutex_);
        return target_;
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto request = std::make_shared<boost::beast::http::request<boost::beast::http::string_body>>();
            auto buffer = std::make_shared<boost::beast::flat_buffer>();
            auto ws = std::make_shared<Ws>(std::move(socket));
            boost::beast::http::async_read(ws->next_layer(), *buffer, *request,
                                           [this, ws, buffer, request](boost::system::error_code ec, std::size_t) {
                                               if (ec) return accept();
                                               {
                                                   std::lock_guard lock(mutex_);
                                                   headers_.clear();
                                                   for (const auto& f : *request) {
                                                       headers_[std::string(f.name_string())] = std::string(f.value());
                                                   }
                                                   target_ = std::string(request->target());
                                               }
                                               ws->async_accept(*request, [this, ws](boost::system::error_code ec) {
                                                   if (ec) return accept();
                                                   ws_ = ws;
                                                   writing_ = false;
                                                   {
                                                       std::lock_guard lock(mutex_);
                                                       ++connections_;
                                                       client_closed_ = false;
                                                       silent_ = false;
                                                       changed_.notify_all();
                                                   }
                                                   read(ws);
                                                   write_next();
                                               });
                                           });
        });
    }

    void read(std::shared_ptr<Ws> ws) {
        {
            std::lock_guard lock(mutex_);
            if (silent_) return;
        }
        auto in = std::make_shared<boost::beast::flat_buffer>();
        ws->async_read(*in, [this, ws, in](boost::system::error_code ec, std::size_t) {
            if (ec) {
                std::lock_guard lock(mutex_);
                if (ec == boost::beast::websocket::error::closed) client_closed_ = true;
                changed_.notify_all();
                if (ws_ == ws) ws_.reset();
                accept();
                return;
            }
            {
                std::lock_guard lock(mutex_);
                frames_.push_back({ws->got_binary(), boost::beast::buffers_to_string(in->data())});
                changed_.notify_all();
            }
            read(ws);
        });
    }

    void write_next() {
        if (!ws_ || writing_ || outbox_.empty()) return;
        writing_ = true;
        auto text = std::make_shared<std::string>(std::move(outbox_.front()));
        outbox_.pop_front();
        ws_->text(true);
        ws_->async_write(boost::asio::buffer(*text), [this, text](boost::system::error_code, std::size_t) {
            writing_ = false;
            write_next();
        });
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    // IO thread only.
    std::shared_ptr<Ws> ws_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    // Shared with the test.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::map<std::string, std::string> headers_;
    std::string target_;
    int connections_ = 0;
    bool silent_ = false;
    bool client_closed_ = false;
};

}  // namespace dovrel::testing
