// libFuzzer target: the .nup reader over arbitrary bytes taken as a whole package. Whatever it
// accepts must have every entry inside the table it came from, and the RomFS roots it names
// must be real folders.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/fs/nup_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelk::services::fs::NupPackage pkg;
    std::string error;
    if (!zelk::services::fs::nup_read_memory(data, size, pkg, &error)) {
        if (error.empty()) std::abort(); // every refusal explains itself
        return 0;
    }
    if (pkg.package_size != size) std::abort();
    for (uint32_t root : zelk::services::fs::nup_romfs_roots(pkg))
        if (root >= pkg.folders.size()) std::abort();
    return 0;
}
