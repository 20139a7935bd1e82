// The drawn records of one layer of the canvas (the host's, or one source's)
// kept as a newcomer is sent them, and that newcomer's message, encoded
// once per version of the layer and shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "queue/outbox.hpp"

namespace rz {

/// What one layer may hold, counted as the initial sync sends it (64 MiB).
inline constexpr size_t kCanvasMaxBytes = size_t{64} << 20;

/// One record as it goes out: `"id":{...}`, the id escaped. Immutable, so
/// a message can be laid out from references to it without the lock.
struct DrawnRecord {
    std::string text;
    size_t value_at = 0;
    std::string_view value() const { return std::string_view(text).substr(value_at); }
};

class DrawLayer {
public:
    using Records = std::map<std::string, std::shared_ptr<const DrawnRecord>>;

    /// A diff worked out against the layer: what each id it names becomes
    /// (null: removed), and the layer's size after it.
    struct Change {
        std::vector<std::pair<std::string, std::shared_ptr<const DrawnRecord>>> records;
        size_t bytes_after = 0;
    };

    /// The layer's sync message at one version. Its fields are touched under
    /// the State lock only; `building` lets one newcomer at a time build it
    /// outside that lock (taken before the State lock, never under it).
    struct SyncSlot {
        uint64_t version = 0;
        std::shared_ptr<const Frame> frame;
        std::mutex building;
    };

    /// References to the records of one version, for building its message
    /// without the lock.
    struct Snapshot {
        std::shared_ptr<SyncSlot> slot;
        uint64_t version = 0;
        size_t bytes = 0;
        std::vector<std::shared_ptr<const DrawnRecord>> records;
    };

    DrawLayer();
    DrawLayer(DrawLayer&&) noexcept = default;
    DrawLayer& operator=(DrawLayer&&) noexcept = default;
    /// A copy shares the records (immutable) but not the sync message.
    DrawLayer(const DrawLayer& o);
    DrawLayer& operator=(const DrawLayer& o);

    /// "added" stored, "updated" stores its "after" record (or the value
    /// itself when it is not a pair), "removed" erased; the later section
    /// wins for an id named twice. Each record is serialised here, once.
    Change prepare(const Json& diff) const;
    /// Whether the layer may take `c`: it stays within its bound, or shrinks.
    bool admits(const Change& c) const { return c.bytes_after <= max_bytes_ || c.bytes_after <= bytes_; }
    /// Applies a change prepared in the same hold of the lock.
    void commit(Change c);
    /// Stores one record as it is, unchecked.
    void put(const std::string& id, const Json& record);
    void clear();

    bool empty() const { return records_.empty(); }
    size_t size() const { return records_.size(); }
    bool contains(const std::string& id) const { return records_.count(id) != 0; }
    /// The record stored under `id` (null when there is none).
    Json at(const std::string& id) const;
    Records::const_iterator begin() const { return records_.begin(); }
    Records::const_iterator end() const { return records_.end(); }

    /// What its records take in the sync message (each with its comma).
    size_t bytes() const { return bytes_; }
    size_t max_bytes() const { return max_bytes_; }
    void set_max_bytes(size_t n) { max_bytes_ = n; }
    uint64_t version() const { return slot_->version; }

    /// The "draw" that adds every record, when it is built for the current
    /// version; null otherwise (and for an empty layer, which sends none).
    std::shared_ptr<const Frame> current_sync_frame() const;
    /// The same, built now when it is not (by the caller, under the lock).
    std::shared_ptr<const Frame> sync_frame();
    /// The references `build` needs.
    Snapshot snapshot() const;
    const std::shared_ptr<SyncSlot>& slot() const { return slot_; }

    /// The "draw" of `s`: the records' texts copied once into the frame.
    static std::shared_ptr<const Frame> build(const Snapshot& s);
    /// Keeps a frame built from `s` for its version, unless the layer has
    /// changed since (or one is kept already). Under the lock.
    static void install(const Snapshot& s, std::shared_ptr<const Frame> frame);

private:
    void changed();

    Records records_;
    size_t bytes_ = 0;
    size_t max_bytes_ = kCanvasMaxBytes;
    std::shared_ptr<SyncSlot> slot_;
};

/// The size `record` takes under `id` in a sync message, with its comma.
size_t drawn_record_bytes(const std::string& id, const Json& record);

}  // namespace rz
