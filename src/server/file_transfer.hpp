// The HTTP ends of the file relay: each handler records its relay in the
// hub and waits, without polling, until an answer wakes it or 15 s pass.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "hub/state.hpp"
#include "server/http_types.hpp"

namespace rz {

/// GET /__download__/:token. Asks every connected source for the file and
/// waits up to 15 s for one to deliver it. The body counts against the
/// budget uploads share from its arrival until its response is written;
/// one with no room there gets 503.
boost::asio::awaitable<HttpResponse> download_handler(StatePtr sp, const HttpRequest& req);

/// POST /__upload__/:token. Offers the body to every connected source and
/// waits up to 15 s for one to take it. The body moves out of `req` into the
/// frame that carries it.
boost::asio::awaitable<HttpResponse> upload_handler(StatePtr sp, HttpRequest& req);

/// The gate of POST /__upload__, before any of the body is read: 401 on a
/// protected canvas without a session; with no source connected, the body
/// is read only to be dropped; else it takes its length's share of the
/// upload budget (a chunked body as it grows) or gets 503, and is read
/// straight into the frame that will carry it. Takes the lock itself.
std::optional<HttpResponse> upload_gate(const StatePtr& sp, HttpRequest& req);

/// The Content-Disposition value for a download named `filename` (UTF-8):
/// "attachment; filename=" with the name quoted, and, when the name is not
/// plain ASCII or needs escaping, an RFC 6266 `filename*=UTF-8''…` form after
/// an ASCII fallback whose quotes and backslashes are escaped. Bidirectional
/// text controls are dropped. Nothing when the name holds a control byte
/// (other than TAB) or DEL.
std::optional<std::string> download_disposition(std::string_view filename);

}  // namespace rz
