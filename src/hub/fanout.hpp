// Sending one message to many connections: the one way every fan-out goes.
// The caller holds the State lock; the message is encoded once, the same
// frame is queued on every recipient, and the writers' wake-ups are handed
// over together when the fan-out ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/state.hpp"

namespace rz {

/// An id no connection has (ids start at 1): "nobody to leave out".
inline constexpr uint64_t kNoSender = 0;

/// The connection owning each source entry: a set of its own, which no
/// sender, role or relay filter narrows.
struct SourceOwners {};

/// Who receives a fan-out: a set of connections, narrowed by every filter
/// it is given. It holds what it is given, never a pointer to the caller's.
struct Audience {
    enum class Set : uint8_t {
        All,          // every connection: viewers, sources and peer links
        Viewers,      // every viewer
        Subscribers,  // the followers of `panel`
    };
    Set set = Set::All;
    /// For Subscribers: the panel followed.
    std::string panel;
    /// Left out: the sender (kNoSender: nobody).
    uint64_t except = kNoSender;
    /// When not empty, only sessions holding one of these roles (a panel's,
    /// or a message's own).
    std::vector<std::string> roles;
    /// Leaves out the connections that carry another daemon's traffic.
    bool skip_relays = false;

    static Audience all() { return of(Set::All); }
    static Audience viewers() { return of(Set::Viewers); }
    static SourceOwners sources() { return {}; }
    static Audience subscribers(std::string_view panel) {
        Audience a = of(Set::Subscribers);
        a.panel = panel;
        return a;
    }
    Audience& but(uint64_t sender) {
        except = sender;
        return *this;
    }
    Audience& in_roles(std::vector<std::string> r) {
        roles = std::move(r);
        return *this;
    }
    Audience& without_relays() {
        skip_relays = true;
        return *this;
    }

private:
    static Audience of(Set s) {
        Audience a;
        a.set = s;
        return a;
    }
};

/// Queues `frame` on every member of `to`; returns how many got it.
size_t fan_out(State& st, const Audience& to, const std::shared_ptr<const Frame>& frame);
/// The same with a text, encoded (with its coalescing key, if any) only
/// when somebody receives it.
size_t fan_out(State& st, const Audience& to, std::string_view text, std::string coalesce_key = {});
/// The same for the owners of the source entries.
size_t fan_out(State& st, SourceOwners to, const std::shared_ptr<const Frame>& frame);
size_t fan_out(State& st, SourceOwners to, std::string_view text, std::string coalesce_key = {});

}  // namespace rz
