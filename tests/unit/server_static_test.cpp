/*
 * Tests serving of a client tree held in memory as EmbeddedEntry records. find_entry normalizes a
 * request path and looks it up in the table. content_type_for picks a MIME type from the
 * extension. serve_from_tree combines the two and falls back to index.html for anything that is
 * not a served file. The tree here holds a few files and two directory entries.
 */
#include <gtest/gtest.h>

#include "server/static_files.hpp"

namespace rz {
namespace {

const char kIndex[] = "<html>app</html>";
const char kCss[] = "body{}";
const char kCssGz[] = "\x1f\x8b gz";
const char kMod[] = "mod";
const char kDotted[] = "dotted";

// Entries span the range from data to data + size; callers pass sizeof minus one so the string's
// terminator is not served.
EmbeddedEntry file(const char* path, const char* data, size_t size) {
    return {path, data, data + size, false};
}

// A small client tree: the page, a style sheet with its gzip copy, a nested
// module, a file named "." + something, and the directories.
const EmbeddedEntry kTree[] = {
    file("index.html", kIndex, sizeof kIndex - 1),
    file("assets/app.css", kCss, sizeof kCss - 1),
    file("assets/app.css.gz", kCssGz, sizeof kCssGz - 1),
    file("assets/js/mod.js", kMod, sizeof kMod - 1),
    file("assets/.hidden", kDotted, sizeof kDotted - 1),
    {"assets", nullptr, nullptr, true},
    {"assets/js", nullptr, nullptr, true},
};

TEST(StaticLookup, PathRules) {
    // The rules these cases fix: backslashes count as slashes, and repeated or trailing slashes
    // collapse. Inner "." segments are dropped, but a leading one rejects the path, as does any
    // "..". Percent escapes are taken literally and matching is case-sensitive. Directory entries
    // and dot-files are found like files, while empty and "/" find nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "index.html"},
        {"assets/app.css", "assets/app.css"},
        {"assets\\app.css", "assets/app.css"},
        {"assets//app.css", "assets/app.css"},
        {"assets/app.css/", "assets/app.css"},
        {"assets\\\\js/\\mod.js", "assets/js/mod.js"},
        {"assets/./app.css", "assets/app.css"},
        {"assets/js/./././mod.js", "assets/js/mod.js"},
        {"./index.html", nullptr},               // a leading "." counts
        {"assets/../index.html", nullptr},
        {"assets/js/../app.css", nullptr},
        {"..", nullptr},
        {"assets/app%2Ecss", nullptr},           // no percent-decoding
        {"Assets/app.css", nullptr},
        {"assets/app", nullptr},
        {"assets", "assets"},
        {"assets/", "assets"},
        {"assets/js", "assets/js"},
        {"assets/.hidden", "assets/.hidden"},
        {"", nullptr},
        {"/", nullptr},
    };
    for (const auto& [path, want] : cases) {
        const EmbeddedEntry* e = find_entry(kTree, path);
        if (!want) {
            EXPECT_EQ(e, nullptr) << path;
        } else {
            ASSERT_NE(e, nullptr) << path;
            EXPECT_STREQ(e->path, want) << path;
        }
    }
}

TEST(StaticLookup, ContentTypes) {
    // The extension is the text after the last "." anywhere in the path, matched case-sensitively.
    // So v1.2/file has the extension "2/file" and gets the fallback, while a path with no dot at
    // all is treated as a page.
    const std::pair<const char*, const char*> cases[] = {
        {"a.js", "text/javascript"},
        {"a.css", "text/css"},
        {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"index.html", "text/html; charset=utf-8"},
        {"a.json", "application/json"},
        {"f.woff2", "font/woff2"},
        {"README", "text/html; charset=utf-8"},
        {"a.css.br", "application/octet-stream"},
        {"a.css.gz", "application/octet-stream"},
        {"a.JS", "application/octet-stream"},
        {"f.woff", "application/octet-stream"},
        {"v1.2/file", "application/octet-stream"},  // the last "." anywhere
    };
    for (const auto& [path, type] : cases) EXPECT_STREQ(content_type_for(path), type) << path;
}

TEST(StaticServe, FilesFallbackAndTypes) {
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // Request paths start with "/", which is stripped before lookup. Anything that is not a file,
    // including the root, directories, unknown routes and a percent-escaped name, falls back to
    // index.html with status 200 rather than 404.
    const Case cases[] = {
        {"/", kIndex, "text/html; charset=utf-8"},
        {"/index.html", kIndex, "text/html; charset=utf-8"},
        {"//index.html", kIndex, "text/html; charset=utf-8"},
        {"/assets", kIndex, "text/html; charset=utf-8"},
        {"/assets/", kIndex, "text/html; charset=utf-8"},
        {"/no/such/route", kIndex, "text/html; charset=utf-8"},
        {"/missing.js", kIndex, "text/html; charset=utf-8"},
        {"/assets/app.css", kCss, "text/css"},
        {"/assets/app.css.gz", kCssGz, "application/octet-stream"},
        {"/assets\\js\\mod.js", kMod, "text/javascript"},
        {"/assets/app%2Ecss", kIndex, "text/html; charset=utf-8"},
        {"/assets/.hidden", kDotted, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // A compressed copy is served as its own file with its bytes unchanged, typed by the ".gz"
        // rule above.
        HttpResponse r = serve_from_tree(kTree, c.path);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_EQ(r.body_view(), c.body) << c.path;
        EXPECT_EQ(r.headers[http::field::content_type], c.type) << c.path;
        // An HTML page also says that only its own origin may frame it.
        const bool page = std::string_view(c.type).starts_with("text/html");
        if (page) {
            EXPECT_EQ(r.headers["Content-Security-Policy"], "frame-ancestors 'self'") << c.path;
            EXPECT_EQ(r.headers[http::field::x_frame_options], "SAMEORIGIN") << c.path;
        }
        // Pages carry exactly three headers and other files only Content-Type, so no other header
        // is set on these responses.
        EXPECT_EQ(std::distance(r.headers.begin(), r.headers.end()), page ? 3 : 1) << c.path;
    }
    // Served from the table itself, not from a copy.
    EXPECT_EQ(serve_from_tree(kTree, "/assets/app.css").static_data, kCss);
}

TEST(StaticServe, WithoutClientTree) {
    // Without a file entry for index.html, whether the tree is empty or lists that name only as a
    // directory, there is no fallback page, so the request ends in a plain-text 404.
    const EmbeddedEntry only_assets[] = {{"assets", nullptr, nullptr, true},
                                         {"index.html", nullptr, nullptr, true}};
    for (auto tree : {std::span<const EmbeddedEntry>(), std::span<const EmbeddedEntry>(only_assets)}) {
        HttpResponse r = serve_from_tree(tree, "/");
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body_view(), "frontend not built");
        EXPECT_EQ(r.headers[http::field::content_type], "text/plain; charset=utf-8");
    }
}

}  // namespace
}  // namespace rz
