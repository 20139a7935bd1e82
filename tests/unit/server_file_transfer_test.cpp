/*
 * Tests the HTTP file relay between browsers and sources. A download sends a file_pull to each
 * online source and waits until one source's file_meta with "ok" true and a binary body frame for
 * the same request id have both arrived. An upload sends a file_push announcement and a body frame
 * to every source and replies with the first positive file_ack. Each handler keeps an entry in
 * pending_downloads or pending_uploads, which declines count down, and which must be gone however
 * the handler ends: by answer, by decline, by the 15-second deadline, by cancellation or by
 * destruction. The upload gate charges body sizes against a shared ByteBudget before and while the
 * body arrives.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "core/ws_codec.hpp"
#include "hub/binary_relay.hpp"
#include "hub/file_relay.hpp"
#include "server/file_transfer.hpp"
#include "hub/source_dispatch.hpp"
#include "../support/hub_sources.hpp"

using namespace rz;
using namespace rz::test;
using namespace std::chrono_literals;

namespace {

// Runs handlers on an io_context in this thread; the "sources" are outboxes
// that the test reads and answers through the completions.
struct RelayHub : ::testing::Test {
    HubFixture fx;
    // Held by pointer so a test can destroy the io_context, and with it every suspended handler.
    std::unique_ptr<boost::asio::io_context> ioc = std::make_unique<boost::asio::io_context>();
    // A list, because push_back never moves earlier elements and each handler keeps a reference to
    // its request.
    std::list<HttpRequest> requests;  // outlive the handlers that read them

    using Result = std::shared_ptr<std::optional<HttpResponse>>;

    // Stores the request, starts the handler as a coroutine and returns a slot that gets the
    // response once the handler returns; the default slot is unconnected, so nothing can cancel
    // the handler.
    Result spawn(bool download, HttpRequest req, boost::asio::cancellation_slot slot = {}) {
        requests.push_back(std::move(req));
        auto result = std::make_shared<std::optional<HttpResponse>>();
        auto done = [result](std::exception_ptr e, HttpResponse r) {
            // A handler that throws leaves the result empty, so finish on it runs out of time.
            if (!e) *result = std::move(r);
        };
        auto task = download ? download_handler(fx.sp, requests.back())
                             : upload_handler(fx.sp, requests.back());
        boost::asio::co_spawn(*ioc, std::move(task), boost::asio::bind_cancellation_slot(slot, done));
        return result;
    }
    Result download(const std::string& token = "tok") {
        HttpRequest req;
        // The token reaches the handler as the path parameter and goes into the file_pull as is.
        req.path_param = token;
        return spawn(true, std::move(req));
    }
    Result upload(const std::string& query, const std::string& body,
                  std::optional<std::string> content_type = std::nullopt) {
        HttpRequest req;
        req.method = http::verb::post;
        req.path_param = "up";
        req.query = query;
        req.body = body;
        // Without a value no Content-Type header is set, which lets cases test the handler's
        // fallback.
        if (content_type) req.headers.set(http::field::content_type, *content_type);
        return spawn(false, std::move(req));
    }

    // Runs the io_context until `done` holds or `limit` has passed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // run_one_for stops the io_context when it runs out of work; without restart every
            // later call would return at once, even after the test queued new work.
            if (ioc->stopped()) ioc->restart();
            // Short slices, so `done` is checked again even while the only pending work is a long
            // timer.
            ioc->run_one_for(10ms);
        }
        return true;
    }
    // The predicate never holds, so this always runs the whole duration.
    void run_for(std::chrono::milliseconds d) { run_until([] { return false; }, d); }
    bool finish(const Result& r, std::chrono::milliseconds limit = 10s) {
        return run_until([&] { return r->has_value(); }, limit);
    }
    // The request id of the one message queued on `ob` (after it arrives).
    std::string await_request(const std::shared_ptr<Outbox>& ob) {
        EXPECT_TRUE(run_until([&] { return ob->pending_count() > 0; }));
        auto msgs = ob->drain();
        if (msgs.empty()) return {};
        // An unparsable payload becomes an empty Json, so the result is then an empty id.
        auto m = parse_json(msgs.front().payload()).value_or(Json());
        const std::string* id = get_string(m, "reqId");
        return id ? *id : std::string();
    }
    void meta(const std::string& req_id, const std::string& rest) {
        // `rest` starts with a comma and adds members after the id: for ",\"ok\":true" the message
        // is {"type":"file_meta","reqId":"<id>","ok":true}.
        handle_source_message(fx.sp, "a", 50,
                              j(R"({"type":"file_meta","reqId":")" + req_id + "\"" + rest + "}"));
    }
    void ack(const std::string& req_id, const std::string& rest) {
        handle_source_message(fx.sp, "a", 50,
                              j(R"({"type":"file_ack","reqId":")" + req_id + "\"" + rest + "}"));
    }
    void body(const std::string& req_id, const std::string& bytes) {
        // Body frames use the same layout as frame() builds for uploads below.
        relay_binary_frame(fx.sp, true, "a", frame(6, req_id, bytes));
    }
    bool nothing_pending() {
        // True only when every handler started so far has removed its entry.
        return fx.st().pending_downloads.empty() && fx.st().pending_uploads.empty();
    }
};

std::string header(const HttpResponse& r, http::field f) { return std::string(r.headers[f]); }

void expect_text(const HttpResponse& r, unsigned status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(header(r, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, body);
}

// With no source to ask, both handlers must answer without waiting for the deadline.
TEST_F(RelayHub, WithoutSourcesBothAnswer404AtOnce) {
    auto d = download();
    auto u = upload("name=a", "x");
    ioc->poll();  // no timer may be involved
    ASSERT_TRUE(d->has_value());
    ASSERT_TRUE(u->has_value());
    expect_text(**d, 404, "download expired or not found");
    expect_text(**u, 404, "unknown upload target");
    EXPECT_TRUE(nothing_pending());
}

TEST_F(RelayHub, ProtectedCanvasWithoutSessionIs401AndAsksNobody) {
    auto src = put_source(fx, "a", "s0", 50);
    // Set after the source is added; the requests carry no session, so both are refused before any
    // source is asked.
    fx.st().password = "secret";
    auto d = download();
    auto u = upload("", "x");
    ioc->poll();
    ASSERT_TRUE(d->has_value() && u->has_value());
    expect_text(**d, 401, "login required");
    expect_text(**u, 401, "login required");
    EXPECT_EQ(src->pending_count(), 0u);
    EXPECT_TRUE(nothing_pending());
}

TEST_F(RelayHub, DownloadIsDeliveredWithItsName) {
    auto src = put_source(fx, "a", "s0", 50);
    // This source is offline, so it is not asked and waiting below is 1, not 2.
    put_source(fx, "offline", "s1", 51, 0, 0, /*online=*/false);
    auto r = download("dir/t k");
    ASSERT_TRUE(run_until([&] { return src->pending_count() > 0; }));
    auto queued = texts(src);
    ASSERT_EQ(queued.size(), 1u);
    Json pull = j(queued[0]);
    std::string req_id = *get_string(pull, "reqId");
    // 32 random hex digits, then the decimal counter.
    ASSERT_GT(req_id.size(), 32u);
    EXPECT_EQ(req_id.find_first_not_of("0123456789abcdef"), std::string::npos) << req_id;
    EXPECT_EQ(req_id.find_first_not_of("0123456789", 32), std::string::npos) << req_id;
    // Members appear in sorted key order; the token keeps its slash and space.
    EXPECT_EQ(queued[0], R"({"reqId":")" + req_id + R"(","token":"dir/t k","type":"file_pull"})");
    EXPECT_EQ(fx.st().pending_downloads.at(req_id).waiting, 1u);

    // The length is given because the text holds a NUL byte that would otherwise end the string.
    std::string bytes("\x00\x01\xfe payload", 11);
    // The body comes before the meta here; the handler waits until it has both.
    body(req_id, bytes);
    meta(req_id, R"(,"ok":true,"filename":"my \"file\" 1.txt")");
    ASSERT_TRUE(finish(r));
    EXPECT_EQ((*r)->status, 200u);
    EXPECT_EQ(header(**r, http::field::content_type), "application/octet-stream");
    EXPECT_EQ(header(**r, http::field::content_disposition),
              R"(attachment; filename="my \"file\" 1.txt"; filename*=UTF-8''my%20%22file%22%201.txt)");
    EXPECT_EQ((*r)->body, bytes);
    EXPECT_TRUE(nothing_pending());
}

