// The seed replay of the test suite: stands in for libFuzzer's main in the normal build. Every
// named file, or every file of a named directory, goes through the harness once; without
// arguments one input is read from standard input. An empty corpus fails, so that a mistyped
// path cannot pass as "nothing broken".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A copy of its own, as libFuzzer hands it over: ASan then sees reads past the end.
void run_one(const std::string& input) {
    std::vector<std::uint8_t> copy(input.begin(), input.end());
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        run_one(input);
        std::cout << "1 inputs, no invariant broken" << std::endl;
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
            run_one(read_file(file));
            ++count;
        }
    }
    if (count == 0) {
        std::cerr << "no inputs to replay" << std::endl;
        return 1;
    }
    std::cout << count << " inputs, no invariant broken" << std::endl;
    return 0;
}
