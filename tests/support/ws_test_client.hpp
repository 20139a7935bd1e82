// A blocking WebSocket client for tests: plain POSIX sockets with poll()
// time-outs, frames made and read with the project's codec in client role.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "ws/ws_client.hpp"
#include "core/ws_codec.hpp"

namespace rz::test {

using namespace std::chrono_literals;

class WsTestClient {
public:
    WsTestClient() : decoder_(WsRole::Client, kServerWsLimits) {}
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;
    ~WsTestClient() { close_socket(); }

    /// Opens a TCP connection to 127.0.0.1:port. `rcvbuf` > 0 shrinks the
    /// receive buffer (a client that falls behind fills up quickly).
    bool connect(uint16_t port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    /// HTTP upgrade on `target`; true on a valid 101. `status` receives the
    /// response's status code (0 when none was read).
    bool handshake(uint16_t port, const std::string& target,
                   const std::optional<std::string>& token = std::nullopt,
                   int* status = nullptr) {
        std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
        std::string host = "127.0.0.1:" + std::to_string(port);
        if (!send_raw(ws_handshake_request(host, target, key, token))) return false;
        std::string head;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            std::string chunk;
            if (!recv_some(chunk, deadline)) return false;
            head += chunk;
        }
        std::string rest = head.substr(end + 4);
        head.resize(end + 2);
        unsigned code = 0;
        if (head.size() > 12) code = static_cast<unsigned>(std::atoi(head.c_str() + 9));
        if (status) *status = static_cast<int>(code);
        auto header = [&](std::string_view name) -> std::string {
            size_t pos = 0;
            while ((pos = head.find("\r\n", pos)) != std::string::npos) {
                pos += 2;
                size_t colon = head.find(':', pos);
                size_t eol = head.find("\r\n", pos);
                if (colon == std::string::npos || eol == std::string::npos || colon > eol) break;
                std::string n = head.substr(pos, colon - pos);
                if (n.size() == name.size() &&
                    std::equal(n.begin(), n.end(), name.begin(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                    size_t v = colon + 1;
                    while (v < eol && head[v] == ' ') ++v;
                    return head.substr(v, eol - v);
                }
            }
            return {};
        };
        if (!ws_handshake_accepted(code, header("Upgrade"), header("Connection"),
                                   header("Sec-WebSocket-Accept"), key))
            return false;
        decoder_.feed(rest);
        return true;
    }

    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool send_frame(WsOpcode op, std::string_view payload, bool fin = true) {
        return send_raw(encode_ws_frame(op, payload, WsRole::Client, fin));
    }
    bool send_text(std::string_view text) { return send_frame(WsOpcode::Text, text); }
    bool send_json(const Json& j) { return send_text(to_text(j)); }
    bool send_binary(std::string_view bytes) { return send_frame(WsOpcode::Binary, bytes); }
    bool send_ping(std::string_view payload) { return send_frame(WsOpcode::Ping, payload); }
    bool send_close() { return send_frame(WsOpcode::Close, {}); }

    /// The next frame of any kind (a fragment only for unfinished messages),
    /// or nothing on time-out, end of stream or a protocol fault.
    std::optional<WsFrame> next_frame(std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        WsFrame f;
        for (;;) {
            auto step = decoder_.next(f);
            if (step == WsDecoder::Step::Frame) {
                if (f.type == WsFrame::Type::Fragment) continue;
                return f;
            }
            if (step == WsDecoder::Step::Fault) return std::nullopt;
            std::string chunk;
            if (!recv_some(chunk, deadline)) return std::nullopt;
            decoder_.feed(chunk);
        }
    }

    /// The next text message parsed as JSON, skipping control frames.
    std::optional<Json> next_json(std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = next_frame(left);
            if (!f) return std::nullopt;
            if (f->type == WsFrame::Type::Text) return parse_json(f->payload).value_or(Json());
            if (f->type == WsFrame::Type::Close) return std::nullopt;
        }
    }

    /// Reads messages until one of type `type` arrives; the messages before it
    /// are appended to `skipped` when given.
    std::optional<Json> next_of_type(const std::string& type,
                                     std::chrono::milliseconds timeout = 5000ms,
                                     std::vector<Json>* skipped = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto j = next_json(left);
            if (!j) return std::nullopt;
            const std::string* t = get_string(*j, "type");
            if (t && *t == type) return j;
            if (skipped) skipped->push_back(*j);
        }
    }

    /// The next binary message, skipping everything else.
    std::optional<std::string> next_binary(std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = next_frame(left);
            if (!f || f->type == WsFrame::Type::Close) return std::nullopt;
            if (f->type == WsFrame::Type::Binary) return f->payload;
        }
    }

    /// Reads and throws away everything until the server ends the TCP
    /// connection; true when it did within `timeout`. `saw_close` tells
    /// whether a close frame came first.
    bool wait_disconnect(std::chrono::milliseconds timeout, bool* saw_close = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        if (saw_close) *saw_close = false;
        for (;;) {
            WsFrame f;
            while (decoder_.next(f) == WsDecoder::Step::Frame) {
                if (f.type == WsFrame::Type::Close && saw_close) *saw_close = true;
            }
            std::string chunk;
            if (!recv_some(chunk, deadline)) return eof_;
            decoder_.feed(chunk);
        }
    }

    /// Waits, without reading, until the peer has ended or reset the
    /// connection; true when it did within `timeout`.
    bool wait_peer_gone(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLRDHUP, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        }
    }

    /// True when nothing at all arrives within `quiet`.
    bool silent_for(std::chrono::milliseconds quiet) {
        if (decoder_.buffered() > 0) return false;
        std::string chunk;
        return !recv_some(chunk, std::chrono::steady_clock::now() + quiet) && !eof_;
    }

    bool eof() const { return eof_; }
    int fd() const { return fd_; }
    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Reads what is available, waiting until `deadline`. False on time-out,
    // end of stream (eof_ set) or error (eof_ set too: the connection is gone).
    bool recv_some(std::string& out, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            out.assign(buf, static_cast<size_t>(n));
            return true;
        }
    }

    int fd_ = -1;
    bool eof_ = false;
    WsDecoder decoder_;
};

/// An io_context run by a few threads for the life of the object, and a
/// loopback listener whose accepted sockets tests hand to the code under test.
class IoRunner {
public:
    explicit IoRunner(int threads = 2)
        : work_(boost::asio::make_work_guard(ioc_)),
          acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~IoRunner() { stop(); }

    /// Stops the threads; the io_context itself lives on until destruction,
    /// so objects bound to it may still be destroyed after this.
    void stop() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    boost::asio::io_context& ioc() { return ioc_; }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    /// Connects `client` and returns the server's end of that connection.
    boost::asio::ip::tcp::socket accept_from(WsTestClient& client, int rcvbuf = 0) {
        bool ok = client.connect(port(), rcvbuf);
        boost::asio::ip::tcp::socket s(ioc_);
        if (ok) acceptor_.accept(s);
        return s;
    }

    /// The next connection to port(), blocking.
    boost::asio::ip::tcp::socket accept() {
        boost::asio::ip::tcp::socket s(ioc_);
        acceptor_.accept(s);
        return s;
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

}  // namespace rz::test
