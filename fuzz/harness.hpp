// Shared driver of the fuzz harnesses. Without arguments one input is read from standard input
// (how AFL++ runs a classic-mode harness); with arguments every named file, or every file of a
// named directory, is run in turn (the seed replay of the test suite). A broken invariant
// aborts, which is what the fuzzer records as a crash.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class One>
int run(int argc, char** argv, One one) {
    if (argc < 2) {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        one(std::string_view(input));
        return 0;
    }
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            one(std::string_view(read_file(file)));
            ++count;
        }
    }
    std::cout << count << " inputs, no invariant broken" << std::endl;
    return count > 0 ? 0 : 1;
}

}  // namespace tamsor::fuzz
