#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of clients of outside web
// services: every request's head is recorded, and a handler chooses the
// answer from the request line's target.
//
//   testing::LoopbackHttp server([](const std::string& target) {
//       return testing::LoopbackHttp::Answer{200, "OK", {}, R"({"data":[]})"};
//   });
//   call(server.url() + "/v1/models");

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovrel::testing {

class LoopbackHttp {
public:
    struct Answer {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    using Handler = std::function<Answer(const std::string& target)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~LoopbackHttp() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The heads of the requests so far (request line and headers).
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            request = request.substr(0, request.find("\r\n\r\n"));
            const auto sp = request.find(' ');
            const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Answer a = handler_(target);
            std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\nConnection: close\r\n";
            for (const auto& [k, v] : a.headers) reply += k + ": " + v + "\r\n";
            reply += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
            for (std::size_t done = 0; done < reply.size();) {
                ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    std::jthread thread_;
};

}  // namespace dovrel::testing
