// What the tests read of a running daemon from /proc: resident memory and
// open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace rz::test {

#if defined(RZ_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Under a sanitizer freed memory sits in quarantine, so resident size says
// nothing about the daemon; memory bounds are checked in normal builds.
inline constexpr bool kMeasureMemory = !kSanitized;

// A sanitizer slows the daemon and the test alike, several times over, while
// the suite runs other heavy tests beside it: bounds on how long others wait
// during an attack are stretched by this much there.
inline constexpr long kSlowdown = kSanitized ? 4 : 1;

/// Resident memory in kB, or -1.
inline long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

/// Mapped data (heap and anonymous mappings, touched or not) in kB, or -1.
inline long vm_data_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmData:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

/// User and system CPU time spent so far, in clock ticks, or -1.
inline long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields after it are plain.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; rest >> field; ++i) {  // the state is field 3
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

/// Calls `fn(name, target)` for every open descriptor; false when the
/// process's descriptor table cannot be read.
template <class Fn>
bool for_each_fd(pid_t pid, Fn fn) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        fn(std::string_view(e->d_name), std::string_view(target, n > 0 ? static_cast<size_t>(n) : 0));
    }
    ::closedir(d);
    return true;
}

/// Open sockets only: the daemon's event loops make their other descriptors
/// lazily, some after the banner.
inline int open_sockets(pid_t pid) {
    int n = 0;
    bool ok = for_each_fd(pid, [&](std::string_view, std::string_view target) {
        if (target.substr(0, 7) == "socket:") ++n;
    });
    return ok ? n : -1;
}

/// What the descriptors point at, for failure messages.
inline std::string fd_targets(pid_t pid) {
    std::string out;
    for_each_fd(pid, [&](std::string_view name, std::string_view target) {
        out.append(name).append("->").append(target).append(" ");
    });
    return out;
}

/// The machine's TCP memory in pages (/proc/net/sockstat), or -1.
inline long tcp_memory_pages() {
    std::ifstream f("/proc/net/sockstat");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("TCP:", 0) != 0) continue;
        size_t at = line.find(" mem ");
        return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 5);
    }
    return -1;
}

/// tcp_mem's pressure mark in pages, or -1.
inline long tcp_pressure_pages() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_mem");
    long low = -1, pressure = -1;
    f >> low >> pressure;
    return pressure;
}

/// Bytes queued in the kernel on the process's TCP sockets: unsent or
/// unacknowledged, and received but not read (/proc/net/tcp and tcp6).
inline long socket_queued_bytes(pid_t pid) {
    std::vector<std::string> inodes;
    for_each_fd(pid, [&](std::string_view, std::string_view target) {
        if (target.substr(0, 8) == "socket:[") inodes.emplace_back(target.substr(8, target.size() - 9));
    });
    std::sort(inodes.begin(), inodes.end());
    long total = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // the column names
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
            if (!(in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
            if (!std::binary_search(inodes.begin(), inodes.end(), inode)) continue;
            size_t colon = queues.find(':');
            if (colon == std::string::npos) continue;
            total += std::stol(queues.substr(0, colon), nullptr, 16) + std::stol(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return total;
}

}  // namespace rz::test
