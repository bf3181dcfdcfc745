// A visitor made of lambdas, for std::visit over the request, reply and event variants.
#pragma once

namespace tamsor {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// C++20 deduces this by itself; clang before 17 (the fuzzing build) still needs the guide.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace tamsor
