// Binary frames on arbitrary bytes: the name parser, renaming, the queue's
// coalescing keys and its replacement rule (checked against a plain model),
// and the relay of one frame between two viewers and a source.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/binary_relay.hpp"
#include "hub/connections.hpp"
#include "queue/outbox.hpp"
#include "queue/coalesce_keys.hpp"
#include "hub/registry.hpp"
#include "hub/state.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace rz;

// CHECK expands to a call that names kFailure, so each fuzz target defines this text; it heads the
// message printed before the abort.
constexpr const char* kFailure = "binary frame check failed";

// This is the model's coalescing threshold. With 63 messages pending, a keyed push still appends;
// with 64 or more, it may replace the pending message recorded under its key.
constexpr size_t kCoalesceFrom = 64;

void check_name_parse(std::string_view frame) {
    auto name = parse_frame_name(frame);
    // A frame is a kind byte, a length byte, then that many name bytes. For example, a frame whose
    // length byte is 3 needs at least 5 bytes; anything shorter must yield no name.
    bool well_formed = frame.size() >= 2 &&
                       2 + static_cast<size_t>(static_cast<unsigned char>(frame[1])) <= frame.size();
    if (!well_formed) {
        CHECK(!name);
        return;
    }
    std::string_view expected = frame.substr(2, static_cast<unsigned char>(frame[1]));
    // The name is accepted exactly when those bytes are valid UTF-8. It must also be a view into
    // the frame itself, since the data pointers are compared.
    CHECK(name.has_value() == is_valid_utf8(expected));
    if (name) CHECK(*name == expected && name->data() == expected.data());

    std::string key = stream_key(frame);
    // Kind 6 frames and frames without a valid name have no stream key. Any other frame is keyed
    // "b:<kind>:<name>"; for example, kind 5 with name "ab" gives "b:5:ab".
    if (!name || static_cast<unsigned char>(frame[0]) == 6) {
        CHECK(key.empty());
    } else {
        std::string want = "b:" + std::to_string(static_cast<unsigned char>(frame[0])) + ":";
        want.append(*name);
        CHECK(key == want);
    }
}

void check_rename(std::string_view frame, std::string_view new_name) {
    // Only frames that parse are renamed, and only to names of at most 255 bytes, since the new
    // length must fit in the single length byte.
    if (!parse_frame_name(frame) || new_name.size() > 255) return;
    const size_t old_len = static_cast<unsigned char>(frame[1]);
    std::string out = rename_frame(frame, new_name);
    // Renaming swaps only the name. A 10-byte frame with a 3-byte name, renamed to 5 bytes,
    // becomes 12 bytes, and its kind byte and trailing payload stay the same.
    CHECK(out.size() == frame.size() - old_len + new_name.size());
    CHECK(out[0] == frame[0]);
    CHECK(static_cast<unsigned char>(out[1]) == new_name.size());
    CHECK(std::string_view(out).substr(2, new_name.size()) == new_name);
    CHECK(std::string_view(out).substr(2 + new_name.size()) == frame.substr(2 + old_len));
}

// The queue against a model: below 64 pending a push appends; from 64 on, a
// keyed message replaces the pending one recorded under its key, in place.
void check_queue(FuzzedDataProvider& in) {
    Outbox ob;
    // The model holds the Frame each pending message points at, in queue order, so queue and model
    // are compared by identity rather than by content.
    std::vector<const Frame*> model;  // nullptr for the close marker
    std::unordered_map<std::string, size_t> keys;  // key -> index in model
    int ops = in.ConsumeIntegralInRange<int>(0, 40);
    for (int op = 0; op < ops && in.remaining_bytes() > 0; ++op) {
        const uint8_t sel = in.ConsumeIntegral<uint8_t>();
        // One selector value in eight drains the queue. The drain must return exactly the model's
        // frames, and afterwards the queue, the model and the key map are all empty.
        if (sel % 8 == 0) {
            auto got = ob.drain();
            CHECK(got.size() == model.size());
            for (size_t i = 0; i < got.size(); ++i) CHECK(got[i].frame.get() == model[i]);
            model.clear();
            keys.clear();
            CHECK(ob.pending_count() == 0);
            continue;
        }
        // Pushing the same payload up to 80 times lets the pending count pass 64, so the
        // coalescing path is actually reached.
        const int repeat = in.ConsumeIntegralInRange<int>(1, 80);
        std::string payload = in.ConsumeRandomLengthString(300);
        for (int r = 0; r < repeat; ++r) {
            // Texts carry the key a producer gives (here the payload's first
            // bytes, or none), binary frames their stream key.
            OutMsg m = sel % 8 == 1 ? OutMsg::close()
                       : sel % 2    ? OutMsg::text(payload, sel % 4 == 3 ? payload.substr(0, 2) : std::string())
                                    : OutMsg::binary(payload, stream_key(payload));
            // The pointer is taken before the message is moved into the queue, so the model can
            // still name that frame afterwards.
            const Frame* f = m.frame.get();
            std::optional<std::string> key;
            // Closes never coalesce, and neither does any message pushed while fewer than 64 are
            // pending.
            if (model.size() >= kCoalesceFrom && m.kind != MsgKind::Close && m.frame->coalesce_key())
                key = *m.frame->coalesce_key();
            const uint64_t seq_before = ob.next_seq();
            ob.push(std::move(m));
            auto it = key ? keys.find(*key) : keys.end();
            if (it != keys.end()) {
                model[it->second] = f;
                // A replacement reuses the old slot and does not consume a sequence number; an
                // append consumes exactly one.
                CHECK(ob.next_seq() == seq_before);
            } else {
                // Only keyed appends made at 64 or more pending are recorded. A keyed message
                // appended below the threshold is therefore never a replacement target later.
                if (key) keys[*key] = model.size();
                model.push_back(f);
                CHECK(ob.next_seq() == seq_before + 1);
            }
            CHECK(ob.pending_count() == model.size());
        }
    }
    // Whatever is still pending after the last operation must drain in model order.
    auto got = ob.drain();
    CHECK(got.size() == model.size());
    for (size_t i = 0; i < got.size(); ++i) CHECK(got[i].frame.get() == model[i]);
}

