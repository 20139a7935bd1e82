// The public quick tunnel: the external tool, started pointed at our local
// URL, and the thread that finds the public URL in its error output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <memory>
#include <optional>
#include <string>

#include "hub/state.hpp"

namespace rz {

/// Domain under which the tunnel service hands out its public URLs.
inline constexpr const char* kTunnelDomain = "trycloudflare.com";

/// How long a start waits for the tool to report its URL.
inline constexpr std::chrono::seconds kTunnelUrlWait{30};

/// $CLOUDFLARED when it names an existing path, else the first executable
/// "cloudflared" on $PATH.
std::optional<std::string> find_tunnel_binary();

std::string cloudflared_not_found();

/// Nothing when the tunnel runs afterwards, else the error text. Blocks the
/// calling thread up to `wait` while the tool starts; never holds the lock
/// meanwhile. The tool is in State::tunnel_child from its start, and the
/// kernel ends it when the calling thread ends.
std::optional<std::string> start_tunnel(const StatePtr& sp,
                                        std::chrono::steady_clock::duration wait = kTunnelUrlWait);

void stop_tunnel(const StatePtr& sp);

/// Hands the first URL found by the watcher to the waiting start.
class TunnelUrlChannel {
public:
    void send(std::string url);
    /// The watcher is done; a waiting receive with nothing queued fails.
    void close();
    std::optional<std::string> receive(std::chrono::steady_clock::duration wait);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> url_;
    bool closed_ = false;
};

/// The URL in one line of the tool's output: the first "https://" up to the
/// next white space, when it holds the service's domain.
std::optional<std::string> tunnel_url_in_line(std::string_view line);

/// Body of the watcher thread: reads `fd` (whose ownership it takes) line by
/// line and sends the first URL found; ends on end of stream, a read error
/// or a line that is not UTF-8, closing the channel.
void watch_tunnel_output(std::shared_ptr<TunnelUrlChannel> tx, int fd);

}  // namespace rz
