#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the network status probes, one
// connection at a time:
//   /status/<code>   answers <code> with the body "ok" (none for 204)
//   /body/<text>     answers 200 with <text> as the body
//   /redirect        answers 302 to /status/204
// While "down", it accepts and closes connections without answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace dovrel::testing {

class HttpTestServer {
public:
    HttpTestServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpTestServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::uint16_t port() const { return port_; }
    std::size_t requests() const { return requests_.load(); }
    void set_down(bool down) { down_.store(down); }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            if (!down_.load()) answer(c);
            ::close(c);
        }
    }

    void answer(int c) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        ++requests_;
        auto first_space = request.find(' ');
        auto second_space = request.find(' ', first_space + 1);
        std::string path = request.substr(first_space + 1, second_space - first_space - 1);
        int status = 200;
        std::string body = "ok";
        std::string extra;
        if (path.starts_with("/status/")) {
            status = std::stoi(path.substr(8));
            if (status == 204) body.clear();
        } else if (path.starts_with("/body/")) {
            body = path.substr(6);
        } else if (path == "/redirect") {
            status = 302;
            body.clear();
            extra = "Location: /status/204\r\n";
        } else {
            status = 404;
        }
        std::string response = "HTTP/1.1 " + std::to_string(status) +
                               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                               extra + "\r\n" + body;
        ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> requests_{0};
    std::atomic<bool> down_{false};
    std::thread thread_;
};

}  // namespace dovrel::testing
