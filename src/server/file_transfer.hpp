// The HTTP ends of the file relay: each handler records its relay in the
// hub and waits, without polling, until an answer wakes it or 15 s pass.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/state.hpp"
#include "server/http_types.hpp"

namespace rz {

/// GET /__download__/:token. Asks every connected source for the file and
/// waits up to 15 s for one to deliver it.
boost::asio::awaitable<HttpResponse> download_handler(StatePtr sp, const HttpRequest& req);

/// POST /__upload__/:token. Offers the body to every connected source and
/// waits up to 15 s for one to take it.
boost::asio::awaitable<HttpResponse> upload_handler(StatePtr sp, const HttpRequest& req);

}  // namespace rz
