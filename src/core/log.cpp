/*
 * Prefixes, terminates and flushes each log line, handing it to a single fwrite call.
 */
#include "core/log.hpp"

#include <string>

namespace rz {

void log_line(std::string_view text, std::FILE* out) {
    std::string line = "[korveld] ";
    line.append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace rz
