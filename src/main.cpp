// rezozud: one live, shared canvas for sources and viewers.
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "hosting/hooks.hpp"
#include "server/config.hpp"
#include "server/event_loops.hpp"
#include "server/startup.hpp"

#if defined(RZ_JEMALLOC)
// jemalloc's settings, read when it starts. A background thread hands pages
// that have been free for about a second back to the system, so what a
// crowd took comes back once it has gone, with nothing for the daemon to
// do. One arena for all threads, and small per-thread caches (at most 4
// blocks per size class, only classes up to 4 KiB): with jemalloc's default
// caches each loop kept thousands of small blocks, and the pages under
// them, long after a crowd had left, while with no caches at all every
// allocation took the arena's lock and the newcomer's initial sync ran
// about three times as slow (bench/README.md, "Allocator"). MALLOC_CONF in
// the environment still overrides any of these.
extern "C" {
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "narenas:1,tcache:true,tcache_max:4096,"
    "tcache_nslots_small_min:1,tcache_nslots_small_max:4,tcache_nslots_large:1";
}
#endif

int main(int argc, char** argv) {
    // A peer that hangs up mid-write is an error code, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    rz::raise_descriptor_limit();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        rz::ServerConfig cfg = rz::parse_config(args);
        // One event loop per core, made before the banner so that the
        // daemon's handles are all open by the time anyone can see it
        // running. The first loop, on this thread, runs the daemon's own
        // tasks besides its share of the connections.
        rz::EventLoops loops(std::max(1u, std::thread::hardware_concurrency()));
        auto execs = loops.executors();
        boost::asio::co_spawn(execs.front(),
                              rz::run_server(std::move(cfg), execs, rz::install_hosting_hooks),
                              [&loops](std::exception_ptr e) {
                                  // Serving ends only through a failure.
                                  if (e) {
                                      std::string what = "unknown error";
                                      try {
                                          std::rethrow_exception(e);
                                      } catch (const std::exception& ex) {
                                          what = ex.what();
                                      } catch (...) {
                                      }
                                      rz::log_line(what);
                                      std::_Exit(1);
                                  }
                                  loops.stop();
                              });
        loops.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    return 0;
}
