/*
 * Serves the embedded web client's files to a request that passes the session check.
 * static_handler checks the session under the State lock. serve_from_tree then resolves the path
 * with find_entry, which matches the request's components against each stored path's "/"-separated
 * pieces, and content_type_for picks the Content-Type from the extension.
 */
#include "server/static_files.hpp"

#include <vector>

#include "server/auth.hpp"
#include "server/session_check.hpp"

namespace rz {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The components that count: a "." counts only at the very start.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view c = path.substr(i, j - i);
        // Example: "./a//b" gives ".", "a", "b", while "a/./b" gives "a", "b".
        if (!c.empty() && (c != "." || i == 0)) out.push_back(c);
        i = j + 1;
    }
    return out;
}

}  // namespace

const EmbeddedEntry* find_entry(std::span<const EmbeddedEntry> tree, std::string_view path) {
    auto wanted = components(path);
    if (wanted.empty()) return nullptr;
    for (const auto& e : tree) {
        // Stored paths are plain "/"-joined relative paths.
        std::string_view p = e.path;
        size_t k = 0, i = 0;
        bool same = true;
        while (same && i <= p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string_view::npos) j = p.size();
            // A ".." component fails every entry, so any path holding one finds nothing.
            if (k >= wanted.size() || wanted[k] != p.substr(i, j - i) || wanted[k] == "..")
                same = false;
            ++k;
            i = j + 1;
        }
        if (same && k == wanted.size()) return &e;
    }
    return nullptr;
}

const char* content_type_for(std::string_view path) {
    size_t dot = path.rfind('.');
    // The dot is searched over the whole path, so "a.b/c" yields the extension "b/c" and then
    // octet-stream.
    if (dot == std::string_view::npos) return "text/html; charset=utf-8";
    std::string_view ext = path.substr(dot + 1);
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "woff2") return "font/woff2";
    return "application/octet-stream";
}

HttpResponse serve_from_tree(std::span<const EmbeddedEntry> tree, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const EmbeddedEntry* e = find_entry(tree, path);
    // A missing entry or a directory is answered with index.html under its own type; the 404 comes
    // only when index.html is missing too.
    if (!e || e->is_dir) {
        path = "index.html";
        e = find_entry(tree, path);
        if (!e || e->is_dir) return HttpResponse::text(404, "frontend not built");
    }
    HttpResponse r;
    r.status = 200;
    const char* type = content_type_for(path);
    r.headers.set(http::field::content_type, type);
    if (std::string_view(type).starts_with("text/html")) same_origin_framing_only(r);
    // The body points into the embedded bytes of the entry found.
    r.static_data = e->begin;
    r.static_size = e->bytes().size();
    return r;
}

HttpResponse static_handler(StatePtr sp, HttpRequest& req) {
    {
        std::lock_guard lk(sp->mu);
        // With no session, the login page goes out with 401 before any path is looked up.
        if (!session_role(req.headers, sp->st)) return HttpResponse::html(401, LOGIN_PAGE);
    }
    return serve_from_tree(web_tree(), req.path.empty() ? std::string_view("/") : req.path);
}

}  // namespace rz