struct NameCase {
    // Appended after the request id, as in meta().
    const char* meta;  // members after "reqId"
    unsigned status;
    // Null when the name cannot go into a header and the reply is a 500.
    const char* disposition;
};

TEST_F(RelayHub, FileNameRules) {
    // A missing or non-string filename becomes "download"; a name that needs no encoding gets only
    // the quoted form; tab, colon, backslash, quote or non-ASCII also add filename*, while the
    // quoted form turns tab and each non-ASCII character into "_"; a newline or DEL makes the
    // header fail.
    const NameCase cases[] = {
        {R"(,"ok":true)", 200, R"(attachment; filename="download")"},
        {R"(,"ok":true,"filename":5)", 200, R"(attachment; filename="download")"},
        {R"(,"ok":true,"filename":"")", 200, R"(attachment; filename="")"},
        {R"(,"ok":true,"filename":"report.pdf")", 200, R"(attachment; filename="report.pdf")"},
        {R"(,"ok":true,"filename":"a\tb\u00e9")", 200,
         R"(attachment; filename="a_b_"; filename*=UTF-8''a%09b%C3%A9)"},
        {R"(,"ok":true,"filename":"C:\\x\"y")", 200,
         R"(attachment; filename="C:\\x\"y"; filename*=UTF-8''C%3A%5Cx%22y)"},
        // Each character outside ASCII falls back to one "_".
        {R"(,"ok":true,"filename":"\u65e5\ud83d\ude00.txt")", 200,
         R"(attachment; filename="__.txt"; filename*=UTF-8''%E6%97%A5%F0%9F%98%80.txt)"},
        // Every bidi control goes, so the name reads as it is.
        {R"(,"ok":true,"filename":"inv\u202eslx.exe")", 200, R"(attachment; filename="invslx.exe")"},
        {R"(,"ok":true,"filename":"\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069a\u00e9")",
         200, R"(attachment; filename="a_"; filename*=UTF-8''a%C3%A9)"},
        {R"(,"ok":true,"filename":"a\nb")", 500, nullptr},
        {R"(,"ok":true,"filename":"a\u007fb")", 500, nullptr},
    };
    // One source serves every case, so each case must clear its own entry before the next starts.
    auto src = put_source(fx, "a", "s0", 50);
    for (const auto& c : cases) {
        auto r = download();
        std::string req_id = await_request(src);
        // Meta first this time, the reverse of the order in the test above.
        meta(req_id, c.meta);
        body(req_id, "x");
        ASSERT_TRUE(finish(r)) << c.meta;
        EXPECT_EQ((*r)->status, c.status) << c.meta;
        if (c.disposition) {
            EXPECT_EQ(header(**r, http::field::content_disposition), c.disposition);
            EXPECT_EQ((*r)->body, "x");
        } else {
            expect_text(**r, 500, "failed to parse header value");
        }
        EXPECT_TRUE(nothing_pending());
    }
}

