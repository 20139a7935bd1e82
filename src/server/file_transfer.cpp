#include "server/file_transfer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "hub/file_relay.hpp"
#include "server/router.hpp"
#include "server/session_check.hpp"

namespace rz {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kRelayWait = 15s;

constexpr const char* kLoginRequired = "login required";
constexpr const char* kDownloadMissing = "download expired or not found";
constexpr const char* kUploadMissing = "unknown upload target";
constexpr const char* kUploadsBusy = "too many uploads at once, try again later";
constexpr const char* kDownloadsBusy = "too many downloads at once, try again later";

// A dropped body keeps a read buffer no larger than this.
constexpr size_t kKeepDropped = 256 * 1024;

// What the upload gate decided, kept for the handler.
struct UploadPlan {
    bool dropped = false;  // no source was connected: the body is not kept
    std::string req_id;
    std::shared_ptr<ByteBudget::Share> share;  // the body's part of the budget
};

std::optional<uint64_t> content_length(const http::fields& headers) {
    auto it = headers.find(http::field::content_length);
    if (it == headers.end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// A wake-up that the hub may ring from any thread, under the State lock:
// ringing never blocks, and a ring that comes before the wait is kept (one
// is enough: the waiter looks at the whole entry).
class RelayWakeup {
public:
    explicit RelayWakeup(const asio::any_io_executor& exec)
        : ring_(std::make_shared<Ring>(exec, 1)) {}

    std::function<void()> ringer() const {
        return [ring = ring_] { ring->try_send(boost::system::error_code{}); };
    }

    enum class Woken { Rung, Deadline, Cancelled };

    asio::awaitable<Woken> wait_until(SteadyClock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto r = co_await (ring_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) {
            co_return std::get<0>(std::get<0>(r)) ? Woken::Cancelled : Woken::Rung;
        }
        co_return std::get<0>(std::get<1>(r)) ? Woken::Cancelled : Woken::Deadline;
    }

private:
    using Ring = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<Ring> ring_;
};

// Removes a relay's entry when its handler ends without an outcome: an HTTP
// client that goes away abandons the handler mid-wait, and nothing else
// would ever remove the entry.
class EntryGuard {
public:
    using Forget = void (*)(State&, const std::string&);

    EntryGuard(StatePtr sp, Forget forget, std::string req_id)
        : sp_(std::move(sp)), forget_(forget), req_id_(std::move(req_id)) {}
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
    ~EntryGuard() {
        if (!armed_) return;
        try {
            std::lock_guard lk(sp_->mu);
            forget_(sp_->st, req_id_);
        } catch (...) {
        }
    }
    /// The outcome was taken, and the entry with it.
    void disarm() { armed_ = false; }

private:
    StatePtr sp_;
    Forget forget_;
    std::string req_id_;
    bool armed_ = true;
};

using Take = std::optional<RelayOutcome> (*)(State&, const std::string&, bool);

// Looks at the entry each time the wake-up rings, and once more when the
// wait runs out. Nothing when the handler was cancelled.
asio::awaitable<std::optional<RelayOutcome>> await_outcome(const StatePtr& sp, Take take,
                                                           const std::string& req_id,
                                                           RelayWakeup& wakeup) {
    auto deadline = SteadyClock::now() + kRelayWait;
    bool expired = false;
    for (;;) {
        {
            std::lock_guard lk(sp->mu);
            if (auto outcome = take(sp->st, req_id, expired)) co_return outcome;
        }
        auto woken = co_await wakeup.wait_until(deadline);
        if (woken == RelayWakeup::Woken::Cancelled) co_return std::nullopt;
        expired = woken == RelayWakeup::Woken::Deadline;
    }
}

HttpResponse download_delivered(const Json& meta, std::string body) {
    const std::string* filename = get_string(meta, "filename");
    auto disposition = download_disposition(filename != nullptr ? *filename : "download");
    if (!disposition) return HttpResponse::text(500, "failed to parse header value");
    HttpResponse r;
    r.status = 200;
    r.headers.set(http::field::content_type, "application/octet-stream");
    r.headers.set(http::field::content_disposition, *disposition);
    r.body = std::move(body);
    return r;
}

HttpResponse upload_acknowledged(const Json& ack, const std::string& upload_name) {
    Json out = Json::object();
    auto name = ack.find("name");
    out["name"] = name != ack.end() ? *name : Json(upload_name);
    out["ok"] = true;
    auto size = ack.find("size");
    out["size"] = size != ack.end() ? *size : Json(nullptr);
    return HttpResponse::json(200, to_text(out));
}

// The name an upload is announced under: the last path segment of the
// "name" parameter.
std::string upload_name(std::string_view query) {
    auto params = parse_query(query);
    auto it = params.find("name");
    if (it == params.end()) return "upload.bin";
    std::string_view name = it->second;
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name.empty() ? std::string("upload.bin") : std::string(name);
}

std::string upload_content_type(const http::fields& headers) {
    auto it = headers.find(http::field::content_type);
    if (it != headers.end() && is_visible_ascii(it->value())) return std::string(it->value());
    return "application/octet-stream";
}

// Explicit text direction marks (U+200E, U+200F, U+061C) and the
// embedding, override and isolate controls (U+202A..U+202E, U+2066..U+2069):
// in a file name they make "txt.exe" show as "exe.txt".
bool is_bidi_control(char32_t c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Bytes that RFC 8187 lets stand unencoded in an ext-value.
bool is_attr_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> download_disposition(std::string_view filename) {
    for (unsigned char c : filename)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;

    // The name without its bidi controls, read as UTF-8 (a JSON string is;
    // a broken sequence stays as it came).
    std::string name;
    name.reserve(filename.size());
    for (size_t i = 0; i < filename.size();) {
        Utf8Step step = utf8_step(filename, i);
        if (!step.valid || !is_bidi_control(step.cp)) name.append(filename.substr(i, step.len));
        i += step.len;
    }

    bool plain = true;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') plain = false;
    std::string out = "attachment; filename=\"";
    if (plain) {
        out += name;
        out += '"';
        return out;
    }
    // Fallback for clients without RFC 6266: ASCII, each other character
    // as "_", quotes and backslashes escaped.
    for (size_t i = 0; i < name.size();) {
        Utf8Step step = utf8_step(name, i);
        char c = name[i];
        i += step.len;
        if (!step.valid || step.len > 1 || c < 0x20) {
            out += '_';
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\"; filename*=UTF-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (is_attr_char(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::optional<HttpResponse> upload_gate(const StatePtr& sp, HttpRequest& req) {
    bool source = false;
    {
        std::lock_guard lk(sp->mu);
        if (!session_role(req.headers, sp->st)) return HttpResponse::text(401, kLoginRequired);
        source = has_connected_source(sp->st);
    }
    std::optional<uint64_t> announced = content_length(req.headers);
    const bool chunked = req.headers.find(http::field::transfer_encoding) != req.headers.end();
    if (!chunked && announced.value_or(0) == 0) return std::nullopt;  // no body to plan for
    auto plan = std::make_shared<UploadPlan>();
    req.gate_state = plan;
    if (!source) {
        // Nobody could take the body: it is read and dropped piece by
        // piece, and the reply is the one it would get once read.
        plan->dropped = true;
        req.body_watch = [](std::string& body) -> std::optional<HttpResponse> {
            if (body.capacity() > kKeepDropped) {
                std::string().swap(body);
            } else {
                body.clear();
            }
            return std::nullopt;
        };
        return std::nullopt;
    }

    // Over the route's limit: refused on its length, with no share taken.
    if (announced && *announced > kBodyLimit) return std::nullopt;
    plan->share = sp->upload_bodies.take(announced.value_or(0));
    if (!plan->share) return HttpResponse::text(503, kUploadsBusy);
    plan->req_id = make_token();
    req.body = upload_frame_start(plan->req_id);
    const size_t start = req.body.size();
    // Room for the whole body at once: it is read into this buffer and
    // relayed from it, never moved. The share already counts that length,
    // and the pages are only touched as bytes arrive.
    if (announced) req.body.reserve(start + *announced);
    // A body of unknown length (chunked) takes its share as it grows.
    req.body_watch = [plan, start](std::string& body) -> std::optional<HttpResponse> {
        if (plan->share && !plan->share->grow_to(body.size() - start))
            return HttpResponse::text(503, kUploadsBusy);
        return std::nullopt;
    };
    return std::nullopt;
}


asio::awaitable<HttpResponse> download_handler(StatePtr sp, const HttpRequest& req) {
    std::string req_id = make_token();
    RelayWakeup wakeup(co_await asio::this_coro::executor);
    {
        // Session check, entry and the requests to the sources in one hold.
        std::lock_guard lk(sp->mu);
        if (!session_role(req.headers, sp->st)) co_return HttpResponse::text(401, kLoginRequired);
        if (!open_download(sp->st, req_id, req.path_param, wakeup.ringer())) {
            co_return HttpResponse::text(404, kDownloadMissing);
        }
    }
    EntryGuard guard(sp, forget_download, req_id);
    auto outcome = co_await await_outcome(sp, take_download, req_id, wakeup);
    if (!outcome) co_return HttpResponse::text(404, kDownloadMissing);
    guard.disarm();
    if (outcome->over_budget) co_return HttpResponse::text(503, kDownloadsBusy);
    if (!outcome->answer) co_return HttpResponse::text(404, kDownloadMissing);
    HttpResponse r = download_delivered(*outcome->answer, std::move(outcome->body));
    // The body's share goes with the response, which frees it once written.
    r.hold = std::move(outcome->hold);
    co_return r;
}

asio::awaitable<HttpResponse> upload_handler(StatePtr sp, HttpRequest& req) {
    auto plan = std::static_pointer_cast<UploadPlan>(std::move(req.gate_state));
    req.body_watch = nullptr;
    if (plan && plan->dropped) co_return HttpResponse::text(404, kUploadMissing);
    std::string req_id;
    std::shared_ptr<void> share;
    if (plan) {
        req_id = std::move(plan->req_id);
        share = std::move(plan->share);
    } else {
        // No body was planned for (an empty one): its frame is laid out here.
        req_id = make_token();
        req.body.insert(0, upload_frame_start(req_id));
    }
    plan.reset();
    std::string name = upload_name(req.query);
    RelayWakeup wakeup(co_await asio::this_coro::executor);
    // The body moves into its frame, which holds it (and its share of the
    // budget) until the last source's writer has sent it.
    auto frames = make_upload_frames(req_id, req.path_param, name, upload_content_type(req.headers),
                                     std::move(req.body), std::move(share));
    req.body = std::string();
    {
        std::lock_guard lk(sp->mu);
        if (!session_role(req.headers, sp->st)) co_return HttpResponse::text(401, kLoginRequired);
        if (!open_upload(sp->st, req_id, frames, wakeup.ringer())) {
            co_return HttpResponse::text(404, kUploadMissing);
        }
    }
    frames = {};
    EntryGuard guard(sp, forget_upload, req_id);
    auto outcome = co_await await_outcome(sp, take_upload, req_id, wakeup);
    if (!outcome) co_return HttpResponse::text(404, kUploadMissing);
    guard.disarm();
    if (!outcome->answer) co_return HttpResponse::text(404, kUploadMissing);
    co_return upload_acknowledged(*outcome->answer, name);
}

}  // namespace rz
