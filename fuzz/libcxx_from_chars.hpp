// libc++ 16 has no std::from_chars for floating point, which the `_find` reader uses for
// numbers that are not 64-bit integers. The libFuzzer build (clang with libc++) force-includes
// this header into that one source; the service itself is built with libstdc++ and never sees
// it. strtod gives the same value for the JSON number text the reader hands over (already
// checked: no sign other than '-', no hex, no inf/nan, no white space); out of range means the
// value overflowed, or underflowed to zero from non-zero digits, as in libstdc++.
#pragma once

#include <charconv>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
    const std::string text(first, last);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return {first, errc::invalid_argument};
    const char* stop = first + (end - text.c_str());
    if (errno == ERANGE && (std::isinf(v) || v == 0.0)) return {stop, errc::result_out_of_range};
    value = v;
    return {stop, errc{}};
}

}  // namespace std

#endif
