#include "ws/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/input_pace.hpp"
#include "ws/loop_executor.hpp"

namespace rz {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// Reads start small. One that comes back full means the peer sends faster
// than we read: the next take the large chunk at once, since reads below the
// segment size of a loopback (64 KiB) can hold the sender to one window
// update per delayed acknowledgement. A short read goes back to small.
constexpr size_t kMinReadChunk = 2 * 1024;
constexpr size_t kMaxReadChunk = 64 * 1024;
// A message buffer larger than this is not kept for the next message.
constexpr size_t kKeepPayload = 64 * 1024;
constexpr uint16_t kClosePolicy = 1008;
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
        std::vector<WriterWakeup::Resumption> parked;
        {
            std::lock_guard lock(mu_);
            for (auto* c : conns_) {
                if (c->wakeup_.parked()) parked.push_back(c->wakeup_.take());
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
    : serial_exec_(std::move(exec)),
      loop_(asio::query(serial_exec_, asio::execution::context)),
      single_thread_loop_(runs_on_single_thread_loop(serial_exec_)),
      socket_(std::move(sock)),
      decoder_(r, limits),
      role_(r),
      writer_end_(serial_exec_),
      read_chunk_(kMinReadChunk),
      watchdog_(serial_exec_),
      parked_(&asio::use_service<ParkedWriters>(loop_)) {
    parked_->add(this);
}

WsConnection::~WsConnection() { parked_->remove(this); }

void WsConnection::queue_pong(std::string payload) {
    pong_ = std::move(payload);
    // A busy writer sends it with its next batch.
    if (wakeup_.parked()) wake_writer();
}

// The Outbox's waker of one connection. It holds the connection weakly: the
// Outbox may outlive it.
class ConnectionWaker final : public Waker {
public:
    explicit ConnectionWaker(const std::shared_ptr<WsConnection>& c)
        : conn_(c), loop_(&c->loop_), single_thread_loop_(c->single_thread_loop_) {}

    void wake() override {
        if (auto c = conn_.lock()) c->wake_writer();
    }
    const void* loop() const override { return loop_; }

    // Wakes the writers of one event loop with a single crossing to it;
    // there each resumes in turn, without another round through the loop's
    // queue. Connections that run on strands of a shared pool are woken one
    // by one.
    void wake_together(std::vector<std::shared_ptr<Waker>>& group) override {
        if (!single_thread_loop_) {
            for (auto& w : group) w->wake();
            return;
        }
        auto c = conn_.lock();
        if (!c) {
            // Its loop is that of the others, which go the same way.
            for (auto& w : group) w->wake();
            return;
        }
        asio::post(c->serial_exec_, [ws = std::move(group)] {
            for (const auto& w : ws) {
                if (auto conn = static_cast<ConnectionWaker*>(w.get())->conn_.lock())
                    conn->wakeup_.notify();
            }
        });
    }

private:
    std::weak_ptr<WsConnection> conn_;
    const void* loop_;
    bool single_thread_loop_;
};

std::shared_ptr<Waker> WsConnection::writer_waker() {
    return std::make_shared<ConnectionWaker>(shared_from_this());
}

void WsConnection::wake_writer() {
    // Always through the serial executor: the writer never resumes inside the caller,
    // who may hold the State lock.
    asio::post(serial_exec_, [c = shared_from_this()] { c->wakeup_.notify(); });
}

void WsConnection::arm_deadline(std::optional<std::chrono::nanoseconds> idle) {
    has_idle_deadline_ = false;
    if (idle) {
        auto now = Clock::now();
        // A time-out too long for the clock means no deadline at all.
        if (*idle <= Clock::time_point::max() - now) {
            idle_deadline_ = now + std::chrono::duration_cast<Clock::duration>(*idle);
            has_idle_deadline_ = true;
        }
    }
    has_deadline_ = has_idle_deadline_;
    deadline_ = idle_deadline_;
    pace_due_ = false;
}

void WsConnection::update_deadline() {
    const uint64_t got = decoder_.message_bytes();
    if (got == 0) {
        message_started_ = false;
    } else if (!message_started_) {
        message_started_ = true;
        message_start_ = Clock::now();
    }
    has_deadline_ = has_idle_deadline_;
    deadline_ = idle_deadline_;
    pace_due_ = false;
    if (!message_started_) return;
    auto due = input_pace_deadline(message_start_, got);
    if (!has_deadline_ || due < deadline_) {
        deadline_ = due;
        has_deadline_ = true;
        pace_due_ = true;
    }
}

void WsConnection::end_overloaded() {
    overloaded_ = true;
    if (close_code_ == 0) close_code_ = kClosePolicy;
    read_cancel_.emit(asio::cancellation_type::terminal);
}

void WsConnection::end_after_close() {
    close_sent_ = true;
    read_cancel_.emit(asio::cancellation_type::terminal);
}

void WsConnection::arm_watchdog() {
    // A running wait re-checks a later deadline when it fires; only an
    // earlier one (a message's pace) needs a new wait.
    if (watch_armed_ && watch_at_ <= deadline_) return;
    watch_armed_ = true;
    watch_at_ = deadline_;
    const uint64_t gen = ++watch_gen_;
    watchdog_.expires_at(deadline_);  // cancels the older wait, if any
    watchdog_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        if (gen != self->watch_gen_) return;
        self->watch_armed_ = false;
        if (ec || !self->reading_ || !self->has_deadline_) return;
        if (Clock::now() < self->deadline_) {
            self->arm_watchdog();
            return;
        }
        self->timed_out_ = true;
        self->read_cancel_.emit(asio::cancellation_type::terminal);
    });
}

void WsConnection::close() {
    has_deadline_ = false;
    watchdog_.cancel();
    if (write_watch_) write_watch_->cancel();
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

std::shared_ptr<WsConnection> make_ws_connection(asio::ip::tcp::socket socket, WsRole role,
                                                 WsLimits limits, std::string_view leftover,
                                                 asio::any_io_executor exec) {
    if (!exec) exec = serial_executor(socket.get_executor());
    auto c = std::make_shared<WsConnection>(exec, std::move(socket), role, limits);
    c->decoder_.feed(leftover);
    return c;
}

asio::awaitable<WsRead> read_ws_message(WsConnection& c, std::string& payload,
                                        std::optional<std::chrono::nanoseconds> idle) {
    // The message before has been handed over; a session must not keep the
    // largest it ever received until it leaves.
    if (payload.capacity() > kKeepPayload) std::string().swap(payload);
    c.arm_deadline(idle);
    WsFrame f;
    for (;;) {
        if (c.overloaded_ || c.close_sent_) co_return WsRead::Failed;
        switch (c.decoder_.next(f)) {
            case WsDecoder::Step::Fault:
                c.close_code_ = static_cast<uint16_t>(c.decoder_.fault());
                co_return WsRead::Failed;
            case WsDecoder::Step::Frame:
                switch (f.type) {
                    case WsFrame::Type::Text:
                        payload = std::move(f.payload);
                        c.message_started_ = false;
                        co_return WsRead::Text;
                    case WsFrame::Type::Binary:
                        payload = std::move(f.payload);
                        c.message_started_ = false;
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

        c.update_deadline();
        boost::system::error_code ec;
        if (c.has_deadline_ && Clock::now() >= c.deadline_) {
            // Past the deadline only bytes that are already waiting count.
            size_t avail = c.socket_.available(ec);
            if (ec) co_return WsRead::Failed;
            if (avail == 0) {
                if (c.pace_due_ && c.close_code_ == 0) c.close_code_ = kClosePolicy;
                co_return WsRead::TimedOut;
            }
            size_t n = c.socket_.read_some(asio::buffer(c.decoder_.prepare(avail), avail), ec);
            if (ec) co_return WsRead::Failed;
            c.decoder_.commit(n);
            continue;
        }

        c.reading_ = true;
        c.timed_out_ = false;
        if (c.has_deadline_) c.arm_watchdog();

        if (c.decoder_.buffered() == 0 && c.read_chunk_ == kMinReadChunk) {
            // Nothing pending and the peer sends little: wait for input with
            // no buffer at all, then take what came with a non-blocking read.
            // An idle connection holds no read buffer.
            c.decoder_.trim(0);
            auto [wec] = co_await c.socket_.async_wait(
                asio::socket_base::wait_read,
                asio::bind_cancellation_slot(c.read_cancel_.slot(),
                                             asio::as_tuple(asio::use_awaitable)));
            if (wec) {
                c.reading_ = false;
                if (wec == asio::error::operation_aborted && c.timed_out_) continue;
                co_return WsRead::Failed;
            }
            if (!c.socket_.non_blocking()) c.socket_.non_blocking(true, wec);
            size_t n = wec ? 0 : c.socket_.read_some(asio::buffer(c.decoder_.prepare(kMinReadChunk),
                                                                 kMinReadChunk),
                                                    wec);
            c.reading_ = false;
            if (wec == asio::error::would_block || wec == asio::error::try_again) continue;
            if (wec) co_return wec == asio::error::eof ? WsRead::Closed : WsRead::Failed;
            c.decoder_.commit(n);
            if (n == kMinReadChunk) c.read_chunk_ = kMaxReadChunk;
            continue;
        }

        // Nothing left over: a connection that has calmed down gives back
        // its large buffer.
        if (c.decoder_.buffered() == 0) c.decoder_.trim(2 * c.read_chunk_);
        size_t want = c.decoder_.read_size_hint(c.read_chunk_);
        char* dst = c.decoder_.prepare(want);
        auto [rec, n] = co_await c.socket_.async_read_some(
            asio::buffer(dst, want),
            asio::bind_cancellation_slot(c.read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
        c.reading_ = false;
        if (rec) {
            // The watchdog's cancel: look once more for bytes that made it in.
            if (rec == asio::error::operation_aborted && c.timed_out_) continue;
            co_return rec == asio::error::eof ? WsRead::Closed : WsRead::Failed;
        }
        c.decoder_.commit(n);
        if (n == want) {
            c.read_chunk_ = kMaxReadChunk;
        } else if (n < c.read_chunk_ / 4) {
            c.read_chunk_ = kMinReadChunk;
        }
    }
}

asio::awaitable<void> close_ws_connection(WsConnection& c) {
    // How long and how much a refused peer's remaining input is read and dropped.
    constexpr auto kLingerTime = std::chrono::seconds(1);
    constexpr size_t kLingerBytes = 4 * 1024 * 1024;
    if ((c.close_code_ != 0 || c.close_sent_) && !c.aborted_ && c.socket_.is_open()) {
        try {
            c.has_deadline_ = false;
            c.watchdog_.cancel();
            boost::system::error_code ec;
            c.socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            asio::steady_timer limit(c.serial_exec_, kLingerTime);
            limit.async_wait([self = c.shared_from_this()](boost::system::error_code tec) {
                boost::system::error_code ignored;
                if (!tec) self->socket_.cancel(ignored);
            });
            // Held only while lingering, and large (see kMaxReadChunk).
            auto sink = std::make_unique_for_overwrite<char[]>(kMaxReadChunk);
            for (size_t total = 0; !ec && total < kLingerBytes;) {
                auto [rec, n] = co_await c.socket_.async_read_some(
                    asio::buffer(sink.get(), kMaxReadChunk), asio::as_tuple(asio::use_awaitable));
                ec = rec;
                total += n;
            }
            limit.cancel();
        } catch (...) {
            // Out of memory for the sink: closed at once instead.
        }
    }
    c.close();
}

}  // namespace rz
