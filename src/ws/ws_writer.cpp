#include "ws/ws_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace rz {

namespace asio = boost::asio;

namespace {

// Frames up to this size are copied into one buffer, as long as it stays
// under kScratchCap; the others are written from the shared frame itself, so
// a backlog costs no second copy per connection.
constexpr size_t kCopyLimit = 16 * 1024;
constexpr size_t kScratchCap = 32 * 1024;
// A scratch buffer grown past this by one large batch is given back.
constexpr size_t kKeepScratch = 1 << 20;
// What an idle writer keeps of its message list.
constexpr size_t kKeepBatch = 64;

std::string close_payload(uint16_t code) {
    if (code == 0) return {};
    std::string p(2, '\0');
    p[0] = static_cast<char>(code >> 8);
    p[1] = static_cast<char>(code & 0xFF);
    return p;
}

}  // namespace

bool WsBatch::build(const std::vector<OutMsg>& msgs, const std::optional<std::string>& pong,
                    WsRole role, uint16_t close_code) {
    scratch_.clear();
    pieces_.clear();
    queued_status_close_ = false;
    if (pong) append_frame(WsOpcode::Pong, *pong, role);
    for (const OutMsg& m : msgs) {
        if (m.kind == MsgKind::Close || !m.frame) {
            // A fault's status first; else the status and reason queued with the close.
            if (close_code == 0 && m.kind == MsgKind::Close && m.frame) {
                append_frame(WsOpcode::Close, m.frame->payload(), role);
                queued_status_close_ = true;
            } else {
                append_frame(WsOpcode::Close, close_payload(close_code), role);
            }
            return true;
        }
        if (role == WsRole::Server) {
            std::string_view wire = m.frame->wire();
            if (wire.size() <= kCopyLimit && scratch_.size() + wire.size() <= kScratchCap) {
                append_copy(wire);
            } else {
                pieces_.push_back({wire.data(), 0, wire.size()});
            }
        } else {
            append_frame(m.kind == MsgKind::Text ? WsOpcode::Text : WsOpcode::Binary,
                         m.frame->payload(), role);
        }
    }
    return false;
}

const std::vector<asio::const_buffer>& WsBatch::buffers() {
    bufs_.clear();
    for (const Piece& p : pieces_) {
        const char* base = p.data ? p.data : scratch_.data() + p.offset;
        bufs_.emplace_back(base, p.size);
    }
    return bufs_;
}

void WsBatch::clear() {
    scratch_.clear();
    pieces_.clear();
    bufs_.clear();
    // Swapped out: assigning an empty string would keep the allocation.
    if (scratch_.capacity() > kKeepScratch) std::string().swap(scratch_);
}

void WsBatch::release() {
    std::string().swap(scratch_);
    std::vector<Piece>().swap(pieces_);
    std::vector<asio::const_buffer>().swap(bufs_);
}

void WsBatch::consume(size_t n) {
    size_t drop = 0;
    while (drop < pieces_.size() && n >= pieces_[drop].size) n -= pieces_[drop++].size;
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(drop));
    if (n > 0 && !pieces_.empty()) {
        Piece& p = pieces_.front();
        if (p.data) {
            p.data += n;
        } else {
            p.offset += n;
        }
        p.size -= n;
    }
}

void WsBatch::swap(WsBatch& other) noexcept {
    scratch_.swap(other.scratch_);
    pieces_.swap(other.pieces_);
    bufs_.swap(other.bufs_);
    std::swap(queued_status_close_, other.queued_status_close_);
}

void WsBatch::append_copy(std::string_view bytes) {
    size_t off = scratch_.size();
    scratch_.append(bytes.data(), bytes.size());
    extend_scratch(off, bytes.size());
}

void WsBatch::append_frame(WsOpcode op, std::string_view payload, WsRole role) {
    size_t off = scratch_.size();
    append_ws_frame(scratch_, op, payload, role);
    extend_scratch(off, scratch_.size() - off);
}

void WsBatch::extend_scratch(size_t off, size_t n) {
    // Consecutive copies form one piece; offsets stay valid as scratch grows.
    if (!pieces_.empty() && !pieces_.back().data &&
        pieces_.back().offset + pieces_.back().size == off) {
        pieces_.back().size += n;
    } else {
        pieces_.push_back({nullptr, off, n});
    }
}

namespace {

// Where batches are laid out. A batch is built and, as a rule, written in
// one go without the writer suspending, so one buffer per thread serves
// every connection of that thread; only a batch the socket did not take
// whole moves into the connection's own.
thread_local WsBatch thread_batch;

// Writes as much of `out` as the socket takes now; what is left stays in it.
boost::system::error_code write_now(asio::ip::tcp::socket& socket, WsBatch& out) {
    boost::system::error_code ec;
    while (!out.empty()) {
        size_t n = socket.write_some(out.buffers(), ec);
        if (ec) break;
        out.consume(n);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec;
}

}  // namespace

// Watches a batch waiting for the socket: once the socket has taken nothing
// for the stall time-out, the write is cancelled. One wait per stretch of
// the time-out, however many pieces the socket takes meanwhile.
void WsConnection::watch_write(std::chrono::steady_clock::time_point at) {
    if (!write_watch_) write_watch_ = std::make_unique<asio::steady_timer>(serial_exec_);
    write_watch_->expires_at(at);
    write_watch_->async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto c = w.lock();
        if (ec || !c || !c->write_waiting_) return;
        auto due = c->write_progress_ +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(c->write_stall_timeout_);
        if (std::chrono::steady_clock::now() < due) {
            c->watch_write(due);
            return;
        }
        c->write_stalled_ = true;
        c->write_cancel_.emit(asio::cancellation_type::terminal);
    });
}

