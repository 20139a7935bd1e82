// The front door's readers of request text: form fields and their decoding,
// query strings, the session cookie, the embedded tree lookup with arbitrary
// paths, the WebSocket upgrade checks with arbitrary header values, the Host
// and Origin checks, the first line's shape, and download names made into
// Content-Disposition.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ws_codec.hpp"
#include "server/auth.hpp"
#include "server/embedded.hpp"
#include "server/file_transfer.hpp"
#include "server/http_types.hpp"
#include "server/request_guard.hpp"
#include "server/session_check.hpp"
#include "hub/state.hpp"
#include "server/static_files.hpp"
#include "server/ws_upgrade.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace rz;

// This text heads every failure message printed by this target's CHECKs.
constexpr const char* kFailure = "front door check failed";

void check_form(FuzzedDataProvider& in) {
    std::string name = in.ConsumeRandomLengthString(20);
    // The body takes all remaining input, so the name and the body are the only two pieces this
    // check consumes.
    std::string body = in.ConsumeRemainingBytesAsString();
    auto decoded = url_decode(body);
    if (decoded) {
        CHECK(is_valid_utf8(*decoded));
        // A successful decode must be valid UTF-8 and must never be longer than the text it came
        // from.
        CHECK(decoded->size() <= body.size());
    }
    // Text without escapes decodes to itself, "+" aside.
    if (body.find('%') == std::string::npos && body.find('+') == std::string::npos)
        CHECK(decoded.has_value() == is_valid_utf8(body) && (!decoded || *decoded == body));
    if (auto v = form_field(body, name)) {
        CHECK(is_valid_utf8(*v));
        // A field can only be found if "name=" appears literally somewhere in the body.
        CHECK(body.find(name + "=") != std::string::npos);
    }
}

void check_query(FuzzedDataProvider& in) {
    std::string q = in.ConsumeRemainingBytesAsString();
    for (const auto& [k, v] : parse_query(q)) {
        CHECK(is_valid_utf8(k) && is_valid_utf8(v));
        // A pair with both key and value empty is allowed only when the query contains an '='.
        CHECK(!k.empty() || !v.empty() || q.find('=') != std::string::npos);
    }
    // Lossy conversion must always produce valid UTF-8, whatever the input bytes.
    CHECK(is_valid_utf8(utf8_lossy(q)));
}

// Sessions: "t1" with a role, "t2" without, "t3" expired.
State session_state(bool protect) {
    State st;
    // Without a password, session_role must grant access with no role, whatever headers are
    // present.
    if (protect) st.password = "pw";
    const auto now = SteadyClock::now();
    st.login_sessions["t1"] = LoginSession{std::string("admin"), now + std::chrono::hours(1)};
    st.login_sessions["t2"] = LoginSession{std::nullopt, now + std::chrono::hours(1)};
    st.login_sessions["t3"] = LoginSession{std::string("admin"), now - std::chrono::hours(1)};
    return st;
}

void check_cookie(FuzzedDataProvider& in) {
    const bool protect = in.ConsumeBool();
    State st = session_state(protect);
    http::fields h;
    // Up to three headers are added, each either a Cookie or a User-Agent at random, so repeated
    // Cookie headers and unrelated headers both occur.
    const int n = in.ConsumeIntegralInRange<int>(0, 3);
    std::string first;
    for (int i = 0; i < n; ++i) {
        std::string v = in.ConsumeRandomLengthString(200);
        if (i == 0) first = v;
        h.insert(in.ConsumeBool() ? http::field::cookie : http::field::user_agent, v);
    }
    auto a = session_role(h, st);
    if (!protect) {
        CHECK(a && !a->role);
        return;
    }
    // In protected mode a refused lookup is acceptable; only granted access is checked.
    if (!a) return;
    // Access only through a live token named in a Cookie header.
    bool named = false;
    for (const auto& f : h) {
        if (f.name() != http::field::cookie) continue;
        std::string_view v(f.value().data(), f.value().size());
        // Access with a role requires "t1" to appear in a Cookie header, and access without a role
        // requires "t2". The expired "t3", or a token found only in another header, can therefore
        // never be what granted access.
        if (a->role) named = named || v.find("pc_session=t1") != std::string_view::npos;
        else named = named || v.find("pc_session=t2") != std::string_view::npos;
    }
    CHECK(named);
}

