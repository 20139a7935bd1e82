// The daemon's own lines on stdout and stderr, all under one prefix that
// the scripts and tests around it look for.
#pragma once

#include <cstdio>
#include <string_view>

namespace rz {

/// Writes "[korveld] " `text` and a line feed to `out` in one piece and
/// flushes it, so that lines from several threads never interleave.
void log_line(std::string_view text, std::FILE* out = stderr);

}  // namespace rz