// Source b supplies the body, source a the name; the body is held until the meta arrives.
TEST_F(RelayHub, MetaAndBodyFromDifferentSourcesCombine) {
    auto a = put_source(fx, "a", "s0", 50);
    auto b = put_source(fx, "b", "s1", 51);
    auto r = download();
    std::string req_id = await_request(a);
    EXPECT_EQ(await_request(b), req_id);
    relay_binary_frame(fx.sp, true, "b", frame(6, req_id, "early body"));
    // With the body alone the download does not end.
    run_for(120ms);  // a few checks pass
    EXPECT_FALSE(r->has_value());
    handle_source_message(fx.sp, "a", 50, j(R"({"type":"file_meta","ok":true,"reqId":")" + req_id + "\"}"));
    ASSERT_TRUE(finish(r));
    EXPECT_EQ((*r)->status, 200u);
    EXPECT_EQ((*r)->body, "early body");
}

// Both sources are asked, so waiting starts at 2 and each decline lowers it by one.
TEST_F(RelayHub, DeclinesEndTheDownloadBeforeTheDeadline) {
    auto a = put_source(fx, "a", "s0", 50);
    auto b = put_source(fx, "b", "s1", 51);
    struct Case {
        const char* first;
        const char* second;
    };
    // Each "ok" that is not the value true is a decline; one source may
    // decline twice and end the wait while the other has not answered.
    const Case cases[] = {
        {R"(,"ok":false)", R"(,"ok":1)"},
        {R"(,"ok":"true")", R"(,"filename":"x")"},
    };
    for (const auto& c : cases) {
        auto r = download();
        std::string req_id = await_request(a);
        await_request(b);
        meta(req_id, c.first);
        run_for(120ms);
        EXPECT_FALSE(r->has_value());
        meta(req_id, c.second);
        meta(req_id, c.second);  // a third decline never goes below zero
        // Finishing within 10 s shows the declines ended the wait, not the 15-second deadline.
        ASSERT_TRUE(finish(r, 10s));
        expect_text(**r, 404, "download expired or not found");
        EXPECT_TRUE(nothing_pending());
    }
}

