// The start configuration: command-line options and three environment variables.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/state.hpp"

namespace rz {

struct ServerConfig {
    std::vector<std::pair<std::string, std::string>> role_passwords;
    std::optional<std::string> password;
    std::optional<std::string> merge_server;
    std::optional<std::string> self_url;
    std::optional<std::string> ledger_path;
    uint16_t port = 8080;
    boost::asio::ip::address host = boost::asio::ip::address_v4::loopback();
    bool print_banner = true;
    std::optional<bool> ui_inspector;
    std::optional<bool> ui_graveyard;
    std::optional<bool> ui_hosting;
    std::optional<bool> cursors;
    std::chrono::nanoseconds heartbeat_timeout = State::kDefaultHeartbeat;
};

/// Reads one environment variable; nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process environment through getenv.
std::optional<std::string> process_env(const char* name);

/// Builds the configuration from the arguments after the program name and
/// the environment. Never fails: values that are not accepted are dropped.
ServerConfig parse_config(const std::vector<std::string>& args,
                          const EnvLookup& env = process_env);

/// One role-password entry "role=password": the role trimmed of Unicode
/// white space, the password as written. Nothing without "=".
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view piece);

/// A KORVEL_HEARTBEAT_TIMEOUT value (null: unset), in seconds: a decimal
/// number, point and exponent allowed; the default when unset or unusable
/// (negative, not a number, infinite, 2^64 s and more). Values beyond what
/// the type holds are clamped, which is the same as no limit.
std::chrono::nanoseconds parse_heartbeat_timeout(const char* value);

/// A --host value: "localhost" or an IPv4/IPv6 literal; never a name lookup.
std::optional<boost::asio::ip::address> parse_host(std::string_view text);

}  // namespace rz
