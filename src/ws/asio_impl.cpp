// The one translation unit that compiles Asio and Beast.
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ws/socket_state_pool.hpp"

namespace rz {
namespace {

using Reactor = boost::asio::detail::epoll_reactor;
using SocketState = Reactor::descriptor_state;
using RecordPool = boost::asio::detail::object_pool<SocketState>;
using boost::asio::detail::object_pool_access;

SlotPool& socket_states() {
    // Never destroyed: event loops of static objects may end after it.
    static auto* pool = new SlotPool(sizeof(SocketState), size_t{256} << 20);
    return *pool;
}

// The reactor keeps its records in a private member; an explicit
// instantiation may name it (access is not checked there), and hands it
// out through a friend function.
struct RecordsTag {
    friend RecordPool Reactor::*records_member(RecordsTag);
};
template <RecordPool Reactor::*M>
struct ExposeRecords {
    friend RecordPool Reactor::*records_member(RecordsTag) { return M; }
};
template struct ExposeRecords<&Reactor::registered_descriptors_>;

std::atomic<void (*)()> pile_hook{nullptr};

const RecordPool* records_of(boost::asio::io_context& ctx) {
    Reactor& reactor = boost::asio::use_service<Reactor>(static_cast<boost::asio::execution_context&>(ctx));
    return &(reactor.*records_member(RecordsTag{}));
}

}  // namespace

// Records set aside for one loop: those released since the last reclaim,
// and the batches waiting for the loop to pass its barrier. Records are
// linked through their own list pointer, which Asio no longer uses once it
// has released them.
struct SocketRecordsSetAside::Shared {
    boost::asio::io_context* loop = nullptr;
    const RecordPool* pool = nullptr;
    mutable std::mutex mu;
    SocketState* fresh = nullptr;
    size_t fresh_count = 0;
    std::map<unsigned long, std::pair<SocketState*, size_t>> batches;
    unsigned long next_batch = 0;
    std::atomic<size_t> reclaimed{0};

    void set_aside(SocketState* o) {
        std::lock_guard lk(mu);
        object_pool_access::next(o) = fresh;
        fresh = o;
        if (++fresh_count % kSocketRecordsPerHook == 0) {
            if (auto hook = pile_hook.load(std::memory_order_relaxed)) hook();
        }
    }
    static size_t destroy(SocketState* list);
    void destroy_batch(unsigned long id);
};

namespace {

// The loops whose records are set aside, by their reactor's record pool.
// Looked up on every socket's release, under the reactor's own lock.
std::mutex set_aside_mu;
std::vector<std::shared_ptr<SocketRecordsSetAside::Shared>>& set_asides() {
    static auto* v = new std::vector<std::shared_ptr<SocketRecordsSetAside::Shared>>;
    return *v;
}

std::shared_ptr<SocketRecordsSetAside::Shared> set_aside_for(const RecordPool* pool) {
    std::lock_guard lk(set_aside_mu);
    for (auto& s : set_asides())
        if (s->pool == pool) return s;
    return nullptr;
}

}  // namespace
}  // namespace rz

namespace boost::asio::detail {

// The reactor's records of registered sockets come from their own pool
// (see socket_state_pool.hpp). Declared before the reactor's code below
// makes, releases and destroys them.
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

// A released record leaves the live list as in Asio; then it is set aside
// when its loop asked for that, and otherwise kept for reuse as in Asio.
template <>
void object_pool<epoll_reactor::descriptor_state>::free(epoll_reactor::descriptor_state* o) {
    using Access = object_pool_access;
    if (live_list_ == o) live_list_ = Access::next(o);
    if (Access::prev(o)) Access::next(Access::prev(o)) = Access::next(o);
    if (Access::next(o)) Access::prev(Access::next(o)) = Access::prev(o);
    Access::prev(o) = 0;
    if (auto aside = rz::set_aside_for(this)) {
        aside->set_aside(o);
        return;
    }
    Access::next(o) = free_list_;
    free_list_ = o;
}

}  // namespace boost::asio::detail

namespace rz {

size_t SocketRecordsSetAside::Shared::destroy(SocketState* list) {
    size_t n = 0;
    while (list) {
        SocketState* o = list;
        list = object_pool_access::next(o);
        object_pool_access::destroy(o);
        ++n;
    }
    return n;
}

void SocketRecordsSetAside::Shared::destroy_batch(unsigned long id) {
    SocketState* list = nullptr;
    {
        std::lock_guard lk(mu);
        auto it = batches.find(id);
        if (it == batches.end()) return;
        list = it->second.first;
        batches.erase(it);
    }
    reclaimed.fetch_add(destroy(list), std::memory_order_relaxed);
}

size_t socket_states_in_use() { return socket_states().in_use(); }
void set_socket_records_pile_hook(void (*hook)()) { pile_hook.store(hook, std::memory_order_relaxed); }
size_t release_socket_record_pages() { return socket_states().release_free_pages(); }

SocketRecordsSetAside::SocketRecordsSetAside(boost::asio::io_context& loop) : shared_(std::make_shared<Shared>()) {
    shared_->loop = &loop;
    shared_->pool = records_of(loop);
    std::lock_guard lk(set_aside_mu);
    set_asides().push_back(shared_);
}

SocketRecordsSetAside::~SocketRecordsSetAside() {
    {
        std::lock_guard lk(set_aside_mu);
        std::erase(set_asides(), shared_);
    }
    // The loop is gone: nothing can name these any more, and the barriers
    // that were to destroy them went with it.
    std::lock_guard lk(shared_->mu);
    Shared::destroy(shared_->fresh);
    for (auto& [id, batch] : shared_->batches) Shared::destroy(batch.first);
    shared_->fresh = nullptr;
    shared_->batches.clear();
}

size_t SocketRecordsSetAside::reclaim() {
    unsigned long id;
    size_t count;
    {
        std::lock_guard lk(shared_->mu);
        if (!shared_->fresh) return 0;
        id = shared_->next_batch++;
        count = shared_->fresh_count;
        shared_->batches.emplace(id, std::make_pair(shared_->fresh, shared_->fresh_count));
        shared_->fresh = nullptr;
        shared_->fresh_count = 0;
    }
    // A closed socket's record can still be named by an event the loop has
    // queued, or is gathering right now (its descriptor has left the
    // reactor, but an event for it may have been picked up just before).
    // The loop runs on one thread and queues what it gathers before it runs
    // anything else: when the first handler runs, every such event is
    // queued, and the second one, queued behind them, runs after them all.
    boost::asio::io_context& loop = *shared_->loop;
    std::weak_ptr<Shared> weak = shared_;
    boost::asio::post(loop, [&loop, weak, id] {
        boost::asio::post(loop, [weak, id] {
            if (auto s = weak.lock()) s->destroy_batch(id);
        });
    });
    return count;
}

size_t SocketRecordsSetAside::reclaimed() const { return shared_->reclaimed.load(std::memory_order_relaxed); }

}  // namespace rz
#else
namespace rz {
size_t socket_states_in_use() { return 0; }
size_t release_socket_record_pages() { return 0; }
void set_socket_records_pile_hook(void (*)()) {}
// Without the epoll reactor nothing is set aside: Asio keeps its records.
struct SocketRecordsSetAside::Shared {};
SocketRecordsSetAside::SocketRecordsSetAside(boost::asio::io_context&) {}
SocketRecordsSetAside::~SocketRecordsSetAside() = default;
size_t SocketRecordsSetAside::reclaim() { return 0; }
size_t SocketRecordsSetAside::reclaimed() const { return 0; }
}  // namespace rz
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