// An answer wakes the waiting handler at once: after it, running only the
// handlers that are ready (no timer may expire) finishes the relay.
TEST_F(RelayHub, AnswersWakeTheWaitingHandler) {
    auto src = put_source(fx, "a", "s0", 50);
    for (bool download_case : {true, false}) {
        auto r = download_case ? download() : upload("name=f", "data");
        std::string req_id = await_request(src);
        // For an upload this also drops the queued body frame.
        src->drain();
        // Without an answer the handler stays suspended no matter how often ready work runs.
        for (int i = 0; i < 5; ++i) ioc->poll();
        ASSERT_FALSE(r->has_value());
        if (download_case) {
            body(req_id, "bytes");
            for (int i = 0; i < 5; ++i) ioc->poll();
            EXPECT_FALSE(r->has_value());  // the name has not come yet
            meta(req_id, R"(,"ok":true)");
        } else {
            ack(req_id, R"(,"ok":true)");
        }
        for (int i = 0; i < 5 && !r->has_value(); ++i) ioc->poll();
        ASSERT_TRUE(r->has_value()) << (download_case ? "download" : "upload");
        EXPECT_EQ((*r)->status, 200u);
        EXPECT_TRUE(nothing_pending());
    }
}

// Entries are planted directly with waiting 2, so the effect of each message can be read off the
// counts.
TEST_F(RelayHub, CompletionsIgnoreUnknownAndMalformedAnswers) {
    fx.st().pending_downloads["r"].waiting = 2;
    fx.st().pending_uploads["r"] = PendingUpload{std::nullopt, 2, {}};
    // A non-string id, an id with no entry, or no id at all leaves every entry untouched.
    for (const char* m : {R"({"type":"file_meta","reqId":5,"ok":false})",
                          R"({"type":"file_meta","reqId":"other","ok":false})",
                          R"({"type":"file_ack","ok":false})"}) {
        handle_source_message(fx.sp, "a", 50, j(m));
    }
    EXPECT_EQ(fx.st().pending_downloads.at("r").waiting, 2u);
    EXPECT_EQ(fx.st().pending_uploads.at("r").waiting, 2u);

    complete_file_ack(fx.sp, j(R"({"reqId":"r","ok":true,"n":1})"));
    // A second positive ack replaces the first: the stored ack below has "n":2.
    complete_file_ack(fx.sp, j(R"({"reqId":"r","ok":true,"n":2})"));
    complete_file_meta(fx.sp, j(R"({"reqId":"r","ok":true,"filename":"f"})"));
    EXPECT_EQ(to_text(*fx.st().pending_uploads.at("r").ack), R"({"n":2,"ok":true,"reqId":"r"})");
    EXPECT_EQ(to_text(*fx.st().pending_downloads.at("r").meta), R"({"filename":"f","ok":true,"reqId":"r"})");
    // Positive answers are stored but do not change the count; only declines lower it.
    EXPECT_EQ(fx.st().pending_downloads.at("r").waiting, 2u);
}

