// A main for a fuzz target outside a fuzzing campaign: it feeds the target
// an empty input, then every file in the folders it is given, as libFuzzer
// would. The target aborts on whatever it holds to be a fault, which fails
// the run; a folder that cannot be read fails it too, so a seed folder that
// has gone missing is not taken for one that passes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::size_t inputs = 1;
    for (int k = 1; k < argc; ++k) {
        std::error_code error;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(argv[k], error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                files.push_back(it->path());
        if (error || files.empty()) {
            std::fprintf(stderr, "%s: no seeds to read: %s\n", argv[k], error ? error.message().c_str() : "empty");
            return 1;
        }
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "%s: cannot be opened\n", file.c_str());
                return 1;
            }
            std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    std::printf("%zu inputs passed\n", inputs);
    return 0;
}
