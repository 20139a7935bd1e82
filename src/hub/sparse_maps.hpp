// Hash maps that held a crowd keep an index sized for it after the crowd
// has gone (erasing never shrinks one); each index is a block of memory
// that the allocator cannot give back while it stays.
#pragma once

#include <cstddef>

namespace rz {

/// After an erase: gives a map whose index is eight times larger than its
/// contents an index sized to them. Shrinking again takes another eightfold
/// drop, so the cost stays proportional to the erasing.
template <class Map>
void shrink_when_sparse(Map& m) {
    constexpr std::size_t kSmall = 64;
    if (m.bucket_count() > kSmall && m.size() * 8 < m.bucket_count()) m.rehash(0);
}

}  // namespace rz