struct UploadCase {
    const char* query;
    std::optional<std::string> content_type;
    // Name the file_push is expected to announce.
    const char* name;          // announced
    const char* announced_ct;  // announced content type
    const char* ack;           // members after "reqId"
    // Expected JSON reply body.
    const char* reply;
};

TEST_F(RelayHub, UploadAnnouncesThenSendsBodyAndRepliesWithAck) {
    // The name is the last segment after decoding, split at both "/" and "\"; an empty or missing
    // name becomes "upload.bin"; the last "name" wins; a missing or non-ASCII Content-Type becomes
    // application/octet-stream, while an empty one or one with a tab passes as is. The reply keeps
    // only ok, name and size from the ack: a missing name falls back to the announced one, a
    // missing size is null, and values of any other type pass through.
    const UploadCase cases[] = {
        {"name=dir%2Fsub%5Creport.pdf&viewer=v3", "text/plain", "report.pdf", "text/plain",
         R"(,"ok":true,"name":"stored.pdf","size":3)", R"({"name":"stored.pdf","ok":true,"size":3})"},
        {"name=dir/", std::nullopt, "upload.bin", "application/octet-stream", R"(,"ok":true)",
         R"({"name":"upload.bin","ok":true,"size":null})"},
        {"name=", "", "upload.bin", "", R"(,"ok":true,"name":5)", R"({"name":5,"ok":true,"size":null})"},
        {"", "a\tb", "upload.bin", "a\tb", R"(,"ok":true,"name":null,"size":[1])",
         R"({"name":null,"ok":true,"size":[1]})"},
        {"name=a+b.txt&name=c%20d.txt", "text/\xc3\xa9", "c d.txt", "application/octet-stream",
         R"(,"ok":true)", R"({"name":"c d.txt","ok":true,"size":null})"},
    };
    auto src = put_source(fx, "a", "s0", 50);
    std::string body("\x00\x01 body", 7);
    for (const auto& c : cases) {
        auto r = upload(c.query, body, c.content_type);
        ASSERT_TRUE(run_until([&] { return src->pending_count() > 0; }));
        auto queued = src->drain();
        // Each upload queues two messages on the source: the announcement as text, then the body
        // as a binary frame.
        ASSERT_EQ(queued.size(), 2u);
        ASSERT_EQ(queued[0].kind, MsgKind::Text);
        ASSERT_EQ(queued[1].kind, MsgKind::Binary);
        Json push = j(std::string(queued[0].payload()));
        std::string req_id = *get_string(push, "reqId");
        Json want = {{"content_type", c.announced_ct}, {"name", c.name}, {"reqId", req_id},
                     {"token", "up"}, {"type", "file_push"}};
        EXPECT_EQ(std::string(queued[0].payload()), to_text(want)) << c.query;
        // The body frame has the same layout a source sends for a download body.
        EXPECT_EQ(std::string(queued[1].payload()), frame(6, req_id, body));

        ack(req_id, c.ack);
        ASSERT_TRUE(finish(r));
        EXPECT_EQ((*r)->status, 200u);
        EXPECT_EQ(header(**r, http::field::content_type), "application/json");
        EXPECT_EQ((*r)->body, c.reply) << c.query;
        EXPECT_TRUE(nothing_pending());
    }
}

