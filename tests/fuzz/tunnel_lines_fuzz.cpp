// The tunnel tool's error output: arbitrary bytes written into a pipe are
// read by the watcher, and the URL it reports (if any) is compared with a
// plain scan of the same bytes, line by line.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text_scan.hpp"
#include "hosting/tunnel.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr const char* kFailure = "tunnel output check failed";

// The first https:// of a line up to white space, when it names the domain.
std::optional<std::string> url_of_line(std::string_view line) {
    size_t at = line.find("https://");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at);
    size_t end = 0;
    while (end < rest.size()) {
        char32_t cp = 0;
        size_t n = rz::utf8_next(rest, end, cp);
        if (rz::is_unicode_space(cp)) break;
        end += n;
    }
    std::string_view cand = rest.substr(0, end);
    if (cand.find(rz::kTunnelDomain) == std::string_view::npos) return std::nullopt;
    return std::string(cand);
}

std::optional<std::string> expected_url(std::string_view out) {
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        if (!rz::is_valid_utf8(line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        if (auto u = url_of_line(line)) return u;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A pipe holds 64 KiB: everything is written before the watcher reads.
    if (size > 60000) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto line_url = rz::tunnel_url_in_line(text);
    if (line_url) {
        CHECK(line_url->rfind("https://", 0) == 0);
        CHECK(line_url->find(rz::kTunnelDomain) != std::string::npos);
        CHECK(text.find(*line_url) != std::string_view::npos);
    }

    int fds[2];
    if (pipe(fds) != 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fds[1], data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fds[1]);
    auto channel = std::make_shared<rz::TunnelUrlChannel>();
    rz::watch_tunnel_output(channel, fds[0]);  // takes the read end
    auto got = channel->receive(std::chrono::steady_clock::duration::zero());
    auto want = expected_url(text);
    CHECK(got == want);
    return 0;
}
