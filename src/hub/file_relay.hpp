// File downloads and uploads relayed through the connected sources: the
// entries that record them, the requests to the sources, and the answers
// that complete them. Whoever waits for an answer is woken through the
// entry's `wake`; the waiting itself belongs to the HTTP side.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/state.hpp"

namespace rz {

/// Records a download of `token` under `req_id` and asks every connected
/// source for it. False, and nothing recorded, when no source is connected.
bool open_download(State& st, const std::string& req_id, const std::string& token,
                   std::function<void()> wake);

/// True when at least one source is connected (one that an upload or a
/// download could be offered to).
bool has_connected_source(const State& st);

/// An upload's two frames for the sources: the announcement and the body.
struct UploadFrames {
    std::shared_ptr<const Frame> announce;
    std::shared_ptr<const Frame> body;
};

/// What goes before an upload's body in the frame that carries it to the
/// sources: room for the frame's header, then the relay's own header with
/// `req_id`. A body read straight after these bytes is never copied again.
std::string upload_frame_start(const std::string& req_id);

/// Built before the lock is taken: the body may be hundreds of megabytes.
/// `framed` is upload_frame_start(req_id) followed by the body; it becomes
/// the body frame in place. `hold` lives as long as that frame (the body's
/// share of the upload budget).
UploadFrames make_upload_frames(const std::string& req_id, const std::string& token,
                                const std::string& name, const std::string& content_type,
                                std::string framed, std::shared_ptr<void> hold = nullptr);

/// Records an upload under `req_id` and offers it to every connected source,
/// each finding the announcement directly before its body. False, and
/// nothing recorded, when no source is connected.
bool open_upload(State& st, const std::string& req_id, const UploadFrames& frames,
                 std::function<void()> wake);

/// How a relay ended: `answer` is the source's "file_meta" (with `body`,
/// and `hold`, its share of the relay budget) or "file_ack"; nothing when no
/// source had it or the wait ran out, or, with `over_budget`, when the body
/// that came had no room in the budget.
struct RelayOutcome {
    std::optional<Json> answer;
    std::string body;
    std::shared_ptr<void> hold;
    bool over_budget = false;
};

/// Nothing while the answer may still come; else the outcome, the entry
/// then gone. `expired`: the wait is over, whatever has come.
std::optional<RelayOutcome> take_download(State& st, const std::string& req_id, bool expired);
std::optional<RelayOutcome> take_upload(State& st, const std::string& req_id, bool expired);

/// Removes an entry whose waiter went away without an outcome.
void forget_download(State& st, const std::string& req_id);
void forget_upload(State& st, const std::string& req_id);

/// A source's "file_meta". Takes the lock itself.
void complete_file_meta(const StatePtr& sp, const Json& msg);

/// A source's "file_ack". Takes the lock itself.
void complete_file_ack(const StatePtr& sp, const Json& msg);

}  // namespace rz
