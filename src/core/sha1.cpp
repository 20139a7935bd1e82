/*
 * Computes a SHA-1 digest in one pass. Whole 64-byte blocks go through a compression lambda that
 * updates five 32-bit state words. The leftover bytes are then padded with 0x80, zeros and the bit
 * length into one or two more blocks. The state is written out big-endian as 20 bytes.
 */
#include "core/sha1.hpp"

#include <cstdint>
#include <cstring>

namespace rz {

std::array<unsigned char, 20> sha1(std::string_view bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // rotl is only called with n of 1, 5 and 30, so the shift 32 - n never reaches 32.
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    auto block = [&](const unsigned char* p) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // Message words are read big-endian.
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                   uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
        }
        // Expands the 16 words to 80, each made from four earlier words rotated left by one bit.
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            // Four rounds of 20 steps, each round with its own mixing function and constant.
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        // Adding rather than replacing carries each block's result into the next.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t whole = n / 64 * 64;
    for (size_t i = 0; i < whole; i += 64) block(data + i);
    // The rest, the 0x80 marker, zeros, and the length in bits (big-endian).
    unsigned char tail[128] = {};
    size_t rest = n - whole;
    std::memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // Padding needs one marker byte and eight length bytes: 55 leftover bytes fit in 64 (55 + 9 =
    // 64), while 56 need a second block, 128 in all.
    size_t tail_len = rest + 9 <= 64 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    // The length goes big-endian into the last eight bytes: 3 input bytes give bits = 24, stored
    // as 0x18 in the final byte.
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t i = 0; i < tail_len; i += 64) block(tail + i);
    std::array<unsigned char, 20> out{};
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(h[i] >> (24 - 8 * b));
    return out;
}

}  // namespace rz