// One frame from a viewer or from the source "cam" (s0), with two viewers
// and a pending download "r1".
void check_relay(std::string_view frame, bool from_source, bool owner_online) {
    StatePtr sp = make_shared_state();
    // The two viewers and the source join under the label "cam" with ids 1, 2 and 3.
    auto v1 = new_outbox(), v2 = new_outbox(), src = new_outbox();
    {
        std::lock_guard lk(sp->mu);
        uint64_t id = 1;
        for (const auto& ob : {v1, v2, src}) {
            Joining j;
            j.identity.conn_id = id++;
            j.identity.kind = ob == src ? ConnKind::Source : ConnKind::Viewer;
            j.identity.label = "cam";
            j.outbox = ob;
            join_connection(sp->st, j);
        }
        // This empty pending download "r1" is what a kind 6 frame from the source can fill with a
        // body.
        sp->st.pending_downloads["r1"] = PendingDownload{};
    }
    if (!owner_online) {
        std::lock_guard lk(sp->mu);
        release_source_owner(sp->st, "cam", src);
    }
    // The traffic produced by the joins is drained first, so only what the relay sends is counted.
    v1->drain();
    v2->drain();
    src->drain();

    // Frames from a viewer carry an empty label.
    relay_binary_frame(sp, from_source, from_source ? "cam" : "", std::string(frame));

    auto to_v1 = v1->drain(), to_v2 = v2->drain(), to_src = src->drain();
    std::optional<std::string> body;
    {
        std::lock_guard lk(sp->mu);
        body = sp->st.pending_downloads["r1"].body;
    }
    auto name = parse_frame_name(frame);
    const unsigned kind = frame.empty() ? 0 : static_cast<unsigned char>(frame[0]);
    const size_t payload_at = name ? 2 + name->size() : 0;

    size_t want_viewer = 0, want_src = 0;
    bool want_body = false;
    // The expected routing is as follows. A kind 6 frame from the source fills the body only when
    // its name is "r1". A kind 5 frame reaches the source only when the owner is online and the
    // name starts with "s0:". Any other named frame from the source goes to both viewers, renamed
    // with the "s0:" prefix; for example, a 253-byte name would grow to 256 bytes and be dropped.
    if (name && from_source && kind == 6) {
        want_body = *name == "r1";
    } else if (name && kind == 5) {
        want_src = owner_online && name->substr(0, 3) == "s0:";
    } else if (name && from_source) {
        // A renamed frame whose name no longer fits the length byte is dropped.
        want_viewer = 3 + name->size() <= 255;
    }
    CHECK(to_v1.size() == want_viewer && to_v2.size() == want_viewer);
    CHECK(to_src.size() == want_src);
    CHECK(body.has_value() == want_body);
    if (want_body) CHECK(*body == frame.substr(payload_at));
    for (const auto& m : to_v1) {
        CHECK(m.kind == MsgKind::Binary);
        auto p = m.payload();
        auto n = parse_frame_name(p);
        CHECK(n && *n == "s0:" + std::string(*name));
        CHECK(p[0] == frame[0] && p.substr(2 + n->size()) == frame.substr(payload_at));
        // Both viewers must hold the very same frame object, not two separate copies.
        CHECK(to_v2.front().frame == m.frame);
    }
    for (const auto& m : to_src) {
        auto p = m.payload();
        auto n = parse_frame_name(p);
        // The source receives the name with its "s0:" prefix stripped, and the kind byte is 5.
        CHECK(n && *n == name->substr(3));
        CHECK(p[0] == 5 && p.substr(2 + n->size()) == frame.substr(payload_at));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Bit 0 of mode means the frame comes from the source, and bit 1 means the owner is online.
    // The queue check then runs on whatever input bytes remain.
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    std::string frame = in.ConsumeRandomLengthString(600);
    check_name_parse(frame);
    check_rename(frame, in.ConsumeRandomLengthString(300));
    check_relay(frame, mode & 1, mode & 2);
    check_queue(in);
    return 0;
}
