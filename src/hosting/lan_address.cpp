/*
 * Finds the outward IPv4 address by letting the kernel pick a route from a UDP socket to a public
 * address. Callers can replace that detection with another function, and a mutex guards the swap.
 */
#include "hosting/lan_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace rz {

namespace {

// Any public address serves: connecting a UDP socket only picks the route.
constexpr const char* kRouteProbeAddress = "1.1.1.1";

// Closes the socket on every early return of detect_lan_address.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::mutex detector_mu;
LanAddressDetector detector;

}  // namespace

std::optional<std::string> detect_lan_address() {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    // Binding to any address with port 0 leaves the choice of local address to the route that
    // connect picks.
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    if (::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr) != 1) return std::nullopt;
    // A UDP connect sends nothing; it only fixes the route, and with it the local address that
    // getsockname reports.
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

void set_lan_address_detector(LanAddressDetector d) {
    std::lock_guard lk(detector_mu);
    detector = std::move(d);
}

std::optional<std::string> lan_address() {
    LanAddressDetector d;
    {
        std::lock_guard lk(detector_mu);
        // The detector is copied under the lock and called outside it, so a slow detector never
        // holds the mutex.
        d = detector;
    }
    return d ? d() : detect_lan_address();
}

}  // namespace rz
