// What a peer daemon answers to the probe and the login: the status word and
// the session cookie, on arbitrary bytes; and the peer address of a URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosting/peer_http.hpp"
#include "core/text_scan.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr const char* kFailure = "peer reply check failed";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void check_cookie(std::string_view reply) {
    auto token = rz::extract_session_cookie(reply);
    if (!token) return;
    CHECK(!token->empty());
    // The token is copied out of a line that carries it right after the name.
    CHECK(reply.find("pc_session=" + *token) != std::string_view::npos);
    for (char c : *token) CHECK(c != ';' && !is_ascii_space(c));
}

void check_status(std::string_view reply) {
    auto status = rz::parse_status(reply);
    if (!status) return;
    // The digits of the status are in the reply.
    CHECK(reply.find(std::to_string(*status)) != std::string_view::npos ||
          (*status == 0 && reply.find('0') != std::string_view::npos));
}

void check_address(std::string_view url) {
    auto a = rz::parse_peer_address(url);
    if (!a) return;
    CHECK(url.find(a->host) != std::string_view::npos);
    CHECK(a->host.find('/') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    // A reply is read as lossy UTF-8 before it is looked at.
    const std::string text = rz::utf8_lossy(raw);
    check_cookie(text);
    check_status(text);
    check_address(raw);
    // Raw bytes too, for memory safety only.
    (void)rz::extract_session_cookie(raw);
    (void)rz::parse_status(raw);
    return 0;
}
