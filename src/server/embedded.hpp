// The web client's files and the templates document, built into the binary.
#pragma once

#include <span>
#include <string_view>

namespace rz {

/// One entry of an embedded tree: a file (its bytes) or a directory.
struct EmbeddedEntry {
    const char* path;  // relative, "/" between components
    const char* begin;
    const char* end;
    bool is_dir;

    std::string_view bytes() const {
        return begin ? std::string_view(begin, static_cast<size_t>(end - begin)) : std::string_view();
    }
};

/// The client tree of this build; empty when the client was not built.
std::span<const EmbeddedEntry> web_tree();

/// The component templates document, byte for byte.
std::string_view templates_document();

}  // namespace rz
