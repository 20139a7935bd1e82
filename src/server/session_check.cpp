// PLACEHOLDER: replaced by the front-door work in progress.
#include "server/session_check.hpp"
namespace rz {
std::optional<Access> session_role(const boost::beast::http::fields&, const State& st) {
    if (!st.protected_canvas()) return Access{};
    return std::nullopt;
}
}  // namespace rz
