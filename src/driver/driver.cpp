#include "driver/driver.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamsor::driver {

namespace detail {
void assertion_failed(const char* message) {
    std::fprintf(stderr, "assertion failed: %s\n", message);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

// Compiled once here; every user of the service's driver links it.
template class Driver<boost::asio::serial_port>;

}  // namespace tamsor::driver
