// The text of HTTP: query strings, percent escapes, header values.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace rz {

/// Form-decodes a query string: "&"-separated pairs, empty pairs skipped,
/// split at the first "=", "+" as space, percent escapes, invalid UTF-8
/// replaced by U+FFFD, the last value of a repeated key kept.
std::map<std::string, std::string> parse_query(std::string_view query);

/// True when every byte is a tab, 0x20..0x7E, or 0x80 and above: no control
/// byte (other than tab) and no DEL can split or end a header line.
bool is_valid_header_value(std::string_view value);

/// True when every byte is a tab or printable ASCII (0x20..0x7E).
bool is_visible_ascii(std::string_view value);

/// Percent-decoding of a path segment; an escape that is not "%" and two
/// hexadecimal digits stays as written.
std::string percent_decode(std::string_view s);

}  // namespace rz