const char kIndex[] = "<html>index</html>";
const char kApp[] = "console.log(1)";
const char kFont[] = "font";
// Directory entries have no bytes. File entries point into the arrays above, with sizeof minus one
// leaving out the terminating NUL.
const EmbeddedEntry kTree[] = {
    {"assets", nullptr, nullptr, true},
    {"assets/app.js", kApp, kApp + sizeof kApp - 1, false},
    {"assets/fonts", nullptr, nullptr, true},
    {"assets/fonts/a.woff2", kFont, kFont + sizeof kFont - 1, false},
    {"index.html", kIndex, kIndex + sizeof kIndex - 1, false},
};

// The path is split on both '/' and '\', keeping empty components. For example, "a//b/" gives "a",
// "", "b", "", and an empty path gives one empty component.
std::vector<std::string_view> split_path(std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = p.size();
        out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

void check_lookup(std::span<const EmbeddedEntry> tree, std::string_view path) {
    const EmbeddedEntry* e = find_entry(tree, path);
    if (!e) return;
    // Only an entry of the tree, never anything outside it.
    CHECK(e >= tree.data() && e < tree.data() + tree.size());
    std::vector<std::string_view> want;
    // A found path may not contain "..". After dropping empty and "." components it must name the
    // entry exactly; for example, "./assets//app.js" matches "assets/app.js".
    for (auto c : split_path(path)) {
        CHECK(c != "..");
        if (!c.empty() && c != ".") want.push_back(c);
    }
    CHECK(want == split_path(e->path));
}

void check_static(FuzzedDataProvider& in) {
    std::string path = in.ConsumeRemainingBytesAsString();
    check_lookup(kTree, path);
    // The same lookup rules are applied to the program's real embedded tree.
    check_lookup(web_tree(), path);
    HttpResponse r = serve_from_tree(kTree, path);
    // Any path, whether found or not, must be answered with 200 and with the bytes of one of the
    // test tree's files, pointed to in place.
    CHECK(r.status == 200);
    const std::string_view body = r.body_view();
    bool ours = false;
    for (const auto& e : kTree) ours = ours || (!e.is_dir && body.data() == e.begin);
    CHECK(ours);
    HttpResponse real = serve_from_tree(web_tree(), path);
    // On the real tree, a path may be answered only with 200 or 404.
    CHECK(real.status == 200 || real.status == 404);
}

void check_upgrade(FuzzedDataProvider& in) {
    State st = session_state(in.ConsumeBool());
    StatePtr sp = make_shared_state(std::move(st));
    HttpRequest req;
    req.method = in.ConsumeBool() ? http::verb::get : http::verb::post;
    req.upgradable = in.ConsumeBool();
    const http::field fields[] = {http::field::connection, http::field::upgrade,
                                  http::field::sec_websocket_version, http::field::sec_websocket_key,
                                  http::field::cookie, http::field::host, http::field::origin};
    for (http::field f : fields) {
        if (in.ConsumeBool()) req.headers.insert(f, in.ConsumeRandomLengthString(80));
    }
    req.query = in.ConsumeRandomLengthString(100);
    HttpResponse r = ws_handler(sp, req);
    // No other status may come out of the upgrade handler, whatever the headers, method or query.
    const unsigned ok[] = {101, 400, 401, 403, 405, 426};
    CHECK(std::find(std::begin(ok), std::end(ok), r.status) != std::end(ok));
    auto origin = req.headers.find(http::field::origin);
    if (r.status == 101 && origin != req.headers.end()) {
        auto host = req.headers.find(http::field::host);
        // An accepted upgrade that carries an Origin must also carry a Host that the Origin
        // matches.
        CHECK(host != req.headers.end() && origin_matches_host(origin->value(), host->value()));
    }
    if (r.status == 101) {
        CHECK(static_cast<bool>(r.upgrade));
        auto acc = r.headers[http::field::sec_websocket_accept];
        // Base64 of a 20-byte digest is 28 characters ending in one '='.
        CHECK(acc.size() == 28 && acc.back() == '=');
    }
    // Any key, including arbitrary bytes, must yield an accept value of that same length.
    CHECK(ws_accept_key(in.ConsumeRandomLengthString(100)).size() == 28);
}

void check_host_origin(FuzzedDataProvider& in) {
    std::string a = in.ConsumeRandomLengthString(100);
    std::string b = in.ConsumeRemainingBytesAsString();
    if (auto hp = parse_host_port(a)) {
        CHECK(!hp->host.empty() && hp->host.size() <= a.size());
        // A parsed host must be printable ASCII with no uppercase letters, and any port it gives
        // must appear as digits in the input.
        for (unsigned char c : hp->host) CHECK(c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
        if (hp->port) CHECK(a.find(std::to_string(*hp->port)) != std::string::npos);
    }
    // A match needs a Host that parses and an origin with a scheme.
    if (origin_matches_host(a, b)) CHECK(parse_host_port(b) && a.find("://") != std::string::npos);
    std::vector<std::string_view> hosts{a, b};
    // Two Host values passed with this flag unset must be judged Malformed; a single value with
    // the flag set never is.
    CHECK(check_host(hosts, 11, false, {}) == HostVerdict::Malformed);
    hosts.pop_back();
    HostVerdict v = check_host(hosts, 11, true, {});
    CHECK(v != HostVerdict::Malformed);
    // An Ok verdict from this call requires the host to parse and to be a loopback name.
    if (v == HostVerdict::Ok) CHECK(is_loopback_name(parse_host_port(a)->host));
    (void)url_host(b);
    // The first line: judged once its line feed is in, whatever follows.
    RequestLine line = check_request_line(b);
    size_t lf = b.find('\n');
    // The verdict is Incomplete exactly while no line feed is present. Once one is, only the text
    // up to and including it decides the verdict.
    CHECK((line == RequestLine::Incomplete) == (lf == std::string::npos));
    if (lf != std::string::npos) CHECK(check_request_line(std::string_view(b).substr(0, lf + 1)) == line);
}

void check_disposition(FuzzedDataProvider& in) {
    std::string name = in.ConsumeRemainingBytesAsString();
    auto d = download_disposition(name);
    bool control = false;
    // Any control byte other than tab, or DEL, means no disposition may be produced at all.
    for (unsigned char c : name) control = control || (c < 0x20 && c != '\t') || c == 0x7F;
    CHECK(d.has_value() == !control);
    if (!d) return;
    CHECK(is_valid_header_value(*d) && is_visible_ascii(*d));
    CHECK(d->rfind("attachment; filename=\"", 0) == 0);
    // The quoted fallback ends at its first unescaped quote, and what
    // follows is nothing or the encoded form.
    size_t i = 22;
    while (i < d->size() && (*d)[i] != '"') i += (*d)[i] == '\\' ? 2 : 1;
    CHECK(i < d->size());
    std::string_view rest = std::string_view(*d).substr(i + 1);
    CHECK(rest.empty() || rest.rfind("; filename*=UTF-8''", 0) == 0);
    // 19 is the length of "; filename*=UTF-8''". The encoded part after it must contain no space,
    // quote, apostrophe, semicolon or backslash.
    if (!rest.empty()) CHECK(rest.find_first_of(" \"';\\", 19) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The first byte picks one checker, and that checker consumes the rest of the input.
    switch (in.ConsumeIntegral<uint8_t>() % 7) {
        case 0: check_form(in); break;
        case 1: check_query(in); break;
        case 2: check_cookie(in); break;
        case 3: check_static(in); break;
        case 4: check_upgrade(in); break;
        case 5: check_host_origin(in); break;
        case 6: check_disposition(in); break;
    }
    return 0;
}
