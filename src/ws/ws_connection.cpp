#include "ws/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "ws/loop_executor.hpp"
#include "hub/outbox.hpp"

namespace rz {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// Reads start small and double while they come back full, up to the large
// chunk a busy sender needs; short reads halve them again.
constexpr size_t kMinReadChunk = 2 * 1024;
constexpr size_t kMaxReadChunk = 64 * 1024;
}

// A parked writer is held only by its own connection (its resumption keeps
// the connection alive in turn), so nothing else would ever free the pair if
// the event loop went away first. Each loop keeps a list of its connections
// and, when it shuts down, lets go of the resumptions still parked there; the
// coroutines then unwind like any other pending operation.
class ParkedWriters : public asio::execution_context::service {
public:
    using key_type = ParkedWriters;
    static asio::execution_context::id id;

    explicit ParkedWriters(asio::execution_context& ctx) : service(ctx) {}

    void add(WsConnection* c) {
        std::lock_guard lock(mu_);
        conns_.insert(c);
    }
    void remove(WsConnection* c) {
        std::lock_guard lock(mu_);
        conns_.erase(c);
    }

private:
    void shutdown() override {
        std::vector<WsConnection::WriterWait> parked;
        {
            std::lock_guard lock(mu_);
            for (auto* c : conns_) {
                if (!c->writer_wait) continue;
                parked.emplace_back();
                parked.back().swap(c->writer_wait);
            }
        }
        // Outside the lock: dropping a resumption may end its connection,
        // whose destructor takes itself off the list.
        parked.clear();
    }

    std::mutex mu_;
    std::unordered_set<WsConnection*> conns_;
};

asio::execution_context::id ParkedWriters::id;

WsConnection::WsConnection(asio::any_io_executor exec, asio::ip::tcp::socket sock,
                           WsRole r, WsLimits limits)
    : serial_exec(std::move(exec)),
      loop(asio::query(serial_exec, asio::execution::context)),
      single_thread_loop(runs_on_single_thread_loop(serial_exec)),
      socket(std::move(sock)),
      decoder(r, limits),
      role(r),
      writer_end(serial_exec),
      read_chunk(kMinReadChunk),
      watchdog(serial_exec),
      parked_(&asio::use_service<ParkedWriters>(loop)) {
    parked_->add(this);
}

WsConnection::~WsConnection() { parked_->remove(this); }

void WsConnection::queue_pong(std::string payload) {
    pong = std::move(payload);
    if (writer_waiting) wake_writer();
}

namespace {

// Wakes the writers of one event loop with a single crossing to it; there
// each resumes in turn, without another round through the loop's queue.
// Connections that run on strands of a shared pool are woken one by one.
void wake_writers(std::vector<std::shared_ptr<void>>& targets) {
    if (targets.empty()) return;
    auto first = std::static_pointer_cast<WsConnection>(targets.front());
    if (!first->single_thread_loop) {
        for (auto& t : targets) {
            auto c = std::static_pointer_cast<WsConnection>(std::move(t));
            asio::post(c->serial_exec, [c] { c->resume_writer(); });
        }
        return;
    }
    asio::post(first->serial_exec, [ts = std::move(targets)] {
        for (const auto& t : ts) static_cast<WsConnection*>(t.get())->resume_writer();
    });
}

}  // namespace

void WsConnection::wake_writer() {
    if (WakeBatch::defer(&loop, &wake_writers, shared_from_this())) return;
    // Always through the serial executor: the writer never resumes inside the caller,
    // who may hold the State lock.
    asio::post(serial_exec, [c = shared_from_this()] { c->resume_writer(); });
}

void WsConnection::resume_writer(boost::system::error_code ec) {
    if (!writer_wait) {
        wake_pending = true;
        return;
    }
    auto h = std::move(writer_wait);  // leaves writer_wait empty
    std::move(h)(ec);
}

void WsConnection::arm_deadline(std::optional<std::chrono::nanoseconds> idle) {
    has_deadline = false;
    if (!idle) return;
    auto now = Clock::now();
    // A time-out too long for the clock means no deadline at all.
    if (*idle > Clock::time_point::max() - now) return;
    deadline = now + std::chrono::duration_cast<Clock::duration>(*idle);
    has_deadline = true;
}

void WsConnection::arm_watchdog() {
    // A running wait re-checks the (only ever later) deadline when it fires.
    if (watch_armed) return;
    watch_armed = true;
    watchdog.expires_at(deadline);
    watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->watch_armed = false;
        if (ec || !self->reading || !self->has_deadline) return;
        if (Clock::now() < self->deadline) {
            self->arm_watchdog();
            return;
        }
        self->timed_out = true;
        self->read_cancel.emit(asio::cancellation_type::terminal);
    });
}

