// The access check shared by the guarded handlers.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>

#include "hub/state.hpp"

namespace rz {

/// Access granted: `role` is set for a session made with a role password.
struct Access {
    std::optional<std::string> role;
    /// The session's token; empty on an open canvas, which keeps none.
    std::string token;
};

/// No value: no session. Caller holds the State lock. The session found
/// becomes the most recently used.
std::optional<Access> session_role(const boost::beast::http::fields& headers, State& st);

/// session_role with the monotonic reading given.
std::optional<Access> session_role_at(const boost::beast::http::fields& headers, State& st,
                                      SteadyClock::time_point now);

}  // namespace rz