asio::awaitable<boost::system::error_code> WsConnection::write_waiting(WsBatch& batch) {
    boost::system::error_code ec;
    write_waiting_ = true;
    write_progress_ = std::chrono::steady_clock::now();
    // A time-out too long for the clock means none.
    const auto now = write_progress_;
    if (write_stall_timeout_ <= std::chrono::steady_clock::time_point::max() - now)
        watch_write(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(write_stall_timeout_));
    while (!batch.empty()) {
        auto [wec, n] = co_await socket_.async_write_some(
            batch.buffers(),
            asio::bind_cancellation_slot(write_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
        if (wec) {
            ec = wec;
            break;
        }
        if (n > 0) write_progress_ = std::chrono::steady_clock::now();
        batch.consume(n);
    }
    write_waiting_ = false;
    if (write_watch_) write_watch_->cancel();
    co_return ec;
}

asio::awaitable<void> run_ws_writer(std::shared_ptr<WsConnection> c,
                                    std::shared_ptr<Outbox> outbox) {
    outbox->set_waker(c->writer_waker());
    // A peer that leaves too much unread is closed; its reader learns of it
    // on the connection's executor (the producer may hold the State lock).
    outbox->set_overflow_handler([w = std::weak_ptr<WsConnection>(c)] {
        if (auto conn = w.lock()) {
            asio::post(conn->serial_exec_, [conn] { conn->end_overloaded(); });
        }
    });

    std::vector<OutMsg> batch;
    WsBatch own;  // a batch waiting for the socket to take the rest
    try {
        boost::system::error_code nb_ec;
        // Writes below must return rather than block when the socket is full.
        if (!c->socket_.non_blocking()) c->socket_.non_blocking(true, nb_ec);
        while (!c->aborted_ && !nb_ec) {
            batch.clear();
            bool got = outbox->drain_or_wait(batch);
            if (!got && !c->pong_) {
                // Going idle: an idle connection keeps no batch memory.
                if (batch.capacity() > kKeepBatch) batch = std::vector<OutMsg>();
                // Signalled while busy: look again before parking.
                if (c->wakeup_.take_pending()) continue;
                co_await c->wakeup_.park(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            WsBatch& out = thread_batch;
            bool closing = out.build(batch, c->pong_, c->role_, c->close_code_);
            // A close queued with its status ends the connection from this
            // side: once it is out, the reader stops too.
            const bool status_close = out.closes_with_queued_status();
            c->pong_.reset();

            auto ec = write_now(c->socket_, out);
            if (!ec && !out.empty()) {
                // The socket is full: the rest goes out asynchronously from
                // the connection's own batch (the frames of `batch` stay
                // alive until then).
                own.swap(out);
                out.clear();
                outbox->set_writer_blocked(true);
                ec = co_await c->write_waiting(own);
                outbox->set_writer_blocked(false);
                own.release();
                if (c->write_stalled_) {
                    // A peer that takes nothing for that long is dropped:
                    // the reader ends on the closed socket, and the kernel
                    // lets go of what it held unsent.
                    abort_ws_writer(*c);
                    break;
                }
            } else {
                out.clear();
            }
            batch.clear();
            if (!ec && status_close) c->end_after_close();
            if (ec || closing) break;
        }
    } catch (...) {
        // Out of memory while building a batch: the connection is lost, as
        // after a failed write.
    }
    outbox->set_waker(nullptr);
    outbox->set_overflow_handler({});
    outbox->set_writer_blocked(false);
    c->writer_done_ = true;
    c->writer_end_.cancel();
}

void start_ws_writer(const std::shared_ptr<WsConnection>& c, std::shared_ptr<Outbox> outbox) {
    asio::co_spawn(c->executor(), run_ws_writer(c, std::move(outbox)), asio::detached);
}

asio::awaitable<bool> wait_ws_writer(WsConnection& c, std::chrono::nanoseconds limit) {
    if (!c.writer_done_) {
        c.writer_end_.expires_after(limit);
        co_await c.writer_end_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return c.writer_done_;
}

void abort_ws_writer(WsConnection& c) {
    c.aborted_ = true;
    boost::system::error_code ec;
    // Drop the connection outright rather than leave unsent bytes queued in
    // the kernel for a client that does not read.
    c.socket_.set_option(asio::socket_base::linger(true, 0), ec);
    c.socket_.close(ec);
    // Resumed from the queue, not from inside the caller.
    c.wakeup_.cancel(c.serial_exec_);
}

}  // namespace rz
