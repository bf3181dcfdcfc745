// Boost.URL compiled into the libFuzzer build itself: Debian's libboost_url is built against
// libstdc++ and cannot be linked into a libc++ program.
#include <boost/url/src.hpp>