TEST_F(RelayHub, UploadGoesToEverySourceAndEndsWhenAllDecline) {
    auto a = put_source(fx, "a", "s0", 50);
    auto b = put_source(fx, "b", "s1", 51);
    auto r = upload("name=f", "data");
    ASSERT_TRUE(run_until([&] { return a->pending_count() > 0 && b->pending_count() > 0; }));
    std::string req_id;
    for (const auto& ob : {a, b}) {
        auto q = ob->drain();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[0].kind, MsgKind::Text);
        // Every source gets the same request id, so the last one read serves for both acks.
        req_id = *get_string(j(std::string(q[0].payload())), "reqId");
        EXPECT_EQ(std::string(q[1].payload()), frame(6, req_id, "data"));
    }
    ack(req_id, R"(,"ok":false)");
    // A null "ok" counts as a decline too, bringing waiting from 2 to 0.
    ack(req_id, R"(,"ok":null)");
    ASSERT_TRUE(finish(r));
    expect_text(**r, 404, "unknown upload target");
    EXPECT_TRUE(nothing_pending());
}

TEST_F(RelayHub, UnansweredRelaysEndAfterFifteenSeconds) {
    auto src = put_source(fx, "a", "s0", 50);
    auto started = std::chrono::steady_clock::now();
    auto d = download();
    auto u = upload("name=x", "x");
    // Three messages: the download's file_pull and the upload's announcement and body frame.
    ASSERT_TRUE(run_until([&] { return src->pending_count() >= 3; }));
    auto queued = src->drain();
    std::string down_id = *get_string(j(std::string(queued[0].payload())), "reqId");
    // A positive answer whose body never comes does not end the wait.
    meta(down_id, R"(,"ok":true)");

    ASSERT_TRUE(run_until([&] { return d->has_value() && u->has_value(); }, 30s));
    // Both replies come only once the 15-second deadline has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
    expect_text(**d, 404, "download expired or not found");
    expect_text(**u, 404, "unknown upload target");
    EXPECT_TRUE(nothing_pending());
}

TEST_F(RelayHub, AbandonedHandlerRemovesItsEntry) {
    auto src = put_source(fx, "a", "s0", 50);
    download();
    upload("", "x");
    ASSERT_TRUE(run_until([&] { return src->pending_count() >= 3; }));
    ASSERT_EQ(fx.st().pending_downloads.size(), 1u);
    ASSERT_EQ(fx.st().pending_uploads.size(), 1u);
    // Destroying the io_context destroys the suspended coroutines; their destruction alone must
    // remove the entries.
    ioc.reset();  // destroys the suspended handlers
    EXPECT_TRUE(nothing_pending());
}

TEST_F(RelayHub, CancelledHandlerRemovesItsEntryAndEnds) {
    auto src = put_source(fx, "a", "s0", 50);
    boost::asio::cancellation_signal sig;
    HttpRequest req;
    req.path_param = "t";
    auto r = spawn(true, std::move(req), sig.slot());
    ASSERT_TRUE(run_until([&] { return src->pending_count() > 0; }));
    // A terminal cancellation makes the handler return a response, not throw, since finish needs a
    // stored result.
    sig.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(finish(r));
    EXPECT_TRUE(nothing_pending());
}

