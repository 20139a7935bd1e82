// What must hold, checked inside a fuzz target. A broken check prints the
// target's kind of check, the condition and, when given, the piece of input
// involved, then aborts, so that libFuzzer keeps the input that broke it.
//
//   constexpr const char* kFailure = "frame check failed";  // in the target
//   CHECK(cond);  CHECK(cond, detail);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace rz::fuzz {

[[noreturn]] inline void fail(const char* failure, const char* what) {
    std::fprintf(stderr, "%s: %s\n", failure, what);
    std::abort();
}

[[noreturn]] inline void fail(const char* failure, const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %s [%.*s]\n", failure, what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace rz::fuzz

#define CHECK(cond, ...)                                                            \
    do {                                                                            \
        if (!(cond)) ::rz::fuzz::fail(kFailure, #cond __VA_OPT__(, ) __VA_ARGS__);  \
    } while (0)
