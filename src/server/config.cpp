/*
 * Builds the server configuration from command-line words and environment variables. parse_config
 * scans the words for known options, each taking the next word as its value, then reads role
 * passwords, the ledger path and the heartbeat timeout through the given env lookup. Hosts go
 * through strict parsers (dotted IPv4 without leading zeros, inet_pton for IPv6) and the timeout
 * through a decimal grammar. An unparsable --port or --host leaves the earlier value in place,
 * while a bad timeout falls back to the default.
 */
#include "server/config.hpp"

#include <arpa/inet.h>

#include <boost/beast/core/string.hpp>

#include <cmath>
#include <cstdlib>

#include "core/json.hpp"
#include "core/text_scan.hpp"
#include "queue/outbox.hpp"

namespace rz {

namespace {

using boost::beast::iequals;

// A missing or empty value clears the option instead of setting an empty string, so a later
// repetition overrides an earlier one.
std::optional<std::string> non_empty(const std::string* value) {
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// A missing value gives nothing, and any value other than "true" or "1" gives false.
std::optional<bool> flag(const std::string* value) {
    if (!value) return std::nullopt;
    return *value == "true" || *value == "1";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<boost::asio::ip::address_v4> parse_v4(std::string_view text) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        // A part has at most three digits; for example, "1234.0.0.0" fails because the fourth
        // digit stands where a '.' must be.
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    // Text left after the fourth part, such as a port, fails.
    if (pos != text.size()) return std::nullopt;
    return boost::asio::ip::address_v4(bytes);
}

std::optional<boost::asio::ip::address_v6> parse_v6(std::string_view text) {
    // inet_pton takes exactly the standard forms: no brackets, zone or port.
    std::string s(text);
    // An embedded NUL would end the C string early and let inet_pton read only a prefix, so such
    // text is refused.
    if (s.find('\0') != std::string::npos) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
    return boost::asio::ip::address_v6(bytes);
}

// A decimal number as the variable may be written: sign, digits with at most
// one point, optional exponent; or inf, infinity, nan in any case. Nothing
// else, not even a blank.
bool is_decimal_number(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    // These are matched on the text after an optional sign, so "-INF" and "NaN" pass.
    if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
    size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i])) {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    // For example, "1.5e3" and ".5" pass, while ".", "1e" and "1e+" fail.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::chrono::nanoseconds parse_heartbeat_timeout(const char* value) {
    if (!value) return State::kDefaultHeartbeat;
    std::string_view text(value);
    if (!is_valid_utf8(text) || !is_decimal_number(text)) return State::kDefaultHeartbeat;
    // The grammar check leaves nothing that strtod would stop short of, so its end pointer is not
    // needed.
    double v = std::strtod(value, nullptr);
    // Negative, infinite, not a number, or 2^64 s and more: the default.
    if (!std::isfinite(v) || v < 0.0 || v >= 18446744073709551616.0) return State::kDefaultHeartbeat;
    double ns = v * 1e9;
    // 9.2e18 ns is just below the largest signed 64-bit count, so larger values saturate; for
    // example, 1e10 s gives 1e19 ns and becomes max.
    if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
    // For example, "0.25" gives 250000000 ns.
    return std::chrono::nanoseconds(std::llround(ns));
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // A value that is not UTF-8 counts as unset.
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<boost::asio::ip::address> parse_host(std::string_view text) {
    // "localhost" maps to the IPv4 loopback address without any name lookup.
    if (text == "localhost") return boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    if (auto v4 = parse_v4(text)) return boost::asio::ip::address(*v4);
    if (auto v6 = parse_v6(text)) return boost::asio::ip::address(*v6);
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the key passes through trim_unicode. The value after the first "=" is kept byte for
    // byte, so it may itself contain "=".
    return std::make_pair(std::string(trim_unicode(piece.substr(0, eq))),
                          std::string(piece.substr(eq + 1)));
}

ServerConfig parse_config(const std::vector<std::string>& args, const EnvLookup& env) {
    ServerConfig cfg;
    // An argument that is not UTF-8 is skipped as if it were not there.
    std::vector<const std::string*> words;
    for (const auto& a : args)
        if (is_valid_utf8(a)) words.push_back(&a);

    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& opt = *words[i];
        bool known = opt == "--port" || opt == "--host" || opt == "--password" ||
                     opt == "--self-url" || opt == "--merge-server" || opt == "--cursors" ||
                     opt == "--ui-hosting" || opt == "--ui-inspector" || opt == "--ui-graveyard";
        if (!known) continue;
        // A known option takes the next word even when that word is an option; for example,
        // "--password --port" sets the password to "--port". An option that is the last word has
        // no value.
        const std::string* value = i + 1 < words.size() ? words[++i] : nullptr;
        if (opt == "--port") {
            if (value)
                if (auto p = parse_port(*value)) cfg.port = *p;
        } else if (opt == "--host") {
            if (value)
                if (auto h = parse_host(*value)) cfg.host = *h;
        } else if (opt == "--password") {
            cfg.password = non_empty(value);
        } else if (opt == "--self-url") {
            cfg.self_url = non_empty(value);
        } else if (opt == "--merge-server") {
            cfg.merge_server = non_empty(value);
        } else if (opt == "--cursors") {
            cfg.cursors = flag(value);
        } else if (opt == "--ui-hosting") {
            cfg.ui_hosting = flag(value);
        } else if (opt == "--ui-inspector") {
            cfg.ui_inspector = flag(value);
        } else {
            // --ui-graveyard is the only known option left for this branch.
            cfg.ui_graveyard = flag(value);
        }
    }

    if (auto roles = env("KORVEL_ROLE_PASSWORDS")) {
        std::string_view rest = *roles;
        while (true) {
            // Entries are separated by commas, and one without "=" is skipped; for example,
            // "a=1,junk,b=2" gives two roles.
            size_t comma = rest.find(',');
            if (auto kv = split_key_value(rest.substr(0, comma))) cfg.role_passwords.push_back(*kv);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (auto ledger = env("KORVEL_LEDGER")) cfg.ledger_path = std::move(*ledger);
    auto heartbeat = env("KORVEL_HEARTBEAT_TIMEOUT");
    // An unset variable passes null, which gives State::kDefaultHeartbeat.
    cfg.heartbeat_timeout = parse_heartbeat_timeout(heartbeat ? heartbeat->c_str() : nullptr);
    return cfg;
}

}  // namespace rz