TEST_F(RelayHub, UploadFrameIsLaidOutAroundTheBodyWithoutACopy) {
    // 32 hex digits and a counter, the shape the handlers use.
    const std::string req_id = "0123456789abcdef0123456789abcdef42";
    // Payloads (2 + id + body) in each of the three header forms.
    for (size_t size : {size_t{0}, size_t{80}, size_t{100}, size_t{65'000}, size_t{65'500}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7);
        // upload_frame_start leaves room ahead of the body for the frame header, so the body is
        // appended once and never copied again.
        std::string framed = upload_frame_start(req_id);
        framed.reserve(framed.size() + size);
        framed += body;
        const char* where = framed.data();
        // Only the weak pointer stays here; the strong one goes into the frames, so its expiry
        // shows when the frame is freed.
        auto hold = std::make_shared<int>(0);
        std::weak_ptr<int> held = hold;

        auto frames = make_upload_frames(req_id, "tok", "n", "t", std::move(framed), std::move(hold));
        const std::string payload = frame(6, req_id, body);
        EXPECT_EQ(frames.body->kind(), MsgKind::Binary);
        EXPECT_TRUE(frames.body->payload() == payload);
        EXPECT_TRUE(frames.body->wire() == encode_ws_frame(WsOpcode::Binary, payload, WsRole::Server));
        // A payload of 64 KiB or more fills the whole room: the body never moved.
        if (payload.size() > 0xFFFF) {
            // Equal addresses mean the header was written into the reserved room of the same
            // buffer.
            EXPECT_EQ(frames.body->wire().data(), where);
        }
        // The hold lives as long as the frame, wherever the frame is queued.
        auto ob = new_outbox();
        push_outbox(ob, OutMsg::shared(frames.body));
        // After this reset the outbox holds the only reference to the frame.
        frames.body.reset();
        EXPECT_FALSE(held.expired());
        ob->drain();
        // Draining drops the last reference, and the hold with it.
        EXPECT_TRUE(held.expired());
    }
}

