// File downloads and uploads relayed through the connected sources: the two
// HTTP handlers, and the completions that the sources' answers reach.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// GET /__download__/:token. Asks every connected source for the file and
/// waits up to 15 s for one to deliver it.
boost::asio::awaitable<HttpResponse> download_handler(StatePtr sp, const HttpRequest& req);

/// POST /__upload__/:token. Offers the body to every connected source and
/// waits up to 15 s for one to take it.
boost::asio::awaitable<HttpResponse> upload_handler(StatePtr sp, const HttpRequest& req);

/// A source's "file_meta". Takes the lock itself.
void complete_file_meta(const StatePtr& sp, const Json& msg);

/// A source's "file_ack". Takes the lock itself.
void complete_file_ack(const StatePtr& sp, const Json& msg);

}  // namespace rz
