// libFuzzer target: any bytes as a ".nup" package, unpacked into a scratch
// folder. Nothing may crash, nothing may appear beside the output folder, and
// every input ends (folder fan-out and zstd output are bounded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "nup/nup_unpack.h"

namespace fs = std::filesystem;

namespace {

// Removed again when the fuzzer ends.
struct Root {
    fs::path path;
    ~Root() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& root() {
    static const Root r{[] {
        fs::path p = fs::temp_directory_path() / ("tervalis-fuzz-nup-" + std::to_string(std::rand()) + "-" +
                                                  std::to_string(reinterpret_cast<uintptr_t>(&p) & 0xFFFF));
        fs::create_directories(p / "inside");
        return p;
    }()};
    return r.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path package = root() / "inside" / "p.nup";
    const fs::path out = root() / "inside" / "out";
    {
        std::ofstream f(package, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)tervalis::nup::nup_open(package, out, {}, [] { return false; });
    // Only the package and the output folder may exist beside each other.
    for (const auto& e : fs::directory_iterator(root() / "inside"))
        if (e.path() != package && e.path() != out) std::abort();
    for (const auto& e : fs::directory_iterator(root()))
        if (e.path().filename() != "inside") std::abort();
    std::error_code ec;
    fs::remove_all(out, ec);
    return 0;
}
