/*
 * Starts and stops a second HTTP listener on the LAN address at the State's port. Starting binds
 * the acceptor and spawns the server alongside a stop task that waits on a LanStopChannel. It then
 * publishes lan_url and a LanShutdown handle in State, and stopping or dropping that handle
 * notifies the channel. The channel wakes its waiter by cancelling, on its strand, a timer that
 * never expires. sent_ makes the notification one-shot.
 */
#include "hosting/lan_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hosting/lan_address.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"

namespace rz {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

/// The sending side kept in State::lan_shutdown; dropping it stops the
/// server just as sending does.
class LanShutdown final : public StopHandle {
public:
    explicit LanShutdown(std::shared_ptr<LanStopChannel> ch) : ch_(std::move(ch)) {}
    ~LanShutdown() override { stop(); }
    void stop() override {
        if (ch_) ch_->notify();
    }

private:
    std::shared_ptr<LanStopChannel> ch_;
};

}  // namespace

LanStopChannel::LanStopChannel(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)), timer_(strand_, SteadyClock::time_point::max()) {}

void LanStopChannel::notify() {
    {
        std::lock_guard lk(mu_);
        // Repeated notifications, such as stop() followed by the handle's destructor, post nothing
        // more.
        if (sent_) return;
        sent_ = true;
    }
    // The timer belongs to the strand; cancelling it there wakes the waiter.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> lan_shutdown_signal(std::shared_ptr<LanStopChannel> rx) {
    for (;;) {
        {
            // This runs on the same strand as the posted cancel, so a notify that lands between
            // this check and the wait still cancels the wait that follows.
            std::lock_guard lk(rx->mu_);
            if (rx->sent_) co_return;
        }
        co_await rx->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> serve_with_shutdown(std::shared_ptr<HttpServer> server,
                                          std::shared_ptr<LanStopChannel> rx) {
    // When the signal task ends, by notification or by exception, the completion stops the server
    // so that run() returns.
    asio::co_spawn(rx->strand(), lan_shutdown_signal(rx),
                   [server](std::exception_ptr) { server->stop(); });
    co_await server->run();
}

std::optional<std::string> start_lan_server(const StatePtr& sp,
                                            const asio::any_io_executor& exec,
                                            const std::vector<asio::any_io_executor>& loops) {
    {
        std::lock_guard lk(sp->mu);
        // Already hosting counts as success, and nothing new is bound.
        if (sp->st.lan_url) return std::nullopt;
    }
    auto addr_text = lan_address();
    if (!addr_text) return "no LAN address found";
    uint16_t port = 0;
    {
        std::lock_guard lk(sp->mu);
        port = sp->st.port;
    }

    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(*addr_text, ec);
    tcp::acceptor acceptor(exec);
    if (!ec) acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Each step runs only while no earlier one has failed, so ec carries the first error.
    if (!ec) acceptor.bind(tcp::endpoint(addr, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "LAN bind failed: " + ec.message();

    auto channel = std::make_shared<LanStopChannel>(exec);
    auto server = HttpServer::create(std::move(acceptor), build_router(sp));
    server->set_connection_executors(loops);
    asio::co_spawn(exec, serve_with_shutdown(server, channel), [](std::exception_ptr) {});

    std::unique_ptr<StopHandle> previous;
    {
        std::lock_guard lk(sp->mu);
        State& st = sp->st;
        st.lan_url = "http://" + *addr_text + ":" + std::to_string(port);
        previous = std::move(st.lan_shutdown);
        st.lan_shutdown = std::make_unique<LanShutdown>(channel);
        // An earlier handle is stopped rather than dropped silently; this is done under the lock,
        // which notify allows because it never waits.
        if (previous) previous->stop();
    }
    return std::nullopt;
}

void stop_lan_server(const StatePtr& sp) {
    std::lock_guard lk(sp->mu);
    State& st = sp->st;
    // Moving the handle out leaves lan_shutdown empty, so a second stop only clears an already
    // empty URL.
    if (auto sender = std::move(st.lan_shutdown)) sender->stop();
    st.lan_url.reset();
}

}  // namespace rz
