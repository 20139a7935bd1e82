/*
 * Turns bytes into padded Base64. Each group of three bytes becomes four alphabet characters, and
 * a final group of one or two bytes becomes two or three characters followed by "=" padding.
 */
#include "core/base64.hpp"

#include <cstdint>

namespace rz {

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    size_t i = 0;
    // Going through unsigned char keeps bytes above 0x7F from sign-extending into the higher bits
    // of the 24-bit group.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (size_t rest = bytes.size() - i; rest > 0) {
        // One leftover byte 0x66 gives v = 0x660000, which yields 25 ('Z') and 32 ('g'), then
        // "==".
        uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace rz
