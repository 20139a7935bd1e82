/*
 * Keeps one canvas layer's records as ready-to-send text and caches the sync "draw" that adds them
 * all. A diff is worked out by prepare, checked by admits and applied by commit, while put and
 * clear change the layer directly. Every change goes through changed, which bumps the shared
 * slot's version and drops its frame. A newcomer's message is built under the lock by sync_frame,
 * or outside it from a snapshot and then kept by install only if that version is still current.
 */
#include "hub/canvas_layer.hpp"

namespace rz {

namespace {

// The sync message is these two pieces around the records' texts joined by commas; only "added"
// carries anything.
constexpr std::string_view kSyncHead = R"({"diff":{"added":{)";
constexpr std::string_view kSyncTail = R"(},"removed":{},"updated":{}},"type":"draw"})";

// The text is the escaped id, a colon, then the record, so value_at marks where the record's own
// JSON starts.
std::shared_ptr<const DrawnRecord> make_record(const std::string& id, const Json& record) {
    auto r = std::make_shared<DrawnRecord>();
    r->text = to_text(Json(id));
    r->text += ':';
    r->value_at = r->text.size();
    r->text += to_text(record);
    return r;
}

// Each record is counted with one comma: three records with 10-byte texts make bytes_ 33.
size_t share(const DrawnRecord& r) { return r.text.size() + 1; }

const Json& after_record(const Json& v) { return v.is_array() && v.size() == 2 ? v[1] : v; }

}  // namespace

size_t drawn_record_bytes(const std::string& id, const Json& record) { return share(*make_record(id, record)); }

DrawLayer::DrawLayer() : slot_(std::make_shared<SyncSlot>()) {}

// The copy gets a fresh slot at version 0 with no frame, so a message cached for the other layer
// never goes out for this one.
DrawLayer::DrawLayer(const DrawLayer& o)
    : records_(o.records_), bytes_(o.bytes_), max_bytes_(o.max_bytes_), slot_(std::make_shared<SyncSlot>()) {}

DrawLayer& DrawLayer::operator=(const DrawLayer& o) {
    if (this != &o) {
        records_ = o.records_;
        bytes_ = o.bytes_;
        max_bytes_ = o.max_bytes_;
        // This bumps the slot this layer already had, so a snapshot taken before the assignment no
        // longer installs.
        changed();
    }
    return *this;
}

DrawLayer::Change DrawLayer::prepare(const Json& diff) const {
    std::map<std::string, std::shared_ptr<const DrawnRecord>> after;
    if (diff.is_object()) {
        for (const char* name : {"added", "updated", "removed"}) {
            auto sec = diff.find(name);
            if (sec == diff.end() || !sec->is_object()) continue;
            const bool removed = name[0] == 'r';
            // One map lets the later section win for an id named twice and leaves the records in
            // ascending id order.
            for (const auto& [id, v] : sec->items()) after[id] = removed ? nullptr : make_record(id, after_record(v));
        }
    }
    Change c;
    c.bytes_after = bytes_;
    c.records.reserve(after.size());
    for (auto& [id, r] : after) {
        auto was = records_.find(id);
        // Example: at 100 bytes, updating a 20-byte record to a 30-byte one gives 110; removing an
        // unknown id changes nothing.
        if (was != records_.end()) c.bytes_after -= share(*was->second);
        if (r) c.bytes_after += share(*r);
        c.records.emplace_back(id, std::move(r));
    }
    return c;
}

void DrawLayer::commit(Change c) {
    for (auto& [id, r] : c.records) {
        if (r) {
            records_[id] = std::move(r);
        } else {
            records_.erase(id);
        }
    }
    // bytes_after was counted against records_ as they were at prepare, so any change in between
    // would leave bytes_ wrong.
    bytes_ = c.bytes_after;
    changed();
}

void DrawLayer::put(const std::string& id, const Json& record) {
    auto r = make_record(id, record);
    // operator[] inserts an empty slot for a new id, which is why only an existing record is
    // subtracted.
    auto& slot = records_[id];
    if (slot) bytes_ -= share(*slot);
    bytes_ += share(*r);
    slot = std::move(r);
    changed();
}

void DrawLayer::clear() {
    records_.clear();
    bytes_ = 0;
    changed();
}

Json DrawLayer::at(const std::string& id) const {
    auto it = records_.find(id);
    if (it == records_.end()) return Json();
    return parse_json(it->second->value()).value_or(Json());
}

void DrawLayer::changed() {
    if (!slot_) slot_ = std::make_shared<SyncSlot>();  // moved from
    ++slot_->version;
    slot_->frame.reset();
}

std::shared_ptr<const Frame> DrawLayer::current_sync_frame() const { return slot_->frame; }

std::shared_ptr<const Frame> DrawLayer::sync_frame() {
    if (records_.empty()) return nullptr;
    if (!slot_->frame) slot_->frame = build(snapshot());
    return slot_->frame;
}

DrawLayer::Snapshot DrawLayer::snapshot() const {
    Snapshot s;
    s.slot = slot_;
    s.version = slot_->version;
    s.bytes = bytes_;
    s.records.reserve(records_.size());
    for (const auto& [id, r] : records_) s.records.push_back(r);
    return s;
}

std::shared_ptr<const Frame> DrawLayer::build(const Snapshot& s) {
    std::string text;
    // bytes counts a comma for every record, one more than the joined text needs, so this reserve
    // always suffices.
    text.reserve(kSyncHead.size() + s.bytes + kSyncTail.size());
    text += kSyncHead;
    bool first = true;
    for (const auto& r : s.records) {
        if (!first) text += ',';
        first = false;
        text += r->text;
    }
    text += kSyncTail;
    return make_text_frame(text);
}

void DrawLayer::install(const Snapshot& s, std::shared_ptr<const Frame> frame) {
    // A frame built from an older version is dropped here, and among builders racing on one
    // version the first kept wins.
    if (s.slot->version == s.version && !s.slot->frame) s.slot->frame = std::move(frame);
}

}  // namespace rz
