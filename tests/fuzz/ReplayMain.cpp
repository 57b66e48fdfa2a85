// Runs a fuzz target over the files of its seed corpus and of its kept findings, so that every
// build, with any compiler and sanitizer, replays them as a test. libFuzzer is not needed here.
//   replay DIRECTORY...   exit status 0 when every input went through

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

int main (int argc, char** argv)
{
    namespace fs = std::filesystem;
    unsigned inputs = 0;

    for (int i = 1; i < argc; ++i)
    {
        if (! fs::is_directory (argv[i]))
        {
            std::fprintf (stderr, "replay: no directory %s\n", argv[i]);
            return 2;
        }

        for (const auto& entry : fs::directory_iterator (argv[i]))
        {
            if (! entry.is_regular_file())
                continue;

            std::ifstream in (entry.path(), std::ios::binary);
            const std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput (bytes.data(), bytes.size());
            ++inputs;
        }
    }

    std::printf ("replay: %u inputs went through\n", inputs);
    return inputs > 0 ? 0 : 1;
}
