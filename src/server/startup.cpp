#include "server/startup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <dirent.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "server/http_server.hpp"
#include "server/presence_flush.hpp"
#include "hub/ledger.hpp"
#include "server/router.hpp"
#include "server/ws_upgrade.hpp"

namespace rz {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fatal(const boost::system::error_code& ec) {
    log_line(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    std::fflush(stdout);
    // Worker threads are running; end at once without unwinding them.
    std::_Exit(1);
}

// On SIGINT or SIGTERM the daemon winds up what outlives it otherwise: the
// ledger's writer writes the rows it still holds and the tunnel tool is
// stopped; then the signal ends the process as it always did. The State
// lock stays held to the end, so that no event is handed on without its row
// and no tool starts meanwhile.
void wind_up_on_signals(const asio::any_io_executor& exec, const StatePtr& sp) {
    auto signals = std::make_shared<asio::signal_set>(exec, SIGINT, SIGTERM);
    signals->async_wait([signals, sp](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        sp->mu.lock();
        sp->st.ledger.reset();
        if (auto tool = std::move(sp->st.tunnel_child)) tool->stop();
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        std::_Exit(128 + signo);
    });
}

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

void raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

void run_until_stopped(asio::io_context& ctx) {
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (...) {
            // A handler that throws ends only itself.
        }
    }
}

std::string make_run_id() { return to_hex(unix_nanos()); }

bool default_ui_hosting(const asio::ip::address& host) {
    if (host.is_v4()) return host.to_v4().to_bytes()[0] == 127;
    return host.to_v6() == asio::ip::address_v6::loopback();
}

std::string display_address(const asio::ip::address& host, uint16_t port) {
    if (host.is_unspecified()) return "127.0.0.1:" + std::to_string(port);
    if (host.is_v4()) return host.to_v4().to_string() + ":" + std::to_string(port);
    std::string out = "[";
    out.append(host.to_v6().to_string()).append("]:").append(std::to_string(port));
    return out;
}

asio::awaitable<void> run_server(ServerConfig cfg, std::vector<asio::any_io_executor> loops,
                                 PrepareFn prepare) {
    auto exec = co_await asio::this_coro::executor;

    State st;
    st.run_id = make_run_id();
    if (cfg.ledger_path) st.ledger = open_ledger(*cfg.ledger_path);
    st.role_passwords = std::move(cfg.role_passwords);
    st.password = std::move(cfg.password);
    st.merge_server = std::move(cfg.merge_server);
    st.self_url = std::move(cfg.self_url);
    st.ui_inspector = cfg.ui_inspector.value_or(false);
    st.ui_graveyard = cfg.ui_graveyard.value_or(false);
    st.cursors = cfg.cursors.value_or(false);
    st.heartbeat_timeout = cfg.heartbeat_timeout;

    StatePtr sp = make_shared_state(std::move(st));
    {
        std::lock_guard lk(sp->mu);
        sp->st.port = cfg.port;
        sp->st.ui_hosting = cfg.ui_hosting.value_or(default_ui_hosting(cfg.host));
    }
    install_presence_flush(sp, exec);
    if (prepare) prepare(sp, exec, loops);
    wind_up_on_signals(exec, sp);

    tcp::endpoint ep(cfg.host, cfg.port);
    tcp::acceptor acceptor(exec);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal(ec);

    if (cfg.print_banner) {
        log_line("canvas at http://" + display_address(cfg.host, cfg.port), stdout);
    }

    // Sessions may take every descriptor but those open now and a reserve
    // for the front door.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        set_ws_session_limit(ws_session_limit_for(static_cast<size_t>(rl.rlim_cur), open_descriptors()));

    auto server = HttpServer::create(std::move(acceptor), build_router(sp));
    server->set_connection_executors(std::move(loops));
    co_await server->run();
}

}  // namespace rz
