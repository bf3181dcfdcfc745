// What the fuzz harnesses share. Each harness is a libFuzzer target: it defines
// LLVMFuzzerTestOneInput and checks its invariants with `check`. A broken invariant aborts,
// which libFuzzer records as a crash (and which fails the seed replay of the test suite, where
// replay_main.cpp stands in for libFuzzer's own main).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string_view>

namespace tamsor::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::cerr << "invariant broken: " << what;
    if (!detail.empty()) std::cerr << ": " << detail;
    std::cerr << std::endl;
    std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tamsor::fuzz
