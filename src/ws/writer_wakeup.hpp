// The wake-up of one connection's writer. The writer parks when it finds
// no work; a signal either resumes the parked writer or, while the writer is
// busy, is kept as pending, so that the writer looks once more before it
// parks again and never sleeps with work waiting. Signals coalesce: any
// number given while the writer is busy cost it one more look.
//
// Touched only on the connection's serial executor. Producers on other
// threads signal through WsConnection::wake_writer, which hands the signal
// over to that executor (grouped per event loop by a fan-out's WakeBatch).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace rz {

class WriterWakeup {
public:
    /// The parked writer's resumption.
    using Resumption = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    /// Takes the signal given since the last take; true when there was one.
    /// The writer calls it after finding no work, before it parks.
    bool take_pending() {
        bool p = pending_;
        pending_ = false;
        return p;
    }
    bool pending() const { return pending_; }

    /// True while the writer is parked.
    bool parked() const { return static_cast<bool>(resumption_); }

    /// Parks the writer until the next notify (or cancel, which completes
    /// with operation_aborted).
    template <typename Token>
    auto park(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                // Swapped in: this Asio's move assignment of the type-erased
                // handler recurses.
                Resumption(std::move(handler)).swap(resumption_);
            },
            token);
    }

    /// Resumes the parked writer here and now, or keeps the signal for its
    /// next park.
    void notify() {
        if (!resumption_) {
            pending_ = true;
            return;
        }
        take()(boost::system::error_code{});
    }

    /// Resumes the parked writer with operation_aborted, through `ex`'s
    /// queue rather than inside the caller. Nothing when it is not parked.
    void cancel(const boost::asio::any_io_executor& ex) {
        if (!resumption_) return;
        boost::asio::post(ex, [h = take()]() mutable {
            std::move(h)(boost::asio::error::operation_aborted);
        });
    }

    /// Hands over the parked writer's resumption (empty when not parked),
    /// leaving the writer unparked; for an event loop that shuts down.
    Resumption take() {
        Resumption h;
        h.swap(resumption_);
        return h;
    }

private:
    Resumption resumption_;
    bool pending_ = false;
};

}  // namespace rz
