// The one translation unit that compiles Asio and Beast.
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

#include <new>

#include "server/socket_state_pool.hpp"

namespace rz {
namespace {
using SocketState = boost::asio::detail::epoll_reactor::descriptor_state;
SlotPool& socket_states() {
    // Never destroyed: event loops of static objects may end after it.
    static auto* pool = new SlotPool(sizeof(SocketState), 64 * 1024 / sizeof(SocketState));
    return *pool;
}
}  // namespace
size_t socket_states_in_use() { return socket_states().in_use(); }
}  // namespace rz

// The reactor's records of registered sockets come from their own pool
// (see socket_state_pool.hpp). Declared before the reactor's code below
// makes and destroys them.
namespace boost::asio::detail {
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
    void* p = rz::socket_states().allocate();
    try {
        return new (p) epoll_reactor::descriptor_state(locking);
    } catch (...) {
        rz::socket_states().deallocate(p);
        throw;
    }
}
template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
    o->~descriptor_state();
    rz::socket_states().deallocate(o);
}
}  // namespace boost::asio::detail
#else
namespace rz {
size_t socket_states_in_use() { return 0; }
}  // namespace rz
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
