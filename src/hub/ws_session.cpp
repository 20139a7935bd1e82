// PLACEHOLDER: replaced by the WebSocket work in progress.
#include "hub/ws_session.hpp"
namespace rz {
void spawn_ws_session(boost::asio::ip::tcp::socket, std::string, StatePtr,
                      std::map<std::string, std::string>, std::optional<std::string>) {}
}  // namespace rz