TEST_F(RelayHub, UploadGateDecidesOnTheHeaderAndWatchesTheBody) {
    const std::string busy = "too many uploads at once, try again later";
    // The budget is shared by every upload on this state.
    ByteBudget& budget = fx.sp->upload_bodies;
    auto post = [](std::optional<uint64_t> length) {
        HttpRequest req;
        req.method = http::verb::post;
        req.path_param = "up";
        req.query = "name=f";
        if (length) {
            req.headers.set(http::field::content_length, std::to_string(*length));
        } else {
            req.headers.set(http::field::transfer_encoding, "chunked");
        }
        return req;
    };
    // What the server does with the body: appends what arrives after the
    // gate's bytes and shows it to the watch.
    auto arrive = [](HttpRequest& req, const std::string& bytes) {
        req.body += bytes;
        // A watch that returns a response stops the body; without a watch nothing can stop it.
        return req.body_watch ? req.body_watch(req.body) : std::nullopt;
    };

    // No source: nothing is kept of the body, nothing is counted, and the
    // reply is the one a read body would get.
    {
        HttpRequest req = post(4);
        // The gate lets the post through even without a source; the 404 comes from the handler.
        EXPECT_FALSE(upload_gate(fx.sp, req));
        EXPECT_FALSE(arrive(req, "data"));
        // With no source the arriving bytes are dropped at once instead of kept.
        EXPECT_TRUE(req.body.empty());
        EXPECT_EQ(budget.held(), 0u);
        auto r = spawn(false, std::move(req));
        ioc->poll();
        ASSERT_TRUE(r->has_value());
        expect_text(**r, 404, "unknown upload target");
    }

    auto src = put_source(fx, "a", "s0", 50);
    // A source: the announced length is counted from the header until the
    // frame that carries the body is gone.
    {
        HttpRequest req = post(4);
        EXPECT_FALSE(upload_gate(fx.sp, req));
        // The four announced bytes are charged before any body byte has arrived.
        EXPECT_EQ(budget.held(), 4u);
        EXPECT_FALSE(arrive(req, "data"));
        auto r = spawn(false, std::move(req));
        ASSERT_TRUE(run_until([&] { return src->pending_count() >= 2; }));
        auto queued = src->drain();
        ASSERT_EQ(queued.size(), 2u);
        std::string req_id = *get_string(j(std::string(queued[0].payload())), "reqId");
        EXPECT_EQ(std::string(queued[1].payload()), frame(6, req_id, "data"));
        // Still held while the queued body frame exists.
        EXPECT_EQ(budget.held(), 4u);
        queued.clear();
        // Dropping the drained frames releases the charge.
        EXPECT_EQ(budget.held(), 0u);
        ack(req_id, R"(,"ok":true)");
        ASSERT_TRUE(finish(r));
        EXPECT_EQ((*r)->status, 200u);
    }

    // An empty body (the gate sees every post, body or not) is relayed as such.
    {
        HttpRequest req = post(0);
        EXPECT_FALSE(upload_gate(fx.sp, req));
        // The gate may have put bytes into the body; clearing it stands for a post whose body
        // never came.
        req.body.clear();  // what the server hands over when no body followed
        auto r = spawn(false, std::move(req));
        ASSERT_TRUE(run_until([&] { return src->pending_count() >= 2; }));
        auto queued = src->drain();
        ASSERT_EQ(queued.size(), 2u);
        std::string req_id = *get_string(j(std::string(queued[0].payload())), "reqId");
        EXPECT_EQ(std::string(queued[1].payload()), frame(6, req_id, ""));
        ack(req_id, R"(,"ok":true)");
        ASSERT_TRUE(finish(r));
        EXPECT_EQ((*r)->status, 200u);
    }

    // All but 3 bytes of the budget are taken.
    auto others = budget.take(kUploadBodyBudget - 3);
    ASSERT_TRUE(others);
    {
        HttpRequest req = post(4);
        // Four announced bytes do not fit in the three left, so the gate refuses on the header
        // alone.
        auto refused = upload_gate(fx.sp, req);
        ASSERT_TRUE(refused);
        expect_text(*refused, 503, busy);
        // A refused request charges nothing.
        EXPECT_EQ(budget.held(), kUploadBodyBudget - 3);
    }
    // A body without a length is counted as it grows.
    {
        HttpRequest req = post(std::nullopt);
        EXPECT_FALSE(upload_gate(fx.sp, req));
        // "abc" takes exactly the three bytes left, which is still allowed.
        EXPECT_FALSE(arrive(req, "abc"));
        EXPECT_EQ(budget.held(), kUploadBodyBudget);
        // The fourth byte is one past the budget, so the watch refuses mid-body.
        auto refused = arrive(req, "d");
        ASSERT_TRUE(refused);
        expect_text(*refused, 503, busy);
    }
    // The refused request's charge is released when it goes out of scope.
    EXPECT_EQ(budget.held(), kUploadBodyBudget - 3);
    others.reset();
    EXPECT_EQ(budget.held(), 0u);
    // Neither refused post reached the source.
    EXPECT_EQ(src->pending_count(), 0u);
}

TEST_F(RelayHub, UploadBodiesDoNotOverflowASourceQueue) {
    // The upload budget bounds what body frames hold; a source still writing
    // one body may be handed more without being closed for it.
    Outbox ob;
    int overflows = 0;
    ob.set_overflow_handler([&] { ++overflows; });
    // A blocked writer keeps every pushed message queued.
    ob.set_writer_blocked(true);
    for (const char* id : {"r1", "r2"}) {
        std::string framed = upload_frame_start(id);
        // 40 MiB per body, 80 MiB queued in all, without tripping the overflow handler.
        framed.append(40 << 20, 'x');
        ob.push(OutMsg::shared(make_upload_frames(id, "t", "n", "c", std::move(framed)).body));
    }
    EXPECT_EQ(overflows, 0);
    EXPECT_EQ(ob.pending_count(), 2u);
    // Other messages of that size still do.
    ob.push(OutMsg::binary(frame(6, "r3", std::string(70 << 20, 'y'))));
    EXPECT_EQ(overflows, 1);
}

}  // namespace
