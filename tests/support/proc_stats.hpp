// What the tests read of a running daemon from /proc: resident memory and
// open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace rz::test {

// Under a sanitizer freed memory sits in quarantine, so resident size says
// nothing about the daemon; memory bounds are checked in normal builds.
#if defined(RZ_SANITIZED)
inline constexpr bool kMeasureMemory = false;
#else
inline constexpr bool kMeasureMemory = true;
#endif

/// Resident memory in kB, or -1.
inline long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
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

}  // namespace rz::test
