/*
 * Reads a hub connection's WebSocket messages one at a time into a single reused buffer and routes
 * them. Text is parsed as JSON and goes to the source or viewer handler, chosen by the
 * connection's identity; binary goes to the relay.
 */
#include "server/read_loop.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "hub/binary_relay.hpp"
#include "hub/source_dispatch.hpp"
#include "hub/viewer_dispatch.hpp"
#include "ws/ws_connection.hpp"

namespace rz {

namespace asio = boost::asio;

namespace {

void dispatch_text(const StatePtr& sp, const ConnIdentity& who, std::string_view text) {
    auto msg = parse_json(text);
    // Text that does not parse as JSON is dropped without an answer.
    if (!msg) return;
    if (who.is_source()) {
        handle_source_message(sp, who.label, who.conn_id, std::move(*msg));
    } else {
        handle_client_message(sp, who.conn_id, std::move(*msg));
    }
}

}  // namespace

asio::awaitable<void> run_read_loop(std::shared_ptr<WsConnection> c, StatePtr sp, ConnIdentity who,
                                    std::shared_ptr<Outbox> outbox,
                                    std::optional<std::chrono::nanoseconds> idle) {
    std::string payload;
    for (;;) {
        WsRead r = co_await read_ws_message(*c, payload, idle);
        // Tested after each read and before handling, so a message that arrives after the outbox
        // began closing is discarded.
        if (outbox->closing()) break;
        if (r == WsRead::Text) {
            try {
                dispatch_text(sp, who, payload);
            } catch (...) {
                // A message the hub cannot handle is dropped like bad input.
            }
        } else if (r == WsRead::Binary) {
            try {
                relay_binary_frame(sp, who.is_source(), who.label, std::move(payload));
            } catch (...) {
            }
            // The payload was moved into the relay; the swap empties the buffer and frees its
            // capacity before the next read.
            std::string().swap(payload);
        } else {
            break;
        }
    }
}

}  // namespace rz
