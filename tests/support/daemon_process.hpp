// Runs the real rezozud binary for a test: a free loopback port, the given
// arguments and environment, the banner awaited on stdout; only this pid is
// ever killed. Plus a small blocking HTTP/1.1 client for loopback requests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "free_port.hpp"

extern char** environ;

namespace rz::test {

#ifdef REZOZUD_BINARY
inline const char* daemon_binary() { return REZOZUD_BINARY; }
#endif

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    Headers headers;  // in the order received
    std::string body;
    std::string head;  // the raw status line and header block

    /// The first header of that name (ASCII case ignored), or "".
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
        return "";
    }
    bool has_header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
        return false;
    }
};

/// A connected loopback TCP socket, closed when destroyed.
class Connection {
public:
    explicit Connection(uint16_t port, int timeout_seconds = 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    /// Reads one response; `head_request` means no body follows. Nothing
    /// when the connection ends or times out before a whole response.
    std::optional<HttpReply> read_reply(bool head_request = false) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        HttpReply r;
        r.head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        size_t line_end = r.head.find("\r\n");
        std::string status_line = r.head.substr(0, line_end);
        if (status_line.size() < 12) return std::nullopt;
        r.status = std::stoi(status_line.substr(9, 3));
        size_t pos = line_end + 2;
        while (pos < r.head.size() - 2) {
            size_t e = r.head.find("\r\n", pos);
            std::string line = r.head.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), v);
            pos = e + 2;
        }
        if (head_request || r.status == 101 || r.status == 204 || r.status == 304) return r;
        std::string cl = r.header("Content-Length");
        if (!cl.empty()) {
            size_t want = std::stoull(cl);
            while (buf_.size() < want)
                if (!fill()) return std::nullopt;
            r.body = buf_.substr(0, want);
            buf_.erase(0, want);
        } else {
            while (fill()) {
            }
            r.body = std::move(buf_);
            buf_.clear();
        }
        return r;
    }

    /// True when the peer closed the connection (EOF) within the time-out.
    bool closed_by_peer() {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0;
    }

    /// Bytes already received past the last response.
    std::string& pending() { return buf_; }

    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

private:
    int fd_ = -1;
    std::string buf_;
};

/// The request text for `http()`.
inline std::string request_text(std::string_view method, std::string_view target,
                                const Headers& headers, std::string_view body) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return req;
}

/// One request on a fresh connection.
inline HttpReply http_request(uint16_t port, std::string_view method, std::string_view target,
                              const Headers& headers = {}, std::string_view body = {}) {
    Connection c(port);
    if (!c.ok() || !c.send_all(request_text(method, target, headers, body)))
        throw std::runtime_error("cannot send to the daemon");
    auto r = c.read_reply(method == "HEAD");
    if (!r) throw std::runtime_error("no reply from the daemon");
    return std::move(*r);
}

class DaemonProcess {
public:
    /// Starts the daemon with `args` (after "--port N" on a free port unless
    /// `args` name a port) and `env` set on top of this process's
    /// environment, whose KORVEL_* variables are dropped. Waits up to 20 s
    /// for the banner; `banner()` is empty when none came. `max_open_files`
    /// > 0 lowers the daemon's descriptor limit (soft and hard) to it;
    /// `soft_open_files` > 0 then sets the soft limit alone lower still.
    explicit DaemonProcess(std::vector<std::string> args = {}, Headers env = {},
                           std::string binary = default_binary(), rlim_t max_open_files = 0,
                           rlim_t soft_open_files = 0)
        : max_open_files_(max_open_files), soft_open_files_(soft_open_files) {
        bool has_port = false;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] != "--port") continue;
            has_port = true;
            if (i + 1 < args.size() && !args[i + 1].empty() &&
                args[i + 1].find_first_not_of("0123456789") == std::string::npos)
                port_ = static_cast<uint16_t>(std::stoul(args[i + 1]));
        }
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "KORVEL_", 7) != 0) envs.emplace_back(*e);
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

        // A port picked here may be taken by another process (a client's
        // ephemeral port, say) before the daemon binds it: the daemon then
        // ends without a banner, and is started again on another port.
        for (int attempt = 1;; ++attempt) {
            std::vector<std::string> full = args;
            if (!has_port) {
                port_ = free_port();
                // First, so that an option given last without a value stays so.
                full.insert(full.begin(), {"--port", std::to_string(port_)});
            }
            start(binary, full, envs);
            if (has_port || !banner_.empty() || attempt == 5) break;
            if (!wait_exit(5) || stderr_text().find("(os error 98)") == std::string::npos) break;
            ::close(out_fd_);
            ::close(err_fd_);
            out_fd_ = err_fd_ = -1;
            stdout_.clear();
            stderr_.clear();
            exited_ = false;
            exit_code_.reset();
        }
    }

    ~DaemonProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    static std::string default_binary() {
#ifdef REZOZUD_BINARY
        return REZOZUD_BINARY;
#else
        return "rezozud";
#endif
    }

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    /// The first line on stdout, without its line feed.
    const std::string& banner() const { return banner_; }

    /// Waits up to `seconds` for the process to end; its exit code, or
    /// nothing while it still runs (or when a signal ended it).
    std::optional<int> wait_exit(int seconds = 20) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!exited_ && std::chrono::steady_clock::now() < until) {
            int st;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                if (WIFEXITED(st)) exit_code_ = WEXITSTATUS(st);
                break;
            }
            ::usleep(20'000);
        }
        if (!exited_) return std::nullopt;
        return exit_code_;
    }

    /// Everything written to stderr so far (all of it once the process ended).
    std::string stderr_text() {
        while (read_some(err_fd_, stderr_, exited_ ? 1000 : 100)) {
        }
        return stderr_;
    }
    /// Everything written to stdout so far.
    std::string stdout_text() {
        while (read_some(out_fd_, stdout_, exited_ ? 1000 : 100)) {
        }
        return stdout_;
    }

    HttpReply http(std::string_view method, std::string_view target, const Headers& headers = {},
                   std::string_view body = {}) const {
        return http_request(port_, method, target, headers, body);
    }

    /// Logs in with `password`: the session token of the cookie, or "" when
    /// the login was refused.
    std::string login(const std::string& password) const {
        HttpReply r = http("POST", "/__auth__", {{"Content-Type", "application/x-www-form-urlencoded"}},
                           "password=" + password);
        if (r.status != 303) return {};
        std::string c = r.header("Set-Cookie");
        auto start = c.find("pc_session=");
        if (start == std::string::npos) return {};
        start += 11;
        return c.substr(start, c.find(';') - start);
    }

private:
    // Forks and execs the daemon, then waits up to 20 s for its banner.
    void start(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& envs) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(out[1]);
            ::close(err[0]);
            ::close(err[1]);
            if (max_open_files_ > 0) {
                rlimit rl{soft_open_files_ ? soft_open_files_ : max_open_files_, max_open_files_};
                if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
            }
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        // The banner line, or the process's end.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stdout_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out_fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;  // stdout closed: the process ended
            stdout_.append(buf, static_cast<size_t>(n));
        }
        size_t nl = stdout_.find('\n');
        if (nl != std::string::npos) banner_ = stdout_.substr(0, nl);
    }

    static bool read_some(int fd, std::string& into, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

    rlim_t max_open_files_ = 0;
    rlim_t soft_open_files_ = 0;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int out_fd_ = -1, err_fd_ = -1;
    std::string stdout_, stderr_, banner_;
    bool exited_ = false;
    std::optional<int> exit_code_;
};

}  // namespace rz::test
