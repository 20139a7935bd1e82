// Sending one message to many connections: the one way every fan-out goes.
// The caller holds the State lock; the message is encoded once, the same
// frame is queued on every recipient, and the writers' wake-ups are handed
// over together when the fan-out ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// An id no connection has (ids start at 1): "nobody to leave out".
inline constexpr uint64_t kNoSender = 0;

/// Who receives a fan-out.
struct Audience {
    enum class Set : uint8_t {
        All,          // every connection: viewers, sources and peer links
        Viewers,      // every viewer
        Sources,      // the connection owning each source entry (no filter applies)
        Subscribers,  // the followers of `panel`
    };
    Set set = Set::All;
    /// For Subscribers: the panel followed.
    std::string_view panel;
    /// Left out: the sender (kNoSender: nobody).
    uint64_t except = kNoSender;
    /// When given and not empty, only sessions holding one of these roles
    /// (a panel's, or a message's own).
    const std::vector<std::string>* roles = nullptr;
    /// Leaves out the connections that carry another daemon's traffic.
    bool skip_relays = false;

    static Audience all() { return of(Set::All); }
    static Audience viewers() { return of(Set::Viewers); }
    static Audience sources() { return of(Set::Sources); }
    static Audience subscribers(std::string_view panel) {
        Audience a = of(Set::Subscribers);
        a.panel = panel;
        return a;
    }
    static Audience of(Set s) {
        Audience a;
        a.set = s;
        return a;
    }
    Audience& but(uint64_t sender) {
        except = sender;
        return *this;
    }
    Audience& in_roles(const std::vector<std::string>& r) {
        roles = &r;
        return *this;
    }
    Audience& without_relays() {
        skip_relays = true;
        return *this;
    }
};

/// Queues `frame` on every member of `to`; returns how many got it.
size_t fan_out(State& st, const Audience& to, const std::shared_ptr<const Frame>& frame);
/// The same with a text, encoded (with its coalescing key, if any) only
/// when somebody receives it.
size_t fan_out(State& st, const Audience& to, std::string_view text, std::string coalesce_key = {});

}  // namespace rz
