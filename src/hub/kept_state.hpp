// Packing what the canvas keeps into as few pages as it needs.
//
// Kept data is made piece by piece over a long time, among drawings and
// states that are later removed; once a crowd has drawn and gone, what
// remains lies scattered over many pages that are each mostly free. Copied
// afresh into the lowest free slots, it packs together, and the pages it
// leaves go back to the system with the next trim.
#pragma once

#include "hub/state.hpp"

namespace rz {

/// Copies everything State keeps for good (chat history, drawings, sources
/// with their panels and states, labels, login sessions, view) into fresh
/// memory of the state heap, packed, and lets the old copies go. Contents,
/// and the order in which maps are walked, stay as they were. Takes the
/// State lock once per piece, so that other work goes on in between; the
/// old copies are freed outside it. (A field that State keeps for good
/// belongs here.)
void compact_kept_state(Shared& shared);

}  // namespace rz