void WsConnection::close() {
    has_deadline = false;
    watchdog.cancel();
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

std::shared_ptr<WsConnection> make_ws_connection(asio::ip::tcp::socket socket, WsRole role,
                                                 WsLimits limits, std::string_view leftover,
                                                 asio::any_io_executor exec) {
    if (!exec) exec = serial_executor(socket.get_executor());
    auto c = std::make_shared<WsConnection>(exec, std::move(socket), role, limits);
    c->decoder.feed(leftover);
    return c;
}

asio::awaitable<WsRead> read_ws_message(WsConnection& c, std::string& payload,
                                        std::optional<std::chrono::nanoseconds> idle) {
    c.arm_deadline(idle);
    WsFrame f;
    for (;;) {
        switch (c.decoder.next(f)) {
            case WsDecoder::Step::Fault:
                c.close_code = static_cast<uint16_t>(c.decoder.fault());
                co_return WsRead::Failed;
            case WsDecoder::Step::Frame:
                switch (f.type) {
                    case WsFrame::Type::Text:
                        payload = std::move(f.payload);
                        co_return WsRead::Text;
                    case WsFrame::Type::Binary:
                        payload = std::move(f.payload);
                        co_return WsRead::Binary;
                    case WsFrame::Type::Close:
                        co_return WsRead::Closed;
                    case WsFrame::Type::Ping:
                        c.queue_pong(std::move(f.payload));
                        break;
                    case WsFrame::Type::Pong:
                    case WsFrame::Type::Fragment:
                        break;
                }
                c.arm_deadline(idle);
                continue;
            case WsDecoder::Step::NeedMore:
                break;
        }

        boost::system::error_code ec;
        if (c.has_deadline && Clock::now() >= c.deadline) {
            // Past the deadline only bytes that are already waiting count.
            size_t avail = c.socket.available(ec);
            if (ec) co_return WsRead::Failed;
            if (avail == 0) co_return WsRead::TimedOut;
            size_t n = c.socket.read_some(asio::buffer(c.decoder.prepare(avail), avail), ec);
            if (ec) co_return WsRead::Failed;
            c.decoder.commit(n);
            continue;
        }

        c.reading = true;
        c.timed_out = false;
        if (c.has_deadline) c.arm_watchdog();

        if (c.decoder.buffered() == 0 && c.read_chunk == kMinReadChunk) {
            // Nothing pending and the peer sends little: wait for input with
            // no buffer at all, then take what came with a non-blocking read.
            // An idle connection holds no read buffer.
            c.decoder.trim(0);
            auto [wec] = co_await c.socket.async_wait(
                asio::socket_base::wait_read,
                asio::bind_cancellation_slot(c.read_cancel.slot(),
                                             asio::as_tuple(asio::use_awaitable)));
            if (wec) {
                c.reading = false;
                if (wec == asio::error::operation_aborted && c.timed_out) continue;
                co_return WsRead::Failed;
            }
            if (!c.socket.non_blocking()) c.socket.non_blocking(true, wec);
            size_t n = wec ? 0 : c.socket.read_some(asio::buffer(c.decoder.prepare(kMinReadChunk),
                                                                 kMinReadChunk),
                                                    wec);
            c.reading = false;
            if (wec == asio::error::would_block || wec == asio::error::try_again) continue;
            if (wec) co_return wec == asio::error::eof ? WsRead::Closed : WsRead::Failed;
            c.decoder.commit(n);
            if (n == kMinReadChunk) c.read_chunk = 2 * kMinReadChunk;
            continue;
        }

        // Nothing left over: a connection that has calmed down gives back
        // its large buffer.
        if (c.decoder.buffered() == 0) c.decoder.trim(2 * c.read_chunk);
        size_t want = c.decoder.read_size_hint(c.read_chunk);
        char* dst = c.decoder.prepare(want);
        auto [rec, n] = co_await c.socket.async_read_some(
            asio::buffer(dst, want),
            asio::bind_cancellation_slot(c.read_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
        c.reading = false;
        if (rec) {
            // The watchdog's cancel: look once more for bytes that made it in.
            if (rec == asio::error::operation_aborted && c.timed_out) continue;
            co_return rec == asio::error::eof ? WsRead::Closed : WsRead::Failed;
        }
        c.decoder.commit(n);
        if (n == want) {
            c.read_chunk = std::min(c.read_chunk * 2, kMaxReadChunk);
        } else if (n < c.read_chunk / 4) {
            c.read_chunk = std::max(c.read_chunk / 2, kMinReadChunk);
        }
    }
}

}  // namespace rz
