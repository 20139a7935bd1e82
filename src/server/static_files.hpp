// The fallback GET route: the embedded web client's files.
#pragma once

#include <span>
#include <string_view>

#include "server/embedded.hpp"
#include "server/http_types.hpp"
#include "hub/state.hpp"

namespace rz {

/// The entry of `tree` whose path equals `path`. "/" and "\" both separate
/// components; empty components and "." (except as the first) count for
/// nothing; ".." matches nothing; no percent-decoding.
const EmbeddedEntry* find_entry(std::span<const EmbeddedEntry> tree, std::string_view path);

/// Content-Type by the text after the last "." of `path`.
const char* content_type_for(std::string_view path);

/// The answer for `path` out of `tree`, session check already passed.
HttpResponse serve_from_tree(std::span<const EmbeddedEntry> tree, std::string_view path);

HttpResponse static_handler(StatePtr sp, HttpRequest& req);

}  // namespace rz
