// POST /__auth__: password login and the login sessions it creates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// The page every guarded page answers with when the caller has no session.
extern const std::string_view LOGIN_PAGE;

/// How long a login session lives.
inline constexpr std::chrono::seconds kLoginLifetime{2'592'000};

/// Above this many stored sessions a login first drops the expired ones
/// (State::login_prune_at starts here and never goes below it).
inline constexpr size_t kLoginPruneThreshold = 1024;

/// The decoded value of form field `name`; the first pair without "=" ends
/// the search.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

/// Form decoding of one value; nothing on a bad escape or invalid UTF-8.
std::optional<std::string> url_decode(std::string_view value);

/// The outcome of a login: nothing on failure, otherwise the session's role
/// (none for the single password or an open canvas).
std::optional<std::optional<std::string>> login_decision(const State& st,
                                                         const std::optional<std::string>& given);

/// Stores a new session under `token`, pruning expired ones first when the
/// map holds more than State::login_prune_at, which then becomes twice what
/// is left (at least kLoginPruneThreshold). Caller holds the lock.
void insert_login_session(State& st, const std::string& token, std::optional<std::string> role,
                          SteadyClock::time_point now);

/// Ends every login session that the first Cookie header names, closing the
/// connections opened with them; how many were ended. Caller holds the lock.
size_t end_login_sessions(State& st, const boost::beast::http::fields& headers);

HttpResponse auth_handler(StatePtr sp, HttpRequest& req);

/// GET /__logout__: on a protected canvas ends the caller's session, expires
/// its cookie and sends the browser back to the login page; on an open
/// canvas serves the page as any other path.
HttpResponse logout_handler(StatePtr sp, HttpRequest& req);

}  // namespace rz
