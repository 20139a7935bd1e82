#include "hosting/tunnel.hpp"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/text_scan.hpp"
#include "queue/outbox.hpp"

namespace rz {

namespace bp = boost::process;
namespace fs = std::filesystem;

namespace {

/// The running tool with the read end of its (never read) output pipe.
class TunnelProcess final : public StopHandle {
public:
    TunnelProcess(bp::child child, bp::pipe out) : child_(std::move(child)), out_(std::move(out)) {}
    ~TunnelProcess() override { stop(); }

    // SIGKILL, then reap: the kill cannot be refused, so the reap is immediate.
    void stop() override {
        if (!child_.valid()) return;
        std::error_code ec;
        child_.terminate(ec);
        child_ = bp::child();
        out_.close();
    }

private:
    bp::child child_;
    bp::pipe out_;
};

// The tool must not inherit our sockets and files: mark every descriptor
// above the standard three close-on-exec in the child before exec.
void mark_fds_cloexec() {
#ifdef SYS_close_range
    constexpr unsigned kCloseRangeCloexec = 1u << 2;
    if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
#endif
    struct rlimit rl {};
    long max_fd = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        max_fd = static_cast<long>(rl.rlim_cur);
    if (max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// In the child before exec: the kernel kills the tool when the thread that
// started it ends, which in the daemon is only when the process does, by
// whatever means. A parent gone before the request took effect is caught by
// the parent id: the child then ends at once rather than run unwatched.
void die_with_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_tunnel_binary() {
    if (const char* env = std::getenv("CLOUDFLARED"); env && *env) {
        std::error_code ec;
        if (fs::exists(fs::path(env), ec)) return std::string(env);
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            fs::path candidate = fs::path(std::string(dir)) / "cloudflared";
            if (is_executable_file(candidate)) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string cloudflared_not_found() { return "cloudflared not found (set $CLOUDFLARED or install it)"; }

void TunnelUrlChannel::send(std::string url) {
    {
        std::lock_guard lk(mu_);
        if (!url_) url_ = std::move(url);
    }
    cv_.notify_all();
}

void TunnelUrlChannel::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<std::string> TunnelUrlChannel::receive(std::chrono::steady_clock::duration wait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return url_.has_value() || closed_; });
    return url_;
}

std::optional<std::string> tunnel_url_in_line(std::string_view line) {
    size_t at = line.find("https://");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view candidate = until_space(line.substr(at));
    if (candidate.find(kTunnelDomain) == std::string_view::npos) return std::nullopt;
    return std::string(candidate);
}

void watch_tunnel_output(std::shared_ptr<TunnelUrlChannel> tx, int fd) {
    char buf[8192];
    std::string pending;  // bytes of the line being assembled
    bool eof = false;
    bool found = false;
    while (!found) {
        size_t nl = pending.find('\n');
        if (nl == std::string::npos && !eof) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) eof = true;
            else pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (nl == std::string::npos && pending.empty()) break;  // end of stream
        std::string line = nl == std::string::npos ? std::move(pending) : pending.substr(0, nl + 1);
        pending = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
        if (!is_valid_utf8(line)) break;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto url = tunnel_url_in_line(line)) {
            tx->send(std::move(*url));
            found = true;
        }
    }
    tx->close();
    tx.reset();
    if (found) {
        // The tool goes on logging to this pipe for as long as it runs; a
        // closed reader would kill it with SIGPIPE on its next line, so what
        // follows is read and thrown away until the tool ends.
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
    }
    ::close(fd);
}

std::optional<std::string> start_tunnel(const StatePtr& sp, std::chrono::steady_clock::duration wait) {
    {
        std::lock_guard lk(sp->mu);
        if (sp->st.tunnel_url) return std::nullopt;
    }
    auto binary = find_tunnel_binary();
    if (!binary) return cloudflared_not_found();
    uint16_t port = 0;
    {
        std::lock_guard lk(sp->mu);
        port = sp->st.port;
    }

    bp::pipe out_pipe;
    bp::pipe err_pipe;
    std::error_code ec;
    std::vector<std::string> args = {"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port),
                                     "--no-autoupdate"};
    const pid_t parent = ::getpid();
    bp::child child(bp::exe = *binary, bp::args = args, bp::std_out > out_pipe,
                    bp::std_err > err_pipe,
                    bp::extend::on_exec_setup =
                        [parent](auto&) {
                            die_with_parent(parent);
                            mark_fds_cloexec();
                        },
                    ec);
    if (ec) return "cloudflared failed to start: " + ec.message();

    int err_fd = err_pipe.native_source();
    if (err_fd < 0) {
        std::error_code ignored;
        child.terminate(ignored);
        return "no cloudflared stderr";
    }
    err_pipe.assign_source(-1);

    auto channel = std::make_shared<TunnelUrlChannel>();
    std::thread(watch_tunnel_output, channel, err_fd).detach();

    // In State from now on, so that a daemon told to end stops it even while
    // its URL is awaited.
    {
        auto process = std::make_unique<TunnelProcess>(std::move(child), std::move(out_pipe));
        std::lock_guard lk(sp->mu);
        sp->st.tunnel_child = std::move(process);
    }
    auto url = channel->receive(wait);
    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    if (!url) {
        if (auto process = std::move(st.tunnel_child)) process->stop();
        return "cloudflared did not report a URL in time";
    }
    st.tunnel_url = std::move(*url);
    return std::nullopt;
}

void stop_tunnel(const StatePtr& sp) {
    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    if (auto child = std::move(st.tunnel_child)) child->stop();
    st.tunnel_url.reset();
}

}  // namespace rz
